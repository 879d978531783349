/*
 * Exercises message boxes routed through a process-wide UI host: the answer each box type gives by
 * default, how a scripted host records every box and answers from its queue, and how ScopedUiHost
 * installs a host and puts the previous one back when it ends. A box raised on a worker thread
 * reaches the host installed at that moment, so the installed host is not kept per thread.
 */
#include "platform/ui/msgbox.h"

#include <gtest/gtest.h>

#include <thread>

TEST(MessageBoxAnswers, DefaultButtonFollowsTypeAndDefFlag) {
  struct Case {
    UINT type;
    int answer;
  } cases[] = {
      {MB_OK, IDOK},
      {MB_OK | MB_DEFBUTTON3, IDOK},  // out of range falls back to the first button
      {MB_OKCANCEL | MB_ICONWARNING, IDOK},
      {MB_OKCANCEL | MB_DEFBUTTON2, IDCANCEL},
      {MB_YESNO, IDYES},
      {MB_YESNO | MB_DEFBUTTON2, IDNO},
      {MB_YESNOCANCEL | MB_DEFBUTTON3, IDCANCEL},
      {MB_ABORTRETRYIGNORE | MB_DEFBUTTON2, IDRETRY},
      {MB_RETRYCANCEL, IDRETRY},
      {MB_CANCELTRYCONTINUE | MB_DEFBUTTON3, IDCONTINUE},
      {MB_ICONEXCLAMATION | MB_SYSTEMMODAL | MB_SETFOREGROUND, IDOK},
  };
  // std::hex prints the type flags of a failing case in hex.
  for (const auto& c : cases) EXPECT_EQ(MessageBoxDefaultAnswer(c.type), c.answer) << std::hex << c.type;
}

TEST(ScriptedHost, RecordsBoxesAndAnswersFromItsQueue) {
  auto host = std::make_shared<ScriptedUiHost>();
  ScopedUiHost scope(host);
  host->QueueAnswer(IDCANCEL);
  EXPECT_EQ(MessageBoxA(nullptr, "Fetch again?", "ZEMTRA Arvolin", MB_OKCANCEL | MB_ICONWARNING), IDCANCEL);
  // Queue empty: the default button, without waiting.
  EXPECT_EQ(MessageBoxA(nullptr, "Second", nullptr, MB_YESNO | MB_DEFBUTTON2), IDNO);
  // AfxMessageBox takes its caption from SetUiAppName, while MessageBoxA with a null caption
  // records "Error", as the second recorded box shows.
  SetUiAppName("dravix");
  EXPECT_EQ(AfxMessageBox("from the app"), IDOK);
  auto boxes = host->Boxes();
  ASSERT_EQ(boxes.size(), 3u);
  EXPECT_EQ(boxes[0].text, "Fetch again?");
  EXPECT_EQ(boxes[0].caption, "ZEMTRA Arvolin");
  EXPECT_EQ(boxes[0].type, MB_OKCANCEL | MB_ICONWARNING);
  EXPECT_EQ(boxes[1].caption, "Error");
  EXPECT_EQ(boxes[2].caption, "dravix");
}

TEST(ScriptedHost, ScopeRestoresThePreviousHost) {
  auto outer = std::make_shared<ScriptedUiHost>();
  ScopedUiHost a(outer);
  {
    auto inner = std::make_shared<ScriptedUiHost>();
    ScopedUiHost b(inner);
    // The worker's box goes to inner, the host installed when it runs, and join waits so the count
    // below sees it.
    std::thread([] { MessageBoxA(nullptr, "from a worker", "c", MB_OK); }).join();
    EXPECT_EQ(inner->Boxes().size(), 1u);
  }
  MessageBoxA(nullptr, "after", "c", MB_OK);
  EXPECT_EQ(outer->Boxes().size(), 1u);
  EXPECT_EQ(outer->Boxes()[0].text, "after");
}
