/*
 * Logs on to the configured "Work" store and checks that the queue counts one "Ref" after logon
 * and one "Rel" after Logoff.
 */
#include <gtest/gtest.h>

#include "Pelmora/support/StoreWorld.h"

using namespace store_test;

namespace {

class LogonTest : public StoreWorld {};

TEST_F(LogonTest, AConfiguredServiceLogsOnAndOff) {
  LoggedOnStore logon = LogonStore("Work");
  ASSERT_EQ(S_OK, logon.hr);
  ASSERT_TRUE(logon.store);
  EXPECT_EQ(1, queue->Count("Ref"));
  logon.Logoff();
  EXPECT_EQ(1, queue->Count("Rel"));
}

}  // namespace
