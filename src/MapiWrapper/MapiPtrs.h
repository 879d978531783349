// Smart pointers over MAPI objects and their operations: typed property access, named
// properties, bodies, containers, stores, folders, messages, tables and sessions.
//
// Plain operations throw CMAPIException; Try forms return a flag, NoThrow forms an empty or
// zero value, Hr forms the HRESULT. Every property operation reaches its object through the
// pointer's GetMapiProp(), every container operation through GetMapiContainer(), so one
// operation serves stores, folders, messages and opened entries alike.
#pragma once

#include <initializer_list>
#include <memory>
#include <string>

#include "MapiWrapper/MapiException.h"
#include "MapiWrapper/MapiHolders.h"
#include "platform/com/comptr.h"
#include "platform/mapi/mapidefs.h"
#include "platform/mapi/mapix.h"

class IMAPIPropPtr;
class IMAPIFolderPtr;
class IMAPITablePtr;
class IMessagePtr;

namespace mapiwrapper_detail {

// Holds one reference to an interface. Construction from a raw pointer and assignment take a
// reference of their own; Attach adopts one the caller already owns.
template <class Derived, class I>
class InterfaceRef {
 public:
  InterfaceRef() = default;
  explicit InterfaceRef(I* p) : p_(p) {}
  Derived& operator=(I* p) {
    p_ = ComPtr<I>(p);
    return static_cast<Derived&>(*this);
  }
  I* get() const { return p_.get(); }
  I* operator->() const { return p_.get(); }
  explicit operator bool() const { return static_cast<bool>(p_); }
  bool operator!() const { return !p_; }
  void Attach(I* p) { p_ = ComPtr<I>::Attach(p); }
  I* Detach() { return p_.Detach(); }
  void Release() { p_.Reset(); }
  // For out-parameters: releases what was held; the pointer then owns what is written.
  I** Out() { return p_.Out(); }

 protected:
  ComPtr<I> p_;
};

}  // namespace mapiwrapper_detail

class CGenMapiPropPtr {
 public:
  virtual ~CGenMapiPropPtr() = default;
  virtual IMAPIProp* GetMapiProp() const = 0;

  // Single reads.
  LONG GetLongProp(ULONG tag) const;
  bool TryGetLongProp(ULONG tag, LONG& out) const;
  LONG GetLongPropNoThrow(ULONG tag) const;
  bool TryGetBoolProp(ULONG tag, bool& out) const;
  // The text when tag's type is PT_STRING8, else "".
  std::string GetStringProp(ULONG tag) const;
  std::string GetStringPropNoThrow(ULONG tag) const;
  bool TryGetStringProp(ULONG tag, std::string& out) const;
  // A text property (tag of either text type) as UTF-8, its wide form read first; "" when
  // it cannot be read.
  std::string GetTextUtf8NoThrow(ULONG tag) const;
  void GetBinaryProp(CMapiBinary& out, ULONG tag) const;
  CMapiBinary GetBinaryProp(ULONG tag) const;
  // hr = the read's result; out is emptied when it fails.
  void TryGetBinaryProp(CMapiBinary& out, ULONG tag, HRESULT& hr) const;

  // Several reads at once; missing properties come back as PT_ERROR values. The holder owns
  // the value array; count (when not null) gets the number of values.
  CMapiBuffer GetProps(ULONG* count, std::initializer_list<ULONG> tags) const;

  // Single writes.
  void SetProp(ULONG tag, LONG value);
  void SetProp(ULONG tag, ULONG value) { SetProp(tag, static_cast<LONG>(value)); }
  void SetProp(ULONG tag, bool value);
  void SetProp(ULONG tag, const char* text);
  void SetLongProp(ULONG tag, LONG value);
  void SetStringProp(ULONG tag, const char* text);
  HRESULT HrSetProp(ULONG tag, LONG value);
  HRESULT HrSetProp(ULONG tag, const char* text);
  HRESULT HrSetBinaryProp(ULONG tag, ULONG cb, const BYTE* bytes);
  // UTF-8 text under tag's ID: 8-bit when the ANSI code page holds it, so that such text is
  // kept as it always was, wide otherwise.
  HRESULT HrSetTextUtf8(ULONG tag, const std::string& utf8);
  HRESULT DeleteProp(ULONG tag);

  // Named properties. The result is the mapped ID with type added; an unmapped name asked
  // for without MAPI_CREATE gives a tag of another type, which callers compare and skip. On
  // an object that refuses MAPI_CREATE (read-only) the look-up goes on without it.
  ULONG GetIDFromName(const GUID* guid, LPCWSTR name, ULONG type, ULONG flags) const;
  ULONG GetIDFromName(const GUID* guid, LONG id, ULONG type, ULONG flags) const;
  // The system's own names in PS_PUBLIC_STRINGS, created on first use.
  CMapiBuffer GetNamedProp(LPCWSTR name, ULONG type) const;
  LONG GetNamedLongProp(LPCWSTR name, ULONG type, LONG defaultValue) const;
  std::string GetNamedStringProp(LPCWSTR name) const;
  std::string GetNamedStringPropNoThrow(LPCWSTR name) const;
  void SetNamedProp(LPCWSTR name, ULONG type, LONG value);
  void SetNamedProp(LPCWSTR name, ULONG type, const char* text);
  HRESULT DeleteNamedProp(LPCWSTR name, ULONG type);

  // Bodies through streams. A failing read or write throws rather than leave a truncated
  // body behind.
  std::string GetBody() const;
  void SetBody(const char* text);
  std::string GetHtml() const;
  void SetHtml(const char* text);
  // The uncompressed RTF of PR_RTF_COMPRESSED.
  std::string GetRTFText() const;
  // Writes text as PR_RTF_COMPRESSED and brings the RTF sync properties up to date.
  void WriteRTF(const char* text);

 private:
  std::string ReadTextStream(ULONG tag, ULONG chunk) const;
  void WriteTextStream(ULONG tag, const char* text);
};

class CGenMapiContPtr {
 public:
  virtual ~CGenMapiContPtr() = default;
  virtual IMAPIContainer* GetMapiContainer() const = 0;

  IMAPITablePtr _rawContentsTable() const;
  IMAPITablePtr _rawHierrarchyTable() const;
  IMAPITablePtr _rawAssociatedTable() const;
  // Opens an entry of the container with MAPI_BEST_ACCESS.
  IMAPIPropPtr OpenEntry(const SBinary& entryId) const;
  IMAPIPropPtr OpenEntryv(const SBinary& entryId) const;
  // The entry ID a PT_BINARY value holds; any other value throws MAPI_E_NOT_FOUND.
  IMAPIPropPtr OpenEntryv(const SPropValue* value) const;
  // The parent folder, opened in store.
  IMAPIFolderPtr Parent(IMsgStore* store) const;
  // The first subfolder whose PR_DISPLAY_NAME equals name; empty when there is none.
  IMAPIFolderPtr FindChild(const char* name) const;
  // The subfolders as rows of the given columns.
  void HierarchyRows(CMapiRowSet& out, std::initializer_list<ULONG> columns) const;
};

class IMAPIPropPtr : public CGenMapiPropPtr, public mapiwrapper_detail::InterfaceRef<IMAPIPropPtr, IMAPIProp> {
 public:
  using InterfaceRef::InterfaceRef;
  using InterfaceRef::operator=;
  IMAPIProp* GetMapiProp() const override { return get(); }
};

class IMsgStorePtr : public CGenMapiPropPtr, public mapiwrapper_detail::InterfaceRef<IMsgStorePtr, IMsgStore> {
 public:
  using InterfaceRef::InterfaceRef;
  using InterfaceRef::operator=;
  IMAPIProp* GetMapiProp() const override { return get(); }

  // An empty entry ID opens the store's root folder.
  IMAPIPropPtr OpenEntry(const SBinary& entryId) const;
  HRESULT HrOpenEntry(const SBinary* entryId, IUnknown** out) const;
  IMAPIFolderPtr _getIPMRoot() const;
  // "" asks for the default receive folder.
  IMAPIFolderPtr GetReceiveFolder(const char* messageClass) const;
  // The original names (or, where a folder has none, the display names) from just below the
  // IPM subtree down to the folder, each preceded by separator, in UTF-8; the subtree itself
  // gives separator alone. rootId: the store's PR_IPM_SUBTREE_ENTRYID where the caller holds
  // it. shown: the display names alone, as the person sees the folders.
  std::string GetFolderPath(const SBinary& folderId, const std::string& separator,
                            const SBinary* rootId = nullptr, bool shown = false) const;
};

class IMAPIFolderPtr : public CGenMapiPropPtr,
                       public CGenMapiContPtr,
                       public mapiwrapper_detail::InterfaceRef<IMAPIFolderPtr, IMAPIFolder> {
 public:
  using InterfaceRef::InterfaceRef;
  using InterfaceRef::operator=;
  IMAPIProp* GetMapiProp() const override { return get(); }
  IMAPIContainer* GetMapiContainer() const override { return get(); }

  // MAPI_ASSOCIATED in flags makes a hidden message.
  IMessagePtr CreateMessage(LPCIID iface, ULONG flags) const;
  // A subfolder named in UTF-8: its name and comment (ANSI code page) go 8-bit when the code
  // page holds the name, as they always went, and wide (MAPI_UNICODE) otherwise.
  HRESULT HrCreateFolder(ULONG type, const std::string& name, const char* comment, ULONG flags,
                         IMAPIFolder** out) const;
  // Makes the folder show the page at url (PR_FOLDER_WEBVIEWINFO).
  HRESULT SetHomePage(const char* url);
};

class IMessagePtr : public CGenMapiPropPtr, public mapiwrapper_detail::InterfaceRef<IMessagePtr, IMessage> {
 public:
  using InterfaceRef::InterfaceRef;
  using InterfaceRef::operator=;
  IMAPIProp* GetMapiProp() const override { return get(); }

  // The recipient table read into records; throws "IMessagePtr::rawGetRecipients".
  std::unique_ptr<CRecipientArray> rawGetRecipients() const;
  // Adds one SMTP recipient resolved through addressBook, its texts wide. Never throws.
  HRESULT AddSmtpRecipient(IAddrBook* addressBook, const CAttendeeInfo& recipient);
  // A new attachment named after fileName; *out receives it (the caller releases it, also
  // after a failure). Never throws.
  HRESULT AddAttachment(const char* fileName, LONG method, IAttach** out, const char* mimeType);
  // An attachment by value holding size bytes of data; saved when out is null, else handed
  // back unsaved. Never throws.
  HRESULT AddBinaryAttachment(const void* data, ULONG size, const char* fileName, IAttach** out,
                              const char* mimeType);
};

class IMAPITablePtr : public mapiwrapper_detail::InterfaceRef<IMAPITablePtr, IMAPITable> {
 public:
  using InterfaceRef::InterfaceRef;
  using InterfaceRef::operator=;
  // The number of rows sought; throws "IMAPITable.SeekRow".
  LONG SeekRow(BOOKMARK bookmark, LONG rowCount);
};

class IMAPISessionPtr : public mapiwrapper_detail::InterfaceRef<IMAPISessionPtr, IMAPISession> {
 public:
  IMAPISessionPtr() = default;
  using InterfaceRef::InterfaceRef;
  IMAPISessionPtr(const IMAPISessionPtr&) = delete;
  IMAPISessionPtr& operator=(const IMAPISessionPtr&) = delete;
  // The message-store table goes before the session.
  ~IMAPISessionPtr() { storesTable_.Release(); }

  ComPtr<IUnknown> OpenEntry(const SBinary* entryId) const;
  // The store whose PR_RESOURCE_FLAGS has STATUS_DEFAULT_STORE; empty when there is none.
  IMsgStorePtr OpenDefaultStore();

 private:
  IMAPITablePtr storesTable_;  // opened on first use and kept
};

// The one-off entry ID of an SMTP address, name and address in UTF-8 (an empty name is the
// address): 8-bit where the ANSI code page holds both, as one-offs always were, else with the
// texts in UTF-16 (MAPI_UNICODE). flags: 0 or MAPI_SEND_NO_RICH_INFO. Never throws.
HRESULT CreateSmtpOneOff(IAddrBook* addressBook, const std::string& name, const std::string& address, ULONG flags,
                         std::string& entryId);

// All rows of table with the given columns; the caller frees them (FreeProws or a
// CMapiRowSet). Throws CMAPIException.
LPSRowSet QueryAllRows(IMAPITable* table, std::initializer_list<ULONG> columns);
// SetColumns with TBL_BATCH.
HRESULT HrSetColumns(IMAPITable* table, std::initializer_list<ULONG> columns);
