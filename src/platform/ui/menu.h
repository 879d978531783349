// Window menus by handle: a menu bar or pop-up menu is a list of items (strings, separators,
// submenus) that a program builds with AppendMenu and reads back by position or command.
// Nothing is drawn; a host lists the items (MenuItems) and sends the chosen command. Menus
// live until DestroyMenu, which also destroys their submenus; a handle that names no menu
// answers as the platform does for an invalid handle (FALSE, -1, 0).
#pragma once

#include "platform/ui/uitypes.h"

#include <string>
#include <vector>

struct HMENU__;
using HMENU = HMENU__*;

constexpr UINT MF_BYCOMMAND = 0x0000;
constexpr UINT MF_STRING = 0x0000;
constexpr UINT MF_GRAYED = 0x0001;
constexpr UINT MF_DISABLED = 0x0002;
constexpr UINT MF_CHECKED = 0x0008;
constexpr UINT MF_POPUP = 0x0010;
constexpr UINT MF_BYPOSITION = 0x0400;
constexpr UINT MF_SEPARATOR = 0x0800;

HMENU CreateMenu();
HMENU CreatePopupMenu();
BOOL DestroyMenu(HMENU menu);
BOOL IsMenu(HMENU menu);
// With MF_POPUP, idNewItem is the submenu's handle, which the menu then owns. MF_BYPOSITION
// has no meaning for an append and is ignored.
BOOL AppendMenuA(HMENU menu, UINT flags, UINT_PTR idNewItem, LPCSTR text);
inline BOOL AppendMenu(HMENU menu, UINT flags, UINT_PTR id, LPCSTR text) { return AppendMenuA(menu, flags, id, text); }
int GetMenuItemCount(HMENU menu);
// The command of the item at pos; 0 for a separator, -1 (as UINT) for a submenu or no item.
UINT GetMenuItemID(HMENU menu, int pos);
HMENU GetSubMenu(HMENU menu, int pos);
// Copies at most maxCount - 1 characters and a zero; the text's length. text may be null to
// ask for the length.
int GetMenuStringA(HMENU menu, UINT item, LPSTR text, int maxCount, UINT flags);
BOOL ModifyMenuA(HMENU menu, UINT position, UINT flags, UINT_PTR idNewItem, LPCSTR text);
BOOL DeleteMenu(HMENU menu, UINT position, UINT flags);
UINT GetMenuState(HMENU menu, UINT item, UINT flags);

// An item as a host lists it.
struct MenuItemInfo {
  UINT id = 0;         // 0 for a separator and a submenu
  UINT flags = 0;      // MF_SEPARATOR, MF_POPUP, MF_GRAYED, ...
  std::string text;
  HMENU submenu = nullptr;
};
std::vector<MenuItemInfo> MenuItems(HMENU menu);
// The menu (this one or a submenu, depth first) that holds the command, with its position; null
// when none does.
HMENU FindMenuOfCommand(HMENU menu, UINT command, int* position = nullptr);
