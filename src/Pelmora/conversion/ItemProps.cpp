/*
 * Reads and writes single MAPI properties of an item without throwing, turning texts into and out
 * of UTF-8. ReadItemProp is the shared reader, and ReadBodyText chooses wide, charset-tagged or
 * ANSI decoding by the type the store actually holds.
 */
#include "Pelmora/conversion/ItemProps.h"

#include "mail/charset.h"
#include "platform/mapi/mapitags.h"
#include "platform/mapi/mapiutil.h"
#include "platform/win/codepage.h"

CMapiBuffer ReadItemProp(IMAPIProp* item, ULONG tag) {
  CMapiBuffer value;
  // A failed get may leave a partly filled buffer, and freeing it returns an empty value. A null
  // item or a zero tag also gives an empty value.
  if (item && tag && FAILED(HrGetOneProp(item, tag, value.OutProp()))) value.Free();
  return value;
}

std::string ReadItemText(IMAPIProp* item, ULONG tag) {
  CMapiBuffer v = ReadItemProp(item, tag);
  if (v.type() == PT_UNICODE) return Utf16ToUtf8(v->Value.lpszW);
  if (v.type() == PT_STRING8) return AnsiToUtf8(v->Value.lpszA);
  return {};
}

ULONG HeldType(IMAPIProp* item, ULONG tag) { return ReadItemProp(item, PROP_TAG(PT_UNSPECIFIED, PROP_ID(tag))).type(); }

std::string ReadBodyText(IMAPIProp* item) {
  CMapiBuffer held = ReadItemProp(item, PROP_TAG(PT_UNSPECIFIED, PROP_ID(PR_BODY)));
  if (held.type() != PT_STRING8) return ReadItemText(item, PR_BODY_W);
  CMapiBuffer codePage = ReadItemProp(item, PR_INTERNET_CPID);
  std::string charset, utf8;
  // CodePageToCharset reports success with zero here; any failure falls back to the ANSI code
  // page.
  if (codePage.type() == PT_LONG && codePage->Value.l != 0 && !CodePageToCharset(codePage->Value.l, charset) &&
      CharsetToUtf8(held->Value.lpszA, charset.c_str(), utf8))
    return utf8;
  return AnsiToUtf8(held->Value.lpszA);
}

HRESULT WriteItemText(IMAPIProp* item, ULONG tag, const std::string& utf8) {
  if (!item || !tag) return MAPI_E_INVALID_PARAMETER;
  std::u16string wide = Utf8ToUtf16(utf8);
  SPropValue v{CHANGE_PROP_TYPE(tag, PT_UNICODE), 0, {}};
  v.Value.lpszW = wide.data();
  return HrSetOneProp(item, &v);
}
