#include "client/MessageImport.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "MapiWrapper/MapiPtrs.h"
#include "client/ClientSupport.h"
#include "client/PropText.h"
#include "mail/Message.h"
#include "mail/charset.h"
#include "platform/com/comptr.h"
#include "platform/com/stream.h"
#include "platform/mapi/mapicom.h"
#include "platform/mapi/mapitags.h"
#include "platform/win/ascii.h"
#include "platform/win/codepage.h"

namespace client {

namespace {

constexpr ULONG kSenderAddrTypeW = CHANGE_PROP_TYPE(PR_SENDER_ADDRTYPE, PT_UNICODE);
constexpr ULONG kRepresentingAddressW = CHANGE_PROP_TYPE(PR_SENT_REPRESENTING_EMAIL_ADDRESS, PT_UNICODE);
constexpr ULONG kRepresentingAddrTypeW = CHANGE_PROP_TYPE(PR_SENT_REPRESENTING_ADDRTYPE, PT_UNICODE);
constexpr ULONG kMessageIdW = CHANGE_PROP_TYPE(PR_INTERNET_MESSAGE_ID, PT_UNICODE);
// Texts from this size on go in through a stream.
constexpr size_t kStreamedText = 64 << 10;


std::string OneOff(IAddrBook* ab, const std::string& name, const std::string& address) {
  std::string id;
  CreateSmtpOneOff(ab, name, address, MAPI_SEND_NO_RICH_INFO, id);
  return id;
}

// The recipients as an address list in MAPI memory, freed by the holder.
class AdrList {
 public:
  AdrList() = default;
  AdrList(const AdrList&) = delete;
  AdrList& operator=(const AdrList&) = delete;
  ~AdrList() { FreePadrlist(list_); }

  void Add(const mail::Address& a, LONG type, IAddrBook* ab) { entries_.push_back({a, type, OneOff(ab, Name(a), a.address())}); }
  int Count() const { return static_cast<int>(entries_.size()); }

  LPADRLIST Build() {
    Check(MAPIAllocateBuffer(static_cast<ULONG>(CbNewADRLIST(entries_.size())), reinterpret_cast<void**>(&list_)),
          "allocating the recipients");
    list_->cEntries = 0;
    for (const Entry& e : entries_) {
      ADRENTRY& row = list_->aEntries[list_->cEntries];
      row = ADRENTRY{};
      PropValues v;
      v.AddString(PR_DISPLAY_NAME_W, Name(e.address).empty() ? e.address.address() : Name(e.address));
      v.AddString(PR_EMAIL_ADDRESS_W, e.address.address());
      v.AddString(PR_ADDRTYPE_W, "SMTP");
      v.AddLong(PR_RECIPIENT_TYPE, e.type);
      v.AddBool(PR_SEND_RICH_INFO, false);
      if (!e.entryId.empty()) v.AddBinary(PR_ENTRYID, e.entryId);
      ULONG size = 0;
      Check(ScCountProps(static_cast<int>(v.Count()), v.Data(), &size), "sizing a recipient");
      Check(MAPIAllocateBuffer(size, reinterpret_cast<void**>(&row.rgPropVals)), "allocating a recipient");
      ++list_->cEntries;
      Check(ScCopyProps(static_cast<int>(v.Count()), v.Data(), row.rgPropVals, nullptr), "copying a recipient");
      row.cValues = v.Count();
    }
    return list_;
  }

  static std::string Name(const mail::Address& a) { return MailTextToUtf8(a.name(), a.charset()); }

 private:
  struct Entry {
    mail::Address address;
    LONG type;
    std::string entryId;
  };
  std::vector<Entry> entries_;
  LPADRLIST list_ = nullptr;
};

void WriteStream(IMAPIProp* obj, ULONG tag, std::string_view bytes, const char* what = "the attachment's data") {
  ComPtr<IStream> stream;
  Check(obj->OpenProperty(tag, &IID_IStream, STGM_WRITE, MAPI_CREATE | MAPI_MODIFY,
                          reinterpret_cast<LPUNKNOWN*>(stream.Out())),
        std::string("opening ") + what);
  // Sized once: a stream that grows as it is written would hold a large file twice over.
  ULARGE_INTEGER size{};
  size.QuadPart = bytes.size();
  stream->SetSize(size);
  size_t done = 0;
  while (done < bytes.size()) {
    ULONG chunk = static_cast<ULONG>(std::min<size_t>(bytes.size() - done, 1 << 20));
    ULONG written = 0;
    Check(stream->Write(bytes.data() + done, chunk, &written), std::string("writing ") + what);
    if (written == 0) throw ClientError(std::string("writing ") + what + " stopped");
    done += written;
  }
  Check(stream->Commit(0), std::string("keeping ") + what);
}

// A charset in which ASCII bytes are that ASCII text (and so a body of them PR_BODY as it is).
bool AsciiReadsAsItself(const std::string& charset) {
  return charset.empty() || AsciiEqualNoCase(charset, "US-ASCII") || AsciiEqualNoCase(charset, "UTF-8");
}

// A value left where it lies in the mail (an ASCII body, an attachment's data), decoded into its
// property a piece at a time: whole, a large file would be in memory once more.
void StreamStored(IMAPIProp* obj, ULONG tag, const mail::Text::Stored& stored,
                  const std::function<void(std::string_view)>& pieceRead, const char* what) {
  ComPtr<IStream> stream;
  Check(obj->OpenProperty(tag, &IID_IStream, STGM_WRITE, MAPI_CREATE | MAPI_MODIFY,
                          reinterpret_cast<LPUNKNOWN*>(stream.Out())),
        std::string("opening ") + what);
  // Sized for the most it decodes to, cut to what it took.
  ULARGE_INTEGER size{};
  size.QuadPart = stored.bytes.size();
  Check(stream->SetSize(size), std::string("making room for ") + what);
  std::uint64_t written = 0;
  mail::Text::EachPiece(
      stored,
      [&](std::string_view piece) {
        ULONG n = 0;
        Check(stream->Write(piece.data(), static_cast<ULONG>(piece.size()), &n), std::string("writing ") + what);
        if (n != piece.size()) throw ClientError(std::string("writing ") + what + " stopped");
        written += n;
        return true;
      },
      pieceRead);
  size.QuadPart = written;
  Check(stream->SetSize(size), std::string("writing ") + what);
  Check(stream->Commit(0), std::string("keeping ") + what);
}

// A text that MailTextToUtf8 would give back unchanged.
bool IsUtf8Already(const mail::Text& t) {
  const std::string& s = t.text();
  if (AsciiEqualNoCase(t.charset(), "UTF-8")) return IsUtf8(s);
  return AsciiEqualNoCase(t.charset(), "US-ASCII") && IsAscii(s);
}

// A large text goes in through its property's stream, widened a piece at a time: as a value it
// would be in memory three times (the UTF-8, its wide form, and the message's own copy).
void WriteWideText(IMAPIProp* obj, ULONG tag, std::string_view utf8) {
  ComPtr<IStream> stream;
  Check(obj->OpenProperty(tag, &IID_IStream, STGM_WRITE, MAPI_CREATE | MAPI_MODIFY,
                          reinterpret_cast<LPUNKNOWN*>(stream.Out())),
        "opening the message's text");
  // No UTF-8 byte gives more than one UTF-16 unit: sized once for the most, cut to what it took.
  ULARGE_INTEGER size{};
  size.QuadPart = utf8.size() * 2;
  Check(stream->SetSize(size), "making room for the message's text");
  std::uint64_t written = 0;
  while (!utf8.empty()) {
    size_t cut = std::min<size_t>(utf8.size(), 1 << 20);
    // Never inside a character: continuation bytes stay with their lead byte.
    for (int back = 0; back < 3 && cut < utf8.size() && (static_cast<unsigned char>(utf8[cut]) & 0xC0) == 0x80; ++back)
      --cut;
    const std::u16string wide = Utf8ToUtf16(utf8.substr(0, cut));
    utf8.remove_prefix(cut);
    ULONG n = 0;
    Check(stream->Write(wide.data(), static_cast<ULONG>(wide.size() * 2), &n), "writing the message's text");
    if (n != wide.size() * 2) throw ClientError("writing the message's text stopped");
    written += n;
  }
  size.QuadPart = written;
  Check(stream->SetSize(size), "writing the message's text");
  Check(stream->Commit(0), "keeping the message's text");
}

}  // namespace

std::string MailTextToUtf8(const std::string& text, const std::string& charset) {
  std::string out;
  if (!charset.empty() && CharsetToUtf8(text.c_str(), charset.c_str(), out)) return out;
  if (IsUtf8(std::string_view(text.c_str()))) return text;
  return AnsiToUtf8(text);
}

ImportedMessage ImportMessage(IMessage* msg, IAddrBook* ab, std::string_view text,
                              const std::function<void()>& dropPages) {
  size_t headerEnd = text.find("\r\n\r\n");
  if (headerEnd == std::string_view::npos) headerEnd = text.find("\n\n");
  const std::string headers(text.substr(0, headerEnd));
  mail::Message m;
  // Parsed where the caller's bytes lie: a large mail is not copied for the parser.
  m.parseInPlace(text);
  ImportedMessage result;
  // Freed once written: a large body's wide copy is gone before the attachments are read.
  auto values = std::make_unique<PropValues>();
  PropValues& v = *values;
  v.AddString(PR_MESSAGE_CLASS, "IPM.Note");
  // Filed as received: unread, and not a draft waiting to be sent.
  v.AddLong(PR_MESSAGE_FLAGS, 0);
  result.subject = MailTextToUtf8(m.subject().text(), m.subject().charset());
  v.AddString(PR_SUBJECT_W, result.subject);

  const mail::Address& from = m.originator();
  if (!from.address().empty()) {
    std::string name = AdrList::Name(from);
    if (name.empty()) name = from.address();
    v.AddString(PR_SENDER_NAME_W, name);
    v.AddString(PR_SENDER_EMAIL_ADDRESS_W, from.address());
    v.AddString(kSenderAddrTypeW, "SMTP");
    v.AddString(PR_SENT_REPRESENTING_NAME_W, name);
    v.AddString(kRepresentingAddressW, from.address());
    v.AddString(kRepresentingAddrTypeW, "SMTP");
    std::string id = OneOff(ab, name, from.address());
    if (!id.empty()) {
      v.AddBinary(PR_SENDER_ENTRYID, id);
      v.AddBinary(PR_SENT_REPRESENTING_ENTRYID, id);
    }
  }
  FILETIME date{};
  m.date().GetAsFileTime(&date);
  if (date.dwLowDateTime || date.dwHighDateTime) {
    v.AddTime(PR_CLIENT_SUBMIT_TIME, date);
    v.AddTime(PR_MESSAGE_DELIVERY_TIME, date);
  }
  std::string messageId = m.headers().fieldBody("Message-ID");
  if (!messageId.empty()) v.AddString(kMessageIdW, messageId);
  v.AddString(PR_TRANSPORT_MESSAGE_HEADERS_W, MailTextToUtf8(headers, ""));

  std::string largeBody;
  // A large plain ASCII body left where it lies in the mail is read from there a piece at a time,
  // the file's pages given back after each, and never copied whole.
  std::optional<mail::Text::Stored> asciiBody;
  const std::function<void(std::string_view)> pieceRead = [&](std::string_view) {
    if (dropPages) dropPages();
  };
  {
    // The plain text goes to PR_BODY, HTML to PR_HTML (as UTF-8, which PR_INTERNET_CPID says).
    // Each text leaves the parsed message as soon as it is taken.
    std::string plain, html;
    mail::Text memo = m.takeMemoText();
    const bool plainOnly =
        !m.isMemoTextHtml() && !m.hasAlternateMemoText() && m.alternateMemoText().text().empty();
    if (plainOnly && memo.stored() && AsciiReadsAsItself(memo.charset()) &&
        mail::Text::EachPiece(*memo.stored(), IsAscii, pieceRead)) {
      asciiBody = *memo.stored();
    } else if (plainOnly && IsUtf8Already(memo)) {
      // Taken as it is, not copied.
      plain = memo.takeText();
    } else {
      (m.isMemoTextHtml() ? html : plain) = MailTextToUtf8(memo.text(), memo.charset());
    }
    memo = mail::Text();
    // The library fills the alternative's text without always marking it as set.
    if (m.hasAlternateMemoText() || !m.alternateMemoText().text().empty()) {
      (m.isAltMemoTextHtml() ? html : plain) =
          MailTextToUtf8(m.alternateMemoText().text(), m.alternateMemoText().charset());
      m.alternateMemoText(mail::Text());
    }
    if (plain.size() >= kStreamedText)
      largeBody = std::move(plain);
    else if (!plain.empty() || html.empty())
      v.AddString(PR_BODY_W, plain);
    std::string().swap(plain);
    if (!html.empty()) {
      v.AddBinary(PR_HTML, html);
      v.AddLong(PR_INTERNET_CPID, 65001);
    }
  }
  Check(msg->SetProps(v.Count(), v.Data(), nullptr), "writing the message's properties");
  values.reset();
  if (dropPages) dropPages();
  if (asciiBody) {
    StreamStored(msg, PROP_TAG(PT_STRING8, PROP_ID(PR_BODY)), *asciiBody, pieceRead, "the message's text");
    asciiBody.reset();
  } else if (!largeBody.empty()) {
    // ASCII is the same bytes in every code page: kept 8-bit, the store holds it once, not twice.
    if (IsAscii(largeBody))
      WriteStream(msg, PROP_TAG(PT_STRING8, PROP_ID(PR_BODY)), largeBody, "the message's text");
    else
      WriteWideText(msg, PR_BODY_W, largeBody);
  }
  std::string().swap(largeBody);

  AdrList recipients;
  for (auto [list, type] : {std::pair{&m.toRecipients(), MAPI_TO}, std::pair{&m.ccRecipients(), MAPI_CC},
                            std::pair{&m.bccRecipients(), MAPI_BCC}})
    for (int i = 0; i < list->count(); ++i)
      if (!list->get(i).address().empty()) recipients.Add(list->get(i), static_cast<LONG>(type), ab);
  if (recipients.Count()) Check(msg->ModifyRecipients(MODRECIP_ADD, recipients.Build()), "adding the recipients");
  result.recipients = recipients.Count();

  for (int i = 0; i < m.attachments().count(); ++i) {
    const mail::Attachment& a = *m.attachments().get(i);
    ComPtr<IAttach> attach;
    ULONG number = 0;
    Check(msg->CreateAttach(nullptr, 0, &number, attach.Out()), "adding an attachment");
    PropValues av;
    av.AddLong(PR_ATTACH_METHOD, ATTACH_BY_VALUE);
    std::string name = MailTextToUtf8(a.fileName(), "");
    if (name.empty()) name = "attachment" + std::to_string(i + 1);
    av.AddString(PR_ATTACH_LONG_FILENAME_W, name);
    av.AddString(PR_DISPLAY_NAME_W, name);
    av.AddString(PR_ATTACH_MIME_TAG_W, a.type().empty() ? "application/octet-stream" : a.type() + "/" + a.subtype());
    Check(attach->SetProps(av.Count(), av.Data(), nullptr), "writing an attachment's properties");
    if (const mail::Text::Stored* stored = a.stored())
      StreamStored(attach.get(), PR_ATTACH_DATA_BIN, *stored, pieceRead, "the attachment's data");
    else
      WriteStream(attach.get(), PR_ATTACH_DATA_BIN, a.content());
    Check(attach->SaveChanges(0), "saving an attachment");
    ++result.attachments;
  }
  return result;
}

}  // namespace client
