// Export: one message of the local store into a mail::Message, which the caller writes out
// with serializeTo. Envelope, "User-Agent", property headers, the body (by message class, or
// plain text with HTML or the whole item as TNEF), then the item's own attachments.
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string_view>

#include "MapiWrapper/MapiNames.h"
#include "Pelmora/base/Trace.h"
#include "Pelmora/conversion/ItemProps.h"
#include "Pelmora/conversion/MailMAPI.h"
#include "Pelmora/conversion/MailMAPIInternal.h"
#include "Pelmora/mime/MimeCodecs.h"
#include "mail/charset.h"
#include "platform/mapi/mapiguid.h"
#include "platform/mapi/mapitags.h"
#include "platform/mapi/mapiutil.h"
#include "platform/outlook/mimetypes.h"
#include "platform/win/ascii.h"
#include "platform/win/codepage.h"
#include "platform/win/error.h"
#include "settings/Settings.h"

namespace {

bool HasHighBytes(const std::string& text) {
  for (unsigned char c : text)
    if (c >= 0x80) return true;
  return false;
}

// A "type/subtype" text split at its first "/", which must not be its first character.
bool SplitMediaType(const std::string& text, std::string& type, std::string& subtype) {
  size_t slash = text.find('/');
  if (slash == std::string::npos || slash == 0) return false;
  type = text.substr(0, slash);
  subtype = text.substr(slash + 1);
  return true;
}

// A table cell as text: narrow in the ANSI code page, wide as UTF-8; "" for anything else.
std::string CellText(const SPropValue& value) {
  if (PROP_TYPE(value.ulPropTag) == PT_STRING8 && value.Value.lpszA) return AnsiToUtf8(value.Value.lpszA);
  if (PROP_TYPE(value.ulPropTag) == PT_UNICODE && value.Value.lpszW) return Utf16ToUtf8(value.Value.lpszW);
  return {};
}

const SPropValue* Cell(const SRow& row, ULONG tag) {
  for (ULONG i = 0; i < row.cValues; ++i)
    if (PROP_ID(row.lpProps[i].ulPropTag) == PROP_ID(tag)) return &row.lpProps[i];
  return nullptr;
}

}  // namespace

namespace mailmapi_detail {

namespace {

// The attachment's data stream to its end (the size property need not match what it holds),
// a piece at a time.
void ReadAttachmentStream(IAttach* attach, const std::function<void(std::string_view)>& piece) {
  ComPtr<IUnknown> unk;
  CheckHr(attach->OpenProperty(PR_ATTACH_DATA_BIN, &IID_IStream, 0, 0, unk.Out()));
  auto* stream = static_cast<IStream*>(unk.get());
  std::string chunk(65536, '\0');
  for (;;) {
    ULONG read = 0;
    CheckHr(stream->Read(chunk.data(), static_cast<ULONG>(chunk.size()), &read));
    if (read == 0) break;
    piece(std::string_view(chunk.data(), read));
  }
}

// Attachments from this size on go out of a memory file rather than the heap.
constexpr std::uint64_t kFiledAttachment = 64 << 10;

}  // namespace

std::string ReadAttachmentBytes(IAttach* attach) {
  std::string bytes;
  ReadAttachmentStream(attach, [&](std::string_view piece) { bytes.append(piece); });
  return bytes;
}

// The attachment's data as the content of a: a large file goes into a memory file as it is
// read, and is encoded from there.
void TakeAttachmentContent(IAttach* attach, mail::Attachment& a) {
  LONG size = 0;
  CMapiBuffer held = ReadItemProp(attach, PR_ATTACH_SIZE);
  if (held.type() == PT_LONG) size = held->Value.l;
  if (size < 0 || static_cast<std::uint64_t>(size) < kFiledAttachment) {
    a.content(ReadAttachmentBytes(attach));
    return;
  }
  auto file = std::make_shared<mimepp::MemoryFile>();
  ReadAttachmentStream(attach, [&](std::string_view piece) { file->write(piece); });
  if (!file->ok()) CheckHr(E_OUTOFMEMORY);
  a.content(std::shared_ptr<const mimepp::MemoryFile>(std::move(file)));
}

void LabelText(const std::string& utf8, const std::string& charset, std::string& text, std::string& label) {
  std::string converted;
  if (!HasHighBytes(utf8) || AsciiEqualNoCase(charset, "UTF-8")) {
    text = utf8;
    label = charset;
  } else if (Utf8ToCharset(utf8, charset.c_str(), converted)) {
    text = converted;
    label = charset;
  } else {
    text = utf8;
    label = "UTF-8";
  }
}

}  // namespace mailmapi_detail

using mailmapi_detail::LabelText;

namespace {

// The type the item holds its body in, from its property list: reading the value to learn it
// would copy a large body whole.
ULONG HeldBodyType(IMAPIProp* item) {
  LPSPropTagArray tags = nullptr;
  if (FAILED(item->GetPropList(MAPI_UNICODE, &tags)) || !tags) return PT_UNSPECIFIED;
  CMapiBuffer hold(tags);
  for (ULONG i = 0; i < tags->cValues; ++i)
    if (PROP_ID(tags->aulPropTag[i]) == PROP_ID(PR_BODY)) return PROP_TYPE(tags->aulPropTag[i]);
  return PT_UNSPECIFIED;
}

// A wide body as UTF-8, read through its stream a piece at a time; up to its first zero
// character, as the value reads. False when the item has no stream of it.
bool StreamedWideBody(IMAPIProp* item, std::string& utf8) {
  ComPtr<IStream> stream;
  if (FAILED(item->OpenProperty(PR_BODY_W, &IID_IStream, 0, 0, reinterpret_cast<LPUNKNOWN*>(stream.Out()))) || !stream)
    return false;
  utf8.clear();
  // Room for an ASCII text at once: grown by doubling, a large text would be held one and a
  // half times more on the way.
  STATSTG st{};
  if (SUCCEEDED(stream->Stat(&st, STATFLAG_NONAME))) utf8.reserve(static_cast<size_t>(st.cbSize.QuadPart / 2));
  std::string bytes(1 << 16, '\0');
  std::u16string units;
  std::string odd;  // a byte of a character cut by the read
  for (bool end = false; !end;) {
    ULONG got = 0;
    if (FAILED(stream->Read(bytes.data(), static_cast<ULONG>(bytes.size()), &got))) return false;
    end = got == 0;
    std::string_view piece(bytes.data(), got);
    std::string joined;
    if (!odd.empty()) {
      joined = odd;
      joined.append(piece);
      piece = joined;
      odd.clear();
    }
    if (piece.size() % 2) {
      odd.assign(piece.substr(piece.size() - 1));
      piece.remove_suffix(1);
    }
    const size_t before = units.size();
    units.resize(before + piece.size() / 2);
    std::memcpy(units.data() + before, piece.data(), piece.size());
    if (const size_t zero = units.find(u'\0', before); zero != std::u16string::npos) {
      units.resize(zero);
      end = true;
    }
    // A high surrogate at the cut waits for its other half.
    size_t take = units.size();
    if (!end && take > 0 && units[take - 1] >= 0xD800 && units[take - 1] <= 0xDBFF) --take;
    utf8 += Utf16ToUtf8(std::u16string_view(units).substr(0, take));
    units.erase(0, take);
  }
  return true;
}

// The plain body and the charset it goes out in. A body the store holds 8-bit keeps its bytes
// as today: in the charset of PR_INTERNET_CPID when the message has one (imports wrote them
// so), else in the ANSI code page. A wide body is written in that charset (Windows-1252
// without one) when it holds every character, else in UTF-8.
void PlainBody(const IMessagePtr& message, std::string& text, std::string& charset) {
  LONG codePage = message.GetLongPropNoThrow(PR_INTERNET_CPID);
  std::string codePageCharset;
  if (codePage != 0) CodePageToCharset(codePage, codePageCharset);
  std::string utf8;
  auto narrow = [&] {
    text = message.GetBody();
    if (codePage != 0)
      charset = codePageCharset;
    else
      charset = HasHighBytes(text) ? "windows-1252" : "us-ascii";
  };
  const ULONG held = HeldBodyType(message.GetMapiProp());
  // Known 8-bit: read through its stream only, never whole beside it.
  if (held == PT_STRING8) return narrow();
  if (held != PT_UNICODE || !StreamedWideBody(message.GetMapiProp(), utf8)) {
    CMapiBuffer value = ReadItemProp(message.GetMapiProp(), PROP_TAG(PT_UNSPECIFIED, PROP_ID(PR_BODY)));
    if (value.type() != PT_UNICODE) {
      value = CMapiBuffer();
      return narrow();
    }
    utf8 = Utf16ToUtf8(value->Value.lpszW);
  }
  const bool high = HasHighBytes(utf8);
  if (codePage == 0 && !high) {
    text = std::move(utf8);
    charset = "us-ascii";
    return;
  }
  if (!high) {
    text = std::move(utf8);
    charset = codePage != 0 ? codePageCharset : "windows-1252";
    return;
  }
  LabelText(utf8, codePage != 0 ? codePageCharset : "windows-1252", text, charset);
}

// The HTML body in the text form imports write, or in the binary form mail clients write.
std::string HtmlBody(const IMessagePtr& message) {
  std::string html = message.GetHtml();
  CMapiBuffer binary = ReadItemProp(message.GetMapiProp(), PR_HTML);
  if (html.empty() && binary.type() == PT_BINARY) {
    const SBinary& bytes = binary->Value.bin;
    html.assign(reinterpret_cast<const char*>(bytes.lpb), bytes.cb);
    html.resize(std::strlen(html.c_str()));
  }
  return html;
}

}  // namespace

bool DisplayNameToUtf8(const char* ansiName, const WCHAR* wideName, std::string& out) {
  if (wideName) {
    out = Utf16ToUtf8(wideName);
    return true;
  }
  if (!ansiName) return false;
  // Sized by the conversion itself: one ANSI byte may take three bytes of UTF-8.
  std::string codePage = "CP" + std::to_string(GetACP());
  std::string converted;
  if (!ConvertCharset(ansiName, codePage.c_str(), "UTF-8", converted)) {
    if (!IsUtf8(converted) || converted.empty()) return false;
  }
  out = converted;
  return true;
}

bool GetDisplayNameUtf8(IMAPIProp* message, ULONG ansiTag, ULONG wideTag, std::string& out) {
  CMapiBuffer ansi, wide;
  const char* a = nullptr;
  const WCHAR* w = nullptr;
  if (SUCCEEDED(HrGetOneProp(message, ansiTag, ansi.OutProp())) && PROP_TYPE(ansi->ulPropTag) == PT_STRING8)
    a = ansi->Value.lpszA;
  if (SUCCEEDED(HrGetOneProp(message, wideTag, wide.OutProp())) && PROP_TYPE(wide->ulPropTag) == PT_UNICODE)
    w = wide->Value.lpszW;
  return DisplayNameToUtf8(a, w, out);
}

HRESULT CMailMAPI::ExportMessage(const IMessagePtr& message, IAddrBook* addressBook, mail::Message& out,
                                 BOOL forSending) {
  try {
    IMAPIProp* item = message.GetMapiProp();
    std::string envelope;
    CodePageToCharset(message.GetLongPropNoThrow(PR_INTERNET_CPID), envelope);

    mimepp::Headers& headers = out.mimeMessage().headers();
    // Two blanks before the version, as the server's other clients have it.
    if (!headers.hasField("User-Agent"))
      headers.setFieldBody("User-Agent", std::string("ZEMTRA Arvolin  ") + kProductVersion);

    std::string name, text, label;
    if (!GetDisplayNameUtf8(item, PR_SENDER_NAME, PR_SENDER_NAME_W, name)) name.clear();
    LabelText(name, envelope, text, label);
    out.originator(mail::Address(message.GetStringPropNoThrow(PR_SENDER_EMAIL_ADDRESS), text, label));

    std::unique_ptr<CRecipientArray> recipients = message.rawGetRecipients();
    for (int i = 0; i < recipients->GetSize(); ++i) {
      const CAttendeeInfo& r = *recipients->GetAt(i);
      mail::AddressList* list = r.recipientType == MAPI_TO   ? &out.toRecipients()
                                : r.recipientType == MAPI_CC ? &out.ccRecipients()
                                : r.recipientType == MAPI_BCC ? &out.bccRecipients()
                                                              : nullptr;
      if (!list) continue;
      LabelText(r.displayName, envelope, text, label);
      list->add(mail::Address(r.address, text, label));
    }

    LabelText(ReadItemText(item, PR_SUBJECT_W), envelope, text, label);
    mail::Text subject;
    subject.setFromCharset(text, label, "");
    out.subject(subject);
    // A message that has an identifier keeps it: every copy of it is the same message to other
    // clients, and a sent mail's copy is the mail that went.
    out.messageId = message.GetTextUtf8NoThrow(PR_INTERNET_MESSAGE_ID);

    HRESULT hr = WriteContent(message, out, addressBook, forSending);
    if (FAILED(hr)) return hr;

    CMapiBuffer time;
    if (SUCCEEDED(HrGetOneProp(item, PR_MESSAGE_DELIVERY_TIME, time.OutProp())) ||
        SUCCEEDED(HrGetOneProp(item, PR_DELIVER_TIME, time.OutProp()))) {
      FILETIME ft = time->Value.ft;
      out.date().SetValue(ft);
    }
    if (SUCCEEDED(HrGetOneProp(item, PR_CLIENT_SUBMIT_TIME, time.OutProp()))) {
      FILETIME ft = time->Value.ft;
      out.submit().SetValue(ft);
    }
    return S_OK;
  } catch (const CMAPIException& e) {
    e.Trace("CMailMAPI::ExportMessage");
    TraceToServerWindow("ExportMessage: the item could not be read whole, hr " + std::to_string(e.hr));
    return FAILED(e.hr) ? e.hr : MAPI_E_CALL_FAILED;
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  } catch (const std::exception&) {
    return E_FAIL;
  }
}

HRESULT CMailMAPI::WriteContent(const IMessagePtr& message, mail::Message& out, IAddrBook* addressBook,
                                BOOL forSending) {
  WriteMapiHeaders(message, out, forSending != FALSE);

  std::string messageClass = message.GetStringPropNoThrow(PR_MESSAGE_CLASS);
  if (messageClass == "IPM.Note" || !WriteBodyParts(messageClass, message, out, addressBook, forSending)) {
    std::string plain, bodyCharset;
    PlainBody(message, plain, bodyCharset);

    // The HTML body for plain Internet recipients. Where an RTF body exists it must be
    // readable; the local store derives no RTF from HTML, so an HTML body without RTF (as the
    // import writes it) is taken as it stands rather than lost.
    std::string html;
    if (!attachTnef) {
      bool rtfUsable = true;
      try {
        message.GetRTFText();
      } catch (const CMAPIException& e) {
        rtfUsable = e.hr == MAPI_E_NOT_FOUND;
      }
      if (rtfUsable) html = HtmlBody(message);
    }
    if (!html.empty()) {
      // HTML bytes are in the message's code page; plain ASCII goes unlabelled as ever.
      std::string htmlCharset;
      LONG codePage = message.GetLongPropNoThrow(PR_INTERNET_CPID);
      if (codePage != 0 && HasHighBytes(html)) CodePageToCharset(codePage, htmlCharset);
      out.memoText(mail::Text(std::move(html), htmlCharset));
      out.alternateMemoText(mail::Text(std::move(plain), bodyCharset));
    } else {
      out.memoText(mail::Text(std::move(plain), bodyCharset));
    }

    if (attachTnef) {
      CMapiBinary entryId;
      HRESULT hr = S_OK;
      message.TryGetBinaryProp(entryId, PR_ENTRYID, hr);
      if (SUCCEEDED(hr) && entryId.cb > 0) {
        mail::Attachment tnef;
        tnef.mediaType("application", "ms-tnef");
        tnef.fileName("winmail.dat");
        std::shared_ptr<const mimepp::MemoryFile> bytes;
        CheckHr(EncodeTNEF(message, addressBook, bytes));
        tnef.content(std::move(bytes));
        out.attachments().add(std::move(tnef));
      }
    }
  }
  WriteAttachments(out.attachments(), message, addressBook);
  return S_OK;
}

void CMailMAPI::WriteAttachments(mail::AttachmentList& list, const IMessagePtr& message, IAddrBook* addressBook) {
  ComPtr<IMAPITable> table;
  CheckHr(message->GetAttachmentTable(0, table.Out()));
  CMapiRowSet rows(QueryAllRows(table.get(), {PR_ATTACH_NUM, PR_ATTACH_LONG_FILENAME_W, PR_ATTACH_METHOD,
                                              PR_ATTACH_EXTENSION}));
  for (ULONG i = 0; i < rows.Count(); ++i) {
    if (!WriteAttachment(list, message, addressBook, rows.rows->aRow[i]))
      TraceToServerWindow("ExportMessage: attachment " + std::to_string(i) + " cannot be read and is left out");
  }
}

bool CMailMAPI::WriteAttachment(mail::AttachmentList& list, const IMessagePtr& message, IAddrBook* addressBook,
                                const SRow& row) {
  const SPropValue* num = Cell(row, PR_ATTACH_NUM);
  const SPropValue* method = Cell(row, PR_ATTACH_METHOD);
  if (!num || PROP_TYPE(num->ulPropTag) != PT_LONG || !method || PROP_TYPE(method->ulPropTag) != PT_LONG) return false;
  if (method->Value.l != ATTACH_BY_VALUE && method->Value.l != ATTACH_EMBEDDED_MSG) return true;
  try {
    ComPtr<IAttach> attach;
    CheckHr(message->OpenAttach(static_cast<ULONG>(num->Value.l), nullptr, MAPI_BEST_ACCESS, attach.Out()));
    IMAPIPropPtr props(attach.get());
    mail::Attachment a;
    if (method->Value.l == ATTACH_BY_VALUE) {
      const SPropValue* longName = Cell(row, PR_ATTACH_LONG_FILENAME_W);
      std::string fileName = longName ? CellText(*longName) : std::string();
      if (fileName.empty()) fileName = ReadItemText(attach.get(), CHANGE_PROP_TYPE(PR_ATTACH_FILENAME, PT_UNICODE));
      if (!fileName.empty()) a.fileName(fileName);
      const SPropValue* extensionCell = Cell(row, PR_ATTACH_EXTENSION);
      std::string extension = extensionCell ? CellText(*extensionCell) : std::string();
      std::string contentType = extension.empty() ? std::string() : RegisteredContentType(extension);
      // An extension the registry does not know still has the type the item arrived with.
      if (contentType.empty()) contentType = props.GetStringPropNoThrow(PR_ATTACH_MIME_TAG);
      std::string type, subtype;
      if (!SplitMediaType(contentType, type, subtype)) type = "Application", subtype = "octet-stream";
      a.mediaType(type, subtype);
      mailmapi_detail::TakeAttachmentContent(attach.get(), a);
    } else {
      if (depth_ >= kMaxEmbeddingDepth) return false;
      std::string name = ReadItemText(attach.get(), PR_DISPLAY_NAME_W);
      if (!name.empty()) a.fileName(name);
      IMessagePtr inner;
      HRESULT hr = attach->OpenProperty(PR_ATTACH_DATA_OBJ, &IID_IMessage, 0, 0, reinterpret_cast<LPUNKNOWN*>(inner.Out()));
      if (FAILED(hr))
        hr = attach->OpenProperty(CHANGE_PROP_TYPE(PR_ATTACH_DATA_OBJ, PT_BINARY), &IID_IMessage, 0, 0,
                                  reinterpret_cast<LPUNKNOWN*>(inner.Out()));
      CheckHr(hr);
      CMailMAPI nested(fieldTable);
      nested.forceTnef = forceTnef;
      nested.depth_ = depth_ + 1;
      mail::Message embedded;
      CheckHr(nested.ExportMessage(inner, addressBook, embedded, FALSE));
      mimepp::String text;
      embedded.serializeTo(text);
      a.mediaType("message", "rfc822");
      a.content(std::move(text));
    }
    list.add(std::move(a));
    return true;
  } catch (const CMAPIException& e) {
    e.Trace("CMailMAPI::WriteAttachments");
    return false;
  }
}

// Helpers of the body handling that nothing in the conversion calls.

std::string HtmlToRtf(const std::string& html, int codePage) {
  if (codePage == 65001) codePage = 0;
  std::string text = html;
  bool wellFormed = true;
  for (size_t lt = text.find('<'); lt != std::string::npos; lt = text.find('<', lt + 1)) {
    if (text.find('>', lt) == std::string::npos) {
      wellFormed = false;
      break;
    }
  }
  if (wellFormed) {
    std::string escaped;
    for (size_t i = 0; i < text.size(); ++i) {
      unsigned char c = static_cast<unsigned char>(text[i]);
      if (c == '\t') {
        escaped += "\\tab ";
      } else if (c > 127) {
        char hex[8];
        std::snprintf(hex, sizeof hex, "\\'%02x", c);
        escaped += hex;
      } else if (c == '{' || c == '}' || c == '\\') {
        escaped += '\\';
        escaped += static_cast<char>(c);
      } else if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
        escaped += " \r";
      } else {
        escaped += static_cast<char>(c);
      }
    }
    std::string out;
    size_t pos = 0;
    while (pos < escaped.size()) {
      size_t lt = escaped.find('<', pos);
      if (lt == std::string::npos) {
        out += escaped.substr(pos);
        break;
      }
      size_t gt = escaped.find('>', lt);
      out += escaped.substr(pos, lt - pos);
      std::string tag = escaped.substr(lt, gt - lt + 1);
      out += (tag.size() > 1 && tag[1] == '/') ? "{\\*\\htmltag8 " : "{\\*\\htmltag0 ";
      if (AsciiEqualNoCase(tag, "<p>") || AsciiEqualNoCase(tag, "<br>")) out += "\\par ";
      out += tag;
      out += "}";
      pos = gt + 1;
    }
    text = out;
  }
  std::string cp = std::to_string(codePage);
  return "{\\rtf1\\ansi\\ansicpg" + cp + "\\fromhtml1\\deff0{\\fonttbl\r\n" + "{\\f0\\fswiss\\fcharset" + cp +
         " Arial;}\r\n" + "{\\f1\\fmodern\\fcharset" + cp + " Courier New;}\r\n" + "{\\f2\\fnil\\fcharset" + cp +
         " Symbol;}\r\n" + "{\\f3\\fmodern\\fcharset" + cp + " CourierNew;}}\r\n" +
         "\\uc1\\pard\\plain\\deftab360 \\f0\\fs24\r\n" + text + "}";
}

std::string RtfToPlainText(const std::string& rtf) {
  std::string out;
  const char* p = rtf.c_str();
  while (*p) {
    if (*p == '\\' && p[1] == '\'' && p[2] && p[3]) {
      int value = HexDigitValue(p[2]) * 16 + HexDigitValue(p[3]);
      if (value != 0) out += static_cast<char>(value);
      p += 4;
    } else if (*p == '\\') {
      ++p;
      while (*p && !std::isspace(static_cast<unsigned char>(*p))) ++p;
      if (*p) ++p;
    } else if (*p == '{' || *p == '}') {
      ++p;
    } else {
      out += *p++;
    }
  }
  return out;
}

bool HasNonLatin1Char(const WCHAR* text) {
  for (; text && *text; ++text)
    if (*text > 0xFF) return true;
  return false;
}
