// Small readers the logon tests share: the inner store behind a provider store, its named
// properties, and files of the test's folder.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <vector>
#include <fstream>
#include <string>

#include "MapiWrapper/MapiHolders.h"
#include "MapiWrapper/MapiPtrs.h"
#include "Pelmora/base/StoreProps.h"
#include "Pelmora/store/PelmoraInterfaces.h"
#include "platform/com/comobject.h"
#include "platform/com/comptr.h"
#include "platform/mapi/mapicom.h"
#include "platform/mapi/mapiutil.h"

namespace store_test {

// The local store behind a store of the provider, through the provider's private interface.
inline ComPtr<IMsgStore> InnerOf(IMsgStore* store) {
  // Both steps are only non-fatal expectations, so if either fails the returned pointer is empty
  // and the caller must check it.
  ComPtr<IInnerStoreAccess> access;
  EXPECT_EQ(S_OK, store->QueryInterface(IID_IInnerStoreAccess, access.OutVoid()));
  ComPtr<IMsgStore> inner;
  if (access) {
    EXPECT_EQ(S_OK, access->GetInnerStore(inner.Out()));
  }
  return inner;
}

inline IMsgStorePtr PtrOf(IMsgStore* store) {
  // AddRef comes first so the reference handed to Attach is an added one and the caller's own
  // reference to store is not given up.
  store->AddRef();
  IMsgStorePtr p;
  p.Attach(store);
  return p;
}

inline std::string NamedText(IMsgStore* store, LPCWSTR name) { return PtrOf(store).GetNamedStringPropNoThrow(name); }
// -12345 is returned when the property is absent, so absence can be told from 0.
inline LONG NamedLong(IMsgStore* store, LPCWSTR name, LONG missing = -12345) {
  return PtrOf(store).GetNamedLongProp(name, PT_LONG, missing);
}

inline std::string Binary(IMAPIProp* obj, ULONG tag) {
  CMapiBuffer v;
  // A failed read and a zero-length value both give an empty string.
  if (FAILED(HrGetOneProp(obj, tag, v.OutProp()))) return {};
  return std::string(reinterpret_cast<const char*>(v->Value.bin.lpb), v->Value.bin.cb);
}

// The pointer borrows the buffer of s with const cast away, so s must outlive its use and the
// callee must not write through it.
inline LPENTRYID Eid(const std::string& s) { return reinterpret_cast<LPENTRYID>(const_cast<char*>(s.data())); }
inline ULONG Cb(const std::string& s) { return static_cast<ULONG>(s.size()); }

// Every file below folder, read whole and joined.
inline std::string FilesBelow(const std::string& folder) {
  std::string all;
  // The order of directory iteration is unspecified, so the joined text suits substring searches,
  // not comparison with an expected whole.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    all.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return all;
}

// Notifications as the client's sink saw them, entry IDs copied out.
class RecordingSink final : public ComObject<IMAPIAdviseSink> {
 public:
  struct Seen {
    ULONG type;
    std::string entryId, parentId;
  };
  ULONG OnNotify(ULONG count, LPNOTIFICATION notes) override {
    // The lock lets OnNotify and seen run on different threads; each NOTIFICATION in the batch
    // becomes one Seen.
    std::lock_guard<std::mutex> hold(lock_);
    ++calls_;
    for (ULONG i = 0; i < count; ++i) {
      const NOTIFICATION& n = notes[i];
      Seen s{n.ulEventType, {}, {}};
      if (n.ulEventType == fnevNewMail) {
        s.entryId.assign(reinterpret_cast<const char*>(n.info.newmail.lpEntryID), n.info.newmail.cbEntryID);
        s.parentId.assign(reinterpret_cast<const char*>(n.info.newmail.lpParentID), n.info.newmail.cbParentID);
      } else if (n.ulEventType != fnevExtended && n.ulEventType != fnevTableModified) {
        s.entryId.assign(reinterpret_cast<const char*>(n.info.obj.lpEntryID), n.info.obj.cbEntryID);
        s.parentId.assign(reinterpret_cast<const char*>(n.info.obj.lpParentID), n.info.obj.cbParentID);
      }
      seen_.push_back(std::move(s));
    }
    return 0;
  }
  std::vector<Seen> seen() {
    // Returns a copy taken under the lock, so the caller's vector does not change when later
    // notifications arrive.
    std::lock_guard<std::mutex> hold(lock_);
    return seen_;
  }

 private:
  std::mutex lock_;
  int calls_ = 0;
  std::vector<Seen> seen_;
};

}  // namespace store_test
