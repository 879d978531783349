// The open and save file dialogs. The UI host picks the file (a test script, or the person at
// the text host); the dialog checks the choice against its flags as the platform's does and
// refuses a path that does not meet them, so the host asks again.
#pragma once

#include "platform/ui/window.h"

#include <string>
#include <utility>
#include <vector>

constexpr DWORD OFN_READONLY = 0x1;
constexpr DWORD OFN_OVERWRITEPROMPT = 0x2;
constexpr DWORD OFN_HIDEREADONLY = 0x4;
constexpr DWORD OFN_NOCHANGEDIR = 0x8;
constexpr DWORD OFN_PATHMUSTEXIST = 0x800;
constexpr DWORD OFN_FILEMUSTEXIST = 0x1000;
constexpr DWORD OFN_EXPLORER = 0x80000;

class CFileDialog {
 public:
  // filter: "Text (*.txt)|*.txt|All (*.*)|*.*||", pairs of description and patterns.
  explicit CFileDialog(BOOL openFileDialog, LPCSTR defaultExt = nullptr, LPCSTR fileName = nullptr,
                       DWORD flags = OFN_HIDEREADONLY | OFN_OVERWRITEPROMPT, LPCSTR filter = nullptr,
                       CWnd* parent = nullptr);

  // IDOK once the host chose a file, IDCANCEL otherwise.
  INT_PTR DoModal();

  std::string GetPathName() const { return path_; }
  std::string GetFileName() const;   // the last part of the path
  std::string GetFileExt() const;    // without the dot
  std::string GetFileTitle() const;  // the file name without its extension

  // ---- for hosts ----
  bool IsOpenDialog() const { return open_; }
  DWORD Flags() const { return flags_; }
  const std::string& DefaultExt() const { return defaultExt_; }
  const std::string& InitialName() const { return initialName_; }
  const std::vector<std::pair<std::string, std::string>>& Filters() const { return filters_; }
  // Takes the person's choice: made absolute, the default extension added to a name without
  // one, checked against OFN_PATHMUSTEXIST and OFN_FILEMUSTEXIST; a save dialog with
  // OFN_OVERWRITEPROMPT asks before it takes an existing file. Empty: taken; else why not.
  std::string Choose(const std::string& path);

 private:
  bool open_;
  DWORD flags_;
  std::string defaultExt_;
  std::string initialName_;
  std::vector<std::pair<std::string, std::string>> filters_;
  CWnd* parent_;
  std::string path_;
};
