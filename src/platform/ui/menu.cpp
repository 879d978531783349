/*
 * Keeps every menu in one process-wide table keyed by its handle, which is the address of the
 * menu's own record, and guards all reads and changes with one mutex. Each entry point locks,
 * looks the handle up with Find, and returns the failure value when the handle is not in the
 * table. A submenu item stores the child's handle; DestroyLocked, DeleteMenu and ModifyMenuA
 * destroy a submenu together with the item or menu that held it. Locate, the shared lookup, finds
 * an item by position in one menu or by command through the nested submenus.
 */
#include "platform/ui/menu.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

struct HMENU__ {
  std::vector<MenuItemInfo> items;
  bool popup = false;
};

namespace {

// Menus are reached only through the table, so a stale handle is recognised, never read.
std::mutex& Lock() {
  static std::mutex lock;
  return lock;
}
std::map<HMENU, std::unique_ptr<HMENU__>>& Table() {
  // The table is allocated once and never destroyed, so menu calls made while statics are torn
  // down at exit still find it.
  static auto* table = new std::map<HMENU, std::unique_ptr<HMENU__>>;
  return *table;
}

HMENU__* Find(HMENU menu) {
  auto& table = Table();
  auto it = table.find(menu);
  return it == table.end() ? nullptr : it->second.get();
}

HMENU Make(bool popup) {
  auto menu = std::make_unique<HMENU__>();
  menu->popup = popup;
  // The handle is the record's address, so it is taken before ownership moves into the table.
  HMENU handle = menu.get();
  std::lock_guard hold(Lock());
  Table().emplace(handle, std::move(menu));
  return handle;
}

void DestroyLocked(HMENU menu) {
  auto& table = Table();
  auto it = table.find(menu);
  if (it == table.end()) return;
  // The record is taken out of the table before its submenus are destroyed, so its handle stops
  // resolving at once; the unique_ptr frees it when the function returns.
  std::unique_ptr<HMENU__> owned = std::move(it->second);
  table.erase(it);
  for (const MenuItemInfo& item : owned->items)
    if (item.submenu) DestroyLocked(item.submenu);
}

// The item's index for a position or a command (searched in submenus too); with the menu
// that holds it.
MenuItemInfo* Locate(HMENU menu, UINT item, UINT flags, HMENU__** holder = nullptr, size_t* index = nullptr) {
  HMENU__* m = Find(menu);
  if (!m) return nullptr;
  // By position, only this menu is searched, and the item found may be a submenu entry. By
  // command, the search goes depth first into submenus and matches only plain items, so a submenu
  // entry or a separator is never found by id.
  if (flags & MF_BYPOSITION) {
    if (item >= m->items.size()) return nullptr;
    if (holder) *holder = m;
    if (index) *index = item;
    return &m->items[item];
  }
  for (size_t i = 0; i < m->items.size(); ++i) {
    MenuItemInfo& info = m->items[i];
    if (info.submenu) {
      if (MenuItemInfo* inner = Locate(info.submenu, item, flags, holder, index)) return inner;
    } else if (!(info.flags & MF_SEPARATOR) && info.id == item) {
      if (holder) *holder = m;
      if (index) *index = i;
      return &info;
    }
  }
  return nullptr;
}

MenuItemInfo MakeItem(UINT flags, UINT_PTR id, LPCSTR text) {
  MenuItemInfo info;
  // MF_BYPOSITION only says how the target is found, so it is not stored in the item's state.
  info.flags = flags & ~MF_BYPOSITION;
  if (flags & MF_POPUP)
    info.submenu = reinterpret_cast<HMENU>(id);
  else
    info.id = static_cast<UINT>(id);  // a separator keeps its id too, though nothing reads it
  if (!(flags & MF_SEPARATOR) && text) info.text = text;
  return info;
}

}  // namespace

HMENU CreateMenu() { return Make(false); }
HMENU CreatePopupMenu() { return Make(true); }

BOOL DestroyMenu(HMENU menu) {
  std::lock_guard hold(Lock());
  if (!Find(menu)) return FALSE;
  DestroyLocked(menu);
  return TRUE;
}

BOOL IsMenu(HMENU menu) {
  std::lock_guard hold(Lock());
  return Find(menu) != nullptr;
}

BOOL AppendMenuA(HMENU menu, UINT flags, UINT_PTR idNewItem, LPCSTR text) {
  std::lock_guard hold(Lock());
  HMENU__* m = Find(menu);
  if (!m) return FALSE;
  if ((flags & MF_POPUP) && !Find(reinterpret_cast<HMENU>(idNewItem))) return FALSE;
  m->items.push_back(MakeItem(flags, idNewItem, text));
  return TRUE;
}

int GetMenuItemCount(HMENU menu) {
  std::lock_guard hold(Lock());
  HMENU__* m = Find(menu);
  return m ? static_cast<int>(m->items.size()) : -1;
}

UINT GetMenuItemID(HMENU menu, int pos) {
  std::lock_guard hold(Lock());
  HMENU__* m = Find(menu);
  if (!m || pos < 0 || static_cast<size_t>(pos) >= m->items.size()) return static_cast<UINT>(-1);
  const MenuItemInfo& info = m->items[static_cast<size_t>(pos)];
  if (info.submenu) return static_cast<UINT>(-1);
  return (info.flags & MF_SEPARATOR) ? 0 : info.id;
}

HMENU GetSubMenu(HMENU menu, int pos) {
  std::lock_guard hold(Lock());
  HMENU__* m = Find(menu);
  if (!m || pos < 0 || static_cast<size_t>(pos) >= m->items.size()) return nullptr;
  return m->items[static_cast<size_t>(pos)].submenu;
}

int GetMenuStringA(HMENU menu, UINT item, LPSTR text, int maxCount, UINT flags) {
  std::lock_guard hold(Lock());
  MenuItemInfo* info = Locate(menu, item, flags);
  if (!info) return 0;
  int length = static_cast<int>(info->text.size());
  if (text && maxCount > 0) {
    // The copy is cut short to leave room for the terminator: with maxCount 4 and the text "Open",
    // it copies "Ope" and returns 3.
    int n = std::min(length, maxCount - 1);
    std::memcpy(text, info->text.data(), static_cast<size_t>(n));
    text[n] = '\0';
    return n;
  }
  return length;
}

BOOL ModifyMenuA(HMENU menu, UINT position, UINT flags, UINT_PTR idNewItem, LPCSTR text) {
  std::lock_guard hold(Lock());
  MenuItemInfo* info = Locate(menu, position, flags);
  if (!info) return FALSE;
  if ((flags & MF_POPUP) && !Find(reinterpret_cast<HMENU>(idNewItem))) return FALSE;
  // The old submenu is remembered before the item is overwritten, then destroyed unless the same
  // handle was passed again, so replacing a submenu entry does not leave the old menu in the
  // table.
  HMENU old = info->submenu;
  *info = MakeItem(flags, idNewItem, text);
  if (old && old != info->submenu) DestroyLocked(old);
  return TRUE;
}

BOOL DeleteMenu(HMENU menu, UINT position, UINT flags) {
  std::lock_guard hold(Lock());
  HMENU__* holder = nullptr;
  size_t index = 0;
  if (!Locate(menu, position, flags, &holder, &index)) return FALSE;
  // The submenu handle is read before erase, which invalidates the item.
  HMENU sub = holder->items[index].submenu;
  holder->items.erase(holder->items.begin() + static_cast<std::ptrdiff_t>(index));
  if (sub) DestroyLocked(sub);
  return TRUE;
}

UINT GetMenuState(HMENU menu, UINT item, UINT flags) {
  std::lock_guard hold(Lock());
  MenuItemInfo* info = Locate(menu, item, flags);
  if (!info) return static_cast<UINT>(-1);
  return info->flags;
}

std::vector<MenuItemInfo> MenuItems(HMENU menu) {
  std::lock_guard hold(Lock());
  HMENU__* m = Find(menu);
  return m ? m->items : std::vector<MenuItemInfo>{};
}

HMENU FindMenuOfCommand(HMENU menu, UINT command, int* position) {
  std::lock_guard hold(Lock());
  HMENU__* holder = nullptr;
  size_t index = 0;
  if (!Locate(menu, command, MF_BYCOMMAND, &holder, &index)) return nullptr;
  if (position) *position = static_cast<int>(index);
  return holder;
}
