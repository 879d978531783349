// Menus and the notification-area icon.
#include "platform/ui/dialog.h"

#include <gtest/gtest.h>

namespace {

// The separator {0, ""} has command 0, so SetItemText(0, ...) finds no item it may change and
// returns false.
TEST(Menu, AnswersTheScriptedChoiceOfItsOwnCommands) {
  Menu m(129, {{1, "One"}, {0, ""}, {2, "Two"}});
  EXPECT_TRUE(m.SetItemText(2, "Zwei"));
  EXPECT_FALSE(m.SetItemText(0, "separator"));
  EXPECT_EQ("Zwei", m.Find(2)->text);
  EXPECT_EQ(nullptr, m.Find(3));
  auto scripted = std::make_shared<ScriptedUiHost>();
  ScopedUiHost scoped(scripted);
  // Two queued choices serve three TrackPopup calls. 2 is answered as chosen. 7 is no command of
  // this menu, so the menu answers 0. The empty queue also gives 0. The host logs menu id 129 for
  // each call.
  scripted->ChooseMenu(2).ChooseMenu(7);
  EXPECT_EQ(2u, m.TrackPopup());
  EXPECT_EQ(0u, m.TrackPopup());  // 7 is no command of this menu
  EXPECT_EQ(0u, m.TrackPopup());  // nothing chosen
  EXPECT_EQ((std::vector<int>{129, 129, 129}), scripted->Menus());
}

TEST(TrayIcon, RecordsOnlyWhilePresent) {
  auto scripted = std::make_shared<ScriptedUiHost>();
  ScopedUiHost scoped(scripted);
  TrayIcon none;
  // With no notification area Add fails, and a balloon from an icon that was never added is not
  // recorded.
  scripted->SetNotificationArea(false);
  EXPECT_FALSE(none.Add(1, "tip"));
  none.ShowBalloon("t", "x", NIIF_INFO, 5000);
  EXPECT_TRUE(none.Balloons().empty());

  scripted->SetNotificationArea(true);
  TrayIcon icon;
  ASSERT_TRUE(icon.Add(1, "tip"));
  icon.SetIcon(2);
  icon.ShowBalloon("t", "x", NIIF_INFO, 5000);
  EXPECT_EQ(2, icon.Icon());
  ASSERT_EQ(1u, icon.Balloons().size());
  EXPECT_EQ("x", icon.Balloons()[0].text);
  // After Remove the icon is not present, so SetIcon(3) changes nothing and Icon() still reports
  // 2.
  icon.Remove();
  icon.SetIcon(3);
  EXPECT_FALSE(icon.Present());
  EXPECT_EQ(2, icon.Icon());
}

}  // namespace
