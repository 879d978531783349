// MAPISVC.INF maintenance: the service's sections merged into the file and taken out again,
// with backups. The file is handled as a list of text lines, in the encoding it was read in
// (ANSI, or UTF-16LE with a byte-order mark) and written back in the same one without loss:
// each line is kept as 16-bit code units (an ANSI byte is its own code unit) with the line end
// it had, so no character of another service's text changes on the way through. Lines of any
// length come back as read.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/win/wintypes.h"

// The service's entries (the module's "INF" resource): "[Services]", "MSARV=ZEMTRA Arvolin",
// "", "[MSARV]", ..., "[MS_ARV]", ..., "" as CRLF-terminated ANSI text.
extern const char kServiceInfResource[];

class CInfLines {
 public:
  struct Line {
    std::u16string text;
    std::u16string end;  // "\r\n" or "\n"
  };

  // Reads path, choosing the encoding by its first two bytes (FF FE: UTF-16LE); false when it
  // cannot be opened.
  bool Read(const std::string& path);
  // Writes in the encoding the lines were read in, through a new file that replaces the old
  // one only once it is complete; false when it cannot be written.
  bool Write(const std::string& path) const;
  // The resource's lines: each line up to its CR (a LF after it skipped); text after the last
  // CR is no line.
  void FromResource(std::string_view text);

  // Index of the first line equal to text without regard to case; -1 when none.
  int FindLine(std::string_view text) const;
  // Removes the first line of the "[Services]" section whose key (the text before '=', blanks
  // around it ignored) is name, without regard to case; other keys that merely begin with name
  // stay.
  void RemoveServiceLine(std::string_view name);
  // Removes the section "[name]" (case-sensitive) up to the next line holding '['.
  void RemoveSection(std::string_view name);
  // The resource's service entries inserted after the target's "[Services]" line, its other
  // lines appended but for empty ones at its end; nothing when either lacks "[Services]". Throws std::runtime_error for a
  // resource whose service entries are not followed by an empty line.
  void MergeServices(const CInfLines& resource);

  bool IsUtf16() const { return utf16_; }
  bool Empty() const { return lines_.empty(); }
  const std::vector<Line>& Lines() const { return lines_; }
  // The lines' texts as narrow text (code units above 0xFF become '?'), for looking at.
  std::vector<std::string> Texts() const;

 private:
  void Insert(std::size_t at, std::u16string text);
  void Append(std::u16string text);
  std::u16string DefaultEnd() const;

  std::vector<Line> lines_;
  bool utf16_ = false;
  bool noFinalEnd_ = false;  // the file's last line has no line end, and keeps none
  std::string trailing_;  // an odd last byte of a UTF-16 file, written back as it was
};

// The MAPI installation's MAPISVC.INF: from the SharedDLLs entries of the MAPI libraries, else
// the system folder's. Reads it into lines and writes the "<path>.bak" backup. 0 found, 1 not.
int FindMapisvc(CInfLines& lines, std::string& path);
// The service line and both sections of the service taken out.
void RemoveServiceEntries(CInfLines& lines);

// The service's sections merged into MAPISVC.INF: 0 merged, 1 no MAPISVC.INF found, -1 the
// section names could not be loaded.
LONG MergeServiceInf();
// The service's sections removed (keeping backups), then the offer to remove the profiles'
// services: 0 when nothing is left to remove, else 1.
LONG RemoveServiceInf();
