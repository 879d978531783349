/*
 * Reads single MAPI properties as UTF-8 text or plain C++ values, and gathers writes into one
 * SetProps call. Each reader fetches through OneValue, which owns the buffer HrGetOneProp returns
 * and frees it when it goes out of scope. Each reader also checks the property type before reading
 * the union, so a missing or differently typed value comes back as empty, nullopt or the caller's
 * default. PropList keeps its own copies of the texts and bytes it is given, and SetOn points
 * SPropValues at those copies, so the list must stay alive through that call.
 */
#include "platform/outlook/mime_props.h"

#include "platform/com/comptr.h"
#include "platform/mapi/mapicom.h"
#include "platform/mapi/mapiutil.h"
#include "platform/win/codepage.h"

namespace mime_converter {

namespace {

// One property read as tag says; null when it cannot be.
struct OneValue {
  // Set back to null on failure, whatever HrGetOneProp left in it, so that readers treat the
  // property as missing.
  LPSPropValue value = nullptr;
  OneValue(IMAPIProp* object, ULONG tag) {
    if (FAILED(HrGetOneProp(object, tag, &value))) value = nullptr;
  }
  ~OneValue() { MAPIFreeBuffer(value); }
  // Copying would leave two owners of one buffer, and both would free it.
  OneValue(const OneValue&) = delete;
  OneValue& operator=(const OneValue&) = delete;
};

}  // namespace

ULONG HeldType(IMAPIProp* object, ULONG tag) {
  LPSPropTagArray tags = nullptr;
  // Only the tag list is fetched. The first listed tag whose ID matches decides the type, so a
  // property listed as PT_STRING8 gives PT_STRING8 even when it is asked for with a PT_UNICODE
  // tag.
  if (FAILED(object->GetPropList(MAPI_UNICODE, &tags)) || !tags) return PT_ERROR;
  ULONG type = PT_ERROR;
  for (ULONG i = 0; i < tags->cValues; ++i)
    if (PROP_ID(tags->aulPropTag[i]) == PROP_ID(tag)) {
      type = PROP_TYPE(tags->aulPropTag[i]);
      break;
    }
  MAPIFreeBuffer(tags);
  return type;
}

std::string TextOfValue(const SPropValue& value) {
  // A null string pointer in either kind of text gives empty text.
  if (PROP_TYPE(value.ulPropTag) == PT_UNICODE && value.Value.lpszW) return Utf16ToUtf8(value.Value.lpszW);
  if (PROP_TYPE(value.ulPropTag) == PT_STRING8 && value.Value.lpszA) return AnsiToUtf8(value.Value.lpszA);
  return {};
}

std::string TextProp(IMAPIProp* object, ULONG tag) {
  OneValue v(object, tag);
  return v.value ? TextOfValue(*v.value) : std::string();
}

std::optional<LONG> OptionalLong(IMAPIProp* object, ULONG tag) {
  OneValue v(object, tag);
  // A value of another type counts as absent; this includes the error value HrGetOneProp can
  // return in place of the property.
  if (!v.value || PROP_TYPE(v.value->ulPropTag) != PT_LONG) return std::nullopt;
  return v.value->Value.l;
}

LONG LongProp(IMAPIProp* object, ULONG tag, LONG otherwise) { return OptionalLong(object, tag).value_or(otherwise); }

bool BoolProp(IMAPIProp* object, ULONG tag) {
  OneValue v(object, tag);
  return v.value && PROP_TYPE(v.value->ulPropTag) == PT_BOOLEAN && v.value->Value.b;
}

std::optional<FILETIME> TimeProp(IMAPIProp* object, ULONG tag) {
  OneValue v(object, tag);
  if (!v.value || PROP_TYPE(v.value->ulPropTag) != PT_SYSTIME) return std::nullopt;
  return v.value->Value.ft;
}

HRESULT ReadRecipients(IMessage* message, std::vector<Recipient>& out) {
  out.clear();
  ComPtr<IMAPITable> table;
  HRESULT hr = message->GetRecipientTable(0, table.Out());
  if (FAILED(hr)) return hr;
  // The loop reads these columns by position: type at 0, name at 1, address at 2.
  SizedSPropTagArray(3, columns) = {3, {PR_RECIPIENT_TYPE, PR_DISPLAY_NAME_W, PR_EMAIL_ADDRESS_W}};
  LPSRowSet rows = nullptr;
  if (FAILED(hr = HrQueryAllRows(table.get(), reinterpret_cast<LPSPropTagArray>(&columns), nullptr, nullptr, 0, &rows)))
    return hr;
  for (ULONG i = 0; i < rows->cRows; ++i) {
    const SPropValue* p = rows->aRow[i].lpProps;
    // A row whose type column is not a LONG is skipped, for example when the type is missing and
    // comes back as an error value.
    if (PROP_TYPE(p[0].ulPropTag) != PT_LONG) continue;
    // MAPI_P1 is masked off, so the type reads as the plain MAPI_TO, MAPI_CC or MAPI_BCC.
    out.push_back({static_cast<LONG>(p[0].Value.l & ~static_cast<LONG>(MAPI_P1)), TextOfValue(p[1]), TextOfValue(p[2])});
  }
  FreeProws(rows);
  return S_OK;
}

void PropList::Text(ULONG tag, std::string_view utf8) {
  Value v;
  // Only the type half of the tag is replaced, so PR_SUBJECT is written as PR_SUBJECT_W.
  v.tag = CHANGE_PROP_TYPE(tag, PT_UNICODE);
  v.wide = Utf8ToUtf16(utf8);
  values_.push_back(std::move(v));
}

void PropList::Long(ULONG tag, LONG value) {
  Value v;
  v.tag = tag;
  v.number = value;
  values_.push_back(std::move(v));
}

// Stored as a number; SetOn writes it as a boolean when the tag's type is PT_BOOLEAN.
void PropList::Bool(ULONG tag, bool value) { Long(tag, value ? 1 : 0); }

void PropList::Time(ULONG tag, const FILETIME& value) {
  Value v;
  v.tag = tag;
  v.time = value;
  values_.push_back(std::move(v));
}

void PropList::Binary(ULONG tag, std::string_view bytes) {
  Value v;
  v.tag = tag;
  v.bytes = bytes;
  values_.push_back(std::move(v));
}

HRESULT PropList::SetOn(IMAPIProp* object) const {
  if (values_.empty()) return S_OK;
  std::vector<SPropValue> props(values_.size());
  for (size_t i = 0; i < values_.size(); ++i) {
    const Value& in = values_[i];
    SPropValue& out = props[i];
    out.ulPropTag = in.tag;
    // The tag's own type picks the union member. Any type without a case here goes out as the
    // stored bytes.
    switch (PROP_TYPE(in.tag)) {
      case PT_UNICODE:
        // Points into the list's own strings, so SetOn does not allocate for the values.
        out.Value.lpszW = const_cast<LPWSTR>(in.wide.c_str());
        break;
      case PT_LONG:
        out.Value.l = in.number;
        break;
      case PT_BOOLEAN:
        out.Value.b = static_cast<unsigned short>(in.number != 0);
        break;
      case PT_SYSTIME:
        out.Value.ft = in.time;
        break;
      default:
        out.Value.bin.cb = static_cast<ULONG>(in.bytes.size());
        out.Value.bin.lpb = reinterpret_cast<LPBYTE>(const_cast<char*>(in.bytes.data()));
        break;
    }
  }
  LPSPropProblemArray problems = nullptr;
  HRESULT hr = object->SetProps(static_cast<ULONG>(props.size()), props.data(), &problems);
  // Per-property problems turn success into the first problem's scode.
  if (SUCCEEDED(hr) && problems && problems->cProblem > 0) hr = problems->aProblem[0].scode;
  MAPIFreeBuffer(problems);
  return hr;
}

}  // namespace mime_converter
