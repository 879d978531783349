// HrValidateIPMSubtree over any IMsgStore: only the store's own calls are used.
#include <strings.h>

#include <cstring>
#include <string>

#include "platform/com/comptr.h"
#include "platform/mapi/mapiutil.h"
#include "platform/win/ascii.h"

namespace {

// Frees a MAPI buffer at scope end.
template <class T>
struct Buffer {
  // Filled through &p by the MAPI call that allocates it; copying is deleted, so the buffer is
  // freed exactly once.
  T* p = nullptr;
  Buffer() = default;
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  ~Buffer() {
    if (p) MAPIFreeBuffer(p);
  }
};

// An empty or null ID returns false before OpenEntry, because an empty ID opens the store's root,
// as the root lookup below shows, and would make a missing entry look valid. The cast relies on
// the reported type being MAPI_FOLDER, and out may be null when only the check is wanted.
bool IsFolder(LPMDB store, ULONG cb, LPENTRYID eid, ComPtr<IMAPIFolder>* out) {
  if (!cb || !eid) return false;
  ULONG type = 0;
  ComPtr<IUnknown> unk;
  if (FAILED(store->OpenEntry(cb, eid, nullptr, MAPI_BEST_ACCESS, &type, unk.Out())) || type != MAPI_FOLDER || !unk)
    return false;
  if (out) *out = ComPtr<IMAPIFolder>::Attach(static_cast<IMAPIFolder*>(unk.Detach()));
  return true;
}

// The folder the store names under tag, if it still opens.
ComPtr<IMAPIFolder> Named(LPMDB store, ULONG tag) {
  Buffer<SPropValue> v;
  ComPtr<IMAPIFolder> f;
  // The type check keeps bin from being read out of a value of another type, such as the error
  // value of a property the store does not have.
  if (SUCCEEDED(HrGetOneProp(store, tag, &v.p)) && PROP_TYPE(v.p->ulPropTag) == PT_BINARY)
    IsFolder(store, v.p->Value.bin.cb, reinterpret_cast<LPENTRYID>(v.p->Value.bin.lpb), &f);
  return f;
}

HRESULT EntryIdOf(IMAPIFolder* folder, std::string* out) {
  Buffer<SPropValue> v;
  HRESULT hr = HrGetOneProp(folder, PR_ENTRYID, &v.p);
  if (FAILED(hr)) return hr;
  out->assign(reinterpret_cast<const char*>(v.p->Value.bin.lpb), v.p->Value.bin.cb);
  return S_OK;
}

// The name is copied because CreateFolder takes a non-const string; with OPEN_IF_EXISTS, a folder
// of that name already under parent is opened rather than made twice.
HRESULT Create(IMAPIFolder* parent, const char* name, ComPtr<IMAPIFolder>* out) {
  std::string n = name;
  return parent->CreateFolder(FOLDER_GENERIC, n.data(), nullptr, nullptr, OPEN_IF_EXISTS, out->Out());
}

// Keeps the folder named under tag, or makes it below parent and names it on the store.
HRESULT Ensure(LPMDB store, ULONG tag, IMAPIFolder* parent, const char* name, ComPtr<IMAPIFolder>* out) {
  *out = Named(store, tag);
  if (*out) return S_OK;
  HRESULT hr = Create(parent, name, out);
  if (FAILED(hr)) return hr;
  std::string eid;
  // The new folder's entry ID is read back and stored under tag; lpb points into eid, which lives
  // until HrSetOneProp returns.
  if (FAILED(hr = EntryIdOf(out->get(), &eid))) return hr;
  SPropValue v{};
  v.ulPropTag = tag;
  v.Value.bin.cb = static_cast<ULONG>(eid.size());
  v.Value.bin.lpb = reinterpret_cast<LPBYTE>(eid.data());
  return HrSetOneProp(store, &v);
}

// The Inbox: the folder that receives "IPM" itself, not one found for a shorter class.
HRESULT EnsureInbox(LPMDB store, IMAPIFolder* subtree) {
  // A writable array, because both receive-folder calls take a non-const string.
  char cls[] = "IPM";
  ULONG cb = 0;
  Buffer<ENTRYID> eid;
  Buffer<char> explicitClass;
  if (SUCCEEDED(store->GetReceiveFolder(cls, 0, &cb, &eid.p, &explicitClass.p)) && explicitClass.p &&
      AsciiEqualNoCase(explicitClass.p, cls) && IsFolder(store, cb, eid.p, nullptr))
    return S_OK;
  ComPtr<IMAPIFolder> inbox;
  HRESULT hr = Create(subtree, "Inbox", &inbox);
  if (FAILED(hr)) return hr;
  std::string id;
  if (FAILED(hr = EntryIdOf(inbox.get(), &id))) return hr;
  // Registers the newly made or reopened Inbox as the receiver of "IPM".
  return store->SetReceiveFolder(cls, 0, static_cast<ULONG>(id.size()), reinterpret_cast<LPENTRYID>(id.data()));
}

}  // namespace

HRESULT HrValidateIPMSubtree(LPMDB lpMDB, ULONG ulFlags, ULONG* lpcValues, LPSPropValue* lppValues,
                             LPMAPIERROR* lppMAPIError) {
  // Outputs are cleared before any check, so every error return leaves them zero or null.
  if (lppMAPIError) *lppMAPIError = nullptr;
  if (lppValues) *lppValues = nullptr;
  if (lpcValues) *lpcValues = 0;
  // The count and the array must be asked for together or not at all.
  if (!lpMDB || (lpcValues == nullptr) != (lppValues == nullptr)) return MAPI_E_INVALID_PARAMETER;
  // Any bit besides the two named flags is rejected.
  if (ulFlags & ~(MAPI_FORCE_CREATE | MAPI_FULL_IPM_TREE)) return MAPI_E_UNKNOWN_FLAGS;

  ULONG type = 0;
  ComPtr<IUnknown> unk;
  // An empty entry ID opens the store's root folder, the parent of the subtree and of the folders
  // outside it.
  HRESULT hr = lpMDB->OpenEntry(0, nullptr, nullptr, MAPI_BEST_ACCESS, &type, unk.Out());
  if (FAILED(hr)) return hr;
  if (type != MAPI_FOLDER || !unk) return MAPI_E_CORRUPT_STORE;
  auto root = ComPtr<IMAPIFolder>::Attach(static_cast<IMAPIFolder*>(unk.Detach()));

  // Every folder is checked, whatever PR_VALID_FOLDER_MASK claims: the check costs one open each.
  ComPtr<IMAPIFolder> subtree, folder;
  // The subtree is ensured first because three of the table's folders are made below it.
  if (FAILED(hr = Ensure(lpMDB, PR_IPM_SUBTREE_ENTRYID, root.get(), "Top of Personal Folders", &subtree))) return hr;
  // inSubtree picks the parent; rows marked full are skipped without MAPI_FULL_IPM_TREE, so a zero
  // flag word ensures the subtree plus Deleted Items, Search Root, IPM_VIEWS and IPM_COMMON_VIEWS.
  const struct {
    ULONG tag;
    bool inSubtree;
    bool full;
    const char* name;
  } folders[] = {
      {PR_IPM_WASTEBASKET_ENTRYID, true, false, "Deleted Items"},
      {PR_FINDER_ENTRYID, false, false, "Search Root"},
      {PR_VIEWS_ENTRYID, false, false, "IPM_VIEWS"},
      {PR_COMMON_VIEWS_ENTRYID, false, false, "IPM_COMMON_VIEWS"},
      {PR_IPM_OUTBOX_ENTRYID, true, true, "Outbox"},
      {PR_IPM_SENTMAIL_ENTRYID, true, true, "Sent Items"},
  };
  for (const auto& f : folders) {
    if (f.full && !(ulFlags & MAPI_FULL_IPM_TREE)) continue;
    // The first failure stops the walk; folders made before it remain.
    if (FAILED(hr = Ensure(lpMDB, f.tag, f.inSubtree ? subtree.get() : root.get(), f.name, &folder))) return hr;
  }
  if ((ulFlags & MAPI_FULL_IPM_TREE) && FAILED(hr = EnsureInbox(lpMDB, subtree.get()))) return hr;

  if (lppValues) {
    SizedSPropTagArray(8, tags) = {8,
                                   {PR_VALID_FOLDER_MASK, PR_IPM_SUBTREE_ENTRYID, PR_IPM_WASTEBASKET_ENTRYID,
                                    PR_IPM_OUTBOX_ENTRYID, PR_IPM_SENTMAIL_ENTRYID, PR_FINDER_ENTRYID, PR_VIEWS_ENTRYID,
                                    PR_COMMON_VIEWS_ENTRYID}};
    // The eight values come back in the tags' order; a warning result passes the FAILED test, and
    // the function still returns S_OK.
    hr = lpMDB->GetProps(reinterpret_cast<LPSPropTagArray>(&tags), 0, lpcValues, lppValues);
    if (FAILED(hr)) return hr;
  }
  return S_OK;
}
