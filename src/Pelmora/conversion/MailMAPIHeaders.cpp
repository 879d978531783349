// Property headers: the MAPI properties an Internet message has no place for, written as the
// system's own header fields and read back; the Base64 codec of the keywords field.
#include <cstdio>
#include <cstring>
#include <strings.h>

#include "Pelmora/conversion/MailMAPI.h"

#include <cctype>

#include "MapiWrapper/MapiNames.h"
#include "Pelmora/base/StoreProps.h"
#include "Pelmora/conversion/ItemProps.h"
#include "Pelmora/conversion/PropValueConverter.h"
#include "platform/mapi/mapiguid.h"
#include "platform/mapi/mapitags.h"
#include "platform/mapi/mapiutil.h"
#include "platform/win/ascii.h"

namespace {

// Each character's index in this string is its 6-bit value; AlphabetValue maps a character back to
// that index.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Gives -1 for every character outside the alphabet, including '=' padding and CR/LF, and
// Base64Decode skips those characters.
int AlphabetValue(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Writes the two 32-bit halves as decimal numbers, low half first, with one space between; a
// FILETIME of low 1 and high 2 becomes "1 2". ReadMapiHeaders scans the expiry field back in the
// same order, and 32 bytes hold two ten-digit numbers, the space and the terminator.
std::string FileTimeText(const FILETIME& ft) {
  char text[32];
  std::snprintf(text, sizeof text, "%lu %lu", static_cast<unsigned long>(ft.dwLowDateTime),
                static_cast<unsigned long>(ft.dwHighDateTime));
  return text;
}

// The transport fields an exported message keeps. The system's own property headers of an
// older copy are never among them: a stale X-ARVO-ENTRYID would make the server's search for
// this item's earlier copies find the copies of other items too.
bool KeepTransportField(const std::string& name) {
  // This test comes first so that the "x-" rule below cannot keep the system's own fields.
  if (AsciiStartsWithNoCase(name, "x-arvo-") || AsciiStartsWithNoCase(name, "x-arvo_")) return false;
  return AsciiEqualNoCase(name, "user-agent") || AsciiEqualNoCase(name, "return-path") ||
         AsciiEqualNoCase(name, "message-id") || AsciiEqualNoCase(name, "received") ||
         AsciiStartsWithNoCase(name, "x-");
}

// Returns 0 when the text does not begin with a number, so a damaged importance or sensitivity
// field is read as 0.
unsigned long ScanUnsigned(const std::string& text) {
  unsigned long value = 0;
  if (std::sscanf(text.c_str(), "%lu", &value) != 1) return 0;
  return value;
}

// HrSetOneProp takes a non-const value, so a copy is passed; its result is ignored.
void SetOne(IMAPIProp* item, const SPropValue& value) {
  SPropValue copy = value;
  HrSetOneProp(item, &copy);
}

}  // namespace

// Gives an upper bound, not an exact length. Five bytes with padding: 20/3 = 6, plus 5 % 3 = 2
// gives 8, which stays 8 after rounding up to a multiple of 4; with lines, 2*(8/76)+2 adds 2, for
// 10.
ULONG Base64EncodedSize(ULONG count, ULONG options) {
  ULONG size = static_cast<ULONG>((4ull * count) / 3);
  if (!(options & BASE64_NO_PADDING)) size += count % 3;
  size = (size + 3) / 4 * 4;
  if (!(options & BASE64_NO_LINES)) size += 2 * (size / 76) + 2;
  return size;
}

// Fails without writing when *size is below the estimate. On success *size is the number of
// characters written, and no terminator is added.
bool Base64Encode(const BYTE* input, ULONG count, char* output, ULONG* size, ULONG options) {
  if (!input || !output || !size) return false;
  if (*size < Base64EncodedSize(count, options)) return false;
  ULONG n = 0;
  ULONG groups = count / 3;
  for (ULONG g = 0; g < groups; ++g) {
    const BYTE* p = input + 3 * g;
    ULONG bits = (ULONG{p[0]} << 16) | (ULONG{p[1]} << 8) | p[2];
    output[n++] = kAlphabet[(bits >> 18) & 63];
    output[n++] = kAlphabet[(bits >> 12) & 63];
    output[n++] = kAlphabet[(bits >> 6) & 63];
    output[n++] = kAlphabet[bits & 63];
    // Each group gives four characters, so a break after every 19 groups makes lines of 76.
    if (!(options & BASE64_NO_LINES) && (g + 1) % 19 == 0) {
      output[n++] = '\r';
      output[n++] = '\n';
    }
  }
  // One or two leftover bytes give two or three characters, then padding up to four unless
  // BASE64_NO_PADDING is set.
  ULONG rest = count % 3;
  if (rest) {
    const BYTE* p = input + 3 * groups;
    ULONG bits = ULONG{p[0]} << 16;
    if (rest == 2) bits |= ULONG{p[1]} << 8;
    output[n++] = kAlphabet[(bits >> 18) & 63];
    output[n++] = kAlphabet[(bits >> 12) & 63];
    if (rest == 2) output[n++] = kAlphabet[(bits >> 6) & 63];
    if (!(options & BASE64_NO_PADDING)) {
      output[n++] = '=';
      if (rest == 1) output[n++] = '=';
    }
  }
  *size = n;
  return true;
}

// Any character outside the alphabet is skipped, so padding and line breaks are ignored. A null
// output only measures: *size always receives the full decoded length, and the result is false
// whenever the bytes did not all fit.
bool Base64Decode(const char* input, ULONG count, BYTE* output, ULONG* size) {
  if (!input || !size) return false;
  ULONG capacity = output ? *size : 0;
  ULONG total = 0;
  bool fits = output != nullptr;
  ULONG bits = 0;
  int counted = 0;
  auto flush = [&] {
    // Four characters give 3 bytes, three give 2, two give 1, and a lone character gives none. The
    // shift pads missing characters with zero bits; with two characters, bits << 12 puts the byte
    // in run[0].
    int bytes = counted * 6 / 8;
    if (bytes == 0) return;
    BYTE run[3];
    ULONG value = bits << (6 * (4 - counted));
    run[0] = static_cast<BYTE>(value >> 16);
    run[1] = static_cast<BYTE>(value >> 8);
    run[2] = static_cast<BYTE>(value);
    // Once one run does not fit, fits stays false and later runs are only counted.
    if (fits && total + bytes <= capacity) {
      std::memcpy(output + total, run, static_cast<size_t>(bytes));
    } else {
      fits = false;
    }
    total += static_cast<ULONG>(bytes);
  };
  for (ULONG i = 0; i < count; ++i) {
    int v = AlphabetValue(static_cast<unsigned char>(input[i]));
    if (v < 0) continue;
    bits = (bits << 6) | static_cast<ULONG>(v);
    if (++counted == 4) {
      flush();
      bits = 0;
      counted = 0;
    }
  }
  flush();
  *size = total;
  return fits;
}

// Empty pieces are dropped, so "a;;b;" gives {"a","b"} and an empty text gives none. The <= bound
// lets the last piece through.
std::vector<std::string> SplitSemicolonList(const std::string& text) {
  std::vector<std::string> pieces;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(';', start);
    if (end == std::string::npos) end = text.size();
    if (end > start) pieces.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return pieces;
}

void CMailMAPI::WriteMapiHeaders(const IMessagePtr& message, mail::Message& out, bool forSending, bool transportCopy) {
  mimepp::Headers& headers = out.mimeMessage().headers();
  IMAPIProp* item = message.GetMapiProp();

  // The entry ID ties a server copy to its message here; a sent mail is nobody's copy.
  if (!forSending) {
    CMapiBinary entryId;
    HRESULT hr = S_OK;
    message.TryGetBinaryProp(entryId, PR_ENTRYID, hr);
    // A failed read still writes the field, with an empty body.
    headers.setFieldBody("X-ARVO-ENTRYID", SUCCEEDED(hr) ? entryId.ToHexString() : std::string());
  }

  LONG icon = 0;
  if (message.TryGetLongProp(PR_ICON_INDEX, icon) && icon == 0x105) {
    CMapiBuffer replied;
    if (SUCCEEDED(HrGetOneProp(item, PR_LAST_VERB_EXECUTION_TIME, replied.OutProp())))
      headers.setFieldBody("X-ARVO_REPLYTIME", FileTimeText(replied->Value.ft));
  }

  // Raw header text outside ASCII is UTF-8; held 8-bit it goes on as it is.
  std::string transport = !transportCopy ? std::string() : HeldType(item, PR_TRANSPORT_MESSAGE_HEADERS) == PT_UNICODE
                              ? ReadItemText(item, PR_TRANSPORT_MESSAGE_HEADERS_W)
                              : message.GetStringPropNoThrow(PR_TRANSPORT_MESSAGE_HEADERS);
  // Each parsed field is taken out of the copy one at a time, so the loop ends when the copy is
  // empty; fields that KeepTransportField refuses are dropped.
  if (!transport.empty()) {
    mimepp::Headers copied = mimepp::Headers::parse(transport);
    while (std::optional<mimepp::Field> field = copied.takeFirstField()) {
      if (KeepTransportField(field->fieldName())) headers.addField(field->fieldName(), field->fieldBody());
    }
  }

  // Looked up without creating the name: an item whose store does not know it has no
  // keywords, and a read-only item (an embedded message, a shared folder's) may not create it.
  ULONG keywordsTag = message.GetIDFromName(&PS_PUBLIC_STRINGS, u"Keywords", PT_MV_STRING8, 0);
  CMapiBuffer keywords;
  if (PROP_TYPE(keywordsTag) == PT_MV_STRING8 && SUCCEEDED(HrGetOneProp(item, keywordsTag, keywords.OutProp())) &&
      PROP_TYPE(keywords->ulPropTag) == PT_MV_STRING8) {
    std::string collected;
    const SLPSTRArray& values = keywords->Value.MVszA;
    for (ULONG i = 0; i < values.cValues; ++i) {
      const char* value = values.lppszA[i];
      if (!value) continue;
      // The count includes the terminating zero, so each encoded keyword carries it;
      // ReadMapiHeaders cuts each decoded keyword at that zero.
      ULONG count = static_cast<ULONG>(std::strlen(value) + 1);
      // The size is computed for BASE64_NO_LINES, the same options the encode call uses, so no
      // line break lands inside the header.
      std::string encoded(Base64EncodedSize(count, BASE64_NO_LINES), '\0');
      ULONG size = static_cast<ULONG>(encoded.size());
      if (!Base64Encode(reinterpret_cast<const BYTE*>(value), count, encoded.data(), &size, BASE64_NO_LINES)) continue;
      encoded.resize(size);
      // Keywords are joined by ';', a character the alphabet never produces, so SplitSemicolonList
      // recovers each one.
      if (!collected.empty()) collected += ";";
      collected += encoded;
    }
    if (!collected.empty()) headers.setFieldBody("X-ARVO-KEYWORDS", collected);
  }

  CMapiBuffer value;
  if (SUCCEEDED(HrGetOneProp(item, PR_EXPIRY_TIME, value.OutProp())))
    headers.setFieldBody("X-ARVO-EXPIRY-TIME", FileTimeText(value->Value.ft));
  if (SUCCEEDED(HrGetOneProp(item, PR_IMPORTANCE, value.OutProp())))
    headers.setFieldBody("X-ARVO-IMPORTANCE", std::to_string(static_cast<unsigned long>(static_cast<ULONG>(value->Value.l))));
  if (SUCCEEDED(HrGetOneProp(item, PR_SENSITIVITY, value.OutProp())))
    headers.setFieldBody("X-ARVO-SENSITIVITY", std::to_string(static_cast<unsigned long>(static_cast<ULONG>(value->Value.l))));
}

void CMailMAPI::ReadMapiHeaders(const IMessagePtr& message, mail::Message& parsed) {
  const mimepp::Headers& headers = parsed.headers();
  IMAPIProp* item = message.GetMapiProp();

  if (const mimepp::Field* field = headers.findField("X-ARVO-KEYWORDS")) {
    std::vector<std::string> keywords;
    for (const std::string& piece : SplitSemicolonList(field->fieldBody())) {
      // Decoding yields at most three bytes for every four characters, so a buffer as long as the
      // piece always holds the result.
      std::string bytes(piece.size(), '\0');
      ULONG size = static_cast<ULONG>(bytes.size());
      if (!Base64Decode(piece.data(), static_cast<ULONG>(piece.size()), reinterpret_cast<BYTE*>(bytes.data()), &size))
        continue;
      if (size == 0) continue;  // nothing of the alphabet: no keyword
      bytes.resize(size);
      // Cuts at the first zero, which drops the terminator the encoder included along with
      // anything after it.
      bytes.resize(std::strlen(bytes.c_str()));
      keywords.push_back(bytes);
    }
    if (!keywords.empty()) {
      std::vector<char*> pointers;
      for (std::string& k : keywords) pointers.push_back(k.data());
      // Unlike the lookup in WriteMapiHeaders, this one creates the name, because the message
      // being imported is written to.
      SPropValue v{message.GetIDFromName(&PS_PUBLIC_STRINGS, u"Keywords", PT_MV_STRING8, MAPI_CREATE), 0, {}};
      v.Value.MVszA.cValues = static_cast<ULONG>(pointers.size());
      // The pointers point into the strings held in keywords, which stay alive until SetOne has
      // returned.
      v.Value.MVszA.lppszA = pointers.data();
      SetOne(item, v);
    }
  }
  if (const mimepp::Field* field = headers.findField("X-ARVO-EXPIRY-TIME")) {
    unsigned long low = 0, high = 0;
    // Two numbers set the low and high halves; a single number sets the low half with a zero high
    // half; no number gives zero for both.
    if (std::sscanf(field->fieldBody().c_str(), "%lu %lu", &low, &high) < 2) {
      if (std::sscanf(field->fieldBody().c_str(), "%lu", &low) < 1) low = 0;
      high = 0;
    }
    SPropValue v{PR_EXPIRY_TIME, 0, {}};
    v.Value.ft = FILETIME{static_cast<DWORD>(low), static_cast<DWORD>(high)};
    SetOne(item, v);
  }
  if (const mimepp::Field* field = headers.findField("X-ARVO-IMPORTANCE")) {
    SPropValue v{PR_IMPORTANCE, 0, {}};
    v.Value.l = static_cast<LONG>(ScanUnsigned(field->fieldBody()));
    SetOne(item, v);
  }
  if (const mimepp::Field* field = headers.findField("X-ARVO-SENSITIVITY")) {
    SPropValue v{PR_SENSITIVITY, 0, {}};
    v.Value.l = static_cast<LONG>(ScanUnsigned(field->fieldBody()));
    SetOne(item, v);
  }
  // The text after "x-vnd.kolab." is taken, with trailing spaces and tabs trimmed;
  // "application/x-vnd.kolab.contact " gives "contact". It is stored as K_KOLAB_TYPE, which
  // ImportAt reads before it falls back to the container class.
  if (const mimepp::Field* field = headers.findField("X-KOLAB-TYPE")) {
    std::string type = AsciiToLower(field->fieldBody());
    static constexpr char kMarker[] = "x-vnd.kolab.";
    size_t at = type.find(kMarker);
    if (at != std::string::npos) {
      // sizeof kMarker - 1 is the marker's length without its terminator, which is 12.
      std::string kind = type.substr(at + sizeof kMarker - 1);
      while (!kind.empty() && (kind.back() == ' ' || kind.back() == '\t')) kind.pop_back();
      IMessagePtr writer(message);
      writer.SetNamedProp(K_KOLAB_TYPE, PT_STRING8, KindToMessageClass(kind).c_str());
    }
  }
}
