/*
 * Keeps the properties of one profile section in memory, shared by every IProfSect object open on
 * it, and writes each change through to ProfileStore at once. OpenState looks in a process-wide
 * cache, keyed by the lower-cased profile name and the section UID, that holds weak pointers to
 * SectionState: a live state is reused, and otherwise a new one is loaded from the registry and
 * cached. ProfileSection objects hold the state by shared_ptr and pass reads straight to its
 * property bag, while SetProps and DeleteProps go through SectionState, which updates the bag and
 * then the registry under the state's mutex. ReadSection prefers a live cached state over the
 * registry.
 */
#include "platform/mapiruntime/profsect.h"

#include <map>
#include <memory>
#include <mutex>

#include "platform/mapi/mapitags.h"
#include "platform/mapi/propbag.h"
#include "platform/mapiruntime/profiles.h"
#include "platform/win/ascii.h"

namespace mapirt {

namespace {

// Matched by property ID alone, so a tag of either ID with any type counts. These two values are
// added at load, never written to the registry, and refused by Set with MAPI_E_COMPUTED.
bool Computed(ULONG tag) {
  return PROP_ID(tag) == PROP_ID(PR_PROFILE_NAME) || PROP_ID(tag) == PROP_ID(PR_OBJECT_TYPE);
}

// The values of one section, shared by every object open on it.
class SectionState {
 public:
  SectionState(std::string profile, const Uid& uid) : profile_(std::move(profile)), uid_(uid) {}

  // Runs before the state is cached or shared, so it takes no lock. A failure part way leaves the
  // bag half filled, but OpenState then drops the state without caching it.
  HRESULT Load() {
    Row values;
    if (HRESULT hr = ProfileStore::ReadSection(profile_, uid_, &values); FAILED(hr)) return hr;
    // The computed values are added after the read, so they never reach the registry but are
    // answered like stored ones.
    values.push_back(MakeString(PR_PROFILE_NAME, profile_));
    values.push_back(MakeLong(PR_OBJECT_TYPE, MAPI_PROFSECT));
    // The service name is remembered because IsSecretProperty needs it to decide which later
    // writes are sealed.
    service_ = StringOf(values, PR_SERVICE_NAME);
    for (const auto& v : values) {
      LPSPropValue buf = nullptr;
      // Each value is copied into the bag through its own one-entry buffer; buf is also handed to
      // the conversion as the parent allocation, and is freed right after SetProps.
      if (FAILED(MAPIAllocateBuffer(sizeof(SPropValue), reinterpret_cast<void**>(&buf)))) return MAPI_E_NOT_ENOUGH_MEMORY;
      HRESULT hr = pst::toSPropValue(v, v.tag, *buf, buf);
      if (SUCCEEDED(hr)) hr = bag_.SetProps(1, buf, nullptr);
      MAPIFreeBuffer(buf);
      if (FAILED(hr)) return hr;
    }
    return S_OK;
  }

  mapi::PropertyBag& Bag() { return bag_; }

  // Computed tags are reported as problems under their index in the caller's array, and the rest
  // are passed to the bag as a shorter array. index maps a position in keep back to the caller's
  // position, so for [PR_OBJECT_TYPE, A, B] keep is [A, B], index is [1, 2], and a bag problem at
  // keep position 1 is reported at 2. Values the bag refused are not written to the registry.
  HRESULT Set(ULONG n, LPSPropValue values, LPSPropProblemArray* problems) {
    std::lock_guard lock(mutex_);
    std::vector<SPropProblem> found;
    std::vector<SPropValue> keep;
    std::vector<ULONG> index;
    for (ULONG i = 0; i < n; ++i) {
      if (Computed(values[i].ulPropTag)) {
        found.push_back({i, values[i].ulPropTag, MAPI_E_COMPUTED});
        continue;
      }
      keep.push_back(values[i]);
      index.push_back(i);
    }
    LPSPropProblemArray bagProblems = nullptr;
    HRESULT hr = bag_.SetProps(static_cast<ULONG>(keep.size()), keep.data(), &bagProblems);
    if (FAILED(hr)) return hr;
    std::vector<bool> refused(keep.size());
    if (bagProblems) {
      for (ULONG k = 0; k < bagProblems->cProblem; ++k) {
        SPropProblem p = bagProblems->aProblem[k];
        refused[p.ulIndex] = true;
        p.ulIndex = index[p.ulIndex];
        found.push_back(p);
      }
      MAPIFreeBuffer(bagProblems);
    }
    // The service decides which values are secrets: a new service name counts for every value
    // of this call, and the section's secrets already written are sealed anew for it.
    std::string service = service_;
    // When several values of this call set PR_SERVICE_NAME, the last one the bag accepted wins.
    for (size_t k = 0; k < keep.size(); ++k) {
      Prop p;
      if (!refused[k] && PROP_ID(keep[k].ulPropTag) == PROP_ID(PR_SERVICE_NAME) && pst::fromSPropValue(keep[k], p))
        service = StringOf(Row{p}, PR_SERVICE_NAME);
    }
    for (size_t k = 0; k < keep.size(); ++k) {
      // PT_ERROR values carry no data, so there is nothing to store for them.
      if (refused[k] || PROP_TYPE(keep[k].ulPropTag) == PT_ERROR) continue;
      Prop p;
      if (!pst::fromSPropValue(keep[k], p)) continue;
      // The new service name is passed here, so a password set in the same call as the service
      // name is already sealed for that service.
      if (HRESULT w = ProfileStore::WriteValue(profile_, uid_, service, p); FAILED(w)) return w;
    }
    // The comparison ignores case, so a change that only alters case neither updates service_ nor
    // reseals.
    if (!AsciiEqualNoCase(service, service_)) {
      service_ = service;
      if (HRESULT hr = Reseal(); FAILED(hr)) return hr;
    }
    return pst::allocProblems(found, problems);
  }

  // Writes again every value that is a secret of the section's service, so that none stays in
  // clear once the service is known.
  HRESULT Reseal() {
    // GetProps with no tag list returns every value in the bag; the loop stops at the first failed
    // write and returns that result after freeing the values.
    ULONG n = 0;
    LPSPropValue values = nullptr;
    if (HRESULT hr = bag_.GetProps(nullptr, 0, &n, &values); FAILED(hr)) return hr;
    HRESULT result = S_OK;
    for (ULONG i = 0; i < n && SUCCEEDED(result); ++i) {
      Prop p;
      if (Computed(values[i].ulPropTag) || !IsSecretProperty(service_, values[i].ulPropTag) ||
          !pst::fromSPropValue(values[i], p))
        continue;
      result = ProfileStore::WriteValue(profile_, uid_, service_, p);
    }
    MAPIFreeBuffer(values);
    return result;
  }

  // The bag is changed first; if it fails, the registry is not touched. Every non-computed tag of
  // the list is then removed from the registry by property ID, whatever its type, including tags
  // the bag reported a problem for, and the bag's result is returned.
  HRESULT Delete(LPSPropTagArray tags, LPSPropProblemArray* problems) {
    std::lock_guard lock(mutex_);
    HRESULT hr = bag_.DeleteProps(tags, problems);
    if (FAILED(hr)) return hr;
    for (ULONG i = 0; i < tags->cValues; ++i)
      if (!Computed(tags->aulPropTag[i]))
        if (HRESULT d = ProfileStore::DeleteValue(profile_, uid_, PROP_ID(tags->aulPropTag[i])); FAILED(d)) return d;
    return hr;
  }

 private:
  std::mutex mutex_;  // orders the writes to the registry
  std::string profile_;
  Uid uid_;
  std::string service_;
  mapi::PropertyBag bag_;
};

// Guards the cache map, and is held across Load so two threads opening the same section do not
// both load it.
std::mutex& CacheLock() {
  static std::mutex m;
  return m;
}
// Weak pointers, so the cache never keeps a section alive; once every object on a section is
// released, the next open reads it from the registry again.
std::map<std::pair<std::string, Uid>, std::weak_ptr<SectionState>>& Cache() {
  static std::map<std::pair<std::string, Uid>, std::weak_ptr<SectionState>> c;
  return c;
}

// The profile is checked before the cache lock is taken. Profile names that differ only in case
// share one entry. Expired entries are pruned only when a new state is added, and a state whose
// Load fails is never cached.
HRESULT OpenState(const std::string& profile, const Uid& uid, std::shared_ptr<SectionState>* out) {
  if (!ProfileStore::Exists(profile)) return MAPI_E_NOT_FOUND;
  std::lock_guard lock(CacheLock());
  auto key = std::make_pair(AsciiToLower(profile), uid);
  if (auto it = Cache().find(key); it != Cache().end())
    if (auto s = it->second.lock()) {
      *out = s;
      return S_OK;
    }
  auto s = std::make_shared<SectionState>(profile, uid);
  if (HRESULT hr = s->Load(); FAILED(hr)) return hr;
  std::erase_if(Cache(), [](const auto& e) { return e.second.expired(); });
  Cache()[key] = s;
  *out = s;
  return S_OK;
}

// Every read goes to the shared bag; writable_ is fixed when the object is opened and is checked
// before any change reaches the state.
class ProfileSection final : public ComObject<IProfSect> {
 public:
  ProfileSection(std::shared_ptr<SectionState> state, bool writable) : s_(std::move(state)), writable_(writable) {}

  HRESULT GetLastError(HRESULT, ULONG, LPMAPIERROR* lpp) override { return NoError(lpp); }
  // Every change is already in the registry when SetProps or DeleteProps returns, so there is
  // nothing to save.
  HRESULT SaveChanges(ULONG) override { return S_OK; }
  HRESULT GetProps(LPSPropTagArray tags, ULONG flags, ULONG* count, LPSPropValue* out) override {
    return s_->Bag().GetProps(tags, flags, count, out);
  }
  HRESULT GetPropList(ULONG flags, LPSPropTagArray* out) override { return s_->Bag().GetPropList(flags, out); }
  HRESULT OpenProperty(ULONG tag, LPCIID iid, ULONG, ULONG flags, LPUNKNOWN* out) override {
    if (!iid || !out) return MAPI_E_INVALID_PARAMETER;
    *out = nullptr;
    // Only read-only streams are given out; a request to modify or create gets MAPI_E_NO_SUPPORT.
    if (flags & (MAPI_MODIFY | MAPI_CREATE)) return MAPI_E_NO_SUPPORT;
    if (*iid != IID_IStream) return MAPI_E_INTERFACE_NOT_SUPPORTED;
    LPSTREAM s = nullptr;
    HRESULT hr = s_->Bag().OpenStream(tag, 0, static_cast<IProfSect*>(this), &s);
    *out = s;
    return hr;
  }
  HRESULT SetProps(ULONG n, LPSPropValue values, LPSPropProblemArray* problems) override {
    if (problems) *problems = nullptr;
    if (n && !values) return MAPI_E_INVALID_PARAMETER;
    if (!writable_) return MAPI_E_NO_ACCESS;
    return s_->Set(n, values, problems);
  }
  HRESULT DeleteProps(LPSPropTagArray tags, LPSPropProblemArray* problems) override {
    if (problems) *problems = nullptr;
    if (!tags) return MAPI_E_INVALID_PARAMETER;
    if (!writable_) return MAPI_E_NO_ACCESS;
    return s_->Delete(tags, problems);
  }
  HRESULT CopyTo(ULONG, LPCIID, LPSPropTagArray exclude, ULONG_PTR, LPMAPIPROGRESS, LPCIID, LPVOID dest, ULONG flags,
                 LPSPropProblemArray* problems) override {
    // The interface, progress and UI arguments are ignored; the bag itself copies to dest.
    return s_->Bag().CopyTo(static_cast<LPMAPIPROP>(dest), exclude, flags, problems);
  }
  HRESULT CopyProps(LPSPropTagArray include, ULONG_PTR, LPMAPIPROGRESS, LPCIID, LPVOID dest, ULONG,
                    LPSPropProblemArray* problems) override {
    // Reads the included values from the bag and sets them on dest in one call; the flags are
    // ignored.
    if (!dest || !include) return MAPI_E_INVALID_PARAMETER;
    ULONG n = 0;
    LPSPropValue values = nullptr;
    HRESULT hr = s_->Bag().GetProps(include, 0, &n, &values);
    if (FAILED(hr)) return hr;
    hr = static_cast<LPMAPIPROP>(dest)->SetProps(n, values, problems);
    MAPIFreeBuffer(values);
    return hr;
  }
  HRESULT GetNamesFromIDs(LPSPropTagArray* tags, LPGUID guid, ULONG flags, ULONG* count, LPMAPINAMEID** names) override {
    return s_->Bag().GetNamesFromIDs(tags, guid, flags, count, names);
  }
  HRESULT GetIDsFromNames(ULONG n, LPMAPINAMEID* names, ULONG flags, LPSPropTagArray* tags) override {
    return s_->Bag().GetIDsFromNames(n, names, flags, tags);
  }

 private:
  std::shared_ptr<SectionState> s_;
  bool writable_;
};

}  // namespace

// The object is writable only when flags contain MAPI_MODIFY; objects opened on the same section
// share one state whatever their access.
HRESULT OpenProfileSection(const std::string& profile, const Uid& uid, ULONG flags, LPPROFSECT* out) {
  if (!out) return MAPI_E_INVALID_PARAMETER;
  *out = nullptr;
  std::shared_ptr<SectionState> state;
  if (HRESULT hr = OpenState(profile, uid, &state); FAILED(hr)) return hr;
  *out = MakeComObject<ProfileSection>(std::move(state), (flags & MAPI_MODIFY) != 0).Detach();
  return S_OK;
}

// When a section is open, its shared bag answers, minus the computed values, so the row matches
// what is stored; if the bag read fails the row is empty. Otherwise the registry is read, and its
// result code is dropped, so a missing profile also gives an empty row.
Row ReadSection(const std::string& profile, const Uid& uid) {
  {
    std::lock_guard lock(CacheLock());
    if (auto it = Cache().find(std::make_pair(AsciiToLower(profile), uid)); it != Cache().end())
      if (auto s = it->second.lock()) {
        ULONG n = 0;
        LPSPropValue values = nullptr;
        Row row;
        if (SUCCEEDED(s->Bag().GetProps(nullptr, 0, &n, &values))) {
          for (ULONG i = 0; i < n; ++i) {
            Prop p;
            if (!Computed(values[i].ulPropTag) && pst::fromSPropValue(values[i], p)) row.push_back(std::move(p));
          }
          MAPIFreeBuffer(values);
        }
        return row;
      }
  }
  Row row;
  ProfileStore::ReadSection(profile, uid, &row);
  return row;
}

// Opening with MAPI_MODIFY and setting values one at a time makes every change pass through
// SectionState::Set, so open objects on the section see it. Problems the bag reports for a value
// are not returned, and the loop stops at the first failed value and returns its code.
HRESULT WriteSection(const std::string& profile, const Uid& uid, const Row& values) {
  ComPtr<IProfSect> sect;
  if (HRESULT hr = OpenProfileSection(profile, uid, MAPI_MODIFY, sect.Out()); FAILED(hr)) return hr;
  std::vector<LPSPropValue> bufs;
  HRESULT hr = S_OK;
  for (const auto& v : values) {
    LPSPropValue buf = nullptr;
    if (FAILED(hr = MAPIAllocateBuffer(sizeof(SPropValue), reinterpret_cast<void**>(&buf)))) break;
    if (SUCCEEDED(hr = pst::toSPropValue(v, v.tag, *buf, buf))) hr = sect->SetProps(1, buf, nullptr);
    MAPIFreeBuffer(buf);
    if (FAILED(hr)) break;
  }
  return hr;
}

}  // namespace mapirt
