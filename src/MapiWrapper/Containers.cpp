// Containers, stores, folders, tables and sessions.
#include <cstring>
#include <vector>

#include "MapiWrapper/MapiPtrs.h"
#include "platform/mapi/mapiguid.h"
#include "platform/mapi/mapiutil.h"
#include "platform/win/codepage.h"

namespace {

// The store provider's own copy of a folder's server name, which a level of a folder path
// prefers over its display name.
constexpr ULONG kOriginalNameTag = PROP_TAG(PT_STRING8, 0x6505);

// A buffer sized for a tag array of n tags.
class TagArray {
 public:
  // Sizes the buffer with CbNewSPropTagArray for the tag count, then sets cValues and copies the
  // tags in order; an empty list gives a count of zero.
  explicit TagArray(std::initializer_list<ULONG> tags) : space_(CbNewSPropTagArray(tags.size())) {
    get()->cValues = static_cast<ULONG>(tags.size());
    std::memcpy(get()->aulPropTag, tags.begin(), tags.size() * sizeof(ULONG));
  }
  // The pointer is into space_, so it stays valid only while this TagArray lives and is not moved.
  LPSPropTagArray get() { return reinterpret_cast<LPSPropTagArray>(space_.data()); }

 private:
  std::vector<BYTE> space_;
};

// Puts the raw reference into a new Ptr through Attach; the object is cast to I, not queried for
// it.
template <class Ptr, class I>
Ptr Adopt(IUnknown* unk) {
  Ptr p;
  p.Attach(static_cast<I*>(unk));
  return p;
}

// Equal when the byte counts match and the bytes match; two empty IDs are equal whatever their
// pointers.
bool SameEntryId(const SBinary& a, const SBinary& b) {
  return a.cb == b.cb && (a.cb == 0 || std::memcmp(a.lpb, b.lpb, a.cb) == 0);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Tables

LPSRowSet QueryAllRows(IMAPITable* table, std::initializer_list<ULONG> columns) {
  // The tag buffer only has to outlive the query; the row set returned is the caller's to free,
  // which HierarchyRows does by handing it to a CMapiRowSet. A null table throws.
  TagArray tags(columns);
  LPSRowSet rows = nullptr;
  HRESULT hr = table ? HrQueryAllRows(table, tags.get(), nullptr, nullptr, 0, &rows) : MAPI_E_INVALID_PARAMETER;
  if (FAILED(hr)) throw CMAPIException(hr, nullptr);
  return rows;
}

HRESULT HrSetColumns(IMAPITable* table, std::initializer_list<ULONG> columns) {
  if (!table) return MAPI_E_INVALID_PARAMETER;
  TagArray tags(columns);
  return table->SetColumns(tags.get(), TBL_BATCH);
}

LONG IMAPITablePtr::SeekRow(BOOKMARK bookmark, LONG rowCount) {
  LONG sought = 0;
  HRESULT hr = get() ? get()->SeekRow(bookmark, rowCount, &sought) : MAPI_E_INVALID_PARAMETER;
  if (FAILED(hr)) throw CMAPIException(hr, "IMAPITable.SeekRow");
  return sought;
}

// ---------------------------------------------------------------------------------------------
// Containers

namespace {

// One helper for all three raw tables: hierarchy picks GetHierarchyTable over GetContentsTable,
// flags pass through (MAPI_ASSOCIATED gives the associated table), and operation names the call in
// a thrown exception.
IMAPITablePtr ContainerTable(IMAPIContainer* c, bool hierarchy, ULONG flags, const char* operation) {
  IMAPITablePtr table;
  HRESULT hr = !c ? MAPI_E_INVALID_PARAMETER
                  : hierarchy ? c->GetHierarchyTable(flags, table.Out()) : c->GetContentsTable(flags, table.Out());
  if (FAILED(hr)) throw CMAPIException(hr, operation);
  return table;
}

// The entry ID bytes are passed without copying, made non-const only for OpenEntry's signature;
// the object type reported is discarded and the result is held as IMAPIProp.
IMAPIPropPtr OpenInContainer(IMAPIContainer* c, ULONG cb, const BYTE* bytes, const char* operation) {
  ULONG type = 0;
  IUnknown* unk = nullptr;
  HRESULT hr = c ? c->OpenEntry(cb, reinterpret_cast<LPENTRYID>(const_cast<BYTE*>(bytes)), nullptr, MAPI_BEST_ACCESS,
                                &type, &unk)
                 : MAPI_E_INVALID_PARAMETER;
  if (FAILED(hr)) throw CMAPIException(hr, operation);
  return Adopt<IMAPIPropPtr, IMAPIProp>(unk);
}

}  // namespace

IMAPITablePtr CGenMapiContPtr::_rawContentsTable() const {
  return ContainerTable(GetMapiContainer(), false, 0, "CGenMapiContPtr::_rawContentsTable");
}

IMAPITablePtr CGenMapiContPtr::_rawHierrarchyTable() const {
  return ContainerTable(GetMapiContainer(), true, 0, "CGenMapiContPtr::_rawHierrarchyTable");
}

IMAPITablePtr CGenMapiContPtr::_rawAssociatedTable() const {
  return ContainerTable(GetMapiContainer(), false, MAPI_ASSOCIATED, "CGenMapiContPtr::_rawAssociatedTable");
}

IMAPIPropPtr CGenMapiContPtr::OpenEntry(const SBinary& entryId) const {
  return OpenInContainer(GetMapiContainer(), entryId.cb, entryId.lpb, "CGenMapiContPtr::OpenEntry");
}

// Same call as OpenEntry; only the operation name in a thrown exception differs.
IMAPIPropPtr CGenMapiContPtr::OpenEntryv(const SBinary& entryId) const {
  return OpenInContainer(GetMapiContainer(), entryId.cb, entryId.lpb, "CGenMapiContPtr::OpenEntryv");
}

// Accepts only a binary property; a null value or any other type throws MAPI_E_NOT_FOUND before
// anything is opened.
IMAPIPropPtr CGenMapiContPtr::OpenEntryv(const SPropValue* value) const {
  if (!value || PROP_TYPE(value->ulPropTag) != PT_BINARY)
    throw CMAPIException(MAPI_E_NOT_FOUND, "CGenMapiContPtr::OpenEntryv");
  return OpenEntryv(value->Value.bin);
}

// Reads PR_PARENT_ENTRYID from this container, then opens that ID through the given store; a
// missing or empty parent ID throws before the store is checked.
IMAPIFolderPtr CGenMapiContPtr::Parent(IMsgStore* store) const {
  CMapiBuffer parentId;
  IMAPIContainer* c = GetMapiContainer();
  HRESULT hr = c ? HrGetOneProp(c, PR_PARENT_ENTRYID, parentId.OutProp()) : MAPI_E_INVALID_PARAMETER;
  if (FAILED(hr)) throw CMAPIException(hr, nullptr);
  if (parentId.empty()) throw CMAPIException(MAPI_E_NOT_FOUND, "CGenMapiContPtr::Parent");
  if (!store) throw CMAPIException(MAPI_E_INVALID_PARAMETER, nullptr);
  ULONG type = 0;
  IUnknown* unk = nullptr;
  hr = store->OpenEntry(parentId->Value.bin.cb, reinterpret_cast<LPENTRYID>(parentId->Value.bin.lpb), nullptr,
                        MAPI_BEST_ACCESS, &type, &unk);
  if (FAILED(hr)) throw CMAPIException(hr, nullptr);
  return Adopt<IMAPIFolderPtr, IMAPIFolder>(unk);
}

// The table is released on return; the rows live on in out.
void CGenMapiContPtr::HierarchyRows(CMapiRowSet& out, std::initializer_list<ULONG> columns) const {
  IMAPITablePtr table = _rawHierrarchyTable();
  out.Set(QueryAllRows(table.get(), columns));
}

// Returns the first hierarchy row whose PT_STRING8 display name equals name exactly (strcmp, so
// case counts), opened as a folder; rows without a binary ID are skipped, and a null name or no
// match gives an empty pointer.
IMAPIFolderPtr CGenMapiContPtr::FindChild(const char* name) const {
  CMapiRowSet rows;
  HierarchyRows(rows, {PR_DISPLAY_NAME, PR_ENTRYID});
  for (ULONG r = 0; name && r < rows.Count(); ++r) {
    CMapiBuffer display = rows.GetCell(r, 0);
    if (display.type() != PT_STRING8 || !display->Value.lpszA || std::strcmp(display->Value.lpszA, name) != 0) continue;
    if (rows.GetCellType(r, 1) != PT_BINARY) continue;
    IMAPIPropPtr child = OpenEntry(rows.GetCell(r, 1)->Value.bin);
    IMAPIFolderPtr folder;
    folder.Attach(static_cast<IMAPIFolder*>(child.Detach()));
    return folder;
  }
  return IMAPIFolderPtr();
}

// ---------------------------------------------------------------------------------------------
// Stores

IMAPIPropPtr IMsgStorePtr::OpenEntry(const SBinary& entryId) const {
  IUnknown* unk = nullptr;
  HRESULT hr = HrOpenEntry(&entryId, &unk);
  if (FAILED(hr)) throw CMAPIException(hr, nullptr);
  return Adopt<IMAPIPropPtr, IMAPIProp>(unk);
}

// Returns the HRESULT instead of throwing; a null entryId is passed on as a zero-length null ID.
HRESULT IMsgStorePtr::HrOpenEntry(const SBinary* entryId, IUnknown** out) const {
  if (!get() || !out) return MAPI_E_INVALID_PARAMETER;
  ULONG type = 0;
  return get()->OpenEntry(entryId ? entryId->cb : 0, entryId ? reinterpret_cast<LPENTRYID>(entryId->lpb) : nullptr,
                          nullptr, MAPI_BEST_ACCESS, &type, out);
}

// A failed read of PR_IPM_SUBTREE_ENTRYID throws its HRESULT, and an empty result throws
// MAPI_E_NOT_FOUND.
IMAPIFolderPtr IMsgStorePtr::_getIPMRoot() const {
  CMapiBuffer id;
  HRESULT hr = get() ? HrGetOneProp(get(), PR_IPM_SUBTREE_ENTRYID, id.OutProp()) : MAPI_E_INVALID_PARAMETER;
  if (FAILED(hr)) throw CMAPIException(hr, nullptr);
  if (id.empty()) throw CMAPIException(MAPI_E_NOT_FOUND, "IMsgStorePtr::_getIPMRoot");
  IMAPIPropPtr root = OpenEntry(id->Value.bin);
  IMAPIFolderPtr folder;
  folder.Attach(static_cast<IMAPIFolder*>(root.Detach()));
  return folder;
}

IMAPIFolderPtr IMsgStorePtr::GetReceiveFolder(const char* messageClass) const {
  if (!get()) throw CMAPIException(MAPI_E_INVALID_PARAMETER, nullptr);
  ULONG cb = 0;
  LPENTRYID eid = nullptr;
  HRESULT hr = get()->GetReceiveFolder(const_cast<char*>(messageClass ? messageClass : ""), 0, &cb, &eid, nullptr);
  // The returned ID is given to a CMapiBuffer before the failure check so it is held on both
  // paths; a null class was sent as an empty string.
  CMapiBuffer hold(eid);
  if (FAILED(hr)) throw CMAPIException(hr, nullptr);
  SBinary id{cb, reinterpret_cast<LPBYTE>(eid)};
  IMAPIPropPtr opened = OpenEntry(id);
  IMAPIFolderPtr folder;
  folder.Attach(static_cast<IMAPIFolder*>(opened.Detach()));
  return folder;
}

// Walks up through the parents, putting each level's name in front, and stops at the IPM root, at
// a level that is its own parent, at a level whose parent is the root, or at a nameless level. The
// result always starts with separator: with "/", Inbox directly under the root gives "/Inbox", and
// the root itself gives "/".
std::string IMsgStorePtr::GetFolderPath(const SBinary& folderId, const std::string& separator,
                                        const SBinary* knownRootId, bool shown) const {
  // The top folder is known by its ID alone, never opened: every save of a message asks.
  const CMapiBinary rootId = knownRootId ? CMapiBinary(*knownRootId) : GetBinaryProp(PR_IPM_SUBTREE_ENTRYID);

  IMAPIPropPtr level = OpenEntry(folderId);
  std::string path;
  // Each level read at once: a read of the local store costs a transaction of its own.
  auto text = [](const SPropValue& v, ULONG tag) -> std::string {
    // Accepts the value only under the Unicode form of the tag; a property the folder lacks comes
    // back under another tag and gives empty text.
    if (v.ulPropTag != CHANGE_PROP_TYPE(tag, PT_UNICODE) || !v.Value.lpszW) return {};
    return Utf16ToUtf8(v.Value.lpszW);
  };
  auto binary = [](const SPropValue& v, ULONG tag) {
    if (v.ulPropTag != tag) throw CMAPIException(MAPI_E_NOT_FOUND, "IMsgStorePtr::GetFolderPath");
    return v.Value.bin;
  };
  for (;;) {
    ULONG count = 0;
    CMapiBuffer values = level.GetProps(&count, {PR_ENTRYID, CHANGE_PROP_TYPE(kOriginalNameTag, PT_UNICODE),
                                                 CHANGE_PROP_TYPE(PR_DISPLAY_NAME, PT_UNICODE), PR_PARENT_ENTRYID});
    const auto* v = static_cast<const SPropValue*>(values.get());
    if (!v || count != 4) throw CMAPIException(MAPI_E_NOT_FOUND, "IMsgStorePtr::GetFolderPath");
    const SBinary levelId = binary(v[0], PR_ENTRYID);
    if (SameEntryId(levelId, rootId.AsSBinary())) break;
    // With shown set the display name is used; otherwise the provider's original name, falling
    // back to the display name when that is empty.
    std::string name = shown ? std::string() : text(v[1], kOriginalNameTag);
    if (name.empty()) name = text(v[2], PR_DISPLAY_NAME);
    // A level with no name ends the walk, so the path keeps only the levels below it.
    if (name.empty()) break;
    // Prepends: path "Inbox" with name "Top" and separator "/" becomes "Top/Inbox".
    path = path.empty() ? name : name + separator + path;
    const SBinary parentId = binary(v[3], PR_PARENT_ENTRYID);
    // The root of a store is its own parent; a folder outside the IPM subtree reaches it.
    if (SameEntryId(parentId, levelId) || SameEntryId(parentId, rootId.AsSBinary())) break;
    level = OpenEntry(parentId);
  }
  return separator + path;
}

// ---------------------------------------------------------------------------------------------
// Folders

IMessagePtr IMAPIFolderPtr::CreateMessage(LPCIID iface, ULONG flags) const {
  IMessagePtr message;
  HRESULT hr = get() ? get()->CreateMessage(iface, flags, message.Out()) : MAPI_E_INVALID_PARAMETER;
  if (FAILED(hr)) throw CMAPIException(hr, nullptr);
  return message;
}

// A name that converts to ANSI without loss is sent as ANSI with MAPI_UNICODE cleared; any other
// name goes as UTF-16 with MAPI_UNICODE set. The comment is read as ANSI on both paths and stays
// null when null.
HRESULT IMAPIFolderPtr::HrCreateFolder(ULONG type, const std::string& name, const char* comment, ULONG flags,
                                       IMAPIFolder** out) const {
  if (!get()) return MAPI_E_INVALID_PARAMETER;
  std::string ansiName;
  if (Utf8ToAnsiExact(name, ansiName)) {
    std::string ansiComment = comment ? comment : "";
    return get()->CreateFolder(type, ansiName.data(), comment ? ansiComment.data() : nullptr, nullptr,
                               flags & ~MAPI_UNICODE, out);
  }
  std::u16string wideName = Utf8ToUtf16(name), wideComment = AnsiToUtf16(comment ? comment : "");
  return get()->CreateFolder(type, reinterpret_cast<LPTSTR>(wideName.data()),
                             comment ? reinterpret_cast<LPTSTR>(wideComment.data()) : nullptr, nullptr,
                             flags | MAPI_UNICODE, out);
}

// Builds a zero-filled 44-byte header holding 2, 1 and 1 at offsets 0, 4 and 8 and the URL's byte
// length at offset 40, then the URL as UTF-16 with its terminator. For "ab", urlBytes is (2 + 1) ×
// 2 = 6 and total is 50.
HRESULT IMAPIFolderPtr::SetHomePage(const char* url) {
  std::u16string wide = AnsiToUtf16(url ? url : "");
  ULONG urlBytes = static_cast<ULONG>((wide.size() + 1) * sizeof(char16_t));
  ULONG total = urlBytes + 44;
  void* raw = nullptr;
  HRESULT hr = g_mapiAllocators.allocateBuffer(total, &raw);
  if (FAILED(hr)) return hr;
  CMapiBuffer hold(raw);
  auto* bytes = static_cast<BYTE*>(raw);
  std::memset(bytes, 0, total);
  auto put32 = [&](std::size_t at, ULONG v) {
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<BYTE>(v >> (8 * i));
  };
  put32(0, 2);  // version
  put32(4, 1);  // type
  put32(8, 1);  // flags
  put32(40, urlBytes);
  // Writes each character little-endian byte by byte whatever the host order; i == wide.size()
  // writes the terminating zero.
  for (std::size_t i = 0; i <= wide.size(); ++i) {
    char16_t c = i < wide.size() ? wide[i] : u'\0';
    bytes[44 + 2 * i] = static_cast<BYTE>(c & 0xFF);
    bytes[44 + 2 * i + 1] = static_cast<BYTE>(c >> 8);
  }
  SPropValue v{};
  v.ulPropTag = PR_FOLDER_WEBVIEWINFO;
  v.Value.bin.cb = total;
  v.Value.bin.lpb = bytes;
  return get() ? HrSetOneProp(get(), &v) : MAPI_E_INVALID_PARAMETER;
}

// ---------------------------------------------------------------------------------------------
// Sessions

ComPtr<IUnknown> IMAPISessionPtr::OpenEntry(const SBinary* entryId) const {
  ComPtr<IUnknown> out;
  ULONG type = 0;
  HRESULT hr = get() ? get()->OpenEntry(entryId ? entryId->cb : 0,
                                        entryId ? reinterpret_cast<LPENTRYID>(entryId->lpb) : nullptr, nullptr,
                                        MAPI_BEST_ACCESS, &type, out.Out())
                     : MAPI_E_INVALID_PARAMETER;
  if (FAILED(hr)) throw CMAPIException(hr, nullptr);
  return out;
}

// Caches the stores table in storesTable_ across calls, and any failure gives an empty pointer
// rather than an exception. Only the first row whose flags hold STATUS_DEFAULT_STORE is tried; if
// opening it fails the result is empty and no other row is tried.
IMsgStorePtr IMAPISessionPtr::OpenDefaultStore() {
  IMsgStorePtr store;
  if (!get()) return store;
  if (!storesTable_ && FAILED(get()->GetMsgStoresTable(0, storesTable_.Out()))) return store;
  CMapiRowSet rows;
  try {
    rows.Set(QueryAllRows(storesTable_.get(), {PR_ENTRYID, PR_RESOURCE_FLAGS}));
  } catch (const CMAPIException&) {
    return store;
  }
  for (ULONG r = 0; r < rows.Count(); ++r) {
    if (rows.GetCellType(r, 0) != PT_BINARY || rows.GetCellType(r, 1) != PT_LONG) continue;
    if (!(static_cast<ULONG>(rows.GetCell(r, 1)->Value.l) & STATUS_DEFAULT_STORE)) continue;
    const SBinary& id = rows.GetCell(r, 0)->Value.bin;
    if (FAILED(get()->OpenMsgStore(0, id.cb, reinterpret_cast<LPENTRYID>(id.lpb), nullptr, MDB_WRITE | MDB_NO_DIALOG,
                                   store.Out())))
      store.Release();
    break;
  }
  return store;
}
