// MAPISVC.INF maintenance: the service's sections merged into the file and taken out again,
// with backups. The file is handled as a list of text lines, in the encoding it was read in
// (ANSI, or UTF-16LE with a byte-order mark) and written back in the same one without loss:
// each line is kept as 16-bit code units (an ANSI byte is its own code unit), so no character
// of another service's text changes on the way through. Lines of any length come back as read.
#pragma once

#include <string>
#include <string_view>
#include <vector>

// The service's entries (the module's "INF" resource): "[Services]", "MSARV=ZEMTRA Arvolin",
// "", "[MSARV]", ..., "[MS_ARV]", ..., "" as CRLF-terminated ANSI text.
extern const char kServiceInfResource[];
// The section names (strings 104 and 105).
inline constexpr const char* kServiceSectionName = "MSARV";
inline constexpr const char* kProviderSectionName = "MS_ARV";

class CInfLines {
 public:
  // Reads path, choosing the encoding by its first two bytes (FF FE: UTF-16LE); false when it
  // cannot be opened.
  bool Read(const std::string& path);
  // Writes in the encoding the lines were read in; false when the file cannot be written.
  bool Write(const std::string& path) const;
  // The resource's lines: each line up to its CR (a LF after it skipped).
  void FromResource(std::string_view text);

  // Index of the first line equal to text without regard to case; -1 when none.
  int FindLine(std::string_view text) const;
  // Removes the first service line whose key (the text before '=') is name, looking only
  // before the first section header other than "[Services]".
  void RemoveServiceLine(std::string_view name);
  // Removes the section "[name]" (case-sensitive) up to the next line holding '['.
  void RemoveSection(std::string_view name);
  // The resource's service entries inserted after the target's "[Services]" line, its other
  // lines appended; nothing when either lacks "[Services]". Throws std::runtime_error for a
  // resource whose service entries are not followed by an empty line.
  void MergeServices(const CInfLines& resource);

  bool IsUtf16() const { return utf16_; }
  const std::vector<std::u16string>& Lines() const { return lines_; }
  std::vector<std::u16string>& Lines() { return lines_; }

 private:
  std::vector<std::u16string> lines_;
  bool utf16_ = false;
};

// The MAPI installation's MAPISVC.INF: from the SharedDLLs entries of the MAPI libraries, else
// the system folder. Reads it into lines and writes the "<path>.bak" backup. 0 found, 1 not.
int FindMapisvc(CInfLines& lines, std::string& path);
// Removes the service line and both sections.
void RemoveServiceEntries(CInfLines& lines);
