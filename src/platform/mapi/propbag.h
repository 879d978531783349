// An in-memory property object: the IMAPIProp methods over values held in MAPI buffers, for
// objects that live only in memory (profile sections, status objects, objects that tests
// hand to the code under test). The local store keeps its own objects in SQLite and does not
// need this; anything else that must answer IMAPIProp can derive from MemoryPropObject.
//
//   class ProfileSection : public mapi::MemoryPropObject<IProfSect> { ... };
//
// The interface's ComInterfaceTraits must be visible where the class is defined
// (platform/mapi/mapicom.h declares them for every MAPI interface).
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/com/comobject.h"
#include "platform/mapi/mapidefs.h"
#include "platform/mapi/mapiutil.h"

namespace mapi {

class PropertyBag {
 public:
  PropertyBag() = default;
  PropertyBag(const PropertyBag&) = delete;
  PropertyBag& operator=(const PropertyBag&) = delete;
  ~PropertyBag();

  // IMAPIProp semantics: a missing property comes back as PT_ERROR / MAPI_E_NOT_FOUND with
  // MAPI_W_ERRORS_RETURNED; PT_UNSPECIFIED takes the stored type; PT_STRING8 and PT_UNICODE
  // convert into each other (Windows-1252); a null tag array asks for every property.
  HRESULT GetProps(LPSPropTagArray lpPropTagArray, ULONG ulFlags, ULONG* lpcValues, LPSPropValue* lppPropArray) const;
  HRESULT GetPropList(ULONG ulFlags, LPSPropTagArray* lppPropTagArray) const;
  // PT_ERROR values are skipped; PT_OBJECT, PT_NULL, unknown types and the null or invalid
  // property ID are reported as problems (MAPI_E_INVALID_TYPE / MAPI_E_INVALID_PARAMETER).
  HRESULT SetProps(ULONG cValues, LPSPropValue lpPropArray, LPSPropProblemArray* lppProblems);
  HRESULT DeleteProps(LPSPropTagArray lpPropTagArray, LPSPropProblemArray* lppProblems);
  // Named properties get IDs from 0x8000 in the order they are created.
  HRESULT GetIDsFromNames(ULONG cPropNames, LPMAPINAMEID* lppPropNames, ULONG ulFlags, LPSPropTagArray* lppPropTags);
  HRESULT GetNamesFromIDs(LPSPropTagArray* lppPropTags, LPGUID lpPropSetGuid, ULONG ulFlags, ULONG* lpcPropNames,
                          LPMAPINAMEID** lpppPropNames) const;
  // Writes this bag's values, less the excluded tags, to another object.
  HRESULT CopyTo(LPMAPIPROP lpDest, LPSPropTagArray lpExclude, ULONG ulFlags, LPSPropProblemArray* lppProblems) const;
  // A stream over a PT_BINARY, PT_STRING8 or PT_UNICODE property; with MAPI_MODIFY the
  // stream's bytes replace the value on Commit. MAPI_CREATE opens a missing property empty.
  // The stream keeps owner (the object holding this bag) alive.
  HRESULT OpenStream(ULONG ulPropTag, ULONG ulFlags, IUnknown* owner, LPSTREAM* lppStream);

 private:
  struct Name {
    GUID guid;
    ULONG kind;
    LONG id;
    std::u16string name;
  };
  mutable std::mutex mutex_;
  std::map<ULONG, LPSPropValue> values_;  // by property ID; each value in a buffer of its own
  std::vector<Name> names_;               // index + 0x8000 is the ID
};

template <class Itf>
class MemoryPropObject : public ComObject<Itf> {
 public:
  HRESULT GetLastError(HRESULT, ULONG, LPMAPIERROR* lppMAPIError) override {
    if (!lppMAPIError) return MAPI_E_INVALID_PARAMETER;
    *lppMAPIError = nullptr;
    return S_OK;
  }
  HRESULT SaveChanges(ULONG ulFlags) override { return OnSave(ulFlags); }
  HRESULT GetProps(LPSPropTagArray tags, ULONG flags, ULONG* count, LPSPropValue* out) override {
    return bag_.GetProps(tags, flags, count, out);
  }
  HRESULT GetPropList(ULONG flags, LPSPropTagArray* out) override { return bag_.GetPropList(flags, out); }
  HRESULT OpenProperty(ULONG tag, LPCIID iid, ULONG, ULONG flags, LPUNKNOWN* out) override {
    if (!iid || !out) return MAPI_E_INVALID_PARAMETER;
    *out = nullptr;
    if (!IsEqualGUID(*iid, IID_IStream)) return MAPI_E_INTERFACE_NOT_SUPPORTED;
    LPSTREAM s = nullptr;
    HRESULT hr = bag_.OpenStream(tag, flags, static_cast<IUnknown*>(static_cast<Itf*>(this)), &s);
    *out = s;
    return hr;
  }
  HRESULT SetProps(ULONG n, LPSPropValue values, LPSPropProblemArray* problems) override {
    return bag_.SetProps(n, values, problems);
  }
  HRESULT DeleteProps(LPSPropTagArray tags, LPSPropProblemArray* problems) override {
    return bag_.DeleteProps(tags, problems);
  }
  HRESULT CopyTo(ULONG, LPCIID, LPSPropTagArray exclude, ULONG_PTR, LPMAPIPROGRESS, LPCIID, LPVOID dest, ULONG flags,
                 LPSPropProblemArray* problems) override {
    return bag_.CopyTo(static_cast<LPMAPIPROP>(dest), exclude, flags, problems);
  }
  HRESULT CopyProps(LPSPropTagArray include, ULONG_PTR, LPMAPIPROGRESS, LPCIID, LPVOID dest, ULONG,
                    LPSPropProblemArray* problems) override {
    if (!dest) return MAPI_E_INVALID_PARAMETER;
    ULONG n = 0;
    LPSPropValue values = nullptr;
    HRESULT hr = bag_.GetProps(include, 0, &n, &values);
    if (FAILED(hr)) return hr;
    hr = static_cast<LPMAPIPROP>(dest)->SetProps(n, values, problems);
    MAPIFreeBuffer(values);
    return hr;
  }
  HRESULT GetNamesFromIDs(LPSPropTagArray* tags, LPGUID guid, ULONG flags, ULONG* count, LPMAPINAMEID** names) override {
    return bag_.GetNamesFromIDs(tags, guid, flags, count, names);
  }
  HRESULT GetIDsFromNames(ULONG n, LPMAPINAMEID* names, ULONG flags, LPSPropTagArray* tags) override {
    return bag_.GetIDsFromNames(n, names, flags, tags);
  }

 protected:
  virtual HRESULT OnSave(ULONG) { return S_OK; }
  PropertyBag& Bag() { return bag_; }

 private:
  PropertyBag bag_;
};

}  // namespace mapi
