// IMAPIProp over the store, shared by the store, folder, message and attachment objects.
// A derived object supplies its stored properties, its computed ones and how changes are
// kept (written through for the store and folders, held until SaveChanges for messages and
// attachments).
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "platform/mapi/mapiutil.h"
#include "platform/mapi/mapicom.h"
#include "platform/pst/local_store.h"
#include "platform/pst/mapi_convert.h"

namespace pst {

class ValueView;

// The IMAPIProp methods in one place; Itf is the object's main interface.
class PropCore {
 public:
  virtual ~PropCore() = default;

  // Values every object computes and never stores (its identity and type).
  static bool identityValue(std::uint16_t id);

 protected:
  explicit PropCore(std::shared_ptr<LocalStore> store, bool writable)
      : store_(std::move(store)), writable_(writable) {}

  // Hooks, called under the store lock.
  virtual PropMap stored() = 0;
  // The stored values where the object holds them in memory (null where they are loaded).
  virtual const PropMap* storedInPlace() { return nullptr; }
  // As storedInPlace, for an object that reads large values late: those a read of tags needs.
  virtual const PropMap* storedInPlaceFor(LPSPropTagArray) { return storedInPlace(); }
  // The stored values, read where they are held, else loaded into `loaded`: a large value is
  // not copied for every read. With tags, only those values need be there.
  const PropMap& storedValues(PropMap& loaded, LPSPropTagArray tags = nullptr) {
    if (const PropMap* held = tags ? storedInPlaceFor(tags) : storedInPlace()) return *held;
    return loaded = tags ? storedFor(tags) : stored();
  }
  // As stored, for a read of tags: at least the values those need.
  virtual PropMap storedFor(LPSPropTagArray) { return stored(); }
  // The IDs of a read of a few tags, which are looked up one by one rather than with every
  // other value of the object (a store's or a folder's reads mostly ask for a few of many);
  // nothing for a read of many.
  static std::optional<std::vector<std::uint16_t>> fewIds(LPSPropTagArray tags) {
    constexpr ULONG kFew = 8;
    if (!tags || tags->cValues > kFew) return std::nullopt;
    std::vector<std::uint16_t> ids;
    for (ULONG k = 0; k < tags->cValues; ++k) ids.push_back(static_cast<std::uint16_t>(PROP_ID(tags->aulPropTag[k])));
    return ids;
  }
  // For a listing: the stored values the object holds in memory and the tags of those it leaves
  // where they lie (in the file, in a spool), so that a listing reads none of them; null where
  // the object holds them all (storedValues serves).
  virtual const PropMap* storedHeld() { return nullptr; }
  virtual std::vector<std::uint32_t> tagsNotHeld() { return {}; }
  virtual std::vector<Prop> computed() = 0;
  // The computed values a read of tags (null: every property) needs; an object whose values
  // cost reads of their own leaves out those not asked for.
  virtual std::vector<Prop> computedFor(LPSPropTagArray) { return computed(); }
  virtual HRESULT write(std::vector<Prop> props) = 0;
  virtual HRESULT remove(const std::vector<std::uint16_t>& ids) = 0;
  // Object-specific OpenProperty answers (tables, embedded messages); MAPI_E_NO_SUPPORT
  // hands the call on to the stream handling.
  virtual HRESULT openExtra(ULONG, LPCIID, ULONG, ULONG, LPUNKNOWN*) { return MAPI_E_NO_SUPPORT; }
  // Sub-objects for CopyTo (recipients and attachments of messages); called without the lock,
  // as it locks this object's store and the destination's together.
  virtual HRESULT copyExtra(IMAPIProp*, const std::vector<ULONG>&, ULONG) { return S_OK; }
  // A large value the object leaves in the file until it is read, and the object that holds it
  // there: a read stream reads it from the file a piece at a time.
  struct InFile {
    ObjectId obj = 0;
    LargeValue value;
  };
  virtual std::optional<InFile> valueInFile(std::uint16_t) { return std::nullopt; }
  // A value the object keeps in a stream's spool until it is saved.
  virtual std::optional<SpooledValue> valueSpooled(std::uint16_t) { return std::nullopt; }
  // Takes a committed spool as the value (false: the object takes values in memory only).
  virtual bool holdSpooled(std::uint16_t, const SpooledValue&) { return false; }
  // Brings spooled values a read of tags (null: every one) needs into props.
  static void takeInSpooled(PropMap& props, SpooledValues& spooled, LPSPropTagArray tags);
  // Property IDs this object computes and refuses to take.
  virtual bool isReadOnly(std::uint16_t id);
  // Sub-objects the object holds now (PT_OBJECT tags): listed by GetPropList so that callers
  // copying or packing "every listed property" take them along, and opened with OpenProperty.
  virtual std::vector<ULONG> objectTags() { return {}; }
  // Called under the lock before GetProps reads; tags null for every property.
  virtual void beforeRead(LPSPropTagArray) {}

  HRESULT doGetProps(LPSPropTagArray tags, ULONG flags, ULONG* count, LPSPropValue* out);
  HRESULT doGetPropList(ULONG flags, LPSPropTagArray* out);
  HRESULT doOpenProperty(ULONG tag, LPCIID iid, ULONG opts, ULONG flags, LPUNKNOWN* out);
  HRESULT doSetProps(ULONG count, LPSPropValue vals, LPSPropProblemArray* problems);
  HRESULT doDeleteProps(LPSPropTagArray tags, LPSPropProblemArray* problems);
  HRESULT doCopyTo(IMAPIProp* self, ULONG ciidExclude, LPCIID exclude, LPSPropTagArray excludeProps, LPCIID iface,
                   LPVOID dest, ULONG flags, LPSPropProblemArray* problems);
  HRESULT doCopyProps(IMAPIProp* self, LPSPropTagArray include, LPCIID iface, LPVOID dest, ULONG flags,
                      LPSPropProblemArray* problems);
  HRESULT doGetNamesFromIDs(LPSPropTagArray* tags, LPGUID guid, ULONG flags, ULONG* count, LPMAPINAMEID** names);
  HRESULT doGetIDsFromNames(ULONG count, LPMAPINAMEID* names, ULONG flags, LPSPropTagArray* out);
  HRESULT doGetLastError(HRESULT hr, ULONG flags, LPMAPIERROR* out);

  // Stream commit: the new value of a property opened as a stream.
  // bytes may be taken (left empty).
  HRESULT commitStream(ULONG tag, std::string& bytes);
  // The same for a value a stream wrote into a spool: its first size bytes.
  HRESULT commitSpool(ULONG tag, std::shared_ptr<const Spool> spool, std::uint64_t size);
  // Under the lock, before a value held in place changes or goes: streams reading it where it
  // lies take a copy of their own.
  void detachViews(std::uint16_t id);

 private:
  friend class ValueView;
  std::vector<ValueView*> views_;  // guarded by the store lock

 protected:

  std::shared_ptr<LocalStore> store_;
  bool writable_;
  HRESULT lastError_ = S_OK;
};

#define PST_IMAPIPROP_METHODS                                                                                        \
  HRESULT GetLastError(HRESULT hr, ULONG f, LPMAPIERROR* e) override { return doGetLastError(hr, f, e); }           \
  HRESULT GetProps(LPSPropTagArray t, ULONG f, ULONG* c, LPSPropValue* v) override { return doGetProps(t, f, c, v); } \
  HRESULT GetPropList(ULONG f, LPSPropTagArray* t) override { return doGetPropList(f, t); }                         \
  HRESULT OpenProperty(ULONG t, LPCIID i, ULONG o, ULONG f, LPUNKNOWN* u) override {                                \
    return doOpenProperty(t, i, o, f, u);                                                                           \
  }                                                                                                                 \
  HRESULT SetProps(ULONG c, LPSPropValue v, LPSPropProblemArray* p) override { return doSetProps(c, v, p); }       \
  HRESULT DeleteProps(LPSPropTagArray t, LPSPropProblemArray* p) override { return doDeleteProps(t, p); }          \
  HRESULT CopyTo(ULONG ci, LPCIID ri, LPSPropTagArray ex, ULONG_PTR, LPMAPIPROGRESS, LPCIID iface, LPVOID dest,     \
                 ULONG f, LPSPropProblemArray* p) override {                                                        \
    return doCopyTo(this, ci, ri, ex, iface, dest, f, p);                                                           \
  }                                                                                                                 \
  HRESULT CopyProps(LPSPropTagArray inc, ULONG_PTR, LPMAPIPROGRESS, LPCIID iface, LPVOID dest, ULONG f,             \
                    LPSPropProblemArray* p) override {                                                              \
    return doCopyProps(this, inc, iface, dest, f, p);                                                               \
  }                                                                                                                 \
  HRESULT GetNamesFromIDs(LPSPropTagArray* t, LPGUID g, ULONG f, ULONG* c, LPMAPINAMEID** n) override {             \
    return doGetNamesFromIDs(t, g, f, c, n);                                                                        \
  }                                                                                                                 \
  HRESULT GetIDsFromNames(ULONG c, LPMAPINAMEID* n, ULONG f, LPSPropTagArray* t) override {                         \
    return doGetIDsFromNames(c, n, f, t);                                                                           \
  }

// Runs body under the store lock and turns exceptions into MAPI results.
template <class F>
HRESULT guarded(LocalStore& store, F&& body) {
  try {
    LocalStore::Guard g(store);
    return body();
  } catch (...) {
    return hrFromException(std::current_exception());
  }
}

// The same for a call on two stores (copies between them): both locked, always in one order,
// so that copies in both directions cannot deadlock.
template <class F>
HRESULT guardedPair(LocalStore& a, LocalStore& b, F&& body) {
  try {
    LocalStore& first = &a < &b ? a : b;
    LocalStore::Guard g1(first);
    std::optional<LocalStore::Guard> g2;
    if (&a != &b) g2.emplace(&first == &a ? b : a);
    return body();
  } catch (...) {
    return hrFromException(std::current_exception());
  }
}

}  // namespace pst
