// Import: an Internet message fetched from the server into a new message of the local store.
// The layers, each of which may end the import: the property headers; TNEF parts; a
// groupware item's document; the mail client's MIME converter; the system's own import of
// bodies, envelope and attachments; the dates.
//
// Texts of the envelope (subject, display names, file names) and the plain body are stored
// wide, so that a text in any charset arrives whole and every reader finds what the sender
// wrote; PR_INTERNET_CPID keeps the body's code page, in which the export writes it back. A
// body whose bytes are not valid in their charset stays 8-bit as it came, in that code page,
// and so does a body in plain ASCII, which every code page reads alike (at half the size).
// Bodies go into the message as they are parsed, without a further copy on the way.
#include <strings.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <new>

#include "Pelmora/base/StoreProps.h"
#include "Pelmora/base/Trace.h"
#include "Pelmora/conversion/MailMAPI.h"
#include "Pelmora/res/PelmoraStrings.h"
#include "mail/charset.h"
#include "platform/mapi/mapiguid.h"
#include "platform/mapi/mapitags.h"
#include "platform/mapi/mapiutil.h"
#include "platform/mapi/tnefformat.h"
#include "platform/mapi/tnefpartial.h"
#include "platform/pst/pst.h"
#include "platform/win/ascii.h"
#include "platform/win/codepage.h"

namespace {

// A mail that carries a groupware item as an embedded message (a forwarded appointment): the
// item is read into an item of its own kind. Item messages are small; a large embedded message
// is taken for mail without reading it.
bool EmbedsGroupwareItem(mail::Message& parsed) {
  constexpr size_t kItemMessageMax = size_t{1} << 20;
  for (int i = 0; i < parsed.attachments().count(); ++i) {
    const mail::Attachment& a = *parsed.attachments().get(i);
    if (!AsciiEqualNoCase(a.type(), "message") || !AsciiEqualNoCase(a.subtype(), "rfc822") || a.size() > kItemMessageMax)
      continue;
    const mimepp::String& text = a.content();
    const size_t end = text.find("\r\n\r\n");
    if (mimepp::Headers::parse(text.substr(0, end == std::string::npos ? text.size() : end)).hasField("X-Kolab-Type"))
      return true;
  }
  return false;
}

bool IsTnef(const mail::Attachment& a) {
  return AsciiEqualNoCase(a.type(), "application") && AsciiEqualNoCase(a.subtype(), "ms-tnef");
}

// A display name's bytes, in the charset its encoded words named, as UTF-8.
std::string NameUtf8(const mail::Address& address) {
  const std::string& name = address.name();
  if (name.empty()) return name;
  std::string out;
  if (address.charset().empty() || AsciiEqualNoCase(address.charset(), "us-ascii") ||
      AsciiEqualNoCase(address.charset(), "utf-8")) {
    if (IsUtf8(name)) return name;
    CharsetToUtf8(name, "WINDOWS-1252", out);
    return out;
  }
  if (!CharsetToUtf8(name, address.charset().c_str(), out)) return IsUtf8(name) ? name : AnsiToUtf8(name);
  return out;
}

// The name to show for an address: its display name, else the address itself.
std::string ShownName(const mail::Address& address) {
  std::string name = NameUtf8(address);
  return name.empty() ? address.address() : name;
}

void SetWide(IMAPIProp* item, ULONG tag, const std::string& utf8) {
  std::u16string wide = Utf8ToUtf16(utf8);
  SPropValue v{CHANGE_PROP_TYPE(tag, PT_UNICODE), 0, {}};
  v.Value.lpszW = wide.data();
  CheckHr(HrSetOneProp(item, &v));
}

// A charset whose text in ASCII bytes is that ASCII text.
bool ExtendsAscii(const std::string& charset) {
  return charset.empty() || AsciiEqualNoCase(charset, "us-ascii") || AsciiEqualNoCase(charset, "utf-8") ||
         AsciiStartsWithNoCase(charset, "iso-8859-") || AsciiStartsWithNoCase(charset, "windows-125");
}

void SetNarrow(IMAPIProp* item, ULONG tag, const std::string& text) {
  SPropValue v{CHANGE_PROP_TYPE(tag, PT_STRING8), 0, {}};
  v.Value.lpszA = const_cast<char*>(text.c_str());
  CheckHr(HrSetOneProp(item, &v));
}

constexpr size_t kPiece = 1 << 20;

// The bodies a TNEF part may carry beside the MIME parts' own.
const std::vector<ULONG> kTnefBodies{PR_BODY, PR_BODY_HTML};

using ReadDone = std::function<void(std::string_view)>;

template <class Use>
bool EachPiece(const mail::Text::Stored& stored, Use&& use, const ReadDone& done) {
  // use by reference: a writer counts what it wrote.
  return mail::Text::EachPiece(stored, [&use](std::string_view piece) { return use(piece); }, done, kPiece);
}

// A property written through the store's stream a piece at a time; a text up to its first
// zero character, where a text handed over whole would end too.
// The size it will most likely have is set first, so that the store can make room once; the
// size it has is set at the end.
class TextWriter {
 public:
  TextWriter(IMAPIProp* item, ULONG tag, std::uint64_t expected)
      : unit_(PROP_TYPE(tag) == PT_UNICODE ? 2 : PROP_TYPE(tag) == PT_STRING8 ? 1 : 0) {
    CheckHr(item->OpenProperty(tag, &IID_IStream, STGM_WRITE, MAPI_CREATE | MAPI_MODIFY,
                               reinterpret_cast<LPUNKNOWN*>(stream_.Out())));
    ULARGE_INTEGER size{};
    size.QuadPart = expected;
    if (SUCCEEDED(stream_->SetSize(size))) size_ = expected;
  }
  bool operator()(std::string_view bytes) {
    if (size_t end = FirstZeroUnit(bytes); end != std::string_view::npos) {
      bytes = bytes.substr(0, end);
      ended_ = true;
    }
    for (size_t done = 0; done < bytes.size();) {
      ULONG written = 0;
      const auto piece = static_cast<ULONG>(std::min(bytes.size() - done, kPiece));
      CheckHr(stream_->Write(bytes.data() + done, piece, &written));
      if (written == 0) CheckHr(STG_E_MEDIUMFULL);
      done += written;
    }
    written_ += bytes.size();
    return !ended_;
  }
  void Commit() {
    if (written_ != size_) {
      ULARGE_INTEGER size{};
      size.QuadPart = written_;
      CheckHr(stream_->SetSize(size));
    }
    CheckHr(stream_->Commit(0));
  }

 private:
  // Where the first zero character starts, or npos. A narrow body runs to hundreds of
  // megabytes: its zero is sought by memchr rather than a byte at a time.
  size_t FirstZeroUnit(std::string_view bytes) const {
    if (unit_ == 1) {
      const void* hit = std::memchr(bytes.data(), 0, bytes.size());
      return hit ? static_cast<const char*>(hit) - bytes.data() : std::string_view::npos;
    }
    for (size_t i = 0; unit_ == 2 && i + 1 < bytes.size(); i += 2)
      if (bytes[i] == 0 && bytes[i + 1] == 0) return i;
    return std::string_view::npos;
  }

  ComPtr<IStream> stream_;
  const size_t unit_;
  bool ended_ = false;
  std::uint64_t size_ = 0, written_ = 0;
};

using TextFile = CMailMAPI::TextFile;

// Where a stored part lies in the file that holds the text, when it needs no decoding and is
// large enough for a range of the file to be worth more than a copy of it; else -1.
std::int64_t OffsetInFile(const mail::Text::Stored& stored, const TextFile& file) {
  if (file.fd < 0 || stored.bytes.size() < kPiece || mimepp::PieceDecoder(stored.transferEncoding).decodes()) return -1;
  const auto at = reinterpret_cast<std::uintptr_t>(stored.bytes.data());
  const auto base = reinterpret_cast<std::uintptr_t>(file.text.data());
  if (at < base || at - base > file.text.size() || stored.bytes.size() > file.text.size() - (at - base)) return -1;
  return static_cast<std::int64_t>(at - base);
}

// The property's value becomes n bytes of the text's file from offset, read there by the store
// until the item is saved: false when the store takes no file, and the caller writes the bytes.
bool TakeFromFile(IMAPIProp* item, ULONG tag, const TextFile& file, std::int64_t offset, std::uint64_t n) {
  ComPtr<IStream> stream;
  CheckHr(item->OpenProperty(tag, &IID_IStream, STGM_WRITE, MAPI_CREATE | MAPI_MODIFY,
                             reinterpret_cast<LPUNKNOWN*>(stream.Out())));
  ComPtr<ILocalStoreFileValue> value;
  if (FAILED(stream->QueryInterface(IID_ILocalStoreFileValue, reinterpret_cast<void**>(value.Out())))) return false;
  const HRESULT hr = value->SetFromFile(file.fd, static_cast<ULONGLONG>(offset), n);
  if (hr == MAPI_E_NO_SUPPORT) return false;
  CheckHr(hr);
  CheckHr(stream->Commit(0));
  return true;
}

// How much of a narrow text's piece comes before its first zero byte, where the text ends.
struct TextEnd {
  std::uint64_t length = 0;
  bool ended = false;
  void operator()(std::string_view piece) {
    if (ended) return;
    const void* zero = std::memchr(piece.data(), 0, piece.size());
    ended = zero != nullptr;
    length += zero ? static_cast<std::uint64_t>(static_cast<const char*>(zero) - piece.data()) : piece.size();
  }
};

// What a body left where it lies takes at most once decoded.
std::uint64_t DecodedAtMost(const mail::Text::Stored& stored) {
  const std::uint64_t n = stored.bytes.size();
  return stored.transferEncoding == mimepp::TransferEncodingCode::kBase64 ? n / 4 * 3 + 3 : n;
}

// A body left where it lies, written narrow as its decoded bytes.
void StreamNarrow(IMAPIProp* item, ULONG tag, const mail::Text::Stored& stored, const ReadDone& done,
                  const TextFile& file) {
  tag = CHANGE_PROP_TYPE(tag, PT_STRING8);
  if (const std::int64_t at = OffsetInFile(stored, file); at >= 0) {
    TextEnd end;
    EachPiece(
        stored,
        [&end](std::string_view piece) {
          end(piece);
          return !end.ended;
        },
        done);
    if (TakeFromFile(item, tag, file, at, end.length)) return;
  }
  TextWriter writer(item, tag, DecodedAtMost(stored));
  EachPiece(stored, writer, done);
  writer.Commit();
}

// A text property from a body: streamed when the body was left where it lies.
void SetNarrowBody(IMAPIProp* item, ULONG tag, const mail::Text& body, const ReadDone& done, const TextFile& file) {
  if (body.stored())
    StreamNarrow(item, tag, *body.stored(), done, file);
  else
    SetNarrow(item, tag, body.text());
}

// The plain body wide when its charset reads it; else its bytes as they came. A body left
// where it lies is read in pieces: an ASCII one (nearly every large one) is written narrow as it
// is read; at the first other byte that stream is dropped uncommitted, and the body is read once
// to choose and once to write. An ASCII body that needs no decoding and lies in the fetched
// text's file is only looked at: the store takes it from the file.
void StreamBodyText(IMAPIProp* item, const mail::Text& body, const ReadDone& done, const TextFile& file) {
  const mail::Text::Stored& stored = *body.stored();
  const std::string& charset = body.charset();
  bool ascii = ExtendsAscii(charset);
  if (const std::int64_t at = ascii ? OffsetInFile(stored, file) : -1; at >= 0) {
    TextEnd end;
    ascii = EachPiece(
        stored,
        [&end](std::string_view piece) {
          end(piece);
          return IsAscii(piece);
        },
        done);
    if (ascii && TakeFromFile(item, CHANGE_PROP_TYPE(PR_BODY, PT_STRING8), file, at, end.length)) return;
  }
  if (ascii) {
    TextWriter narrow(item, CHANGE_PROP_TYPE(PR_BODY, PT_STRING8), DecodedAtMost(stored));
    bool writing = true;
    // Past a zero byte the text has ended, but a later byte that is not ASCII still makes it wide.
    const bool ascii = EachPiece(
        stored,
        [&](std::string_view piece) {
          if (!IsAscii(piece)) return false;
          if (writing) writing = narrow(piece);
          return true;
        },
        done);
    if (ascii) {
      narrow.Commit();
      return;
    }
  }
  const char* from = charset.empty() ? "UTF-8" : charset.c_str();
  auto convert = [&](auto&& use) {
    CharsetStream wide(from, "UTF-16LE");
    std::string out;
    bool whole = wide.ok() && EachPiece(
                                  stored,
                                  [&](std::string_view piece) {
                                    out.clear();
                                    return wide.step(piece, out) && use(std::string_view(out));
                                  },
                                  done);
    out.clear();
    return whole && wide.finish(out) && use(std::string_view(out));
  };
  if (!convert([](std::string_view) { return true; })) {
    StreamNarrow(item, PR_BODY, stored, done, file);
    return;
  }
  // UTF-16 takes two bytes for each byte of a single-byte charset, and fewer for others.
  TextWriter writer(item, PR_BODY_W, 2 * DecodedAtMost(stored));
  convert(writer);
  writer.Commit();
}

// The plain body wide when its charset reads it; else its bytes as they came.
void SetBodyText(IMAPIProp* item, const mail::Text& body, const ReadDone& done, const TextFile& file) {
  if (body.stored()) {
    StreamBodyText(item, body, done, file);
    return;
  }
  const std::string& charset = body.charset();
  if (ExtendsAscii(charset) && IsAscii(body.text())) {
    SetNarrow(item, PR_BODY, body.text());
    return;
  }
  std::string utf8;
  if (!ConvertCharset(body.text(), charset.empty() ? "UTF-8" : charset.c_str(), "UTF-8", utf8) || !IsUtf8(utf8)) {
    SetNarrow(item, PR_BODY, body.text());
    return;
  }
  SetWide(item, PR_BODY, utf8);
}

// The sender and the one the message was sent for: the address's shown name, an SMTP address.
void SetSender(IMAPIProp* item, const mail::Address& from) {
  const std::string senderName = ShownName(from);
  SetWide(item, PR_SENDER_NAME, senderName);
  SetNarrow(item, PR_SENDER_EMAIL_ADDRESS, from.address());
  SetWide(item, PR_SENT_REPRESENTING_NAME, senderName);
  SetNarrow(item, PR_SENT_REPRESENTING_EMAIL_ADDRESS, from.address());
  SetNarrow(item, PR_SENDER_ADDRTYPE, "SMTP");
  SetNarrow(item, PR_SENT_REPRESENTING_ADDRTYPE, "SMTP");
}

void SetTime(IMAPIProp* item, ULONG tag, const FILETIME& ft) {
  SPropValue v{tag, 0, {}};
  v.Value.ft = ft;
  HrSetOneProp(item, &v);
}

// Removes every recipient that a TNEF part brought in; the envelope decides them.
void RemoveRecipients(const IMessagePtr& message) {
  ComPtr<IMAPITable> table;
  CheckHr(message->GetRecipientTable(0, table.Out()));
  CMapiRowSet rows(QueryAllRows(table.get(), {PR_ROWID}));
  if (rows.Count() == 0) return;
  CheckHr(message->ModifyRecipients(MODRECIP_REMOVE, reinterpret_cast<LPADRLIST>(rows.rows)));
}

struct RecipientSource {
  const mail::AddressList* list;
  LONG type;
};

}  // namespace

CMailMAPI::CMailMAPI(CFieldTable* table) : fieldTable(table) {}

void ClearRecipientsAndAttachments(IMessage* message) {
  RemoveRecipients(IMessagePtr(message));
  ComPtr<IMAPITable> attachments;
  CheckHr(message->GetAttachmentTable(0, attachments.Out()));
  CMapiRowSet rows(QueryAllRows(attachments.get(), {PR_ATTACH_NUM}));
  for (ULONG i = 0; i < rows.Count(); ++i) {
    const SPropValue& num = rows.rows->aRow[i].lpProps[0];
    if (PROP_TYPE(num.ulPropTag) == PT_LONG) CheckHr(message->DeleteAttach(num.Value.l, 0, nullptr, 0));
  }
}

HRESULT CMailMAPI::ImportMimeMessage(const IMessagePtr& message, IAddrBook* addressBook, mail::Message& parsed,
                                     const std::string& containerClass, std::string_view rawText) {
  // An embedded message's parts lie in a copy, outside the text: they never match it.
  textFile_.text = rawText;
  try {
    return ImportAt(message, addressBook, parsed, containerClass, rawText);
  } catch (const CMAPIException& e) {
    e.Trace("CMailMAPI::ImportMimeMessage");
    TraceToServerWindow("ImportMimeMessage: the message could not be written, hr " + std::to_string(e.hr));
    return FAILED(e.hr) ? e.hr : MAPI_E_CALL_FAILED;
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  } catch (...) {
    return E_FAIL;
  }
}

HRESULT CMailMAPI::ImportAsReceived(const IMessagePtr& message, const mail::Message& parsed,
                                    std::string_view rawText, HRESULT why) {
  try {
    IMAPIProp* item = message.GetMapiProp();
    IMessagePtr writer(message);
    writer.SetStringProp(PR_MESSAGE_CLASS, "IPM.Note");
    SetWide(item, PR_SUBJECT, parsed.subject().textInCharset("UTF-8"));
    SetSender(item, parsed.originator());
    char code[16];
    std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(why));
    SetWide(item, PR_BODY, PelmoraFormat(IDS_MESSAGE_KEPT_AS_RECEIVED, {code}));
    FILETIME date{};
    const_cast<mail::Message&>(parsed).date().GetAsFileTime(&date);
    SetTime(item, PR_DELIVER_TIME, date);
    SetTime(item, PR_MESSAGE_DELIVERY_TIME, date);
    SetTime(item, PR_CLIENT_SUBMIT_TIME, date);
    ComPtr<IAttach> attach;
    CheckHr(writer.AddBinaryAttachment(rawText.data(), static_cast<ULONG>(rawText.size()), "message.eml", attach.Out(),
                                       "message/rfc822"));
    CheckHr(attach->SaveChanges(FORCE_SAVE));
    return S_OK;
  } catch (const CMAPIException& e) {
    return FAILED(e.hr) ? e.hr : MAPI_E_CALL_FAILED;
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  } catch (...) {
    return E_FAIL;
  }
}

HRESULT CMailMAPI::ImportAt(const IMessagePtr& message, IAddrBook* addressBook, mail::Message& parsed,
                            const std::string& containerClass, std::string_view rawText) {
  IMAPIProp* item = message.GetMapiProp();
  const mail::Text& mainText = parsed.memoText();
  const mail::Text& altText = parsed.alternateMemoText();

  ReadMapiHeaders(message, parsed);

  // TNEF parts: their properties go into the message. A part that cannot be decoded stays
  // as a file, so that nothing it carries is lost. Their bodies wait: a mail's MIME parts
  // carry the same, and a large body written first only to be written over would pass through
  // the store twice.
  std::vector<TnefPart> decoded;
  for (int i = 0; i < parsed.attachments().count(); ++i) {
    mail::Attachment* a = parsed.attachments().get(i);
    if (!IsTnef(*a)) continue;
    TnefPart part{a, {}};
    const HRESULT hr = DecodeTnefPart(
        *a, kTnefBodies,
        [&](std::string& bytes) { return DecodeTNEF(message, addressBook, bytes, kTnefBodies, TnefIds::LeftOut); },
        &part.bodies);
    if (FAILED(hr)) {
      TraceToServerWindow("ImportMimeMessage: a TNEF part was refused and is kept as a file");
      a->mediaType("application", "octet-stream");
      if (a->fileName().empty()) a->fileName("winmail.dat");
      continue;
    }
    RemoveRecipients(message);
    decoded.push_back(std::move(part));
  }

  std::string kind = message.GetNamedStringPropNoThrow(K_KOLAB_TYPE);
  if (kind.empty()) kind = containerClass;
  // An item's document is read over its bodies, as they were.
  if (NamesGroupwareKind(kind)) TakeTnefBodies(message, addressBook, decoded);
  if (ImportGroupwareItem(kind, message, parsed, addressBook)) {
    ImportAttachments(message, addressBook, parsed);
    return S_OK;
  }

  // Signed mail, mail whose TNEF parts went into the message and mail that embeds a groupware
  // item keep the system's own road; the mail client's converter takes the rest.
  HRESULT converted = parsed.isRawBody || !decoded.empty() || EmbedsGroupwareItem(parsed)
                          ? MAPI_E_NO_SUPPORT
                          : ConvertFromMimeText(rawText, static_cast<IMessage*>(item), textFile_.fd);
  if (FAILED(converted)) {
    // What a converter that failed half way wrote goes: the own import writes all of it.
    if (converted != MAPI_E_NO_SUPPORT && converted != REGDB_E_CLASSNOTREG)
      ClearRecipientsAndAttachments(static_cast<IMessage*>(item));
    ImportOwnContent(message, addressBook, parsed, mainText, altText);
  }
  TakeTnefBodies(message, addressBook, decoded);

  FILETIME date{};
  parsed.date().GetAsFileTime(&date);
  SetTime(item, PR_DELIVER_TIME, date);
  SetTime(item, PR_MESSAGE_DELIVERY_TIME, date);
  SetTime(item, PR_ORIGINAL_DELIVERY_TIME, date);
  FILETIME submit{};
  parsed.submit().GetAsFileTime(&submit);
  SetTime(item, PR_CLIENT_SUBMIT_TIME, submit);
  return S_OK;
}

HRESULT CMailMAPI::DecodeTnefPart(mail::Attachment& part, const std::vector<ULONG>& leftOut,
                                  const std::function<HRESULT(std::string&)>& decode, std::vector<ULONG>* held) {
  // Where the part is not read here, it may hold any of them.
  if (held) *held = leftOut;
  if (const mail::Text::Stored* stored = part.stored()) {
    // Decoded from where it lies for the decoder alone, a piece at a time, each piece's pages
    // given back once read; the part stays there, to be kept as a file if it is refused.
    mapi::tnef::PartialStream read(DecodedAtMost(*stored), leftOut);
    EachPiece(*stored, read, readDone_);
    if (read.Whole()) {
      if (held) *held = read.LeftOut();
      return decode(read.Bytes());
    }
    std::string bytes;
    bytes.reserve(DecodedAtMost(*stored));
    EachPiece(
        *stored,
        [&](std::string_view piece) {
          bytes.append(piece);
          return true;
        },
        readDone_);
    return decode(bytes);
  }
  // The part's bytes are lent to the decoder rather than copied, and come back.
  mimepp::String bytes = part.takeContent();
  const HRESULT hr = decode(bytes);
  part.content(std::move(bytes));
  return hr;
}

void CMailMAPI::TakeTnefBodies(const IMessagePtr& message, IAddrBook* addressBook, const std::vector<TnefPart>& parts) {
  if (parts.empty()) return;
  LPSPropTagArray held = nullptr;
  CheckHr(message.GetMapiProp()->GetPropList(0, &held));
  CMapiBuffer hold(held);
  std::vector<ULONG> missing;
  for (ULONG tag : kTnefBodies) {
    const ULONG* begin = held->aulPropTag;
    if (std::none_of(begin, begin + held->cValues, [tag](ULONG t) { return PROP_ID(t) == PROP_ID(tag); }))
      missing.push_back(tag);
  }
  // Each part decoded before, so each decodes again, for the bodies it holds that the message
  // lacks; later ones write over earlier ones as they did.
  for (const TnefPart& part : parts) {
    std::vector<ULONG> take, other;
    for (ULONG tag : kTnefBodies) {
      const bool wanted = std::find(missing.begin(), missing.end(), tag) != missing.end() &&
                          std::find(part.bodies.begin(), part.bodies.end(), PROP_ID(tag)) != part.bodies.end();
      (wanted ? take : other).push_back(tag);
    }
    if (take.empty()) continue;
    CheckHr(DecodeTnefPart(*part.part, other, [&](std::string& bytes) {
      return DecodeTNEF(message, addressBook, bytes, take, TnefIds::Only);
    }));
  }
}

void CMailMAPI::ImportOwnContent(const IMessagePtr& message, IAddrBook* addressBook, mail::Message& parsed,
                                 const mail::Text& mainText, const mail::Text& altText) {
  IMAPIProp* item = message.GetMapiProp();

  bool codePageWritten = false;
  if (!mainText.empty()) {
    if (mainText.codePage() != 0) {
      SPropValue v{PR_INTERNET_CPID, 0, {}};
      v.Value.l = mainText.codePage();
      CheckHr(HrSetOneProp(item, &v));
      codePageWritten = true;
    }
    if (altText.empty() && parsed.isMemoTextHtml())
      SetNarrowBody(item, PR_BODY_HTML, mainText, readDone_, textFile_);
    else
      SetBodyText(item, mainText, readDone_, textFile_);
  }
  if (!altText.empty()) {
    if (!codePageWritten && altText.codePage() != 0) {
      SPropValue v{PR_INTERNET_CPID, 0, {}};
      v.Value.l = altText.codePage();
      CheckHr(HrSetOneProp(item, &v));
    }
    if (parsed.isAltMemoTextHtml()) {
      SetNarrowBody(item, PR_BODY_HTML, altText, readDone_, textFile_);
      BOOL updated = FALSE;
      RTFSync(static_cast<IMessage*>(item), RTF_SYNC_RTF_CHANGED, &updated);
    } else {
      SetBodyText(item, altText, readDone_, textFile_);
    }
  }

  SetWide(item, PR_SUBJECT, parsed.subject().textInCharset("UTF-8"));
  const mail::Address& from = parsed.originator();
  const std::string senderName = ShownName(from);
  SetSender(item, from);

  const RecipientSource sources[] = {{&parsed.toRecipients(), static_cast<LONG>(MAPI_TO)},
                                     {&parsed.ccRecipients(), static_cast<LONG>(MAPI_CC)},
                                     {&parsed.bccRecipients(), static_cast<LONG>(MAPI_BCC)}};
  ULONG total = 0;
  for (const RecipientSource& s : sources) total += static_cast<ULONG>(s.list->count());
  if (total > 0 && addressBook) {
    void* raw = nullptr;
    CheckHr(MAPIAllocateBuffer(static_cast<ULONG>(CbNewADRLIST(total)), &raw));
    CMapiBuffer hold(raw);
    auto* list = static_cast<LPADRLIST>(raw);
    std::memset(list, 0, CbNewADRLIST(total));
    ULONG filled = 0;
    for (const RecipientSource& s : sources) {
      for (int i = 0; i < s.list->count(); ++i) {
        const mail::Address& address = s.list->get(i);
        if (address.address().empty()) continue;  // a group's name, no one to send to
        std::string name = ShownName(address);
        std::string oneOff;
        if (FAILED(CreateSmtpOneOff(addressBook, name, address.address(), 0, oneOff))) {
          TraceToServerWindow("ImportMimeMessage: no one-off entry for a recipient; left out");
          continue;
        }
        const auto cb = static_cast<ULONG>(oneOff.size());
        constexpr ULONG kValues = 6;
        void* values = nullptr;
        CheckHr(MAPIAllocateMore(static_cast<ULONG>(sizeof(SPropValue) * kValues), raw, &values));
        auto* v = static_cast<LPSPropValue>(values);
        std::u16string wide = Utf8ToUtf16(name);
        void* wideCopy = nullptr;
        CheckHr(MAPIAllocateMore(static_cast<ULONG>((wide.size() + 1) * sizeof(WCHAR)), raw, &wideCopy));
        std::memcpy(wideCopy, wide.c_str(), (wide.size() + 1) * sizeof(WCHAR));
        void* idCopy = nullptr;
        CheckHr(MAPIAllocateMore(cb, raw, &idCopy));
        std::memcpy(idCopy, oneOff.data(), cb);
        v[0].ulPropTag = PR_ROWID;
        v[0].Value.l = static_cast<LONG>(filled);
        v[1].ulPropTag = PR_DISPLAY_NAME_W;
        v[1].Value.lpszW = static_cast<LPWSTR>(wideCopy);
        v[2].ulPropTag = PR_EMAIL_ADDRESS;
        v[2].Value.lpszA = MapiStrDupMore(address.address().c_str(), raw);
        v[3].ulPropTag = PR_RECIPIENT_TYPE;
        v[3].Value.l = s.type;
        v[4].ulPropTag = PR_ADDRTYPE;
        v[4].Value.lpszA = MapiStrDupMore("SMTP", raw);
        v[5].ulPropTag = PR_ENTRYID;
        v[5].Value.bin.cb = cb;
        v[5].Value.bin.lpb = static_cast<BYTE*>(idCopy);
        if (!v[2].Value.lpszA || !v[4].Value.lpszA) CheckHr(MAPI_E_NOT_ENOUGH_MEMORY);
        list->aEntries[filled].cValues = kValues;
        list->aEntries[filled].rgPropVals = v;
        ++filled;
      }
    }
    list->cEntries = filled;
    if (filled > 0) CheckHr(message->ModifyRecipients(MODRECIP_ADD, list));
  }

  SPropValue flags{PR_IMAPSTORE_MESSAGE_FLAGS, 0, {}};
  flags.Value.l = 2;
  HrSetOneProp(item, &flags);

  if (std::string oneOff; SUCCEEDED(CreateSmtpOneOff(addressBook, senderName, from.address(), 0, oneOff))) {
    SPropValue ids[2]{};
    ids[0].ulPropTag = PR_SENDER_ENTRYID;
    ids[0].Value.bin = SBinary{static_cast<ULONG>(oneOff.size()), reinterpret_cast<LPBYTE>(oneOff.data())};
    ids[1].ulPropTag = PR_SENT_REPRESENTING_ENTRYID;
    ids[1].Value.bin = ids[0].Value.bin;
    LPSPropProblemArray problems = nullptr;
    item->SetProps(2, ids, &problems);
    CMapiBuffer problemsHold(problems);
  }

  ImportAttachments(message, addressBook, parsed);
}

void CMailMAPI::ImportAttachments(const IMessagePtr& message, IAddrBook* addressBook, mail::Message& parsed) {
  IMessagePtr writer(message);
  for (int i = 0; i < parsed.attachments().count(); ++i) {
    mail::Attachment* a = parsed.attachments().get(i);
    if (IsTnef(*a)) continue;
    std::string tag;
    if (!a->type().empty() && !a->subtype().empty()) tag = a->type() + "/" + a->subtype();
    bool embedded = AsciiEqualNoCase(tag, "message/rfc822") && depth_ < kMaxEmbeddingDepth;
    std::string fileName = a->fileName();
    std::string ansiName = Utf8ToAnsi(IsUtf8(fileName) ? fileName : AnsiToUtf8(fileName));
    ComPtr<IAttach> attach;
    if (const mail::Text::Stored* stored = a->stored(); stored && !embedded) {
      // Left where it lies in the fetched text: decoded into the store a piece at a time.
      CheckHr(writer.AddAttachment(ansiName.c_str(), ATTACH_BY_VALUE, attach.Out(), tag.empty() ? nullptr : tag.c_str()));
      const std::int64_t at = OffsetInFile(*stored, textFile_);
      if (at < 0 || !TakeFromFile(attach.get(), PR_ATTACH_DATA_BIN, textFile_, at, stored->bytes.size())) {
        TextWriter data(attach.get(), PR_ATTACH_DATA_BIN, DecodedAtMost(*stored));
        EachPiece(*stored, data, readDone_);
        data.Commit();
      }
    } else if (!embedded) {
      CheckHr(writer.AddBinaryAttachment(a->content().data(), static_cast<ULONG>(a->content().size()),
                                         ansiName.c_str(), attach.Out(), tag.empty() ? nullptr : tag.c_str()));
    } else {
      CheckHr(writer.AddAttachment(ansiName.c_str(), ATTACH_EMBEDDED_MSG, attach.Out(), tag.c_str()));
      IMessagePtr inner;
      CheckHr(attach->OpenProperty(PR_ATTACH_DATA_OBJ, &IID_IMessage, 0, MAPI_CREATE | MAPI_MODIFY,
                                   reinterpret_cast<LPUNKNOWN*>(inner.Out())));
      ImportEmbedded(inner, addressBook, *a);
    }
    // A name outside the ANSI code page keeps every character in its wide form.
    if (!fileName.empty() && IsUtf8(fileName) && AnsiToUtf8(ansiName) != fileName) {
      SetWide(attach.get(), PR_ATTACH_LONG_FILENAME, fileName);
      SetWide(attach.get(), PR_DISPLAY_NAME, fileName);
    }
    CheckHr(attach->SaveChanges(FORCE_SAVE));
  }
}

void CMailMAPI::ImportEmbedded(const IMessagePtr& inner, IAddrBook* addressBook, mail::Attachment& attachment) {
  mail::Message parsed;
  parsed.parseFrom(attachment.content());
  struct Nesting {
    int& depth;
    explicit Nesting(int& d) : depth(d) { ++depth; }
    ~Nesting() { --depth; }
  } nesting(depth_);
  CheckHr(ImportAt(inner, addressBook, parsed, std::string(), std::string_view()));
  SPropValue flags[2]{};
  flags[0].ulPropTag = PR_IMAPSTORE_MESSAGE_FLAGS;
  flags[0].Value.l = 3;
  flags[1].ulPropTag = PR_MESSAGE_FLAGS;
  flags[1].Value.l = MSGFLAG_READ | MSGFLAG_UNMODIFIED;
  LPSPropProblemArray problems = nullptr;
  inner->SetProps(2, flags, &problems);
  CMapiBuffer problemsHold(problems);
  CheckHr(inner->SaveChanges(KEEP_OPEN_READWRITE));
}
