// MAPIToMIMEStm: a message of the class IPM.Note as Internet text. A message the converter made
// from a text goes out as that text while nothing it was made of has changed; with its changed
// header fields written anew where only those changed; and otherwise with its header fields as
// they came (or as its transport headers hold them) but for the ones its properties say, and a
// body made from its properties. Bodies and attachments are read from their properties a piece
// at a time as the text is written.
#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "platform/com/comptr.h"
#include "platform/com/memstream.h"
#include "platform/mapi/mapicom.h"
#include "platform/mapi/mapiguid.h"
#include "platform/mapi/mapiutil.h"
#include "platform/outlook/converter.h"
#include "platform/outlook/mime_delivered.h"
#include "platform/outlook/mime_internal.h"
#include "platform/outlook/mime_props.h"
#include "platform/outlook/mime_stream.h"
#include "platform/outlook/mimetypes.h"
#include "platform/win/ascii.h"
#include "platform/win/charsets.h"
#include "platform/win/codepage.h"
#include "platform/win/messageid.h"
#include "platform/win/time.h"

namespace mime_converter {

namespace {

// A kept header block larger than this is no header block a mail client writes.
constexpr std::uint64_t kMaxHeaderBlock = std::uint64_t{8} << 20;

// name has trailing blanks trimmed and is empty for a line that has no colon; such a field is
// copied through like any other unknown field.
struct Field {
  std::string name;
  std::string text;  // the whole field, its folded lines each ended by CR LF
};

// The fields of a header block, up to the empty line that ends it.
std::vector<Field> SplitFields(std::string_view block) {
  // The block goes through AppendWithCrLf first, and the lines are then split at CR LF.
  std::vector<Field> fields;
  bool lastCr = false;
  std::string normal;
  AppendWithCrLf(block, lastCr, normal);
  std::string_view rest = normal;
  while (!rest.empty()) {
    size_t end = rest.find("\r\n");
    std::string_view line = rest.substr(0, end == std::string_view::npos ? rest.size() : end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 2);
    // The empty line ends the header block, and anything after it is ignored.
    if (line.empty()) break;
    // A line that starts with a blank continues the previous field and is kept inside that field's
    // text, so the field is copied or replaced as a whole.
    if ((line[0] == ' ' || line[0] == '\t') && !fields.empty()) {
      fields.back().text.append(line).append("\r\n");
      continue;
    }
    const size_t colon = line.find(':');
    std::string name(colon == std::string_view::npos ? std::string_view() : line.substr(0, colon));
    while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.pop_back();
    fields.push_back({name, std::string(line) + "\r\n"});
  }
  return fields;
}

// These are the fields the body supplies; they are dropped whenever the body is built anew, since
// GMime writes its own versions.
bool IsContentField(const std::string& name) {
  return AsciiStartsWithNoCase(name, "content-") || AsciiEqualNoCase(name, "mime-version");
}

// Ensures a single trailing CR LF; a null text becomes just "\r\n".
std::string CrLfText(const char* text) {
  std::string out;
  bool lastCr = false;
  AppendWithCrLf(text ? text : "", lastCr, out);
  if (out.size() < 2 || out.compare(out.size() - 2, 2, "\r\n") != 0) out += "\r\n";
  return out;
}

std::string StructuredField(const std::string& name, const std::string& value) {
  const std::string line = name + ": " + value;
  // If GMime's folding returns null, the line is used unfolded.
  GText folded(g_mime_utils_structured_header_fold(ParserOptions(), FormatOptions(), line.c_str()));
  return CrLfText(folded ? folded.get() : line.c_str());
}

std::string TextField(const std::string& name, const std::string& utf8) {
  // GMime encodes non-ASCII text as encoded words before folding; if that returns null, the raw
  // UTF-8 is used.
  GText encoded(g_mime_utils_header_encode_text(FormatOptions(), utf8.c_str(), nullptr));
  const std::string line = name + ": " + (encoded ? encoded.get() : utf8.c_str());
  GText folded(g_mime_utils_unstructured_header_fold(ParserOptions(), FormatOptions(), line.c_str()));
  return CrLfText(folded ? folded.get() : line.c_str());
}

struct Person {
  std::string name, address;
};

std::string AddressField(const std::string& name, const std::vector<Person>& people) {
  GRef<InternetAddressList> list(internet_address_list_new());
  for (const Person& p : people) {
    GRef<InternetAddress> mailbox(
        internet_address_mailbox_new(p.name == p.address ? "" : p.name.c_str(), p.address.c_str()));
    internet_address_list_add(list.get(), mailbox.get());
  }
  GText value(internet_address_list_to_string(list.get(), FormatOptions(), TRUE));
  return StructuredField(name, value ? value.get() : "");
}

// The recipients of a type; the table's failure when it cannot be read (a message written
// without them would replace its copies with less).
HRESULT Recipients(IMessage* message, LONG type, std::vector<Person>& out) {
  // A table read failure is returned to the caller; recipients with an empty address are skipped.
  std::vector<Recipient> all;
  if (HRESULT hr = ReadRecipients(message, all); FAILED(hr)) return hr;
  for (const Recipient& r : all)
    if (r.type == type && !r.address.empty()) out.push_back({r.name, r.address});
  return S_OK;
}

std::optional<Person> PersonOf(IMessage* message, ULONG nameTag, ULONG addressTag) {
  // Only the address is required; a person with an empty name is still returned.
  Person p{TextProp(message, nameTag), TextProp(message, addressTag)};
  if (p.address.empty()) return std::nullopt;
  return p;
}

std::string DateField(IMessage* message) {
  // The submit time is preferred, then the delivery time, then the current time.
  std::optional<FILETIME> when = TimeProp(message, PR_CLIENT_SUBMIT_TIME);
  if (!when) when = TimeProp(message, PR_MESSAGE_DELIVERY_TIME);
  std::int64_t unix = 0;
  if (when) {
    // FILETIME counts 100 ns ticks from 1601: dividing by 10,000,000 gives seconds, and
    // 11,644,473,600 seconds separate 1601 from 1970, so 116444736000000000 ticks give Unix time
    // 0.
    unix = FileTimeToTicks(*when) / 10000000LL - 11644473600LL;
  } else {
    FILETIME now{};
    GetSystemTimeAsFileTime(&now);
    unix = FileTimeToTicks(now) / 10000000LL - 11644473600LL;
  }
  // The date is formatted in the local time zone of the machine doing the conversion.
  GDateTime* date = g_date_time_new_from_unix_local(unix);
  if (!date) return {};
  GText text(g_mime_utils_header_format_date(date));
  g_date_time_unref(date);
  return text ? "Date: " + std::string(text.get()) + "\r\n" : std::string();
}

std::string NewFieldsOf(Group group, IMessage* message, ULONG flags);

// The fields of a group as the message's properties give them now; empty when they give none.
HRESULT NewFields(Group group, IMessage* message, ULONG flags, std::string& out) {
  // For the address groups NewFieldsOf returns empty, and the fields are filled in below from the
  // recipient table.
  out = NewFieldsOf(group, message, flags);
  if (group != Group::To && group != Group::Cc && group != Group::Bcc) return S_OK;
  // Bcc is written only when the caller passes CCSF_INCLUDE_BCC.
  if (group == Group::Bcc && !(flags & CCSF_INCLUDE_BCC)) return S_OK;
  const LONG type = group == Group::To ? MAPI_TO : group == Group::Cc ? MAPI_CC : MAPI_BCC;
  std::vector<Person> people;
  if (HRESULT hr = Recipients(message, type, people); FAILED(hr)) return hr;
  // With no recipients of the type, out stays empty and the field is left out.
  if (!people.empty()) out = AddressField(group == Group::To ? "To" : group == Group::Cc ? "Cc" : "Bcc", people);
  return S_OK;
}

std::string NewFieldsOf(Group group, IMessage* message, ULONG flags) {
  switch (group) {
    case Group::Subject: {
      // An absent subject writes no field, but a subject that is present and empty still writes
      // "Subject: ".
      if (HeldType(message, PR_SUBJECT_W) == PT_ERROR) return {};
      return TextField("Subject", TextProp(message, PR_SUBJECT_W));
    }
    case Group::From: {
      // The represented sender is preferred; the sender is used only when the message has no
      // represented address.
      std::optional<Person> from = PersonOf(message, PR_SENT_REPRESENTING_NAME_W, kSentRepresentingAddressW);
      if (!from) from = PersonOf(message, PR_SENDER_NAME_W, PR_SENDER_EMAIL_ADDRESS_W);
      return from ? AddressField("From", {*from}) : std::string();
    }
    case Group::Sender: {
      std::optional<Person> from = PersonOf(message, PR_SENT_REPRESENTING_NAME_W, kSentRepresentingAddressW);
      std::optional<Person> sender = PersonOf(message, PR_SENDER_NAME_W, PR_SENDER_EMAIL_ADDRESS_W);
      // Sender is written only when both people exist and their addresses differ, ignoring case.
      if (!sender || !from || AsciiEqualNoCase(from->address, sender->address)) return {};
      return AddressField("Sender", {*sender});
    }
    case Group::To:
    case Group::Cc:
    case Group::Bcc:
      return {};  // read by NewFields, whose table read may fail
    case Group::MessageId: {
      std::string id = TextProp(message, kInternetMessageIdW);
      // A missing identifier is made up unless the caller passes CCSF_NO_MSGID, which embedded
      // messages always do.
      if (id.empty() && !(flags & CCSF_NO_MSGID)) id = NewInternetMessageId();
      return id.empty() ? std::string() : StructuredField("Message-ID", id);
    }
    case Group::InReplyTo: {
      const std::string id = TextProp(message, kInReplyToIdW);
      return id.empty() ? std::string() : StructuredField("In-Reply-To", id);
    }
    case Group::References: {
      const std::string ids = TextProp(message, kInternetReferencesW);
      return ids.empty() ? std::string() : StructuredField("References", ids);
    }
    case Group::Importance: {
      const LONG v = LongProp(message, PR_IMPORTANCE, 1);
      // Importance 2 maps to high and X-Priority 1, 0 maps to low and 5, and the normal value 1
      // writes no field.
      return v == 2 ? "Importance: high\r\nX-Priority: 1\r\n" : v == 0 ? "Importance: low\r\nX-Priority: 5\r\n" : "";
    }
    case Group::Sensitivity: {
      const LONG v = LongProp(message, PR_SENSITIVITY, 0);
      return v == 1 ? "Sensitivity: Personal\r\n"
             : v == 2 ? "Sensitivity: Private\r\n"
             : v == 3 ? "Sensitivity: Company-Confidential\r\n"
                      : "";
    }
  }
  return {};
}

// The order in which a message without a header block of its own has its fields.
constexpr Group kWrittenOrder[] = {Group::From,       Group::Sender,     Group::To,         Group::Cc,
                                   Group::Bcc,        Group::Subject,    Group::MessageId,  Group::InReplyTo,
                                   Group::References, Group::Importance, Group::Sensitivity};

// Objects whose streams the content being written reads: kept open until it is written.
using Kept = std::vector<ComPtr<IUnknown>>;

// Returns null when the property cannot be opened as a stream, and callers treat that as no such
// body or data.
GRef<GMimeStream> PropertyStream(IMAPIProp* object, ULONG tag, Kept& kept) {
  ComPtr<IStream> stream;
  if (FAILED(object->OpenProperty(tag, &IID_IStream, 0, 0, reinterpret_cast<LPUNKNOWN*>(stream.Out())))) return {};
  GRef<GMimeStream> over = StreamOver(stream.get());
  // The IStream is also held in kept for as long as the content that reads it exists.
  kept.emplace_back(stream.get());
  return over;
}

GRef<GMimeObject> TextPart(const char* subtype, GRef<GMimeStream> content, const char* charset) {
  GRef<GMimeTextPart> part(g_mime_text_part_new_with_subtype(subtype));
  g_mime_text_part_set_charset(part.get(), charset);
  GRef<GMimeDataWrapper> wrapper(g_mime_data_wrapper_new_with_stream(content.get(), GMIME_CONTENT_ENCODING_DEFAULT));
  g_mime_part_set_content(GMIME_PART(part.get()), wrapper.get());
  // GMime chooses the transfer encoding from the content under a 7-bit constraint.
  g_mime_part_set_content_encoding(
      GMIME_PART(part.get()), g_mime_part_get_best_content_encoding(GMIME_PART(part.get()), GMIME_ENCODING_CONSTRAINT_7BIT));
  return GRef<GMimeObject>(GMIME_OBJECT(part.release()));
}

// The plain text as UTF-8, from either form the message holds it in.
GRef<GMimeObject> PlainPart(IMessage* message, Kept& kept) {
  const ULONG type = HeldType(message, PR_BODY_W);
  if (type == PT_ERROR) return {};
  // A Unicode body is UTF-16LE; a filter stream converts it to UTF-8 as GMime reads, so the whole
  // body is never held in memory.
  if (type == PT_UNICODE) {
    GRef<GMimeStream> wide = PropertyStream(message, PR_BODY_W, kept);
    if (!wide) return {};
    GRef<GMimeStream> utf8(g_mime_stream_filter_new(wide.get()));
    GRef<GMimeFilter> convert(g_mime_filter_charset_new("UTF-16LE", "UTF-8"));
    g_mime_stream_filter_add(GMIME_STREAM_FILTER(utf8.get()), convert.get());
    return TextPart("plain", std::move(utf8), "utf-8");
  }
  // Any held type other than Unicode or an error is read as the 8-bit body.
  GRef<GMimeStream> narrow = PropertyStream(message, PR_BODY, kept);
  if (!narrow) return {};
  // The charset comes from the message's code page; if the code page is missing or unknown,
  // windows-1252 is used.
  const char* charset = CharsetOfCodePage(LongProp(message, PR_INTERNET_CPID, 0));
  return TextPart("plain", std::move(narrow), charset ? charset : "windows-1252");
}

GRef<GMimeObject> HtmlPart(IMessage* message, Kept& kept) {
  if (HeldType(message, PR_HTML) == PT_ERROR) return {};
  GRef<GMimeStream> html = PropertyStream(message, PR_HTML, kept);
  if (!html) return {};
  // A missing code page defaults to UTF-8, and an unknown one also falls back to utf-8.
  const char* charset = CharsetOfCodePage(LongProp(message, PR_INTERNET_CPID, CP_UTF8));
  return TextPart("html", std::move(html), charset ? charset : "utf-8");
}

std::string MediaTypeOf(IAttach* attach, const std::string& fileName) {
  std::string tag = TextProp(attach, PR_ATTACH_MIME_TAG_W);
  // A stored type is trusted only if it contains a '/' that is not its first character; otherwise
  // the file's extension is looked up, e.g. ".pdf" from "a.pdf".
  if (tag.find('/') == std::string::npos || tag[0] == '/') {
    const size_t dot = fileName.rfind('.');
    tag = dot == std::string::npos ? std::string() : RegisteredContentType(fileName.substr(dot));
  }
  // Without a usable type from either source, the part is written as application/octet-stream.
  if (tag.find('/') == std::string::npos || tag[0] == '/') tag = "application/octet-stream";
  return tag;
}

GRef<GMimeObject> Content(IMessage* message, ULONG flags, Kept& kept, int depth, HRESULT& hr);

HRESULT WriteMessage(IMessage* message, IStream* output, ULONG flags, int depth);

// An embedded message as a message/rfc822 part: its text written as a message of its own would be.
GRef<GMimeObject> EmbeddedPart(IAttach* attach, ULONG flags, Kept& kept, int depth, HRESULT& hr) {
  ComPtr<IMessage> inner;
  if (FAILED(hr = attach->OpenProperty(PR_ATTACH_DATA_OBJ, &IID_IMessage, 0, 0,
                                       reinterpret_cast<LPUNKNOWN*>(inner.Out()))))
    return {};
  // A message of another kind inside (an appointment, a contact) has a form of its own.
  const std::string cls = TextProp(inner.get(), PR_MESSAGE_CLASS_W);
  // Any class other than IPM.Note sets MAPI_E_NO_SUPPORT, which fails the write of the outer
  // message.
  if (!cls.empty() && !AsciiEqualNoCase(cls, "IPM.Note")) {
    hr = MAPI_E_NO_SUPPORT;
    return {};
  }
  ComPtr<IStream> text;
  // The inner message is written completely into memory first, with depth raised by one so that
  // nesting stays limited.
  if (FAILED(hr = CreateMemoryStream(text.Out()))) return {};
  // No identifier is made up for a message inside another.
  if (FAILED(hr = WriteMessage(inner.get(), text.get(), flags | CCSF_NO_MSGID, depth + 1))) return {};
  // The memory stream stays in kept because the data wrapper reads from it only when the outer
  // message is written.
  kept.emplace_back(text.get());
  GRef<GMimePart> part(g_mime_part_new_with_type("message", "rfc822"));
  GRef<GMimeDataWrapper> wrapper(
      g_mime_data_wrapper_new_with_stream(StreamOver(text.get()).get(), GMIME_CONTENT_ENCODING_DEFAULT));
  g_mime_part_set_content(part.get(), wrapper.get());
  const std::string name = TextProp(attach, PR_ATTACH_LONG_FILENAME_W);
  // The attachment disposition and file name are set only when the attachment has a long file
  // name.
  if (!name.empty()) {
    g_mime_object_set_disposition(GMIME_OBJECT(part.get()), "attachment");
    g_mime_object_set_content_disposition_parameter(GMIME_OBJECT(part.get()), "filename", name.c_str());
  }
  return GRef<GMimeObject>(GMIME_OBJECT(part.release()));
}

GRef<GMimeObject> FilePart(IAttach* attach, Kept& kept, bool inlinePart) {
  std::string name = TextProp(attach, PR_ATTACH_LONG_FILENAME_W);
  if (name.empty()) name = TextProp(attach, PR_ATTACH_FILENAME_W);
  const std::string media = MediaTypeOf(attach, name);
  const size_t slash = media.find('/');
  GRef<GMimePart> part(g_mime_part_new_with_type(media.substr(0, slash).c_str(), media.substr(slash + 1).c_str()));
  if (!name.empty()) g_mime_part_set_filename(part.get(), name.c_str());
  g_mime_object_set_disposition(GMIME_OBJECT(part.get()), inlinePart ? "inline" : "attachment");
  std::string id = TextProp(attach, kAttachContentIdW);
  // Angle brackets are stripped only around real content, so "<x>" becomes "x" and "<>" stays as
  // it is.
  if (id.size() > 2 && id.front() == '<' && id.back() == '>') id = id.substr(1, id.size() - 2);
  if (!id.empty()) g_mime_part_set_content_id(part.get(), id.c_str());
  const std::string location = TextProp(attach, kAttachContentLocationW);
  if (!location.empty()) g_mime_part_set_content_location(part.get(), location.c_str());
  GRef<GMimeStream> data = PropertyStream(attach, PR_ATTACH_DATA_BIN, kept);
  // An attachment with no readable data is written as an empty part instead of being dropped.
  if (!data) data.reset(g_mime_stream_mem_new());
  GRef<GMimeDataWrapper> wrapper(g_mime_data_wrapper_new_with_stream(data.get(), GMIME_CONTENT_ENCODING_DEFAULT));
  g_mime_part_set_content(part.get(), wrapper.get());
  // Text types get GMime's best 7-bit encoding, and every other type gets base64.
  g_mime_part_set_content_encoding(part.get(), AsciiStartsWithNoCase(media, "text/")
                                                   ? g_mime_part_get_best_content_encoding(part.get(), GMIME_ENCODING_CONSTRAINT_7BIT)
                                                   : GMIME_CONTENT_ENCODING_BASE64);
  return GRef<GMimeObject>(GMIME_OBJECT(part.release()));
}

GRef<GMimeObject> Multipart(const char* subtype, std::vector<GRef<GMimeObject>>& parts) {
  GRef<GMimeMultipart> multipart(g_mime_multipart_new_with_subtype(subtype));
  // g_mime_multipart_add takes its own reference, so each part's GRef in the vector can still drop
  // its own reference afterwards.
  for (GRef<GMimeObject>& p : parts) g_mime_multipart_add(multipart.get(), p.get());
  return GRef<GMimeObject>(GMIME_OBJECT(multipart.release()));
}

// The body of the text, made of the message's bodies and attachments.
GRef<GMimeObject> Content(IMessage* message, ULONG flags, Kept& kept, int depth, HRESULT& hr) {
  hr = S_OK;
  // Stops at kMaxNesting levels of embedded messages.
  if (depth >= kMaxNesting) {
    hr = MAPI_E_CALL_FAILED;
    return {};
  }
  GRef<GMimeObject> plain = PlainPart(message, kept);
  GRef<GMimeObject> html = HtmlPart(message, kept);
  std::vector<GRef<GMimeObject>> related, attached;

  ComPtr<IMAPITable> table;
  if (FAILED(hr = message->GetAttachmentTable(0, table.Out()))) return {};
  SizedSPropTagArray(2, columns) = {2, {PR_ATTACH_NUM, PR_ATTACH_METHOD}};
  LPSRowSet rows = nullptr;
  // Any failure reading the table stops the content and is passed back through hr.
  if (FAILED(hr = HrQueryAllRows(table.get(), reinterpret_cast<LPSPropTagArray>(&columns), nullptr, nullptr, 0, &rows)))
    return {};
  std::vector<std::pair<LONG, LONG>> numbers;
  for (ULONG i = 0; i < rows->cRows; ++i) {
    const SPropValue* p = rows->aRow[i].lpProps;
    // Rows whose number is not a long are skipped; a missing method is treated as ATTACH_BY_VALUE.
    if (PROP_TYPE(p[0].ulPropTag) == PT_LONG)
      numbers.emplace_back(p[0].Value.l, PROP_TYPE(p[1].ulPropTag) == PT_LONG ? p[1].Value.l : ATTACH_BY_VALUE);
  }
  FreeProws(rows);
  // Sorting by attachment number keeps the parts in a stable order.
  std::sort(numbers.begin(), numbers.end());
  for (auto [number, method] : numbers) {
    ComPtr<IAttach> attach;
    if (FAILED(hr = message->OpenAttach(static_cast<ULONG>(number), nullptr, 0, attach.Out()))) return {};
    // The attachment object is kept open because its data stream is read later, when the content
    // is written.
    kept.emplace_back(attach.get());
    // A failure in an embedded message fails the whole content, while a part that simply comes
    // back null is just left out.
    if (method == ATTACH_EMBEDDED_MSG) {
      GRef<GMimeObject> part = EmbeddedPart(attach.get(), flags, kept, depth, hr);
      if (FAILED(hr)) return {};
      if (part) attached.push_back(std::move(part));
    } else if (method == ATTACH_BY_VALUE) {
      // Pictures an HTML body shows: beside it, not among the files.
      const bool shown = html && BoolProp(attach.get(), PR_ATTACHMENT_HIDDEN) &&
                         !TextProp(attach.get(), kAttachContentIdW).empty();
      (shown ? related : attached).push_back(FilePart(attach.get(), kept, shown));
    }
    // Attachments by reference and OLE objects have no Internet form.
  }

  // Pictures shown by the HTML body go in multipart/related, with the HTML part first.
  if (html && !related.empty()) {
    related.insert(related.begin(), std::move(html));
    html = Multipart("related", related);
  }
  GRef<GMimeObject> body;
  // For example, a plain and an HTML body, one hidden picture with a content id and a PDF become
  // mixed[alternative[plain, related[html, picture]], PDF].
  if (plain && html) {
    std::vector<GRef<GMimeObject>> both;
    both.push_back(std::move(plain));
    both.push_back(std::move(html));
    body = Multipart("alternative", both);
  } else if (html) {
    body = std::move(html);
  } else if (plain) {
    body = std::move(plain);
  } else {
    // A message with no body still gets an empty UTF-8 text/plain part.
    body = TextPart("plain", GRef<GMimeStream>(g_mime_stream_mem_new()), "utf-8");
  }
  // With no attachments of its own, the body is the whole content; otherwise it becomes the first
  // part of multipart/mixed.
  if (attached.empty()) return body;
  attached.insert(attached.begin(), std::move(body));
  return Multipart("mixed", attached);
}

// Copies the kept text from offset to its end.
HRESULT CopyKept(IStream* kept, std::uint64_t offset, IStream* output) {
  LARGE_INTEGER at{};
  at.QuadPart = static_cast<LONGLONG>(offset);
  HRESULT hr = kept->Seek(at, STREAM_SEEK_SET, nullptr);
  if (FAILED(hr)) return hr;
  // Copies in 256 KiB pieces; a short write to the output returns STG_E_MEDIUMFULL.
  std::vector<char> buffer(256 * 1024);
  for (;;) {
    ULONG n = 0;
    if (FAILED(hr = kept->Read(buffer.data(), static_cast<ULONG>(buffer.size()), &n))) return hr;
    if (n == 0) return S_OK;
    if (!WriteAll(output, std::string_view(buffer.data(), n))) return STG_E_MEDIUMFULL;
  }
}

HRESULT ReadBlock(IStream* kept, std::uint64_t size, std::string& out) {
  LARGE_INTEGER start{};
  HRESULT hr = kept->Seek(start, STREAM_SEEK_SET, nullptr);
  if (FAILED(hr)) return hr;
  // Reads from the start of the stream up to size bytes.
  out.resize(static_cast<size_t>(size));
  size_t done = 0;
  while (done < out.size()) {
    ULONG n = 0;
    if (FAILED(hr = kept->Read(out.data() + done, static_cast<ULONG>(out.size() - done), &n))) return hr;
    // An early end leaves out shorter than size, and the caller treats that as an unusable block.
    if (n == 0) break;
    done += n;
  }
  out.resize(done);
  return S_OK;
}

}  // namespace

namespace {

HRESULT WriteMessage(IMessage* message, IStream* output, ULONG flags, int depth) {

  // The kept text is used only if its header block is within kMaxHeaderBlock, opens and reads in
  // full. If any of that fails, state is reset, the transport headers are used instead, and every
  // group is rewritten.
  std::optional<DeliveredState> state = ReadDeliveredState(message);
  ComPtr<IStream> kept;
  std::string block;
  if (state) {
    const ULONG textTag = DeliveredTextTag(message, false);
    if (state->headerEnd > kMaxHeaderBlock ||
        FAILED(message->OpenProperty(textTag, &IID_IStream, 0, 0, reinterpret_cast<LPUNKNOWN*>(kept.Out()))) ||
        FAILED(ReadBlock(kept.get(), state->headerEnd, block)) || block.size() != state->headerEnd)
      state.reset();
  }
  if (!state) block = TextProp(message, PR_TRANSPORT_MESSAGE_HEADERS_W);

  bool contentKept = false;
  if (state) {
    Digest now{};
    // The content counts as kept only if its digest is computed successfully and matches the one
    // stored at conversion.
    contentKept = SUCCEEDED(ContentDigest(message, now)) && now == state->digest;
  }
  std::set<Group> rewrite;
  HeadValues now;
  if (HRESULT hr = ReadHeadValues(message, now); FAILED(hr)) return hr;
  // A group is rewritten if it appeared, vanished or changed value since conversion; without a
  // state, every group is rewritten.
  for (Group g : kGroups) {
    if (!state) {
      rewrite.insert(g);
      continue;
    }
    const auto was = state->head.find(g);
    const auto is = now.find(g);
    const bool wasThere = was != state->head.end(), isThere = is != now.end();
    if (wasThere != isThere || (wasThere && was->second != is->second)) rewrite.insert(g);
  }

  const std::vector<Field> fields = SplitFields(block);
  const bool dated = std::any_of(fields.begin(), fields.end(), [](const Field& f) { return AsciiEqualNoCase(f.name, "date"); });
  // The kept text goes out unchanged only when the content is the same, no group changed and the
  // block already has a Date.
  if (state && contentKept && rewrite.empty() && dated) return CopyKept(kept.get(), 0, output);

  std::string head;
  std::set<Group> written;
  for (const Field& f : fields) {
    // Content fields from the old header are kept only when the old body is copied with them.
    if (!contentKept && IsContentField(f.name)) continue;
    // The first field of a rewritten group is replaced by all of the group's new fields, and later
    // fields of that group are dropped. This keeps, for example, Importance and X-Priority from
    // both being written twice.
    if (std::optional<Group> g = GroupOfField(f.name); g && rewrite.count(*g)) {
      if (written.insert(*g).second) {
        std::string fields;
        if (HRESULT hr = NewFields(*g, message, flags, fields); FAILED(hr)) return hr;
        head += fields;
      }
      continue;
    }
    // Fields that belong to no group, or to an unchanged one, are copied exactly as they came,
    // folding included.
    head += f.text;
  }
  // Rewritten groups that had no field in the block are appended in kWrittenOrder, and groups with
  // no new fields add nothing.
  for (Group g : kWrittenOrder)
    if (rewrite.count(g) && written.insert(g).second) {
      std::string fields;
      if (HRESULT hr = NewFields(g, message, flags, fields); FAILED(hr)) return hr;
      head += fields;
    }
  // A Date field is added only if the block lacked one.
  if (!dated) head += DateField(message);

  if (contentKept) {
    // The empty line ends the new header, and the body is then copied from headerEnd in the kept
    // text.
    head += "\r\n";
    if (!WriteAll(output, head)) return STG_E_MEDIUMFULL;
    return CopyKept(kept.get(), state->headerEnd, output);
  }

  Kept open;
  HRESULT hr = S_OK;
  // Content holds the opened objects in open until the write below has read their streams.
  GRef<GMimeObject> content = Content(message, flags, open, depth, hr);
  if (FAILED(hr)) return hr;
  if (!content) return MAPI_E_CALL_FAILED;
  // The header is written without its ending empty line because GMime continues it with the
  // content's own fields and then writes the empty line.
  head += "MIME-Version: 1.0\r\n";
  if (!WriteAll(output, head)) return STG_E_MEDIUMFULL;
  ULARGE_INTEGER position{};
  LARGE_INTEGER none{};
  // The GMime stream starts at the output's current position, so its writes, which seek to its own
  // position each time, continue right after the header.
  if (FAILED(hr = output->Seek(none, STREAM_SEEK_CUR, &position))) return hr;
  GRef<GMimeStream> out = StreamOver(output, static_cast<gint64>(position.QuadPart), -1);
  // Any negative result from GMime's write is reported as STG_E_MEDIUMFULL.
  if (g_mime_object_write_to_stream(content.get(), FormatOptions(), out.get()) < 0) return STG_E_MEDIUMFULL;
  return S_OK;
}

}  // namespace

HRESULT WriteMime(IMessage* message, IStream* output, ULONG flags) {
  // A null message or output returns E_INVALIDARG.
  if (!message || !output) return E_INVALIDARG;
  // Only IPM.Note is converted, with the class compared ignoring case; every other class returns
  // MAPI_E_NO_SUPPORT.
  if (!AsciiEqualNoCase(TextProp(message, PR_MESSAGE_CLASS_W), "IPM.Note")) return MAPI_E_NO_SUPPORT;
  return WriteMessage(message, output, flags, 0);
}

}  // namespace mime_converter
