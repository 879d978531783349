// What the wrapper tests share: a local store with a folder to work in, named-property tags,
// and a message that forwards to a real one but refuses what a test asks it to.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "Pelmora/StoreProps.h"
#include "platform/mapi/mapiguid.h"
#include "platform/pst/pst_test_util.h"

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
class RefusingMessage final : public IMessage {
 public:
  RefusingMessage(IMessage* inner, ULONG refusedTag) : inner_(inner), refusedTag_(refusedTag) {}

  HRESULT QueryInterface(REFIID riid, void** ppv) override { return inner_->QueryInterface(riid, ppv); }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }
  HRESULT GetLastError(HRESULT a, ULONG b, LPMAPIERROR* c) override { return inner_->GetLastError(a, b, c); }
  HRESULT SaveChanges(ULONG a) override { return inner_->SaveChanges(a); }
  HRESULT GetProps(LPSPropTagArray a, ULONG b, ULONG* c, LPSPropValue* d) override {
    return inner_->GetProps(a, b, c, d);
  }
  HRESULT GetPropList(ULONG a, LPSPropTagArray* b) override { return inner_->GetPropList(a, b); }
  HRESULT OpenProperty(ULONG a, LPCIID b, ULONG c, ULONG d, LPUNKNOWN* e) override {
    return inner_->OpenProperty(a, b, c, d, e);
  }
  HRESULT SetProps(ULONG count, LPSPropValue values, LPSPropProblemArray* problems) override {
    ++setPropsCalls;
    if (problems) *problems = nullptr;
    if (count > 1 || values[0].ulPropTag == refusedTag_) return E_ACCESSDENIED;
    return inner_->SetProps(count, values, problems);
  }
  HRESULT DeleteProps(LPSPropTagArray a, LPSPropProblemArray* b) override { return inner_->DeleteProps(a, b); }
  HRESULT CopyTo(ULONG a, LPCIID b, LPSPropTagArray c, ULONG_PTR d, LPMAPIPROGRESS e, LPCIID f, LPVOID g, ULONG h,
                 LPSPropProblemArray* i) override {
    return inner_->CopyTo(a, b, c, d, e, f, g, h, i);
  }
  HRESULT CopyProps(LPSPropTagArray a, ULONG_PTR b, LPMAPIPROGRESS c, LPCIID d, LPVOID e, ULONG f,
                    LPSPropProblemArray* g) override {
    return inner_->CopyProps(a, b, c, d, e, f, g);
  }
  HRESULT GetNamesFromIDs(LPSPropTagArray* a, LPGUID b, ULONG c, ULONG* d, LPMAPINAMEID** e) override {
    return inner_->GetNamesFromIDs(a, b, c, d, e);
  }
  HRESULT GetIDsFromNames(ULONG a, LPMAPINAMEID* b, ULONG c, LPSPropTagArray* d) override {
    return inner_->GetIDsFromNames(a, b, c, d);
  }
  HRESULT GetAttachmentTable(ULONG a, LPMAPITABLE* b) override { return inner_->GetAttachmentTable(a, b); }
  HRESULT OpenAttach(ULONG a, LPCIID b, ULONG c, LPATTACH* d) override { return inner_->OpenAttach(a, b, c, d); }
  HRESULT CreateAttach(LPCIID a, ULONG b, ULONG* c, LPATTACH* d) override { return inner_->CreateAttach(a, b, c, d); }
  HRESULT DeleteAttach(ULONG a, ULONG_PTR b, LPMAPIPROGRESS c, ULONG d) override {
    return inner_->DeleteAttach(a, b, c, d);
  }
  HRESULT GetRecipientTable(ULONG a, LPMAPITABLE* b) override { return inner_->GetRecipientTable(a, b); }
  HRESULT ModifyRecipients(ULONG a, LPADRLIST b) override { return inner_->ModifyRecipients(a, b); }
  HRESULT SubmitMessage(ULONG a) override { return inner_->SubmitMessage(a); }
  HRESULT SetReadFlag(ULONG a) override { return inner_->SetReadFlag(a); }

  int setPropsCalls = 0;

 private:
  ~RefusingMessage() = default;
  ULONG refs_ = 1;
  ComPtr<IMessage> inner_;
  ULONG refusedTag_;
};

}  // namespace objects_test
