/*
 * Builds the file dialog from its flags and filter string, hands it to the process's UI host to
 * pick a path, and checks each pick in Choose before keeping it. DoModal clears the kept path
 * first, and the name getters split whatever path Choose last accepted.
 */
#include "platform/ui/filedialog.h"

#include "platform/ui/msgbox.h"

#include <filesystem>
#include <system_error>

namespace fs = std::filesystem;

CFileDialog::CFileDialog(BOOL openFileDialog, LPCSTR defaultExt, LPCSTR fileName, DWORD flags, LPCSTR filter,
                         CWnd* parent)
    : open_(openFileDialog != FALSE), flags_(flags), defaultExt_(defaultExt ? defaultExt : ""),
      initialName_(fileName ? fileName : ""), parent_(parent) {
  // The extension is kept without its dot, so ".txt" and "txt" both become "txt", and Choose can
  // add "." plus it.
  if (!defaultExt_.empty() && defaultExt_[0] == '.') defaultExt_.erase(0, 1);
  // "description|patterns|description|patterns||": pairs until an empty description.
  std::string text = filter ? filter : "";
  size_t at = 0;
  while (at < text.size()) {
    size_t bar = text.find('|', at);
    // An empty description (two bars in a row) or a description with no bar after it ends the
    // list. For "Text (*.txt)|*.txt||" the loop takes one pair, then stops at the bar right after
    // "*.txt|".
    if (bar == std::string::npos || bar == at) break;
    size_t end = text.find('|', bar + 1);
    if (end == std::string::npos) end = text.size();
    filters_.emplace_back(text.substr(at, bar - at), text.substr(bar + 1, end - bar - 1));
    at = end + 1;
  }
}

INT_PTR CFileDialog::DoModal() {
  path_.clear();
  std::shared_ptr<UiHost> host = GetUiHost();
  // Choose is what sets path_ here, so a host that returns true without an accepted choice still
  // counts as a cancel.
  if (!host->ChooseFile(*this) || path_.empty()) {
    path_.clear();
    return IDCANCEL;
  }
  return IDOK;
}

std::string CFileDialog::GetFileName() const { return fs::path(path_).filename().string(); }

std::string CFileDialog::GetFileExt() const {
  std::string ext = fs::path(path_).extension().string();
  // extension() keeps the dot: "a.tar.gz" gives ".gz", which is returned as "gz".
  return ext.empty() ? ext : ext.substr(1);
}

std::string CFileDialog::GetFileTitle() const { return fs::path(path_).stem().string(); }

std::string CFileDialog::Choose(const std::string& path) {
  if (path.empty()) return "no file named";
  std::error_code ec;
  fs::path chosen = fs::absolute(fs::path(path), ec).lexically_normal();
  if (ec) return "cannot use " + path;
  if (!chosen.has_filename()) return path + " is a folder";
  // Only a name with no extension gets the default: with "txt", "report" becomes "report.txt" and
  // "report.md" stays as it is.
  if (!defaultExt_.empty() && !chosen.has_extension()) chosen += "." + defaultExt_;
  bool exists = fs::exists(chosen, ec);
  if (exists && fs::is_directory(chosen, ec)) return chosen.string() + " is a folder";
  if ((flags_ & (OFN_PATHMUSTEXIST | OFN_FILEMUSTEXIST)) && !fs::is_directory(chosen.parent_path(), ec))
    return "the folder " + chosen.parent_path().string() + " does not exist";
  if ((flags_ & OFN_FILEMUSTEXIST) && !exists) return "the file " + chosen.string() + " does not exist";
  // This is asked only for a save dialog. Any answer but Yes refuses the path, and No is the
  // default button.
  if (!open_ && (flags_ & OFN_OVERWRITEPROMPT) && exists) {
    std::string question = chosen.filename().string() + " already exists.\nDo you want to replace it?";
    HWND owner = parent_ ? parent_->GetSafeHwnd() : nullptr;
    if (MessageBoxA(owner, question.c_str(), "Save As", MB_YESNO | MB_ICONWARNING | MB_DEFBUTTON2) != IDYES)
      return chosen.string() + " was not replaced";
  }
  path_ = chosen.string();
  return {};
}
