/*
 * Converts between the server's folder kinds and the store's folder classes through one table.
 * Each row ties a kind to its class and to the lower-case word after "IPF.". A trailing ".default"
 * becomes a flag in one direction and is appended again in the other.
 */
#include "queue/commands/FolderKind.h"
#include "platform/win/ascii.h"

#include <cctype>

namespace {

struct KindRow {
  const char* kind;
  const char* folderClass;
  const char* className;  // the class behind "IPF.", lower case
};

constexpr KindRow kKinds[] = {
    {"mail", "IPF.Note", "note"},           {"event", "IPF.Appointment", "appointment"},
    {"journal", "IPF.Journal", "journal"},  {"task", "IPF.Task", "task"},
    {"note", "IPF.StickyNote", "stickynote"}, {"contact", "IPF.Contact", "contact"},
};

}  // namespace

std::string FolderKindToClass(std::string_view kind, bool* isDefault) {
  bool mark = false;
  std::size_t dot = kind.find('.');
  // With dot > 0, a text that begins with a dot is looked up whole and matches no row.
  // "event.default" gives "event" with the flag set. "event.x" also gives "event", with the flag
  // clear.
  if (dot != std::string_view::npos && dot > 0) {
    mark = kind.substr(dot + 1) == "default";
    kind = kind.substr(0, dot);
  }
  if (isDefault != nullptr) *isDefault = mark;
  for (const KindRow& row : kKinds)
    if (kind == row.kind) return row.folderClass;
  return {};
}

std::string FolderClassToKind(std::string_view folderClass) {
  std::string_view name = folderClass;
  bool mark = false;
  std::size_t dot = folderClass.find('.');
  // The prefix before the first dot is not checked, so "XYZ.Task" gives "task". A class without
  // any dot is matched whole.
  if (dot != std::string_view::npos && dot > 0) {
    std::string_view rest = folderClass.substr(dot + 1);
    std::size_t next = rest.find('.');
    name = rest.substr(0, next);
    if (next != std::string_view::npos) mark = rest.substr(next + 1) == "default";
  }
  // The class word is compared without regard to case: "IPF.CONTACT" gives "contact".
  std::string lower = AsciiToLower(name);
  for (const KindRow& row : kKinds)
    if (lower == row.className) return mark ? std::string(row.kind) + ".default" : std::string(row.kind);
  return {};
}
