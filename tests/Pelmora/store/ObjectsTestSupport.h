// What the wrapper tests share: a local store with a folder to work in, named-property tags,
// and a message that forwards to a real one but refuses what a test asks it to.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "Pelmora/base/StoreProps.h"
#include "platform/mapi/mapiguid.h"
#include "platform/pst/pst_test_util.h"
#include "support/ForwardingMessage.h"

namespace objects_test {

using namespace pst_test;

// A fresh local store with its standard folders and a folder "Work" below the IPM subtree.
class LocalStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store = openStore(dir.file("store.db"));
    ASSERT_TRUE(store);
    ASSERT_EQ(HrValidateIPMSubtree(store.get(), MAPI_FULL_IPM_TREE, nullptr, nullptr, nullptr), S_OK);
    ipm = openFolder(store.get(), PR_IPM_SUBTREE_ENTRYID);
    ASSERT_TRUE(ipm);
    work = createFolder(ipm.get(), "Work");
    ASSERT_TRUE(work);
  }

  // A saved message of work, opened again for writing.
  ComPtr<IMessage> NewMessage(const std::string& subject, ULONG openFlags = MAPI_MODIFY) {
    std::string eid = addMessage(work.get(), subject);
    return openEntry<IMessage>(store.get(), eid, openFlags);
  }

  ULONG Tag(LPCWSTR name, ULONG type = PT_LONG) { return NamedPropTag(work.get(), name, type); }

  TempDir dir;
  ComPtr<IMsgStore> store;
  ComPtr<IMAPIFolder> ipm;
  ComPtr<IMAPIFolder> work;
};

// Forwards every call to a real message; SetProps of more than one value answers
// E_ACCESSDENIED, and a single value of refusedTag is refused too (a store that takes values
// only one by one, and not all of them).
class RefusingMessage final : public arvolin::testing::ForwardingMessage {
 public:
  RefusingMessage(IMessage* inner, ULONG refusedTag) : ForwardingMessage(inner), refusedTag_(refusedTag) {}

  // The caller's questions for an interface reach the real message, as a wrapper's would.
  HRESULT QueryInterface(REFIID riid, void** ppv) override { return inner_->QueryInterface(riid, ppv); }
  HRESULT SetProps(ULONG count, LPSPropValue values, LPSPropProblemArray* problems) override {
    ++setPropsCalls;
    if (problems) *problems = nullptr;
    if (count > 1 || values[0].ulPropTag == refusedTag_) return E_ACCESSDENIED;
    return inner_->SetProps(count, values, problems);
  }

  int setPropsCalls = 0;

 private:
  ULONG refusedTag_;
};

}  // namespace objects_test
