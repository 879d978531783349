// Menus by handle: building, reading back by position and command, changing and deleting
// items, and the answers for handles of menus that are gone.
#include "platform/ui/menu.h"

#include <gtest/gtest.h>

namespace {

TEST(Menus, ItemsAreFoundByPositionAndByCommandInSubmenus) {
  HMENU bar = CreateMenu();
  HMENU tools = CreatePopupMenu();
  ASSERT_TRUE(AppendMenuA(tools, MF_STRING, 134, "Options..."));
  ASSERT_TRUE(AppendMenuA(tools, MF_SEPARATOR, 0, nullptr));
  ASSERT_TRUE(AppendMenuA(bar, MF_STRING, 1, "Open"));
  // For MF_POPUP the item id carries the submenu's handle. 12345 names no live menu, so the append
  // just below fails.
  ASSERT_TRUE(AppendMenuA(bar, MF_POPUP, reinterpret_cast<UINT_PTR>(tools), "Tools"));
  EXPECT_FALSE(AppendMenuA(bar, MF_POPUP, 12345, "no such menu"));

  EXPECT_EQ(2, GetMenuItemCount(bar));
  EXPECT_EQ(1u, GetMenuItemID(bar, 0));
  EXPECT_EQ(static_cast<UINT>(-1), GetMenuItemID(bar, 1)) << "a submenu has no command";
  EXPECT_EQ(0u, GetMenuItemID(tools, 1)) << "nor has a separator";
  EXPECT_EQ(tools, GetSubMenu(bar, 1));
  int position = -1;
  // The search goes into submenus: command 134 is found in tools at position 0, reached through
  // the bar's Tools item.
  EXPECT_EQ(tools, FindMenuOfCommand(bar, 134, &position));
  EXPECT_EQ(0, position);
  EXPECT_EQ(nullptr, FindMenuOfCommand(bar, 999));

  char text[5];
  // The 5-char buffer holds 4 characters plus the terminator. With no buffer, the full length of
  // "Options..." (10) is returned.
  EXPECT_EQ(4, GetMenuStringA(bar, 134, text, sizeof text, MF_BYCOMMAND));
  EXPECT_STREQ("Opti", text) << "cut to the buffer";
  EXPECT_EQ(10, GetMenuStringA(bar, 134, nullptr, 0, MF_BYCOMMAND));
  // Modifying by command reaches into the submenu, renumbering 134 to 135 and greying it, so the
  // state lookup must use the new id.
  ASSERT_TRUE(ModifyMenuA(bar, 134, MF_BYCOMMAND | MF_GRAYED, 135, "Settings"));
  EXPECT_EQ(MF_GRAYED, GetMenuState(bar, 135, MF_BYCOMMAND));
  // Deleting Open at position 0 moves Tools down to position 0.
  ASSERT_TRUE(DeleteMenu(bar, 0, MF_BYPOSITION));
  EXPECT_EQ(tools, GetSubMenu(bar, 0));

  // After DestroyMenu the bar handle is stale: its count is -1, appends fail, its item list is
  // empty and a second destroy reports false.
  EXPECT_TRUE(DestroyMenu(bar));
  EXPECT_FALSE(IsMenu(tools)) << "a menu takes its submenus with it";
  EXPECT_EQ(-1, GetMenuItemCount(bar));
  EXPECT_FALSE(AppendMenuA(bar, MF_STRING, 2, "late"));
  EXPECT_TRUE(MenuItems(bar).empty());
  EXPECT_FALSE(DestroyMenu(bar));
}

}  // namespace
