// A local store file opened directly with the local store itself, independent of the client
// and the provider: for reading back what they stored.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/com/comptr.h"
#include "platform/mapi/mapicom.h"
#include "platform/mapi/mapitags.h"
#include "platform/mapi/mapiutil.h"
#include "platform/pst/pst.h"
#include "platform/pst/pst_test_util.h"
#include "platform/win/codepage.h"

namespace client_test {

// The local store file opened directly: the folder of that name below the top, and the
// subjects and entry IDs of its messages.
class StoreFile {
 public:
  explicit StoreFile(const std::string& path) {
    EXPECT_EQ(pst::OpenLocalStore(path, 0, store_.Out()), S_OK) << path;
  }
  // name: a path of display names joined by "/" ("Inbox/Reports").
  ComPtr<IMAPIFolder> Folder(const std::string& name) {
    ComPtr<IMAPIFolder> folder = Open<IMAPIFolder>(pst_test::getBinary(store_.get(), PR_IPM_SUBTREE_ENTRYID));
    for (size_t at = 0; folder && at <= name.size();) {
      const size_t end = std::min(name.find('/', at), name.size());
      folder = Child(folder.get(), name.substr(at, end - at));
      at = end + 1;
    }
    return folder;
  }
  ComPtr<IMAPIFolder> Child(IMAPIFolder* parent, const std::string& name) {
    ComPtr<IMAPITable> t;
    EXPECT_EQ(parent->GetHierarchyTable(0, t.Out()), S_OK);
    SizedSPropTagArray(2, cols) = {2, {PR_ENTRYID, PR_DISPLAY_NAME_W}};
    LPSRowSet rows = nullptr;
    EXPECT_EQ(HrQueryAllRows(t.get(), reinterpret_cast<LPSPropTagArray>(&cols), nullptr, nullptr, 0, &rows), S_OK);
    std::string id;
    for (ULONG i = 0; i < rows->cRows; ++i)
      if (name == Utf16ToUtf8(rows->aRow[i].lpProps[1].Value.lpszW)) id = pst_test::bin(rows->aRow[i].lpProps[0]);
    FreeProws(rows);
    return id.empty() ? nullptr : Open<IMAPIFolder>(id);
  }
  std::vector<ComPtr<IMessage>> Messages(IMAPIFolder* folder) {
    std::vector<ComPtr<IMessage>> out;
    ComPtr<IMAPITable> t;
    EXPECT_EQ(folder->GetContentsTable(0, t.Out()), S_OK);
    SizedSPropTagArray(1, cols) = {1, {PR_ENTRYID}};
    LPSRowSet rows = nullptr;
    EXPECT_EQ(HrQueryAllRows(t.get(), reinterpret_cast<LPSPropTagArray>(&cols), nullptr, nullptr, 0, &rows), S_OK);
    for (ULONG i = 0; i < rows->cRows; ++i) out.push_back(Open<IMessage>(pst_test::bin(rows->aRow[i].lpProps[0])));
    FreeProws(rows);
    return out;
  }
  template <class T>
  ComPtr<T> Open(const std::string& id) {
    ComPtr<IUnknown> unk;
    ULONG type = 0;
    EXPECT_EQ(store_->OpenEntry(static_cast<ULONG>(id.size()), reinterpret_cast<LPENTRYID>(const_cast<char*>(id.data())),
                                nullptr, MAPI_MODIFY, &type, unk.Out()),
              S_OK);
    return ComPtr<T>::Attach(static_cast<T*>(static_cast<IUnknown*>(unk.Detach())));
  }
  IMsgStore* get() { return store_.get(); }

 private:
  ComPtr<IMsgStore> store_;
};

}  // namespace client_test
