#include "platform/ui/dialog.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace {

class Answering : public UiHost {
 public:
  int ShowMessageBox(const MessageBoxRequest&) override { return IDOK; }
  // Plays a user who ticks the box and cancels.
  int RunModalDialog(DialogModel& d) override {
    visibleWhileRunning = d.IsVisible();
    d.SetCheck(7, true);
    return IDCANCEL;
  }
  bool visibleWhileRunning = false;
};

TEST(DialogModel, ControlsAndModalRunThroughTheHost) {
  DialogModel d(42);
  d.AddControl(7, ControlKind::CheckBox, "Tick");
  d.EnableItem(7, false);
  EXPECT_FALSE(d.IsItemEnabled(7));
  EXPECT_EQ("Tick", d.ItemText(7));
  EXPECT_THROW(d.Item(8), std::out_of_range);

  auto host = std::make_shared<Answering>();
  {
    ScopedUiHost scoped(host);
    EXPECT_EQ(IDCANCEL, d.DoModal());
  }
  EXPECT_TRUE(host->visibleWhileRunning);
  EXPECT_FALSE(d.IsVisible());
  EXPECT_TRUE(d.IsChecked(7));

  auto scripted = std::make_shared<ScriptedUiHost>();
  ScopedUiHost scoped(scripted);
  scripted->QueueDialogAnswer(IDNO);
  EXPECT_EQ(IDNO, d.DoModal());
  EXPECT_EQ(IDOK, d.DoModal());  // queue empty
  EXPECT_EQ((std::vector<int>{42, 42}), scripted->Dialogs());
}

TEST(DialogModel, MenusAnswerTheScriptedChoice) {
  Menu m(129, {{1, "One"}, {0, ""}, {2, "Two"}});
  EXPECT_TRUE(m.SetItemText(2, "Zwei"));
  EXPECT_FALSE(m.SetItemText(0, "separator"));
  EXPECT_EQ("Zwei", m.Find(2)->text);
  EXPECT_EQ(nullptr, m.Find(3));
  auto scripted = std::make_shared<ScriptedUiHost>();
  ScopedUiHost scoped(scripted);
  scripted->QueueMenuChoice(2);
  EXPECT_EQ(2u, m.TrackPopup());
  EXPECT_EQ(0u, m.TrackPopup());
  EXPECT_EQ((std::vector<int>{129, 129}), scripted->Menus());
}

TEST(TrayIcon, RecordsOnlyWhilePresent) {
  auto scripted = std::make_shared<ScriptedUiHost>();
  ScopedUiHost scoped(scripted);
  TrayIcon none;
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
  icon.Remove();
  icon.SetIcon(3);
  EXPECT_FALSE(icon.Present());
  EXPECT_EQ(2, icon.Icon());
}

}  // namespace
