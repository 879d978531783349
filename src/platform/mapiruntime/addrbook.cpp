// The address book of a profile: one-off addresses (CreateOneOff, their mail users, SMTP names
// resolved to them), a root container, and the contacts provider's container, whose entries
// name contacts folders of message stores. The contacts container keeps its entries in the
// profile section of the contacts provider (UID FD42AA0A18C71A10E8850B651C240000): the UIDs of
// its entries one after another in 0x66000102, each entry's values in a section of its own;
// the search path is PR_AB_SEARCH_PATH of the global section.
#include <algorithm>
#include <cstring>
#include <mutex>

#include "platform/mapi/mapitags.h"
#include "platform/mapi/mapiutil.h"
#include "platform/mapi/propbag.h"
#include "platform/mapiruntime/entryid.h"
#include "platform/pst/local_store.h"
#include "platform/mapiruntime/profiles.h"
#include "platform/mapiruntime/profsect.h"
#include "platform/mapiruntime/session.h"
#include "platform/win/ascii.h"
#include "platform/win/codepage.h"

namespace mapirt {

namespace {

constexpr ULONG kEntryListTag = PROP_TAG(PT_BINARY, 0x6600);

// One process-wide mutex covers every profile. It serializes the read-modify-write sequences on
// profile sections in this file. As a function-local static, it is built on first use.
std::mutex& AbLock() {
  static std::mutex m;
  return m;
}

// Each value gets its own MAPI buffer, with any extra data allocated under it as parent, and is
// set into the bag one at a time. The first failure stops the loop; values already set stay in the
// bag.
HRESULT LoadInto(mapi::PropertyBag& bag, const Row& values) {
  for (const auto& v : values) {
    LPSPropValue buf = nullptr;
    if (HRESULT hr = MAPIAllocateBuffer(sizeof(SPropValue), reinterpret_cast<void**>(&buf)); FAILED(hr)) return hr;
    HRESULT hr = pst::toSPropValue(v, v.tag, *buf, buf);
    if (SUCCEEDED(hr)) hr = bag.SetProps(1, buf, nullptr);
    MAPIFreeBuffer(buf);
    if (FAILED(hr)) return hr;
  }
  return S_OK;
}

// The packed binary value is split into 16-byte UIDs, and trailing bytes short of 16 are ignored.
// For example, 40 bytes give 2 UIDs with 8 bytes dropped. A missing value gives an empty list.
std::vector<Uid> EntryList(const std::string& profile) {
  std::vector<Uid> out;
  auto bytes = BinaryOf(ReadSection(profile, kContactsProviderUid), kEntryListTag);
  if (bytes)
    for (size_t i = 0; i + 16 <= bytes->size(); i += 16) out.push_back(UidFromBytes(bytes->data() + i));
  return out;
}

// Writes the UIDs back-to-back in list order. Callers hold AbLock, so reading and rewriting the
// list cannot interleave with another writer.
HRESULT WriteEntryList(const std::string& profile, const std::vector<Uid>& uids) {
  std::string bytes;
  for (const auto& u : uids) bytes += UidBytes(u);
  return WriteSection(profile, kContactsProviderUid, {MakeBinary(kEntryListTag, bytes)});
}

// The texts of a one-off in the form its entry ID holds them: wide from a Unicode one-off.
Row OneOffValues(const std::string& entryId, const OneOff& o) {
  auto text = [&o](ULONG tag, const std::string& utf8) {
    return o.unicode ? MakeWide(tag, utf8) : MakeString(tag, Utf8ToAnsi(utf8));
  };
  // The entry ID also serves as the record key.
  return {MakeBinary(PR_ENTRYID, entryId),
          MakeBinary(PR_RECORD_KEY, entryId),
          MakeBinary(PR_SEARCH_KEY, OneOffSearchKey(o)),
          text(PR_DISPLAY_NAME, o.displayName),
          text(PR_TRANSMITABLE_DISPLAY_NAME, o.displayName),
          text(PR_ADDRTYPE, o.addressType),
          text(PR_EMAIL_ADDRESS, o.address),
          MakeBool(PR_SEND_RICH_INFO, o.richInfo),
          MakeLong(PR_OBJECT_TYPE, MAPI_MAILUSER),
          MakeLong(PR_DISPLAY_TYPE, DT_MAILUSER)};
}

class MailUser final : public mapi::MemoryPropObject<IMailUser> {
 public:
  HRESULT Init(const Row& values) { return LoadInto(Bag(), values); }
};

// Shared container behavior: empty contents and hierarchy tables keyed by PR_INSTANCE_KEY, and
// entries opened through the owning address book. Every other container operation returns
// MAPI_E_NO_SUPPORT.
template <class Base>
class ContainerBase : public mapi::MemoryPropObject<Base> {
 public:
  ContainerBase(std::string profile, ComPtr<IAddrBook> ab) : profile_(std::move(profile)), ab_(std::move(ab)) {}
  HRESULT Init(const Row& values) { return LoadInto(this->Bag(), values); }

  HRESULT GetContentsTable(ULONG, LPMAPITABLE* out) override {
    return MakeTable(PR_INSTANCE_KEY, {PR_INSTANCE_KEY, PR_ENTRYID, PR_DISPLAY_NAME}, {}, out);
  }
  HRESULT GetHierarchyTable(ULONG, LPMAPITABLE* out) override {
    return MakeTable(PR_INSTANCE_KEY, {PR_INSTANCE_KEY, PR_ENTRYID, PR_DISPLAY_NAME, PR_OBJECT_TYPE}, {}, out);
  }
  HRESULT OpenEntry(ULONG cb, LPENTRYID eid, LPCIID iid, ULONG flags, ULONG* type, LPUNKNOWN* out) override {
    // Delegating to the address book lets any entry ID that the book recognizes be opened from any
    // container.
    return ab_->OpenEntry(cb, eid, iid, flags, type, out);
  }
  HRESULT SetSearchCriteria(LPSRestriction, LPENTRYLIST, ULONG) override { return MAPI_E_NO_SUPPORT; }
  // The outputs are cleared before the failure, so callers never read stale pointers.
  HRESULT GetSearchCriteria(ULONG, LPSRestriction* r, LPENTRYLIST* l, ULONG* s) override {
    if (r) *r = nullptr;
    if (l) *l = nullptr;
    if (s) *s = 0;
    return MAPI_E_NO_SUPPORT;
  }
  HRESULT CreateEntry(ULONG, LPENTRYID, ULONG, LPMAPIPROP* out) override {
    if (out) *out = nullptr;
    return MAPI_E_NO_SUPPORT;
  }
  HRESULT CopyEntries(LPENTRYLIST, ULONG_PTR, LPMAPIPROGRESS, ULONG) override { return MAPI_E_NO_SUPPORT; }
  HRESULT DeleteEntries(LPENTRYLIST, ULONG) override { return MAPI_E_NO_SUPPORT; }
  HRESULT ResolveNames(LPSPropTagArray, ULONG, LPADRLIST, LPFlagList) override { return MAPI_E_NO_SUPPORT; }

 protected:
  std::string profile_;
  ComPtr<IAddrBook> ab_;
};

using Container = ContainerBase<IABContainer>;

Row RootValues() {
  // The root's ID is built from the runtime UID. AB_SUBCONTAINERS marks it as having the contacts
  // container below it.
  std::string id = MakeRuntimeId(RuntimeObject::AbRoot, kRuntimeUid);
  return {MakeBinary(PR_ENTRYID, id), MakeBinary(PR_RECORD_KEY, id), MakeString(PR_DISPLAY_NAME, ""),
          MakeLong(PR_OBJECT_TYPE, MAPI_ABCONT), MakeLong(PR_CONTAINER_FLAGS, AB_SUBCONTAINERS)};
}

Row ContactsValues() {
  // The instance key and provider ID are both the contacts provider UID. The container sits at
  // depth 0 and is modifiable.
  std::string id = MakeRuntimeId(RuntimeObject::ContactsContainer, kContactsProviderUid);
  return {MakeBinary(PR_INSTANCE_KEY, UidBytes(kContactsProviderUid)),
          MakeBinary(PR_ENTRYID, id),
          MakeBinary(PR_RECORD_KEY, id),
          MakeString(PR_DISPLAY_NAME, "Contacts"),
          MakeBinary(PR_AB_PROVIDER_ID, UidBytes(kContactsProviderUid)),
          MakeLong(PR_OBJECT_TYPE, MAPI_ABCONT),
          MakeLong(PR_DISPLAY_TYPE, DT_NOT_SPECIFIC),
          MakeLong(PR_CONTAINER_FLAGS, AB_SUBCONTAINERS | AB_MODIFIABLE),
          MakeLong(PR_DEPTH, 0)};
}

// The values a folder entry shows: what was set on it, and its place in the address book.
Row FolderEntryValues(const std::string& profile, const Uid& uid) {
  // Stored values come first. The address-book fields are derived from the UID and put on top,
  // placing the entry at depth 1 below the contacts container.
  Row row = ReadSection(profile, uid);
  std::string id = MakeRuntimeId(RuntimeObject::FolderContainer, uid);
  Put(row, MakeBinary(PR_INSTANCE_KEY, UidBytes(uid)));
  Put(row, MakeBinary(PR_ENTRYID, id));
  Put(row, MakeBinary(PR_RECORD_KEY, id));
  Put(row, MakeBinary(PR_AB_PROVIDER_ID, UidBytes(kContactsProviderUid)));
  Put(row, MakeLong(PR_OBJECT_TYPE, MAPI_ABCONT));
  Put(row, MakeLong(PR_DISPLAY_TYPE, DT_NOT_SPECIFIC));
  Put(row, MakeLong(PR_CONTAINER_FLAGS, AB_RECIPIENTS));
  Put(row, MakeLong(PR_DEPTH, 1));
  return row;
}

class RootContainer final : public Container {
 public:
  using Container::Container;
  HRESULT GetHierarchyTable(ULONG, LPMAPITABLE* out) override {
    // The root's hierarchy always has exactly one row, the contacts container.
    return MakeTable(PR_INSTANCE_KEY,
                     {PR_INSTANCE_KEY, PR_ENTRYID, PR_DISPLAY_NAME, PR_AB_PROVIDER_ID, PR_OBJECT_TYPE, PR_DEPTH},
                     {ContactsValues()}, out);
  }
};

// A new entry of the contacts container; it exists once it is saved.
class NewFolderEntry final : public mapi::MemoryPropObject<IMAPIProp> {
 public:
  explicit NewFolderEntry(std::string profile) : profile_(std::move(profile)) {}

 protected:
  // Runs under AbLock. It drops entry, instance and record keys, since reads derive them from the
  // UID, and writes the rest to the entry's own section. It adds the UID to the list and finally
  // sets the new entry ID on the bag.
  HRESULT OnSave(ULONG) override {
    std::lock_guard lock(AbLock());
    ULONG n = 0;
    LPSPropValue values = nullptr;
    if (HRESULT hr = Bag().GetProps(nullptr, 0, &n, &values); FAILED(hr)) return hr;
    Row row;
    for (ULONG i = 0; i < n; ++i) {
      Prop p;
      ULONG id = PROP_ID(values[i].ulPropTag);
      if (id == PROP_ID(PR_ENTRYID) || id == PROP_ID(PR_INSTANCE_KEY) || id == PROP_ID(PR_RECORD_KEY)) continue;
      if (pst::fromSPropValue(values[i], p)) row.push_back(std::move(p));
    }
    MAPIFreeBuffer(values);
    // The UID is assigned on the first save and reused afterwards. Saving twice rewrites the same
    // section, and the find check below keeps the list free of duplicates.
    if (!saved_) saved_ = NewUid();
    if (HRESULT hr = WriteSection(profile_, *saved_, row); FAILED(hr)) return hr;
    auto list = EntryList(profile_);
    if (std::find(list.begin(), list.end(), *saved_) == list.end()) {
      list.push_back(*saved_);
      if (HRESULT hr = WriteEntryList(profile_, list); FAILED(hr)) return hr;
    }
    SPropValue id{};
    std::string eid = MakeRuntimeId(RuntimeObject::FolderContainer, *saved_);
    id.ulPropTag = PR_ENTRYID;
    // The binary value points into eid, which lives only until this method returns.
    id.Value.bin = {static_cast<ULONG>(eid.size()), reinterpret_cast<LPBYTE>(eid.data())};
    return Bag().SetProps(1, &id, nullptr);
  }

 private:
  std::string profile_;
  std::optional<Uid> saved_;
};

class ContactsContainer final : public Container {
 public:
  using Container::Container;
  HRESULT GetHierarchyTable(ULONG, LPMAPITABLE* out) override {
    std::vector<Row> rows;
    {
      // The list and sections are read under the lock as one snapshot; the table is built after
      // the lock is released.
      std::lock_guard lock(AbLock());
      for (const Uid& uid : EntryList(profile_)) rows.push_back(FolderEntryValues(profile_, uid));
    }
    return MakeTable(PR_INSTANCE_KEY, {PR_INSTANCE_KEY, PR_ENTRYID, PR_DISPLAY_NAME, PR_OBJECT_TYPE, PR_DEPTH}, rows,
                     out);
  }
  HRESULT CreateEntry(ULONG, LPENTRYID, ULONG, LPMAPIPROP* out) override {
    if (!out) return MAPI_E_INVALID_PARAMETER;
    *out = MakeComObject<NewFolderEntry>(profile_).Detach();
    return S_OK;
  }
  // Each ID must parse as a folder-container ID that is in the list. Other IDs are skipped as
  // missed. For example, three IDs with one unknown remove two entries and return
  // MAPI_W_PARTIAL_COMPLETION.
  HRESULT DeleteEntries(LPENTRYLIST list, ULONG) override {
    if (!list) return MAPI_E_INVALID_PARAMETER;
    std::lock_guard lock(AbLock());
    auto entries = EntryList(profile_);
    bool missed = false;
    for (ULONG i = 0; i < list->cValues; ++i) {
      auto id = ParseRuntimeId(Bytes(list->lpbin[i]));
      auto it = id && id->kind == RuntimeObject::FolderContainer ? std::find(entries.begin(), entries.end(), id->id)
                                                                  : entries.end();
      if (it == entries.end()) {
        missed = true;
        continue;
      }
      entries.erase(it);
      // A found entry's section is deleted at once; the list is rewritten only once, after the
      // loop.
      ProfileStore::DeleteSection(profile_, id->id);
    }
    if (HRESULT hr = WriteEntryList(profile_, entries); FAILED(hr)) return hr;
    return missed ? MAPI_W_PARTIAL_COMPLETION : S_OK;
  }
};

bool LooksLikeSmtp(std::string_view s) {
  size_t at = s.find('@');
  // Requires an '@' with at least one character before the first '@' and after it. Spaces, angle
  // brackets, commas, semicolons and quotes are not allowed. For example, "a@b" passes, while "@b"
  // and "a b@c" fail.
  return at != std::string_view::npos && at > 0 && at + 1 < s.size() && s.find_first_of(" <>\t\r\n,;\"") ==
                                                                             std::string_view::npos;
}

// "Name <addr@host>" or "addr@host": the display name and the address.
std::optional<std::pair<std::string, std::string>> SplitAddress(std::string_view text) {
  size_t open = text.rfind('<');
  if (open != std::string_view::npos && text.back() == '>') {
    std::string_view addr = text.substr(open + 1, text.size() - open - 2);
    std::string_view name = text.substr(0, open);
    while (!name.empty() && (name.back() == ' ' || name.back() == '"')) name.remove_suffix(1);
    while (!name.empty() && (name.front() == ' ' || name.front() == '"')) name.remove_prefix(1);
    if (!LooksLikeSmtp(addr)) return std::nullopt;
    return std::make_pair(std::string(name.empty() ? addr : name), std::string(addr));
  }
  // Without brackets, the whole text must be an address and serves as both name and address.
  if (!LooksLikeSmtp(text)) return std::nullopt;
  return std::make_pair(std::string(text), std::string(text));
}

// An entry's text value in UTF-8, given 8-bit or wide.
std::string TextValue(const ADRENTRY& e, ULONG id) {
  // The first value with this ID and non-null 8-bit or wide text wins. Other types are skipped,
  // and no match gives an empty string.
  for (ULONG i = 0; i < e.cValues; ++i) {
    const SPropValue& v = e.rgPropVals[i];
    if (PROP_ID(v.ulPropTag) != id) continue;
    if (PROP_TYPE(v.ulPropTag) == PT_STRING8 && v.Value.lpszA) return AnsiToUtf8(v.Value.lpszA);
    if (PROP_TYPE(v.ulPropTag) == PT_UNICODE && v.Value.lpszW) return Utf16ToUtf8(v.Value.lpszW);
  }
  return {};
}

// A one-off is 8-bit where the ANSI code page holds its texts, as one-offs always were.
bool NeedsUnicode(const OneOff& o) {
  std::string ansi;
  // Both texts must convert exactly into the ANSI code page. If either conversion fails, the
  // one-off becomes Unicode; ansi is only scratch space.
  return !Utf8ToAnsiExact(o.displayName, ansi) || !Utf8ToAnsiExact(o.address, ansi);
}

// Replaces an entry's values by its own ones plus those given, in a new buffer.
HRESULT Refill(ADRENTRY& e, const Row& add) {
  // Existing values with a replacement in add, and PT_ERROR values, are dropped, so add always
  // wins. At least one slot is allocated. The old array is freed only after every copy succeeds,
  // so on failure e is unchanged.
  std::vector<const SPropValue*> keep;
  for (ULONG i = 0; i < e.cValues; ++i)
    if (!Find(add, PROP_TAG(PT_UNSPECIFIED, PROP_ID(e.rgPropVals[i].ulPropTag))) &&
        PROP_TYPE(e.rgPropVals[i].ulPropTag) != PT_ERROR)
      keep.push_back(&e.rgPropVals[i]);
  LPSPropValue values = nullptr;
  ULONG n = static_cast<ULONG>(keep.size() + add.size());
  if (HRESULT hr = MAPIAllocateBuffer(static_cast<ULONG>(sizeof(SPropValue) * std::max<ULONG>(1, n)),
                                      reinterpret_cast<void**>(&values));
      FAILED(hr))
    return hr;
  ULONG k = 0;
  for (const SPropValue* v : keep)
    if (HRESULT hr = PropCopyMore(&values[k++], const_cast<LPSPropValue>(v), MAPIAllocateMore, values); FAILED(hr)) {
      MAPIFreeBuffer(values);
      return hr;
    }
  for (const auto& p : add)
    if (HRESULT hr = pst::toSPropValue(p, p.tag, values[k++], values); FAILED(hr)) {
      MAPIFreeBuffer(values);
      return hr;
    }
  MAPIFreeBuffer(e.rgPropVals);
  e.rgPropVals = values;
  e.cValues = n;
  return S_OK;
}

class AddrBook final : public mapi::MemoryPropObject<IAddrBook> {
 public:
  explicit AddrBook(std::string profile) : profile_(std::move(profile)) {}

  HRESULT OpenEntry(ULONG cb, LPENTRYID eid, LPCIID iid, ULONG, ULONG* type, LPUNKNOWN* out) override {
    if (!out) return MAPI_E_INVALID_PARAMETER;
    *out = nullptr;
    std::string id = Bytes(cb, eid);
    // An empty entry ID opens the root container.
    if (id.empty()) return Hand(MakeContainer<RootContainer>(RootValues()), MAPI_ABCONT, iid, type, out);
    if (auto o = ParseOneOffId(id)) {
      // A one-off opens as a mail user built from the ID's own fields; the flags are ignored.
      auto user = MakeComObject<MailUser>();
      if (HRESULT hr = user->Init(OneOffValues(id, *o)); FAILED(hr)) return hr;
      if (type) *type = MAPI_MAILUSER;
      return HandOut(ComPtr<IMailUser>(user), iid, reinterpret_cast<void**>(out));
    }
    auto rt = ParseRuntimeId(id);
    if (!rt) return MAPI_E_UNKNOWN_ENTRYID;
    switch (rt->kind) {
      case RuntimeObject::AbRoot: return Hand(MakeContainer<RootContainer>(RootValues()), MAPI_ABCONT, iid, type, out);
      case RuntimeObject::ContactsContainer:
        return Hand(MakeContainer<ContactsContainer>(ContactsValues()), MAPI_ABCONT, iid, type, out);
      case RuntimeObject::FolderContainer: {
        Row values;
        {
          std::lock_guard lock(AbLock());
          auto list = EntryList(profile_);
          // The list is checked under the lock, so an ID of a deleted entry gives
          // MAPI_E_NOT_FOUND.
          if (std::find(list.begin(), list.end(), rt->id) == list.end()) return MAPI_E_NOT_FOUND;
          values = FolderEntryValues(profile_, rt->id);
        }
        // Folder entries open as plain containers, whose tables are empty.
        return Hand(MakeContainer<Container>(values), MAPI_ABCONT, iid, type, out);
      }
      default: return MAPI_E_UNKNOWN_ENTRYID;
    }
  }

  HRESULT CompareEntryIDs(ULONG cb1, LPENTRYID e1, ULONG cb2, LPENTRYID e2, ULONG, ULONG* result) override {
    if (!result) return MAPI_E_INVALID_PARAMETER;
    std::string a = Bytes(cb1, e1), b = Bytes(cb2, e2);
    auto oa = ParseOneOffId(a), ob = ParseOneOffId(b);
    if (oa && ob) {
      *result = AsciiEqualNoCase(oa->addressType, ob->addressType) && AsciiEqualNoCase(oa->address, ob->address);
      return S_OK;
    }
    *result = SameIgnoringFlags(a, b);
    return S_OK;
  }

  HRESULT Advise(ULONG, LPENTRYID, ULONG, LPMAPIADVISESINK, ULONG* c) override {
    if (c) *c = 0;
    return MAPI_E_NO_SUPPORT;
  }
  HRESULT Unadvise(ULONG) override { return MAPI_E_NO_SUPPORT; }

  HRESULT CreateOneOff(LPTSTR name, LPTSTR type, LPTSTR address, ULONG flags, ULONG* cb, LPENTRYID* out) override {
    if (!type || !address || !cb || !out) return MAPI_E_INVALID_PARAMETER;
    if (flags & ~(MAPI_SEND_NO_RICH_INFO | MAPI_UNICODE)) return MAPI_E_UNKNOWN_FLAGS;
    // Texts are read as UTF-16 under MAPI_UNICODE and as ANSI otherwise, then held as UTF-8. The
    // Unicode flag is kept in the one-off, so its values come back in the same width.
    auto text = [flags](LPTSTR s) -> std::string {
      if (!s) return {};
      return (flags & MAPI_UNICODE) ? Utf16ToUtf8(reinterpret_cast<const char16_t*>(s)) : AnsiToUtf8(s);
    };
    OneOff o{text(name), text(type), text(address), (flags & MAPI_SEND_NO_RICH_INFO) == 0, (flags & MAPI_UNICODE) != 0};
    if (o.addressType.empty() || o.address.empty()) return MAPI_E_INVALID_PARAMETER;
    // The name is optional and falls back to the address; the type and address are required.
    if (o.displayName.empty()) o.displayName = o.address;
    return AllocEntryId(MakeOneOffId(o), cb, out);
  }

  HRESULT NewEntry(ULONG_PTR, ULONG, ULONG, LPENTRYID, ULONG, LPENTRYID, ULONG* cb, LPENTRYID* out) override {
    if (cb) *cb = 0;
    if (out) *out = nullptr;
    return MAPI_E_NO_SUPPORT;
  }

  // SMTP addresses resolve to one-offs without rich information (no TNEF for Internet
  // recipients); entries that already carry a one-off entry ID get its values filled in.
  HRESULT ResolveName(ULONG_PTR, ULONG flags, LPTSTR, LPADRLIST list) override {
    if (!list) return MAPI_E_INVALID_PARAMETER;
    // Only 8-bit address lists are handled; a Unicode list is refused.
    if (flags & MAPI_UNICODE) return MAPI_E_BAD_CHARWIDTH;
    bool unresolved = false;
    for (ULONG i = 0; i < list->cEntries; ++i) {
      ADRENTRY& e = list->aEntries[i];
      std::string entryId;
      for (ULONG k = 0; k < e.cValues; ++k)
        if (e.rgPropVals[k].ulPropTag == PR_ENTRYID) entryId = Bytes(e.rgPropVals[k].Value.bin);
      if (!entryId.empty()) {
        auto o = ParseOneOffId(entryId);
        // Entries whose entry ID is not a one-off are left as they are and count as resolved.
        if (!o) continue;
        Row add;
        for (auto& v : OneOffValues(entryId, *o)) {
          bool present = false;
          for (ULONG k = 0; k < e.cValues; ++k)
            present = present || (PROP_ID(e.rgPropVals[k].ulPropTag) == PROP_ID(v.tag) &&
                                  PROP_TYPE(e.rgPropVals[k].ulPropTag) != PT_ERROR);
          if (!present) add.push_back(v);
        }
        if (!add.empty())
          if (HRESULT hr = Refill(e, add); FAILED(hr)) return hr;
        continue;
      }
      std::string name = TextValue(e, PROP_ID(PR_DISPLAY_NAME));
      std::string address = TextValue(e, PROP_ID(PR_EMAIL_ADDRESS));
      std::string type = TextValue(e, PROP_ID(PR_ADDRTYPE));
      std::optional<std::pair<std::string, std::string>> parts;
      if (!address.empty() && (type.empty() || AsciiEqualNoCase(type, "SMTP")) && LooksLikeSmtp(address))
        parts = std::make_pair(name.empty() ? address : name, address);
      else
        parts = SplitAddress(name);
      if (!parts) {
        unresolved = true;
        continue;
      }
      // The rich-info flag is false for resolved SMTP recipients. The one-off is Unicode only when
      // its texts do not fit the ANSI code page.
      OneOff o{parts->first, "SMTP", parts->second, false};
      o.unicode = NeedsUnicode(o);
      if (HRESULT hr = Refill(e, OneOffValues(MakeOneOffId(o), o)); FAILED(hr)) return hr;
    }
    // Resolved entries stay filled in even when another entry makes the call return
    // MAPI_E_NOT_FOUND.
    return unresolved ? MAPI_E_NOT_FOUND : S_OK;
  }

  HRESULT Address(ULONG_PTR*, LPADRPARM, LPADRLIST* out) override {
    if (out) *out = nullptr;
    return MAPI_E_NO_SUPPORT;
  }
  HRESULT Details(ULONG_PTR*, LPFNDISMISS, LPVOID, ULONG, LPENTRYID, LPFNBUTTON, LPVOID, LPTSTR, ULONG) override {
    return MAPI_E_NO_SUPPORT;
  }
  HRESULT RecipOptions(ULONG_PTR, ULONG, LPADRENTRY) override { return MAPI_E_NO_SUPPORT; }
  HRESULT QueryDefaultRecipOpt(LPTSTR, ULONG, ULONG* count, LPSPropValue* out) override {
    if (count) *count = 0;
    if (out) *out = nullptr;
    return MAPI_E_NO_SUPPORT;
  }

  HRESULT GetPAB(ULONG* cb, LPENTRYID* out) override {
    // The stored ID from the global section is used; when none is stored, the contacts container's
    // ID is returned.
    return GetGlobalId(PR_AB_DEFAULT_PAB, MakeRuntimeId(RuntimeObject::ContactsContainer, kContactsProviderUid), cb,
                       out);
  }
  HRESULT SetPAB(ULONG cb, LPENTRYID eid) override { return SetGlobalId(PR_AB_DEFAULT_PAB, cb, eid); }
  HRESULT GetDefaultDir(ULONG* cb, LPENTRYID* out) override {
    // When no default directory is stored, the root container's ID is returned.
    return GetGlobalId(PR_AB_DEFAULT_DIR, MakeRuntimeId(RuntimeObject::AbRoot, kRuntimeUid), cb, out);
  }
  HRESULT SetDefaultDir(ULONG cb, LPENTRYID eid) override { return SetGlobalId(PR_AB_DEFAULT_DIR, cb, eid); }

  HRESULT GetSearchPath(ULONG, LPSRowSet* out) override {
    if (!out) return MAPI_E_INVALID_PARAMETER;
    *out = nullptr;
    // Only the path is copied under the lock. The entries are opened afterwards, because OpenEntry
    // takes AbLock for folder entries and std::mutex is not recursive.
    std::vector<std::string> path;
    {
      std::lock_guard lock(AbLock());
      Row global = ReadSection(profile_, kGlobalSectionUid);
      if (const Prop* p = Find(global, PR_AB_SEARCH_PATH)) path = p->mv;
    }
    LPSRowSet rows = nullptr;
    // At least one row is allocated, so an empty path still yields a valid set with cRows 0.
    if (HRESULT hr = MAPIAllocateBuffer(static_cast<ULONG>(CbNewSRowSet(std::max<size_t>(1, path.size()))),
                                        reinterpret_cast<void**>(&rows));
        FAILED(hr))
      return hr;
    rows->cRows = 0;
    for (const auto& id : path) {
      Row values = {MakeBinary(PR_ENTRYID, id)};
      ComPtr<IUnknown> c;
      ULONG type = 0;
      // An entry that fails to open still gets a row, holding only its entry ID.
      if (SUCCEEDED(OpenEntry(static_cast<ULONG>(id.size()), reinterpret_cast<LPENTRYID>(const_cast<char*>(id.data())),
                              nullptr, 0, &type, c.Out()))) {
        LPSPropValue name = nullptr;
        if (SUCCEEDED(HrGetOneProp(static_cast<IABContainer*>(static_cast<IUnknown*>(c.get())), PR_DISPLAY_NAME,
                                   &name))) {
          values.push_back(MakeString(PR_DISPLAY_NAME, name->Value.lpszA));
          MAPIFreeBuffer(name);
        }
      }
      // On failure, every row built so far is freed together with the set.
      if (HRESULT hr = pst::buildRow(values, rows->aRow[rows->cRows]); FAILED(hr)) {
        FreeProws(rows);
        return hr;
      }
      ++rows->cRows;
    }
    *out = rows;
    return S_OK;
  }

  HRESULT SetSearchPath(ULONG, LPSRowSet rows) override {
    if (!rows) return MAPI_E_INVALID_PARAMETER;
    Prop path;
    path.tag = PR_AB_SEARCH_PATH;
    // Rows without PR_ENTRYID are skipped. The whole stored path is replaced, so an empty row set
    // clears it.
    for (ULONG r = 0; r < rows->cRows; ++r)
      if (const SPropValue* v = PpropFindProp(rows->aRow[r].lpProps, rows->aRow[r].cValues, PR_ENTRYID))
        path.mv.push_back(Bytes(v->Value.bin));
    std::lock_guard lock(AbLock());
    return WriteSection(profile_, kGlobalSectionUid, {path});
  }

  HRESULT PrepareRecips(ULONG, LPSPropTagArray, LPADRLIST list) override {
    if (!list) return MAPI_E_INVALID_PARAMETER;
    for (ULONG i = 0; i < list->cEntries; ++i) {
      ADRENTRY& e = list->aEntries[i];
      // Only entries carrying a one-off entry ID are processed; all other entries are left
      // unchanged.
      for (ULONG k = 0; k < e.cValues; ++k)
        if (e.rgPropVals[k].ulPropTag == PR_ENTRYID && ParseOneOffId(Bytes(e.rgPropVals[k].Value.bin))) {
          // ResolveName fills a one-off entry's missing values and leaves the rest alone.
          ADRLIST one{1, {e}};
          if (HRESULT hr = ResolveName(0, 0, nullptr, &one); FAILED(hr)) return hr;
          // Refill swapped the copied entry's array and freed the one e still points to, so e must
          // take the new pointer and count.
          e = one.aEntries[0];
          break;
        }
    }
    return S_OK;
  }

 private:
  template <class T>
  ComPtr<IABContainer> MakeContainer(const Row& values) {
    // Each container gets the profile and a reference to this address book for OpenEntry.
    auto c = MakeComObject<T>(profile_, ComPtr<IAddrBook>(this));
    // A failed Init returns null, which Hand reports as MAPI_E_NOT_ENOUGH_MEMORY.
    if (FAILED(c->Init(values))) return nullptr;
    return ComPtr<IABContainer>(c.get());
  }
  HRESULT Hand(const ComPtr<IABContainer>& c, ULONG kind, LPCIID iid, ULONG* type, LPUNKNOWN* out) {
    if (!c) return MAPI_E_NOT_ENOUGH_MEMORY;
    if (type) *type = kind;
    return HandOut(c, iid, reinterpret_cast<void**>(out));
  }
  HRESULT GetGlobalId(ULONG tag, const std::string& fallback, ULONG* cb, LPENTRYID* out) {
    std::lock_guard lock(AbLock());
    auto id = BinaryOf(ReadSection(profile_, kGlobalSectionUid), tag);
    // The fallback ID is used when the global section holds no value for tag.
    return AllocEntryId(id ? *id : fallback, cb, out);
  }
  HRESULT SetGlobalId(ULONG tag, ULONG cb, LPENTRYID eid) {
    // An empty ID is refused, so a stored default is never empty.
    if (!cb || !eid) return MAPI_E_INVALID_PARAMETER;
    std::lock_guard lock(AbLock());
    return WriteSection(profile_, kGlobalSectionUid, {MakeBinary(tag, Bytes(cb, eid))});
  }

  std::string profile_;
};

}  // namespace

ComPtr<IAddrBook> MakeAddressBook(const std::string& profile) { return MakeComObject<AddrBook>(profile); }

}  // namespace mapirt
