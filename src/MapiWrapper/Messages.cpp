// Recipients and attachments of messages.
#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "MapiWrapper/MapiNames.h"
#include "MapiWrapper/MapiPtrs.h"
#include "platform/mapi/mapiguid.h"
#include "platform/mapi/mapiutil.h"
#include "platform/win/ascii.h"
#include "platform/win/codepage.h"

namespace {

constexpr ULONG kAttachmentHidden = PROP_TAG(PT_BOOLEAN, 0x7FFE);
constexpr ULONG kAttachmentFlags = PROP_TAG(PT_LONG, 0x7FFD);

// The MIME attachment tag OID.
const BYTE kMimeAttachTag[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x14, 0x03, 0x0A, 0x04};

// A text column read both wide and 8-bit, in UTF-8: the wide one where the table has it.
std::string CellText(const CMapiRowSet& rows, ULONG r, ULONG wide, ULONG narrow) {
  // The wide column is used only when its cell really has type PT_UNICODE and a non-null string; a
  // missing column comes back with another type, so the 8-bit column is tried next, and a missing
  // 8-bit value gives "".
  if (CMapiBuffer w = rows.GetCell(r, wide); w.type() == PT_UNICODE && w->Value.lpszW)
    return Utf16ToUtf8(w->Value.lpszW);
  CMapiBuffer a = rows.GetCell(r, narrow);
  if (a.type() != PT_STRING8 || !a->Value.lpszA) return {};
  return AnsiToUtf8(a->Value.lpszA);
}

// A property the table lacks comes back as PT_ERROR and reads as 0 rather than as the error code.
LONG CellLong(const CMapiRowSet& rows, ULONG r, ULONG c) {
  CMapiBuffer cell = rows.GetCell(r, c);
  return cell.type() == PT_ERROR ? 0 : cell.GetLong();
}

}  // namespace

std::unique_ptr<CRecipientArray> IMessagePtr::rawGetRecipients() const {
  constexpr const char* kOperation = "IMessagePtr::rawGetRecipients";
  auto result = std::make_unique<CRecipientArray>();
  try {
    IMAPITablePtr table;
    // A null message reports MAPI_E_INVALID_PARAMETER through the same exception as a failed
    // GetRecipientTable.
    HRESULT hr = get() ? get()->GetRecipientTable(0, table.Out()) : MAPI_E_INVALID_PARAMETER;
    if (FAILED(hr)) throw CMAPIException(hr, kOperation);
    CMapiRowSet rows;
    rows.Set(QueryAllRows(
        table.get(), {PR_DISPLAY_NAME, PR_ADDRTYPE, PR_EMAIL_ADDRESS, PR_ENTRYID, PR_RECIPIENT_TYPE, PR_DISPLAY_NAME_W,
                      PR_RECIPIENT_FLAGS, PR_RECIPIENT_TRACKSTATUS, PR_RECIPIENT_TRACKSTATUS_TIME,
                      PR_RESPONSE_REQUESTED, PR_ADDRTYPE_W, PR_EMAIL_ADDRESS_W}));
    // Column indexes follow the order of the list above: 0–2 are the 8-bit texts, 5, 10 and 11
    // their wide forms, 3 the entry ID, 4 and 6–9 the numbers, time and flag.
    for (ULONG r = 0; r < rows.Count(); ++r) {
      auto rec = std::make_unique<CAttendeeInfo>();
      rec->displayName = CellText(rows, r, 5, 0);
      rec->addressType = CellText(rows, r, 10, 1);
      rec->address = CellText(rows, r, 11, 2);
      if (CMapiBuffer id = rows.GetCell(r, 3); id.type() == PT_BINARY) {
        rec->entryIdSize = id->Value.bin.cb;
        // The buffer is ten bytes longer than the ID and value-initialized, so the bytes after the
        // ID are zero; an ID of size 0 still gets this buffer but no copy.
        rec->entryIdBytes = std::make_unique<BYTE[]>(std::size_t{rec->entryIdSize} + 10);
        if (rec->entryIdSize) std::memcpy(rec->entryIdBytes.get(), id->Value.bin.lpb, rec->entryIdSize);
      }
      rec->recipientType = CellLong(rows, r, 4);
      rec->flags = CellLong(rows, r, 6);
      rec->trackStatus = CellLong(rows, r, 7);
      // Any non-empty time cell is kept twice, as the raw FILETIME and as text.
      if (CMapiBuffer t = rows.GetCell(r, 8); !t.empty()) {
        rec->responseFileTime = t->Value.ft;
        FileTimeToText(t.prop(), rec->responseTime);
      }
      // Left unset unless the cell holds a real PT_BOOLEAN.
      if (CMapiBuffer asked = rows.GetCell(r, 9); asked.type() == PT_BOOLEAN) rec->responseRequested = asked->Value.b != 0;
      result->Add(std::move(rec));
    }
  } catch (const CMAPIException& e) {
    // Any failure inside, from this method or from QueryAllRows, is rethrown with its HRESULT kept
    // and this method's name as the operation.
    throw CMAPIException(e.hr, kOperation);
  }
  return result;
}

HRESULT CreateSmtpOneOff(IAddrBook* addressBook, const std::string& name, const std::string& address, ULONG flags,
                         std::string& entryId) {
  // Cleared first, so every early return leaves entryId empty.
  entryId.clear();
  if (!addressBook) return MAPI_E_NO_SUPPORT;
  const std::string& shown = name.empty() ? address : name;
  std::string ansiName, ansiAddress;
  // The 8-bit path is taken only when both the shown name and the address convert exactly; one
  // that doesn't fit sends both texts wide.
  const bool ansi = Utf8ToAnsiExact(shown, ansiName) && Utf8ToAnsiExact(address, ansiAddress);
  std::u16string wideName = Utf8ToUtf16(shown), wideType = u"SMTP", wideAddress = Utf8ToUtf16(address);
  char type[] = "SMTP";
  // Returns a pointer into the chosen string; all strings here live until CreateOneOff returns.
  auto pick = [ansi](std::string& a, std::u16string& w) {
    return ansi ? a.data() : reinterpret_cast<LPTSTR>(w.data());
  };
  ULONG cb = 0;
  LPENTRYID id = nullptr;
  HRESULT hr =
      addressBook->CreateOneOff(pick(ansiName, wideName), ansi ? type : reinterpret_cast<LPTSTR>(wideType.data()),
                                pick(ansiAddress, wideAddress), flags | (ansi ? 0 : MAPI_UNICODE), &cb, &id);
  // The holder frees the returned ID on every path, including failure.
  CMapiBuffer hold(id);
  if (FAILED(hr)) return hr;
  if (!id) return MAPI_E_CALL_FAILED;
  // The ID's cb bytes are copied into the string, so it can be kept after the buffer is freed.
  entryId.assign(reinterpret_cast<const char*>(id), cb);
  return S_OK;
}

HRESULT IMessagePtr::AddSmtpRecipient(IAddrBook* addressBook, const CAttendeeInfo& recipient) {
  if (!addressBook) return MAPI_E_NO_SUPPORT;
  if (!get()) return MAPI_E_INVALID_PARAMETER;
  void* listSpace = nullptr;
  // One ADRLIST entry from the MAPI allocator; zeroing it leaves rgPropVals null, so the guard
  // frees only the list if the value array cannot be allocated.
  HRESULT hr = g_mapiAllocators.allocateBuffer(static_cast<ULONG>(CbNewADRLIST(1)), &listSpace);
  if (FAILED(hr)) return hr;
  auto* list = static_cast<LPADRLIST>(listSpace);
  std::memset(list, 0, CbNewADRLIST(1));
  // Freed in every case from here on, with whatever array the address book left in the entry.
  struct ListGuard {
    LPADRLIST list;
    ~ListGuard() { FreePadrlist(list); }
  } guard{list};

  // Nine values are always written and two are optional (response time and response requested), so
  // eleven is the most this method fills.
  constexpr ULONG kMaxValues = 11;
  void* valueSpace = nullptr;
  if (FAILED(hr = g_mapiAllocators.allocateBuffer(kMaxValues * sizeof(SPropValue), &valueSpace))) return hr;
  auto* values = static_cast<LPSPropValue>(valueSpace);
  std::memset(values, 0, kMaxValues * sizeof(SPropValue));
  list->cEntries = 1;
  // Attached to the list before any value is filled, so the guard frees the array and everything
  // allocated onto it on every later return.
  list->aEntries[0].rgPropVals = values;

  ULONG n = 0;
  // Each copy is allocated onto values and freed with it; when that allocation fails the slot
  // keeps a null string, which the check after the fill catches.
  auto text = [&](ULONG tag, const std::string& utf8) {
    const std::u16string wide = Utf8ToUtf16(utf8);
    void* copy = nullptr;
    values[n].ulPropTag = tag;
    if (SUCCEEDED(
            g_mapiAllocators.allocateMore(static_cast<ULONG>((wide.size() + 1) * sizeof(char16_t)), values, &copy)))
      std::memcpy(copy, wide.c_str(), (wide.size() + 1) * sizeof(char16_t));
    values[n++].Value.lpszW = static_cast<LPWSTR>(copy);
  };
  text(PR_DISPLAY_NAME_W, recipient.displayName);
  text(PR_ADDRTYPE_W, "SMTP");
  text(PR_EMAIL_ADDRESS_W, recipient.address);
  values[n].ulPropTag = PR_RECIPIENT_TYPE;
  values[n++].Value.l = recipient.recipientType;
  // The entry-ID slot is reserved here and filled only after the one-off ID is made.
  const ULONG entryIdIndex = n;
  values[n++].ulPropTag = PR_ENTRYID;
  values[n].ulPropTag = PR_SEND_RICH_INFO;
  values[n++].Value.b = 1;
  values[n].ulPropTag = PR_SEND_INTERNET_ENCODING;
  values[n++].Value.l = 0;
  values[n].ulPropTag = PR_RECIPIENT_FLAGS;
  values[n++].Value.l = recipient.flags;
  values[n].ulPropTag = PR_RECIPIENT_TRACKSTATUS;
  values[n++].Value.l = recipient.trackStatus;
  if (!recipient.responseTime.empty()) {
    values[n].ulPropTag = PR_RECIPIENT_TRACKSTATUS_TIME;
    // TextToFileTime fills the value from the stored text, the form rawGetRecipients writes.
    TextToFileTime(recipient.responseTime.c_str(), &values[n++]);
  }
  if (recipient.responseRequested) {
    values[n].ulPropTag = PR_RESPONSE_REQUESTED;
    // responseRequested is set only when it holds a value; that value becomes 1 or 0.
    values[n++].Value.b = *recipient.responseRequested ? 1 : 0;
  }
  list->aEntries[0].cValues = n;
  // A null wide text means a copy failed above; the whole add stops with MAPI_E_NOT_ENOUGH_MEMORY.
  for (ULONG i = 0; i < n; ++i) {
    if (PROP_TYPE(values[i].ulPropTag) == PT_UNICODE && !values[i].Value.lpszW) return MAPI_E_NOT_ENOUGH_MEMORY;
  }

  std::string oneOff;
  if (FAILED(hr = CreateSmtpOneOff(addressBook, recipient.displayName, recipient.address, 0, oneOff))) return hr;
  const auto cbOneOff = static_cast<ULONG>(oneOff.size());
  void* idCopy = nullptr;
  // At least one byte is asked for, so an empty one-off still gets a non-null buffer with cb 0.
  if (FAILED(hr = g_mapiAllocators.allocateMore(cbOneOff ? cbOneOff : 1, values, &idCopy))) return hr;
  if (cbOneOff) std::memcpy(idCopy, oneOff.data(), cbOneOff);
  values[entryIdIndex].Value.bin.cb = cbOneOff;
  values[entryIdIndex].Value.bin.lpb = static_cast<LPBYTE>(idCopy);

  // ResolveName works on the list in place and may swap rgPropVals for an array of its own; the
  // guard frees whichever array the entry holds at the end.
  if (FAILED(hr = addressBook->ResolveName(0, 0, nullptr, list))) return hr;

  // The address book may have rebuilt and reordered the entry's values: find them by tag.
  ADRENTRY& entry = list->aEntries[0];
  // Whatever values came back, PR_SEND_RICH_INFO is set false and PR_SEND_INTERNET_ENCODING 0,
  // though true was sent into ResolveName.
  for (ULONG i = 0; entry.rgPropVals && i < entry.cValues; ++i) {
    SPropValue& v = entry.rgPropVals[i];
    if (v.ulPropTag == PR_SEND_RICH_INFO) v.Value.b = 0;
    if (v.ulPropTag == PR_SEND_INTERNET_ENCODING) v.Value.l = 0;
  }
  // The result of ModifyRecipients is the method's result; the list is freed afterwards by the
  // guard.
  return get()->ModifyRecipients(MODRECIP_ADD, list);
}

namespace {

// A name part shortened as an 8.3 name would be: with more than seven characters before its
// first dot, the first seven, the dot and what follows the first dot.
std::string ShortName(const std::string& part) {
  // Example: "abcdefgh.txt" has its dot at index 8, so it becomes "abcdefg.txt"; "report.txt" (dot
  // at 6) and a name with no dot come back unchanged.
  std::size_t dot = part.find('.');
  if (dot == std::string::npos || dot < 8) return part;
  return part.substr(0, 7) + "." + part.substr(dot + 1);
}

}  // namespace

HRESULT IMessagePtr::AddAttachment(const char* fileName, LONG method, IAttach** out, const char* mimeType) {
  // Without out no attachment is created.
  if (!out) return MAPI_E_INVALID_PARAMETER;
  *out = nullptr;
  if (!get()) return MAPI_E_INVALID_PARAMETER;
  ULONG num = 0;
  // CreateAttach writes the new attachment into *out at once, so even on a later failure the
  // caller holds it and must release it.
  HRESULT hr = get()->CreateAttach(&IID_IAttachment, 0, &num, out);
  if (FAILED(hr)) return hr;
  IAttach* attach = *out;

  std::string name = fileName ? fileName : "";
  std::string shortName = name;
  std::string extension;
  std::string guessed;
  bool dotSeen = false;
  // Scans from the end down to index 1 (index 0 is never looked at): the first dot met is the last
  // one, giving the extension with its dot; a separator cuts the directory part and ends the scan.
  // Example: "C:\\dir\\photo.JPG" gives extension ".JPG", guessed "image/jpg" and name
  // "photo.JPG".
  for (std::size_t i = name.size(); i-- > 1;) {
    char c = name[i];
    if (c == '.' && !dotSeen) {
      dotSeen = true;
      extension = name.substr(i);
      std::string after = name.substr(i + 1);
      if (AsciiEqualNoCase(after, "jpg")) guessed = "image/jpg";
      if (AsciiEqualNoCase(after, "gif")) guessed = "image/gif";
    } else if (c == '\\' || c == '/') {
      name = name.substr(i + 1);
      // Only a name that had a directory part is shortened; a bare file name keeps shortName equal
      // to the full name.
      shortName = ShortName(name);
      break;
    }
  }

  // A given mimeType always wins over the guess from the extension; with neither, no MIME values
  // are written.
  std::string mime = mimeType ? mimeType : guessed;
  if (!mime.empty()) {
    SPropValue mimeValues[3]{};
    mimeValues[0].ulPropTag = PR_ATTACH_MIME_TAG;
    mimeValues[0].Value.lpszA = mime.data();
    mimeValues[1].ulPropTag = kAttachmentHidden;
    mimeValues[1].Value.b = 0;
    mimeValues[2].ulPropTag = kAttachmentFlags;
    mimeValues[2].Value.l = 0;
    LPSPropProblemArray problems = nullptr;
    // The result of this write is not checked; only its problem array is freed.
    attach->SetProps(3, mimeValues, &problems);
    CMapiBuffer problemsHold(problems);
  }

  // The strings point into the local std::strings above, which outlive SetProps.
  SPropValue v[9]{};
  v[0].ulPropTag = PR_ATTACH_FILENAME;
  v[0].Value.lpszA = name.data();
  v[1].ulPropTag = PR_ATTACH_LONG_FILENAME;
  v[1].Value.lpszA = name.data();
  v[2].ulPropTag = PR_ATTACH_CONTENT_LOCATION;
  v[2].Value.lpszA = shortName.data();
  v[3].ulPropTag = PR_ATTACH_METHOD;
  v[3].Value.l = method;
  v[4].ulPropTag = PR_RENDERING_POSITION;
  // -1 as the rendering position.
  v[4].Value.l = -1;
  v[5].ulPropTag = PR_DISPLAY_NAME;
  v[5].Value.lpszA = name.data();
  v[6].ulPropTag = PR_ATTACH_EXTENSION;
  v[6].Value.lpszA = extension.data();
  v[7].ulPropTag = PR_ATTACH_TAG;
  v[7].Value.bin.cb = sizeof(kMimeAttachTag);
  v[7].Value.bin.lpb = const_cast<BYTE*>(kMimeAttachTag);
  v[8].ulPropTag = PR_ATTACH_FLAGS;
  v[8].Value.l = 1;
  LPSPropProblemArray problems = nullptr;
  // Only this second write decides success: a failed call or any failed per-property problem is
  // returned.
  hr = attach->SetProps(9, v, &problems);
  CMapiBuffer problemsHold(problems);
  if (FAILED(hr)) return hr;
  for (ULONG i = 0; problems && i < problems->cProblem; ++i) {
    if (FAILED(problems->aProblem[i].scode)) return problems->aProblem[i].scode;
  }
  SPropValue flags{};
  flags.ulPropTag = PR_ATTACH_FLAGS;
  flags.Value.l = 1;
  // PR_ATTACH_FLAGS is written once more on its own, and its result does not change the S_OK
  // returned.
  HrSetOneProp(attach, &flags);
  return S_OK;
}

HRESULT IMessagePtr::AddBinaryAttachment(const void* data, ULONG size, const char* fileName, IAttach** out,
                                         const char* mimeType) {
  ComPtr<IAttach> attach;
  // On failure the ComPtr releases whatever attachment AddAttachment left in it.
  HRESULT hr = AddAttachment(fileName, ATTACH_BY_VALUE, attach.Out(), mimeType);
  if (FAILED(hr)) return hr;
  {
    ComPtr<IUnknown> unk;
    // MAPI_CREATE | MAPI_MODIFY opens the data property as a new writable stream.
    hr = attach->OpenProperty(PR_ATTACH_DATA_BIN, &IID_IStream, STGM_WRITE, MAPI_CREATE | MAPI_MODIFY, unk.Out());
    if (FAILED(hr)) return hr;
    auto* stream = static_cast<IStream*>(unk.get());
    ULONG written = 0;
    hr = stream->Write(data, size, &written);
    if (FAILED(hr)) return hr;
    // A short write is reported as MAPI_E_CALL_FAILED rather than leaving a partial attachment
    // saved.
    if (written != size) return MAPI_E_CALL_FAILED;
    // The block ends here, so the stream is released before the attachment is saved or handed out.
    if (FAILED(hr = stream->Commit(0))) return hr;
  }
  if (out) {
    *out = attach.Detach();
    return hr;
  }
  return attach->SaveChanges(FORCE_SAVE);
}
