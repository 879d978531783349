// MIMEToMAPI: an Internet message into the properties, recipients and attachments of a MAPI
// message, as a mail client files the mail it receives. Every part is read where it lies in the
// text and decoded into its property a piece at a time, so that a large mail is never whole in
// memory; the text itself is kept beside the properties (mime_delivered.h).
#include <algorithm>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/com/comptr.h"
#include "platform/mapi/mapicom.h"
#include "platform/mapi/mapiguid.h"
#include "platform/mapi/mapiutil.h"
#include "platform/mapiruntime/entryid.h"
#include "platform/outlook/converter.h"
#include "platform/outlook/mime_delivered.h"
#include "platform/outlook/mime_internal.h"
#include "platform/outlook/mime_props.h"
#include "platform/outlook/mime_stream.h"
#include "platform/outlook/mime_words.h"
#include "platform/win/ascii.h"
#include "platform/win/charsets.h"
#include "platform/win/codepage.h"
#include "platform/win/time.h"

namespace mime_converter {

namespace {

// Where the parts of a message go: the plain and HTML bodies, and the attachments in order
// (related ones are the pictures and other parts an HTML body refers to).
struct Layout {
  // Holds the first text/plain part allowed to carry the body. A later one goes to the
  // attachments.
  GMimePart* plain = nullptr;
  GMimePart* html = nullptr;
  struct Attachment {
    // Borrowed from the parsed message, which must outlive the layout.
    GMimeObject* object;
    // Set for every part of a multipart/related other than its root; such parts are written as
    // hidden attachments.
    bool related;
  };
  std::vector<Attachment> attachments;
};

bool IsType(GMimeObject* object, const char* type, const char* subtype) {
  GMimeContentType* ct = g_mime_object_get_content_type(object);
  return ct && g_mime_content_type_is_type(ct, type, subtype);
}

// A part is an attachment when its disposition says so, or when it carries a file name even though
// its disposition is inline.
bool IsAttachmentPart(GMimePart* part) {
  GMimeContentDisposition* d = g_mime_object_get_content_disposition(GMIME_OBJECT(part));
  if (d && g_mime_content_disposition_is_attachment(d)) return true;
  return g_mime_part_get_filename(part) != nullptr;
}

bool HasBody(const Layout& layout) { return layout.plain || layout.html; }

void Classify(GMimeObject* object, Layout& out, int depth, bool bodyAllowed, bool related);

void ClassifyRelated(GMimeMultipart* multipart, Layout& out, int depth, bool bodyAllowed) {
  const int count = g_mime_multipart_get_count(multipart);
  if (count == 0) return;
  // The root is the part the "start" parameter names, else the first.
  int root = 0;
  if (const char* start = g_mime_object_get_content_type_parameter(GMIME_OBJECT(multipart), "start")) {
    std::string wanted(start);
    // Angle brackets are stripped before comparing with each part's content ID. A value of two
    // characters or fewer is compared as it is.
    if (wanted.size() > 2 && wanted.front() == '<' && wanted.back() == '>') wanted = wanted.substr(1, wanted.size() - 2);
    for (int i = 0; i < count; ++i) {
      const char* id = g_mime_object_get_content_id(g_mime_multipart_get_part(multipart, i));
      // When several parts share the ID, the last one that matches becomes the root.
      if (id && wanted == id) root = i;
    }
  }
  // Only the root may carry the body, and it is not marked related. Every other part gets no body
  // and is marked related.
  Classify(g_mime_multipart_get_part(multipart, root), out, depth + 1, bodyAllowed, false);
  for (int i = 0; i < count; ++i)
    if (i != root) Classify(g_mime_multipart_get_part(multipart, i), out, depth + 1, false, true);
}

void Classify(GMimeObject* object, Layout& out, int depth, bool bodyAllowed, bool related) {
  if (GMIME_IS_MULTIPART(object)) {
    GMimeMultipart* multipart = GMIME_MULTIPART(object);
    // Deeper than any mail client nests: the parts are not read.
    if (depth >= kMaxNesting) return;
    if (IsType(object, "multipart", "related")) {
      ClassifyRelated(multipart, out, depth, bodyAllowed);
      return;
    }
    const bool alternative = IsType(object, "multipart", "alternative");
    const int count = g_mime_multipart_get_count(multipart);
    for (int i = 0; i < count; ++i) {
      // In an alternative every part may carry the body; elsewhere the first, or a later one
      // while none has.
      const bool allowed = bodyAllowed && (alternative || i == 0 || !HasBody(out));
      Classify(g_mime_multipart_get_part(multipart, i), out, depth + 1, allowed, related);
    }
    return;
  }
  // A leaf that is not an attachment, while the body is allowed, fills the first empty text/plain
  // or text/html slot. Anything else falls through to the attachment list. For example, a second
  // text/plain in a multipart/alternative finds the plain slot taken and becomes an attachment.
  if (GMIME_IS_PART(object) && !IsAttachmentPart(GMIME_PART(object)) && bodyAllowed) {
    GMimePart* part = GMIME_PART(object);
    if (IsType(object, "text", "plain") && !out.plain) {
      out.plain = part;
      return;
    }
    if (IsType(object, "text", "html") && !out.html) {
      out.html = part;
      return;
    }
  }
  // Message/rfc822 parts, and leaves that are not bodies, land here. Multiparts past kMaxNesting
  // have returned above and add nothing.
  out.attachments.push_back({object, related});
}

// ReadMime tests only the message's top-level body, so a signed part nested inside a
// multipart/mixed does not count.
bool IsSigned(GMimeObject* object) {
  return IsType(object, "multipart", "signed") || IsType(object, "multipart", "encrypted") ||
         IsType(object, "application", "pkcs7-mime") || IsType(object, "application", "x-pkcs7-mime");
}

std::string Trimmed(const char* raw) {
  if (!raw) return {};
  // If unfolding gives null, the raw text is trimmed instead.
  GText unfolded(g_mime_utils_header_unfold(raw));
  std::string s = unfolded ? unfolded.get() : raw;
  const size_t a = s.find_first_not_of(" \t\r\n"), b = s.find_last_not_of(" \t\r\n");
  // Text that is all whitespace gives an empty string.
  return a == std::string::npos ? std::string() : s.substr(a, b - a + 1);
}

// A header's raw value, unfolded and trimmed, read as UTF-8 or else as Windows-1252.
std::string RawHeader(GMimeObject* object, const char* name) {
  GMimeHeaderList* headers = g_mime_object_get_header_list(object);
  GMimeHeader* header = headers ? g_mime_header_list_get_header(headers, name) : nullptr;
  return header ? TextAsUtf8(Trimmed(g_mime_header_get_raw_value(header))) : std::string();
}

// An unstructured header's text, its encoded words decoded (GMime's reading of padded runs set
// right first); null when the message has no such field.
std::optional<std::string> HeaderText(GMimeObject* object, const char* name) {
  GMimeHeaderList* headers = g_mime_object_get_header_list(object);
  GMimeHeader* header = headers ? g_mime_header_list_get_header(headers, name) : nullptr;
  if (!header) return std::nullopt;
  const std::string joined = JoinPaddedBase64Runs(Trimmed(g_mime_header_get_raw_value(header)));
  // When decoding gives null, the joined raw text is used as it stands.
  GText decoded(g_mime_utils_header_decode_text(ParserOptions(), joined.c_str()));
  return TextAsUtf8(decoded ? decoded.get() : joined.c_str());
}

// Every address of the fields of that name, as one list.
GRef<InternetAddressList> AddressesOf(GMimeObject* object, const char* name) {
  // Every field of the name is read (two To lines, for example), and their lists are appended in
  // header order. A field that fails to parse adds nothing.
  GRef<InternetAddressList> all(internet_address_list_new());
  GMimeHeaderList* headers = g_mime_object_get_header_list(object);
  const int count = headers ? g_mime_header_list_get_count(headers) : 0;
  for (int i = 0; i < count; ++i) {
    GMimeHeader* header = g_mime_header_list_get_header_at(headers, i);
    if (!AsciiEqualNoCase(g_mime_header_get_name(header), name)) continue;
    const std::string joined = JoinPaddedBase64Runs(Trimmed(g_mime_header_get_raw_value(header)), true);
    GRef<InternetAddressList> list(internet_address_list_parse(ParserOptions(), joined.c_str()));
    if (list) internet_address_list_append(all.get(), list.get());
  }
  return all;
}

struct Mailbox {
  std::string name, address;
};

// Groups are flattened into their members, down to four levels of groups below the top list.
// Groups nested deeper are dropped.
void Mailboxes(InternetAddressList* list, std::vector<Mailbox>& out, int depth = 0) {
  if (!list || depth > 4) return;
  for (int i = 0; i < internet_address_list_length(list); ++i) {
    InternetAddress* a = internet_address_list_get_address(list, i);
    if (INTERNET_ADDRESS_IS_GROUP(a)) {
      Mailboxes(internet_address_group_get_members(INTERNET_ADDRESS_GROUP(a)), out, depth + 1);
      continue;
    }
    const char* address = internet_address_mailbox_get_idn_addr(INTERNET_ADDRESS_MAILBOX(a));
    // A member whose address is missing or empty is skipped, so a name without an address never
    // becomes a person.
    if (!address || !*address) continue;
    const char* name = internet_address_get_name(a);
    out.push_back({TextAsUtf8(name ? name : ""), TextAsUtf8(address)});
  }
}

// A one-off entry ID built from the mailbox alone, with SMTP as the address type. An empty name is
// replaced by the address.
std::string OneOffId(const Mailbox& m) {
  mapirt::OneOff o;
  o.displayName = m.name.empty() ? m.address : m.name;
  o.addressType = "SMTP";
  o.address = m.address;
  o.richInfo = false;
  o.unicode = true;
  return mapirt::MakeOneOffId(o);
}

// The caller picks the tags, so the same code writes either the sender or the represented sender.
void AddPerson(PropList& props, const Mailbox& m, ULONG nameTag, ULONG addressTag, ULONG typeTag, ULONG idTag) {
  props.Text(nameTag, m.name.empty() ? m.address : m.name);
  props.Text(addressTag, m.address);
  props.Text(typeTag, "SMTP");
  props.Binary(idTag, OneOffId(m));
}

// MAPI importance runs 0 low, 1 normal, 2 high. Importance, X-Priority and Priority are tried in
// that order, and the first known value wins. An unrecognised Importance value therefore falls
// through to X-Priority.
std::optional<LONG> Importance(GMimeObject* message) {
  std::string v = AsciiToLower(RawHeader(message, "Importance"));
  if (v == "high") return 2;
  if (v == "low") return 0;
  if (v == "normal") return 1;
  v = RawHeader(message, "X-Priority");
  // Only the first character counts: 1 and 2 are high, 3 is normal, 4 and 5 are low. For example,
  // "2 (High)" gives 2.
  if (!v.empty() && v[0] >= '1' && v[0] <= '5') return v[0] <= '2' ? 2 : v[0] == '3' ? 1 : 0;
  v = AsciiToLower(RawHeader(message, "Priority"));
  if (v == "urgent") return 2;
  if (v == "non-urgent") return 0;
  if (v == "normal") return 1;
  return std::nullopt;
}

// An unknown or missing value writes no sensitivity at all, rather than a default of 1 or 0.
std::optional<LONG> Sensitivity(GMimeObject* message) {
  const std::string v = AsciiToLower(RawHeader(message, "Sensitivity"));
  if (v == "personal") return 1;
  if (v == "private") return 2;
  if (v == "company-confidential") return 3;
  return std::nullopt;
}

// The decoded bytes of a part, a piece at a time; use may answer S_FALSE to stop, which comes back.
HRESULT DecodePart(GMimePart* part, const std::function<HRESULT(std::string_view)>& use) {
  GMimeDataWrapper* content = g_mime_part_get_content(part);
  if (!content) return S_OK;
  GMimeStream* raw = g_mime_data_wrapper_get_stream(content);
  if (!raw) return S_OK;
  // Rewinds the raw stream, since the same part can be decoded more than once (WritePlainBody
  // decodes it twice).
  g_mime_stream_reset(raw);
  GMimeEncoding state;
  g_mime_encoding_init_decode(&state, g_mime_data_wrapper_get_encoding(content));
  std::string decoded;
  HRESULT hr = S_OK;
  const bool read = EachPiece(raw, [&](std::string_view piece) {
    // The buffer is sized for the worst case of this piece, then cut to what the step wrote. The
    // state carries incomplete groups into the next step, such as a base64 quartet split between
    // two pieces.
    decoded.resize(g_mime_encoding_outlen(&state, piece.size()));
    decoded.resize(g_mime_encoding_step(&state, piece.data(), piece.size(), decoded.data()));
    hr = use(decoded);
    return hr == S_OK;
  });
  // S_FALSE: the user has read enough.
  if (hr != S_OK) return hr;
  // Reaching here with read false means the stream itself failed. A stop asked for by use has
  // already returned above.
  if (!read) return MAPI_E_CORRUPT_DATA;
  // Flushes what the decoder held back at the end of the stream; the buffer has extra room beyond
  // outlen.
  decoded.resize(g_mime_encoding_outlen(&state, 0) + 16);
  decoded.resize(g_mime_encoding_flush(&state, "", 0, decoded.data()));
  // Use is not called with an empty flush.
  return decoded.empty() ? S_OK : use(decoded);
}

ComPtr<IStream> OpenForWriting(IMAPIProp* object, ULONG tag, HRESULT& hr) {
  ComPtr<IStream> stream;
  // MAPI_CREATE with MAPI_MODIFY opens the property for writing whether or not it exists yet. The
  // result reaches the caller through hr.
  hr = object->OpenProperty(tag, &IID_IStream, STGM_WRITE, MAPI_CREATE | MAPI_MODIFY,
                            reinterpret_cast<LPUNKNOWN*>(stream.Out()));
  return stream;
}

// A text part as the plain body: converted from its charset into UTF-16 as it is decoded. Text of
// ASCII alone is the same bytes in every charset a mail names: held 8-bit, the store keeps it
// once rather than twice over.
HRESULT WritePlainBody(IMessage* message, GMimePart* part, int& codePage) {
  const char* charset = g_mime_object_get_content_type_parameter(GMIME_OBJECT(part), "charset");
  // 0 when the part names no charset or the charset is not known.
  codePage = charset ? CodePageOfCharset(charset) : 0;
  // Charsets in which a byte below 128 is that ASCII character (not so in UTF-16, UTF-7 or the
  // ISO-2022 sets).
  bool ascii = !charset || !*charset || AsciiEqualNoCase(charset, "us-ascii") || AsciiEqualNoCase(charset, "utf-8") ||
               AsciiStartsWithNoCase(charset, "iso-8859-") || AsciiStartsWithNoCase(charset, "windows-125");
  // For an ASCII-compatible charset, a first pass over the decoded text stops at the first piece
  // holding a byte of 0x80 or above, and ascii stays false after that. Any other charset skips the
  // pass and is converted.
  HRESULT hr = !ascii ? S_OK : DecodePart(part, [&](std::string_view piece) -> HRESULT {
    ascii = std::all_of(piece.begin(), piece.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    return ascii ? S_OK : S_FALSE;
  });
  if (FAILED(hr)) return hr;
  // Converts from the named charset into UTF-16LE, or from UTF-8 when no charset is named.
  CharsetStream wide(charset && *charset ? charset : "UTF-8", "UTF-16LE", CharsetStream::Invalid::AsAnsi);
  CharsetStream fallback("UTF-8", "UTF-16LE", CharsetStream::Invalid::AsAnsi);
  // A charset the converter cannot open falls back to reading the text as UTF-8.
  CharsetStream& convert = wide.ok() ? wide : fallback;
  // All-ASCII text goes to the 8-bit PR_BODY as its own bytes. Any other text goes to PR_BODY_W as
  // UTF-16 units.
  ComPtr<IStream> stream = OpenForWriting(message, ascii ? PR_BODY : PR_BODY_W, hr);
  if (FAILED(hr)) return hr;
  std::string units;
  hr = DecodePart(part, [&](std::string_view piece) -> HRESULT {
    if (ascii) return WriteAll(stream.get(), piece) ? S_OK : MAPI_E_NOT_ENOUGH_DISK;
    units.clear();
    // Pieces are converted one at a time. The finish call after the loop writes out what the
    // converter still holds.
    if (!convert.step(piece, units)) return MAPI_E_CORRUPT_DATA;
    return WriteAll(stream.get(), units) ? S_OK : MAPI_E_NOT_ENOUGH_DISK;
  });
  if (FAILED(hr)) return hr;
  units.clear();
  // In the ASCII path units stays empty, so the write after this writes nothing.
  if (!ascii) convert.finish(units);
  if (!WriteAll(stream.get(), units)) return MAPI_E_NOT_ENOUGH_DISK;
  return stream->Commit(0);
}

// An HTML part as the HTML body, its bytes as they are in its charset, which the code page names.
HRESULT WriteHtmlBody(IMessage* message, GMimePart* part, int& codePage) {
  const char* charset = g_mime_object_get_content_type_parameter(GMIME_OBJECT(part), "charset");
  // 0 when no charset is named or it is not known. The lambda then checks the bytes as UTF-8.
  codePage = charset ? CodePageOfCharset(charset) : 0;
  HRESULT hr;
  ComPtr<IStream> stream = OpenForWriting(message, PR_HTML, hr);
  if (FAILED(hr)) return hr;
  bool utf8 = true;
  std::string carried;  // a character cut by a piece's end
  hr = DecodePart(part, [&](std::string_view piece) -> HRESULT {
    // The UTF-8 check runs only while no code page is known and the bytes have been valid so far.
    // Once invalid, the text is not checked again.
    if (!codePage && utf8) utf8 = Utf8Prefix(carried, piece);
    return WriteAll(stream.get(), piece) ? S_OK : MAPI_E_NOT_ENOUGH_DISK;
  });
  if (FAILED(hr)) return hr;
  // A page that names no charset: UTF-8 where it is that, else the ANSI code page.
  if (!codePage) codePage = utf8 && carried.empty() ? CP_UTF8 : CP_1252;
  return stream->Commit(0);
}

// Only leaf parts have a file name. Multiparts and message parts give empty text.
std::string FileNameOf(GMimeObject* object) {
  if (GMIME_IS_PART(object)) {
    const char* name = g_mime_part_get_filename(GMIME_PART(object));
    return name ? TextAsUtf8(name) : std::string();
  }
  return {};
}

std::string MimeTagOf(GMimeObject* object) {
  GMimeContentType* ct = g_mime_object_get_content_type(object);
  if (!ct) return "application/octet-stream";
  GText type(g_mime_content_type_get_mime_type(ct));
  // Lowercased, so "Text/HTML" is stored as "text/html". A type without a content type falls back
  // to application/octet-stream.
  return AsciiToLower(type ? type.get() : "application/octet-stream");
}

HRESULT FillMessage(GMimeMessage* source, IMessage* message, ULONG flags, int depth);

HRESULT AddAttachment(IMessage* message, const Layout::Attachment& a, ULONG flags, int depth) {
  ComPtr<IAttach> attach;
  ULONG number = 0;
  HRESULT hr = message->CreateAttach(nullptr, 0, &number, attach.Out());
  if (FAILED(hr)) return hr;
  PropList props;
  // A message part becomes an embedded MAPI message only if it holds a parsed message and one more
  // level stays below kMaxNesting. Otherwise its text is stored as bytes. For example, an inner
  // message is embedded from depth 30 (at 31), but stored as bytes from depth 31, since 32 is not
  // below 32.
  const bool embedded = GMIME_IS_MESSAGE_PART(a.object) &&
                        g_mime_message_part_get_message(GMIME_MESSAGE_PART(a.object)) && depth + 1 < kMaxNesting;
  std::string name = FileNameOf(a.object);
  const std::string tag = MimeTagOf(a.object);
  props.Long(PR_ATTACH_METHOD, embedded ? ATTACH_EMBEDDED_MSG : ATTACH_BY_VALUE);
  if (!name.empty()) {
    props.Text(PR_ATTACH_LONG_FILENAME_W, name);
    props.Text(PR_ATTACH_FILENAME_W, name);
    const size_t dot = name.rfind('.');
    // The extension keeps its dot, so "report.pdf" gives ".pdf". A name whose only dot comes
    // first, such as ".profile", gives no extension.
    if (dot != std::string::npos && dot > 0) props.Text(PR_ATTACH_EXTENSION_W, name.substr(dot));
  }
  props.Text(PR_ATTACH_MIME_TAG_W, tag);
  if (const char* id = g_mime_object_get_content_id(a.object)) props.Text(kAttachContentIdW, TextAsUtf8(id));
  if (GMIME_IS_PART(a.object))
    if (const char* location = g_mime_part_get_content_location(GMIME_PART(a.object)))
      props.Text(kAttachContentLocationW, TextAsUtf8(location));
  if (a.related) props.Bool(PR_ATTACHMENT_HIDDEN, true);
  // -1 marks an attachment that has no place in the rendered body.
  props.Long(PR_RENDERING_POSITION, -1);
  if (embedded) {
    GMimeMessage* inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(a.object));
    // An unnamed embedded message is named after its decoded subject, which may also be empty.
    if (name.empty()) name = HeaderText(GMIME_OBJECT(inner), "Subject").value_or(std::string());
  }
  if (!name.empty()) props.Text(PR_DISPLAY_NAME_W, name);
  // The attachment's properties go in before its data, in one SetProps call.
  if (FAILED(hr = props.SetOn(attach.get()))) return hr;

  if (embedded) {
    ComPtr<IMessage> inner;
    // Creates the embedded message inside the attachment; FillMessage then fills it one level
    // deeper.
    if (FAILED(hr = attach->OpenProperty(PR_ATTACH_DATA_OBJ, &IID_IMessage, 0, MAPI_CREATE | MAPI_MODIFY,
                                         reinterpret_cast<LPUNKNOWN*>(inner.Out()))))
      return hr;
    if (FAILED(hr = FillMessage(g_mime_message_part_get_message(GMIME_MESSAGE_PART(a.object)), inner.get(), flags,
                                depth + 1)))
      return hr;
    // The inner message is saved before its attachment; the attachment is saved last, at the end.
    if (FAILED(hr = inner->SaveChanges(KEEP_OPEN_READWRITE))) return hr;
  } else {
    ComPtr<IStream> data = OpenForWriting(attach.get(), PR_ATTACH_DATA_BIN, hr);
    if (FAILED(hr)) return hr;
    if (GMIME_IS_PART(a.object)) {
      hr = DecodePart(GMIME_PART(a.object), [&](std::string_view piece) -> HRESULT {
        return WriteAll(data.get(), piece) ? S_OK : MAPI_E_NOT_ENOUGH_DISK;
      });
    } else {
      // A part that is no leaf (a message/rfc822 nested too deep): its text as it is.
      GRef<GMimeStream> bytes(g_mime_stream_mem_new());
      g_mime_object_write_content_to_stream(a.object, FormatOptions(), bytes.get());
      g_mime_stream_reset(bytes.get());
      if (!EachPiece(bytes.get(), [&](std::string_view piece) { return WriteAll(data.get(), piece); }))
        hr = MAPI_E_NOT_ENOUGH_DISK;
    }
    if (FAILED(hr)) return hr;
    if (FAILED(hr = data->Commit(0))) return hr;
  }
  return attach->SaveChanges(KEEP_OPEN_READWRITE);
}

// Gathers To, Cc and Bcc mailboxes in that order and adds them all in one ModifyRecipients call,
// each with a one-off entry ID.
HRESULT AddRecipients(GMimeMessage* source, IMessage* message, ULONG flags) {
  struct Row {
    Mailbox mailbox;
    LONG type;
  };
  std::vector<Row> rows;
  for (auto [field, type] : {std::pair{"To", MAPI_TO}, std::pair{"Cc", MAPI_CC}, std::pair{"Bcc", MAPI_BCC}}) {
    // Bcc is read only when the caller sets CCSF_INCLUDE_BCC.
    if (type == MAPI_BCC && !(flags & CCSF_INCLUDE_BCC)) continue;
    std::vector<Mailbox> list;
    Mailboxes(AddressesOf(GMIME_OBJECT(source), field).get(), list);
    for (Mailbox& m : list) rows.push_back({std::move(m), static_cast<LONG>(type)});
  }
  // Without recipients the table is left as it was.
  if (rows.empty()) return S_OK;
  LPADRLIST list = nullptr;
  HRESULT hr = MAPIAllocateBuffer(static_cast<ULONG>(CbNewADRLIST(rows.size())), reinterpret_cast<void**>(&list));
  if (FAILED(hr)) return hr;
  // cEntries is raised as soon as an entry's buffer exists. FreePadrlist then frees every buffer
  // allocated so far, including one whose copy failed.
  list->cEntries = 0;
  for (const Row& row : rows) {
    ADRENTRY& entry = list->aEntries[list->cEntries];
    // Cleared first, so rgPropVals stays null until it is allocated.
    entry = ADRENTRY{};
    const std::u16string name = Utf8ToUtf16(row.mailbox.name.empty() ? row.mailbox.address : row.mailbox.name);
    const std::u16string address = Utf8ToUtf16(row.mailbox.address);
    const std::string id = OneOffId(row.mailbox);
    // The values point at locals of this iteration. ScCopyProps copies them, with their strings
    // and bytes, into the entry's one buffer.
    SPropValue values[6]{};
    values[0].ulPropTag = PR_DISPLAY_NAME_W;
    values[0].Value.lpszW = const_cast<LPWSTR>(name.c_str());
    values[1].ulPropTag = PR_EMAIL_ADDRESS_W;
    values[1].Value.lpszW = const_cast<LPWSTR>(address.c_str());
    values[2].ulPropTag = PR_ADDRTYPE_W;
    values[2].Value.lpszW = const_cast<LPWSTR>(u"SMTP");
    values[3].ulPropTag = PR_RECIPIENT_TYPE;
    values[3].Value.l = row.type;
    values[4].ulPropTag = PR_SEND_RICH_INFO;
    values[4].Value.b = 0;
    values[5].ulPropTag = PR_ENTRYID;
    values[5].Value.bin.cb = static_cast<ULONG>(id.size());
    values[5].Value.bin.lpb = reinterpret_cast<LPBYTE>(const_cast<char*>(id.data()));
    ULONG size = 0;
    // ScCountProps gives the size of the six values together with everything they point to.
    if (FAILED(hr = ScCountProps(6, values, &size)) ||
        FAILED(hr = MAPIAllocateBuffer(size, reinterpret_cast<void**>(&entry.rgPropVals))))
      break;
    ++list->cEntries;
    if (FAILED(hr = ScCopyProps(6, values, entry.rgPropVals, nullptr))) break;
    entry.cValues = 6;
  }
  // On any failure the loop has stopped and no recipients are added.
  if (SUCCEEDED(hr)) hr = message->ModifyRecipients(MODRECIP_ADD, list);
  FreePadrlist(list);
  return hr;
}

// FILETIME counts 100 ns ticks from 1601, and 11644473600 is the seconds from 1601 to 1970. For
// example, Unix time 0 with 0 µs gives 116444736000000000 ticks; each microsecond adds 10.
FILETIME FileTimeOf(GDateTime* date) {
  const std::int64_t ticks = (g_date_time_to_unix(date) + 11644473600LL) * 10000000LL +
                             static_cast<std::int64_t>(g_date_time_get_microsecond(date)) * 10;
  return TicksToFileTime(ticks);
}

// Fills one MAPI message from a parsed one, recursing through AddAttachment for embedded messages.
// Properties come first, then recipients, bodies, the code page and attachments.
HRESULT FillMessage(GMimeMessage* source, IMessage* message, ULONG flags, int depth) {
  GMimeObject* top = GMIME_OBJECT(source);
  PropList props;
  // A class the message already holds is kept; IPM.Note only fills a missing one. HeldType reads
  // the tag list, not the value.
  if (HeldType(message, PR_MESSAGE_CLASS) == PT_ERROR) props.Text(PR_MESSAGE_CLASS, "IPM.Note");
  // A Subject field that is present but empty still writes an empty subject.
  if (std::optional<std::string> subject = HeaderText(top, "Subject")) props.Text(PR_SUBJECT_W, *subject);

  std::vector<Mailbox> from, sender;
  Mailboxes(AddressesOf(top, "From").get(), from);
  Mailboxes(AddressesOf(top, "Sender").get(), sender);
  // Without a Sender field, the From mailbox is the sender too. Only the first mailbox of each
  // list is used.
  if (sender.empty()) sender = from;
  if (!from.empty())
    AddPerson(props, from[0], PR_SENT_REPRESENTING_NAME_W, kSentRepresentingAddressW, kSentRepresentingAddrTypeW,
              PR_SENT_REPRESENTING_ENTRYID);
  if (!sender.empty())
    AddPerson(props, sender[0], PR_SENDER_NAME_W, PR_SENDER_EMAIL_ADDRESS_W, kSenderAddrTypeW, PR_SENDER_ENTRYID);

  for (auto [name, tag] : {std::pair{"Message-ID", kInternetMessageIdW}, std::pair{"In-Reply-To", kInReplyToIdW},
                           std::pair{"References", kInternetReferencesW}}) {
    // These IDs are kept as the raw field text, angle brackets and all, not decoded.
    const std::string value = RawHeader(top, name);
    if (!value.empty()) props.Text(tag, value);
  }
  if (GDateTime* date = g_mime_message_get_date(source)) {
    const FILETIME when = FileTimeOf(date);
    // The Date field sets both the submit time and the delivery time.
    props.Time(PR_CLIENT_SUBMIT_TIME, when);
    props.Time(PR_MESSAGE_DELIVERY_TIME, when);
  }
  if (depth > 0) {
    // An embedded message's header block, as GMime holds it (the top one is kept as it came).
    GText headers(g_mime_object_get_headers(top, FormatOptions()));
    if (headers) props.Text(PR_TRANSPORT_MESSAGE_HEADERS_W, TextAsUtf8(headers.get()));
  }
  if (auto v = Importance(top)) props.Long(PR_IMPORTANCE, *v);
  if (auto v = Sensitivity(top)) props.Long(PR_SENSITIVITY, *v);
  // Headers, people and dates go in one SetProps call, before recipients and bodies.
  HRESULT hr = props.SetOn(message);
  if (FAILED(hr)) return hr;
  if (FAILED(hr = AddRecipients(source, message, flags))) return hr;

  Layout layout;
  // Classify starts at this message's depth, so nesting is counted across embedded messages.
  if (GMimeObject* body = g_mime_message_get_mime_part(source)) Classify(body, layout, depth, true, false);
  int plainPage = 0, htmlPage = 0;
  if (layout.plain && FAILED(hr = WritePlainBody(message, layout.plain, plainPage))) return hr;
  if (layout.html && FAILED(hr = WriteHtmlBody(message, layout.html, htmlPage))) return hr;
  PropList after;
  // A message with neither body gets an empty wide body.
  if (!layout.plain && !layout.html) after.Text(PR_BODY_W, "");
  // The HTML's bytes are in its code page; the plain text is held as UTF-16 whatever it was.
  if (const int page = layout.html ? htmlPage : plainPage) after.Long(PR_INTERNET_CPID, page);
  if (FAILED(hr = after.SetOn(message))) return hr;
  // Attachments are added in classified order; the first failure stops the rest.
  for (const Layout::Attachment& a : layout.attachments)
    if (FAILED(hr = AddAttachment(message, a, flags, depth))) return hr;
  return S_OK;
}

// What PR_TRANSPORT_MESSAGE_HEADERS keeps of a header block at most.
constexpr size_t kMaxTransportHeaders = size_t{1} << 20;

// The text as it came, into the property that keeps it: its line ends as CR LF, as it travels.
HRESULT KeepText(IStream* input, IMessage* message, ULONG tag, std::uint64_t& headerEnd, std::string& headerBlock) {
  HRESULT hr;
  // The text goes into its own property stream, created for writing.
  ComPtr<IStream> kept = OpenForWriting(message, tag, hr);
  if (FAILED(hr)) return hr;
  LARGE_INTEGER start{};
  // Rewinds, because the parser has already read the input.
  if (FAILED(hr = input->Seek(start, STREAM_SEEK_SET, nullptr))) return hr;
  std::vector<char> buffer(256 * 1024);
  std::string out;
  bool lastCr = false;
  HeaderEnd header;
  for (;;) {
    ULONG n = 0;
    if (FAILED(hr = input->Read(buffer.data(), static_cast<ULONG>(buffer.size()), &n))) return hr;
    if (n == 0) break;
    out.clear();
    // lastCr carries over between reads, so an LF that opens this read after a CR that closed the
    // last one does not get a second CR.
    AppendWithCrLf(std::string_view(buffer.data(), n), lastCr, out);
    if (!header.found()) {
      // The difference in at() is how much of this piece belongs to the header block, its empty
      // line included. For example, at 4000 before and 4100 after a find, 100 bytes are kept.
      // While no end is found, the whole piece counts.
      const std::uint64_t before = header.at();
      header.Feed(out);
      // The cap is checked before each piece, so the block may end up to one converted piece past
      // kMaxTransportHeaders.
      if (headerBlock.size() < kMaxTransportHeaders)
        headerBlock.append(out, 0, static_cast<size_t>(std::min<std::uint64_t>(header.at() - before, out.size())));
    }
    if (!WriteAll(kept.get(), out)) return MAPI_E_NOT_ENOUGH_DISK;
  }
  // When the text has no empty line, at() is the whole converted length, so headerEnd points at
  // the end of the kept text.
  headerEnd = header.at();
  return kept->Commit(0);
}

// The signed entity: the header block's own fields (its media type) and the body as it came.
HRESULT KeepSignedEntity(IMessage* message, ULONG textTag, const std::string& headerBlock, std::uint64_t headerEnd) {
  std::string entity;
  bool content = false;
  size_t at = 0;
  while (at < headerBlock.size()) {
    size_t end = headerBlock.find("\r\n", at);
    end = end == std::string::npos ? headerBlock.size() : end + 2;
    const std::string_view line(headerBlock.data() + at, end - at);
    if (line == "\r\n") break;
    // A continuation line follows its field, so a folded Content-Type is kept whole while From and
    // Subject are dropped.
    if (line[0] != ' ' && line[0] != '\t') content = AsciiStartsWithNoCase(line, "content-");
    if (content) entity.append(line);
    at = end;
  }
  // The empty line that ends the entity's own header block.
  entity += "\r\n";
  HRESULT hr;
  ComPtr<IStream> kept;
  // Opens the kept text for reading; its body is copied from there, not from the input.
  if (FAILED(hr = message->OpenProperty(textTag, &IID_IStream, 0, 0, reinterpret_cast<LPUNKNOWN*>(kept.Out()))))
    return hr;
  ComPtr<IAttach> attach;
  ULONG number = 0;
  if (FAILED(hr = message->CreateAttach(nullptr, 0, &number, attach.Out()))) return hr;
  PropList props;
  props.Long(PR_ATTACH_METHOD, ATTACH_BY_VALUE);
  props.Text(PR_ATTACH_MIME_TAG_W, "multipart/signed");
  props.Text(PR_ATTACH_LONG_FILENAME_W, "smime.p7m");
  props.Text(PR_DISPLAY_NAME_W, "smime.p7m");
  if (FAILED(hr = props.SetOn(attach.get()))) return hr;
  ComPtr<IStream> data = OpenForWriting(attach.get(), PR_ATTACH_DATA_BIN, hr);
  if (FAILED(hr)) return hr;
  if (!WriteAll(data.get(), entity)) return MAPI_E_NOT_ENOUGH_DISK;
  LARGE_INTEGER from{};
  // headerEnd is an offset in the CR LF text as kept, so the copy starts at the first body byte.
  from.QuadPart = static_cast<LONGLONG>(headerEnd);
  if (FAILED(hr = kept->Seek(from, STREAM_SEEK_SET, nullptr))) return hr;
  std::vector<char> buffer(256 * 1024);
  for (;;) {
    ULONG n = 0;
    if (FAILED(hr = kept->Read(buffer.data(), static_cast<ULONG>(buffer.size()), &n))) return hr;
    if (n == 0) break;
    if (!WriteAll(data.get(), std::string_view(buffer.data(), n))) return MAPI_E_NOT_ENOUGH_DISK;
  }
  if (FAILED(hr = data->Commit(0)) || FAILED(hr = attach->SaveChanges(KEEP_OPEN_READWRITE))) return hr;
  PropList cls;
  cls.Text(PR_MESSAGE_CLASS, "IPM.Note.SMIME.MultipartSigned");
  if (FAILED(hr = cls.SetOn(message))) return hr;
  // The entity is the text's form now; the text itself is not kept twice.
  SizedSPropTagArray(1, tags) = {1, {textTag}};
  return message->DeleteProps(reinterpret_cast<LPSPropTagArray>(&tags), nullptr);
}

}  // namespace

HRESULT ReadMime(IStream* input, IMessage* message, ULONG flags) {
  if (!input || !message) return E_INVALIDARG;
  STATSTG st{};
  HRESULT hr = input->Stat(&st, STATFLAG_NONAME);
  if (FAILED(hr)) return hr;
  if (st.cbSize.QuadPart == 0) return MAPI_E_CORRUPT_DATA;
  const auto size = static_cast<gint64>(st.cbSize.QuadPart);

  GRef<GMimeStream> source = StreamOver(input, 0, size);
  GRef<GMimeParser> parser(g_mime_parser_new_with_stream(source.get()));
  // With the stream persisted, parts stay ranges of the source rather than copies. The input must
  // stay open and unchanged until FillMessage has decoded every part.
  g_mime_parser_set_persist_stream(parser.get(), TRUE);
  g_mime_parser_set_format(parser.get(), GMIME_FORMAT_MESSAGE);
  GRef<GMimeMessage> parsed(g_mime_parser_construct_message(parser.get(), ParserOptions()));
  if (!parsed) return MAPI_E_CORRUPT_DATA;
  GMimeObject* body = g_mime_message_get_mime_part(parsed.get());
  // Taken from the top-level body before filling, and used once the text is kept.
  const bool signedMail = body && IsSigned(body);

  // The properties are filled first; the text is kept after them.
  if (FAILED(hr = FillMessage(parsed.get(), message, flags, 0))) return hr;

  // What the message is as it came: the text, and the properties it was made into.
  const ULONG textTag = DeliveredTextTag(message, true), stateTag = DeliveredStateTag(message, true);
  // Without both tags nothing can be kept beside the properties, so the call fails here even
  // though the message is already filled.
  if (!textTag || !stateTag) return MAPI_E_CALL_FAILED;
  DeliveredState state;
  std::string headerBlock;
  // KeepText returns headerEnd and the header block in the CR LF form it stored.
  if (FAILED(hr = KeepText(input, message, textTag, state.headerEnd, headerBlock))) return hr;
  PropList transport;
  // The header block as it came replaces what FillMessage left there, read as UTF-8 or else as
  // Windows-1252.
  transport.Text(PR_TRANSPORT_MESSAGE_HEADERS_W, TextAsUtf8(headerBlock));
  if (FAILED(hr = transport.SetOn(message))) return hr;
  // Signed or encrypted mail is kept whole, its signature with it, in an attachment of the
  // entity as it came; the message is of the class that says so, and goes out as that entity.
  if (signedMail) return KeepSignedEntity(message, textTag, headerBlock, state.headerEnd);
  // The head values and digest are read after every other write, so they describe the message as
  // filled. The encoded state is the last property set.
  if (FAILED(hr = ReadHeadValues(message, state.head))) return hr;
  if (FAILED(hr = ContentDigest(message, state.digest))) return hr;
  PropList note;
  note.Binary(stateTag, EncodeState(state));
  return note.SetOn(message);
}

}  // namespace mime_converter
