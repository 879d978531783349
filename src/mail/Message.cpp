/*
 * Converts between a mimepp::Message and this Message's fields in both directions. parseTree
 * resets the fields and then runs the parse steps in a fixed order: originator, recipients, dates,
 * subject, memo text, attachments. The memo step runs first because it picks the memo text out of
 * the entity tree and may add a signed or encrypted part to _attachments with isRawBody set; the
 * attachment step then skips what the memo step took. serializeTo calls encodeHeaders, then either
 * writes rawBody after the headers or builds an OutPart tree (mixed, alternative or a single text
 * part), which WritePart streams to a Sink.
 */
#include "mail/Message.h"

#include "mail/charset.h"
#include "platform/win/ascii.h"

#include <algorithm>
#include <cctype>
#include <strings.h>

namespace mail {

namespace {

using mimepp::MediaTypeCode;
using mimepp::TransferEncodingCode;

// An entity without Content-Type counts as text.
int TypeOf(const mimepp::Entity& e) {
  // For example, an entity with no Content-Type field is parsed as text.
  return e.headers().hasContentType() ? e.headers().contentType().typeAsEnum() : MediaTypeCode::kText;
}

// Uuencode is undone only when asked. Attachments pass true and memo text passes false, so
// uuencoded memo text keeps its encoded bytes; any encoding other than those listed is copied raw.
mimepp::String DecodedBody(const mimepp::Entity& e, bool uudecode) {
  int te = e.headers().contentTransferEncoding();
  if (te == TransferEncodingCode::kBase64 || te == TransferEncodingCode::kQuotedPrintable ||
      (uudecode && te == TransferEncodingCode::kUuencode))
    return mimepp::decode(e.body().textCopy(), te);
  return e.body().textCopy();
}

// Bodies from this size on are left in the message's text until they are read.
constexpr size_t kStoredTextAbove = 64 << 10;

mimepp::Mailbox ToMailbox(const Address& a) { return {a.address(), a.name(), a.charset()}; }

void SetAddresses(mimepp::Headers& h, const char* name, const AddressList& list) {
  // An empty list sets no field and changes none.
  if (list.count() == 0) return;
  std::vector<mimepp::Mailbox> boxes;
  for (int i = 0; i < list.count(); ++i) boxes.push_back(ToMailbox(list.get(i)));
  h.setFieldBody(name, mimepp::encodeMailboxList(boxes));
}

std::string DateText(const Date& d) {
  return mimepp::DateTime(d.year(), d.month(), d.day(), d.hour(), d.minute(), d.second(), d.zone()).asString();
}

// A part to write: its header fields, and either its content with the transfer encoding it
// goes out in, or its parts.
struct OutPart {
  mimepp::Headers headers;
  // A view into the Text or Attachment the part was made from, so that source must outlive the
  // part.
  std::string_view content;
  const mimepp::MemoryFile* file = nullptr;  // the content when a memory file holds it
  // 0 writes the content as it is, 66 writes base64 and 81 writes quoted-printable, matching
  // SetTransferEncodingField.
  int choice = 0;
  std::vector<OutPart> parts;
};

void SetTransferEncodingField(mimepp::Headers& h, int choice) {
  // Any choice other than 66 or 81 removes the field, so the part goes out without a
  // Content-Transfer-Encoding field.
  if (choice == 66)
    h.setFieldBody("Content-Transfer-Encoding", "base64");
  else if (choice == 81)
    h.setFieldBody("Content-Transfer-Encoding", "quoted-printable");
  else
    h.removeFields("Content-Transfer-Encoding");
}

OutPart TextPart(const Text& text, const char* type, const char* subtype, int choice) {
  OutPart part;
  mimepp::MediaType mt(type, subtype);
  if (!text.charset().empty()) mt.setParam("charset", text.charset());
  part.headers.setContentType(mt);
  if (!text.language().empty()) part.headers.setFieldBody("Content-Language", text.language());
  SetTransferEncodingField(part.headers, choice);
  // For a stored body, text() decodes it whole here, so the writing path never reads it piece by
  // piece.
  part.content = text.text();
  part.choice = choice;
  return part;
}

// The header block, the empty line, then the content or each part between the boundaries of
// the Content-Type, as mimepp's assemble lays them out.
void WritePart(mimepp::Sink& out, const mimepp::Headers& headers, const OutPart& part) {
  mimepp::String head;
  headers.assembleTo(head);
  head += "\r\n";
  out.write(head);
  // A part with no children writes its content, and a memory file takes precedence over the string
  // view.
  if (part.parts.empty()) {
    if (part.file)
      mimepp::writeEncoded(out, *part.file, part.choice);
    else
      mimepp::writeEncoded(out, part.content, part.choice);
    return;
  }
  // The boundary comes from the part's own Content-Type, which NewMultipartType filled in.
  const std::string boundary = headers.contentType().param("boundary");
  for (const OutPart& p : part.parts) {
    // Each child is preceded by a boundary line and followed by CRLF; the closing boundary ends
    // with "--".
    out.write("--" + boundary + "\r\n");
    WritePart(out, p.headers, p);
    out.write("\r\n");
  }
  out.write("--" + boundary + "--\r\n");
}

mimepp::MediaType NewMultipartType(const char* type, const char* subtype) {
  mimepp::MediaType mt(type, subtype);
  mt.setParam("boundary", mimepp::newBoundary());
  return mt;
}

// File names and descriptions leave as UTF-8; a text that is not UTF-8 is read in the ANSI
// code page it most likely came from.
std::string FileNameUtf8(const std::string& name) {
  // Text that is already valid UTF-8 passes through; anything else is read as windows-1252.
  if (IsUtf8(name)) return name;
  std::string out;
  CharsetToUtf8(name, "WINDOWS-1252", out);
  return out;
}

OutPart AttachmentPart(const Attachment& a) {
  OutPart part;
  mimepp::Headers& h = part.headers;
  // Both type and subtype must be set, otherwise the part is labelled application/octet-stream.
  bool hasType = !a.type().empty() && !a.subtype().empty();
  mimepp::MediaType mt(hasType ? a.type() : "application", hasType ? a.subtype() : "octet-stream");
  // The charset parameter is added only for type text, compared in any case.
  if (AsciiEqualNoCase(a.type(), "text") && !a.charset().empty()) mt.setParam("charset", a.charset());
  std::string fileName = a.fileName().empty() ? std::string() : FileNameUtf8(a.fileName());
  if (!fileName.empty()) mt.setParam("name", fileName);
  h.setContentType(mt);
  // content() decodes a stored content whole at this point. When contentFile is set, content() is
  // empty and WritePart writes from the file.
  part.content = a.content();
  part.file = a.contentFile().get();
  if (a.type() != "message") {
    // Any value other than 81, including the default -1, becomes base64. A message attachment
    // keeps choice 0 and gets no Content-Transfer-Encoding field.
    part.choice = a.transferEncoding == 81 ? 81 : 66;
    SetTransferEncodingField(h, part.choice);
  }
  // Message text keeps its bytes; only its line ends become CRLF as mail requires.
  mimepp::DispositionType dt(a.disposition().empty() ? std::string("attachment") : a.disposition());
  if (!fileName.empty()) dt.setParam("filename", fileName);
  h.setFieldBody("Content-Disposition", dt.encode());
  if (!a.description().empty())
    h.setFieldBody("Content-Description", mimepp::encodeHeaderText(FileNameUtf8(a.description()), "UTF-8"));
  return part;
}

}  // namespace

// ---- helpers of the parsing steps ------------------------------------------------------------

void parseTextEntity(const mimepp::Entity& entity, Text& text, bool& flowed, bool& html) {
  const mimepp::Headers& h = entity.headers();
  mimepp::MediaType ct = h.contentType();
  // US-ASCII is the default when the Content-Type has no charset parameter.
  std::string charset = "US-ASCII";
  std::string param = ct.param("charset");
  if (!param.empty()) charset = param;
  flowed = AsciiEqualNoCase(ct.param("format"), "flowed");
  // html needs an explicit Content-Type, while flowed is read from whatever contentType() returns.
  html = h.hasContentType() && AsciiEqualNoCase(ct.subtype(), "html");
  std::string language;
  if (const mimepp::Field* f = h.findField("Content-Language")) {
    // Only the first language of a comma list is kept, with trailing spaces trimmed: "en, fr"
    // gives "en". Leading spaces stay.
    language = f->fieldBody().substr(0, f->fieldBody().find(','));
    while (!language.empty() && std::isspace(static_cast<unsigned char>(language.back()))) language.pop_back();
  }
  // A large body in a charset kept as it is stays where it lies until it is read.
  const int encoding = h.contentTransferEncoding();
  std::string name;
  int codePage = 0;
  std::shared_ptr<const void> keep;
  // The body is left in place only when three things hold: it is not uuencoded, the charset lookup
  // answers false, and mimepp has the body in place at 64 KiB or more. Every other case is decoded
  // and passed to setFromCharset.
  if (encoding != TransferEncodingCode::kUuencode && !CharsetToCodePage(charset, name, codePage)) {
    if (std::optional<std::string_view> bytes = entity.body().storedInPlace(keep);
        bytes && bytes->size() >= kStoredTextAbove) {
      // keep moves into the Stored value and holds the bytes where they lie.
      text.setStored(Text::Stored{*bytes, encoding, std::move(keep)}, charset, codePage, language);
      return;
    }
  }
  text.setFromCharset(DecodedBody(entity, false), charset, language);
}

std::string partialNotice(const mimepp::MediaType& type) {
  std::string total = type.param("total");
  // With number=2 and no total parameter the notice reads "[This is part 2 of a total of ?
  // parts]".
  return "[This is part " + type.param("number") + " of a total of " + (total.empty() ? "?" : total) + " parts]";
}

std::string externalBodyNotice(const mimepp::Entity& entity) {
  std::string out = "[The body of this message is stored elsewhere]\n\n";
  mimepp::MediaType ct = entity.headers().contentType();
  // Each Content-Type parameter is listed on its own line as name:value.
  for (const auto& p : ct.params()) out += p.name + ":" + p.value + "\n";
  out += "\n";
  // The encapsulated header part: the body up to its first empty line.
  const std::string& body = entity.body().text();
  size_t pos = 0;
  // The loop stops at the first line that is exactly LF or CRLF, with pos at its start, so the
  // empty line is left out. A body with no empty line is copied whole.
  while (pos < body.size()) {
    size_t eol = body.find('\n', pos);
    size_t end = eol == std::string::npos ? body.size() : eol + 1;
    std::string_view line(body.data() + pos, end - pos);
    if (line == "\n" || line == "\r\n") break;
    pos = end;
  }
  out += body.substr(0, pos);
  return out;
}

bool hasTextPart(const mimepp::Entity& entity) {
  int type = TypeOf(entity);
  if (type == MediaTypeCode::kText) return true;
  // Only text parts and multipart entities can count; message and other types answer false, and a
  // multipart searches all its children recursively.
  if (type != MediaTypeCode::kMultipart) return false;
  for (int i = 0; i < entity.body().numBodyParts(); ++i) {
    if (hasTextPart(entity.body().bodyPartAt(i))) return true;
  }
  return false;
}

void parseAttachmentEntity(const mimepp::Entity& entity, Attachment& attachment) {
  const mimepp::Headers& h = entity.headers();
  if (h.hasContentType()) {
    mimepp::MediaType ct = h.contentType();
    attachment.mediaType(ct.type(), ct.subtype());
  }
  std::string fileName;
  if (h.hasField("Content-Disposition")) {
    // The Content-Disposition filename parameter wins, and the Content-Type name parameter is the
    // fallback.
    fileName = mimepp::DispositionType::parse(h.fieldBody("Content-Disposition")).param("filename");
  }
  if (fileName.empty()) fileName = h.contentType().param("name");
  attachment.fileName(fileName);
  if (const mimepp::Field* f = h.findField("Content-Description")) {
    // Encoded words are decoded, and the description handed on in UTF-8 like the file name.
    std::string charset, utf8;
    std::string text = mimepp::decodeHeaderText(f->fieldBody(), charset);
    // Conversion is tried only for charsets other than UTF-8 and US-ASCII; if it fails, the
    // decoded text is kept as it came.
    if (!AsciiEqualNoCase(charset, "UTF-8") && !AsciiEqualNoCase(charset, "US-ASCII") &&
        CharsetToUtf8(text, charset.c_str(), utf8))
      text = std::move(utf8);
    attachment.description(text);
  }
  // A large content stays where it lies until it is read; uuencoded ones are decoded whole.
  const int encoding = h.contentTransferEncoding();
  std::shared_ptr<const void> keep;
  // Uuencoded content is always decoded whole, because the stored path keeps the transfer encoding
  // for later decoding.
  if (encoding != TransferEncodingCode::kUuencode) {
    if (std::optional<std::string_view> bytes = entity.body().storedInPlace(keep);
        bytes && bytes->size() >= kStoredTextAbove) {
      attachment.setStored(Text::Stored{*bytes, encoding, std::move(keep)});
      return;
    }
  }
  // Passing true also undoes uuencode here, unlike the memo text path.
  attachment.content(DecodedBody(entity, true));
}

// ---- parsing ---------------------------------------------------------------------------

void Message::parseFrom(const mimepp::String& text) { parseFrom(std::make_shared<mimepp::String>(text)); }

void Message::parseFrom(std::shared_ptr<mimepp::String> text) {
  mimepp::Message message(std::move(text));
  parseTree(message);
}

void Message::parseInPlace(std::string_view text, std::function<void(std::string_view)> readPast) {
  mimepp::Message message = mimepp::Message::InPlace(text, std::move(readPast));
  parseTree(message);
}

void Message::parseTree(mimepp::Message& message) {
  // The lists, flags and alternate text are reset before any step runs. _date is not reset, so
  // without a parsable Date field it keeps its earlier value.
  message.parse();
  _headers = message.headers();
  _toRecipients = AddressList();
  _ccRecipients = AddressList();
  _bccRecipients = AddressList();
  _attachments = AttachmentList();
  _memoTextFlowed = _memoTextHtml = _altMemoTextHtml = false;
  isRawBody = false;
  _alternateMemoText = Text();

  parseOriginator(message, _originator);
  parseRecipients(message, "to", _toRecipients);
  parseRecipients(message, "cc", _ccRecipients);
  // A sent message (from the Sent Items folder) keeps its blind copies.
  parseRecipients(message, "bcc", _bccRecipients);

  // dt is reused for both fields, and its 1970 starting values reach a field only through a
  // successful parse.
  mimepp::DateTime dt(1970, 1, 1, 0, 0, 0, 0);
  if (message.headers().hasField("Date") && dt.parse(message.headers().fieldBody("Date"))) {
    _date.setValues(dt.year(), dt.month(), dt.day(), dt.hour(), dt.minute(), dt.second(), dt.zone());
  }
  if (message.headers().hasField("X-ARVO_CLIENT_SUBMIT") && dt.parse(message.headers().fieldBody("X-ARVO_CLIENT_SUBMIT"))) {
    _submit.setValues(dt.year(), dt.month(), dt.day(), dt.hour(), dt.minute(), dt.second(), dt.zone());
  } else {
    // Without that field, or when it cannot be parsed, the submit time equals the message date.
    _submit = _date;
  }

  parseSubject(message, _subject);
  // This must run before parseAttachments, because it may add a signed or encrypted part to
  // _attachments, which was emptied above.
  parseMemoText(message, _memoText);
  parseAttachments(message, _attachments);
}

void Message::parseOriginator(mimepp::Message& message, Address& originator) {
  originator.set("", "", "US-ASCII");
  if (!message.headers().hasField("From")) return;
  // The first mailbox that is not a group wins. If there is none, the originator stays empty with
  // charset US-ASCII.
  for (const auto& e : mimepp::parseAddressList(message.headers().fieldBody("From"))) {
    if (e.isGroup) continue;
    originator.set(e.mailbox.address, e.mailbox.displayName, e.mailbox.charset);
    return;
  }
}

void Message::parseRecipients(mimepp::Message& message, const std::string& fieldName, AddressList& list) {
  const mimepp::Headers& h = message.headers();
  for (int i = 0; i < h.numFields(); ++i) {
    // Every field whose name matches in any case is read, so repeated To fields add up in order.
    if (!AsciiEqualNoCase(h.fieldAt(i).fieldName(), fieldName)) continue;
    for (const auto& e : mimepp::parseAddressList(h.fieldAt(i).fieldBody())) {
      if (e.isGroup) {
        // A group becomes an entry with no address, holding the group's name.
        list.add(Address("", e.groupName, ""));
      } else {
        list.add(Address(e.mailbox.address, e.mailbox.displayName, e.mailbox.charset));
      }
    }
  }
}

void Message::parseSubject(mimepp::Message& message, Text& subject) {
  if (!message.headers().hasField("Subject")) {
    subject.set("", "US-ASCII");
    return;
  }
  std::string charset;
  std::string text = mimepp::decodeHeaderText(message.headers().fieldBody("Subject"), charset);
  // The charset is the one decodeHeaderText reports for the decoded text.
  subject.set(text, charset);
}

void Message::parseMemoText(mimepp::Message& message, Text& text) {
  text.set("", "US-ASCII");
  switch (TypeOf(message)) {
    case MediaTypeCode::kText: parseMemoText_Text(message, text); break;
    case MediaTypeCode::kMessage: parseMemoText_Message(message, text); break;
    case MediaTypeCode::kMultipart: parseMemoText_Multipart(message, text, _alternateMemoText); break;
    default: break;
  }
}

void Message::parseMemoText_Text(mimepp::Message& message, Text& text) {
  parseTextEntity(message, text, _memoTextFlowed, _memoTextHtml);
}

void Message::parseMemoText_Message(mimepp::Message& message, Text& text) {
  mimepp::MediaType ct = message.headers().contentType();
  std::string subtype = AsciiToLower(ct.subtype());
  if (subtype == "partial") {
    text.set(partialNotice(ct), "US-ASCII");
  } else if (subtype == "external-body") {
    text.set(externalBodyNotice(message), "US-ASCII");
  } else {
    text.set(message.body().text(), "US-ASCII");
  }
}

void Message::parseMemoText_Multipart(mimepp::Message& message, Text& main, Text& alternative) {
  main.set("", "US-ASCII");
  parseMemoText_Multipart_Recursive(message, main, alternative, _memoTextFlowed, _memoTextHtml, _altMemoTextHtml);
}

void Message::parseMemoText_Multipart_Recursive(const mimepp::Entity& entity, Text& main, Text& alternative,
                                                bool& flowed, bool& html, bool& alternativeHtml) {
  int type = TypeOf(entity);
  if (type == MediaTypeCode::kText) {
    parseTextEntity(entity, main, flowed, html);
    return;
  }
  const mimepp::Body& body = entity.body();
  if (type != MediaTypeCode::kMultipart || body.numBodyParts() == 0) return;
  std::string subtype = AsciiToLower(entity.headers().contentType().subtype());
  if (subtype == "alternative") {
    // The first alternative fills main and the last fills alternative. With multipart/alternative
    // holding text/plain then text/html, main is the plain text and _altMemoTextHtml becomes true.
    // A single-part alternative fills both from the same part, and flowed follows whichever was
    // parsed last.
    parseMemoText_Multipart_Recursive(body.bodyPartAt(0), main, main, flowed, html, html);
    parseMemoText_Multipart_Recursive(body.bodyPartAt(body.numBodyParts() - 1), alternative, alternative, flowed,
                                      alternativeHtml, alternativeHtml);
  } else if (subtype == "signed" || subtype == "encrypted") {
    Attachment signedPart;
    signedPart.mediaType("multipart", subtype);
    // The entity is rebuilt as a standalone MIME text, keeping its original Content-Type field
    // with all its parameters.
    signedPart.content("MIME-Version: 1.0\r\nContent-Type: " + entity.headers().fieldBody("Content-Type") +
                       "\r\n\r\n" + body.text());
    _attachments.add(std::move(signedPart));
    isRawBody = true;
  } else {
    // For any other multipart, such as mixed, only the first part is searched for the memo text.
    parseMemoText_Multipart_Recursive(body.bodyPartAt(0), main, alternative, flowed, html, alternativeHtml);
  }
}

void Message::parseAttachments(mimepp::Message& message, AttachmentList& list) {
  switch (TypeOf(message)) {
    case MediaTypeCode::kText: break;
    case MediaTypeCode::kMessage: parseAttachments_Message(message, list); break;
    case MediaTypeCode::kMultipart: parseAttachments_Multipart(message, list); break;
    // A top entity of any other type becomes the only attachment.
    default: parseAttachments_Simple(message, list); break;
  }
}

void Message::parseAttachments_Simple(mimepp::Message& message, AttachmentList& list) {
  Attachment a;
  parseAttachmentEntity(message, a);
  list.add(std::move(a));
}

void Message::parseAttachments_Message(mimepp::Message& message, AttachmentList& list) {
  // Nothing is added when the body holds no encapsulated message.
  if (!message.body().message()) return;
  mimepp::MediaType ct = message.headers().contentType();
  Attachment a;
  a.mediaType(ct.type(), ct.subtype());
  a.content(message.body().text());
  list.add(std::move(a));
}

void Message::parseAttachments_MessageB(mimepp::BodyPart&, AttachmentList&) {}

void Message::parseAttachments_Multipart(mimepp::Message& message, AttachmentList& list) {
  std::string subtype = AsciiToLower(message.headers().contentType().subtype());
  // These subtypes add nothing here; their content was handled by the memo step.
  if (subtype == "alternative" || subtype == "signed" || subtype == "encrypted") return;
  const mimepp::Body& body = message.body();
  for (int i = 0; i < body.numBodyParts(); ++i) {
    // Part 0 is skipped only when it holds a text part, because that is where the memo text came
    // from.
    if (i == 0 && hasTextPart(body.bodyPartAt(0))) continue;
    Attachment a;
    parseAttachmentEntity(body.bodyPartAt(i), a);
    list.add(std::move(a));
  }
}

// ---- writing -----------------------------------------------------------------------------

void Message::encodeHeaders() {
  mimepp::Headers& h = _mimeMessage.headers();
  h.setFieldBody("Mime-Version", "1.0");
  // From is always written, even when the originator is empty.
  h.setFieldBody("From", mimepp::encodeMailboxList({ToMailbox(_originator)}));
  SetAddresses(h, "To", _toRecipients);
  SetAddresses(h, "Cc", _ccRecipients);
  SetAddresses(h, "Bcc", _bccRecipients);
  h.setFieldBody("Subject", mimepp::encodeHeaderText(_subject.text(), _subject.charset()));
  h.setFieldBody("Date", DateText(_date));
  h.setFieldBody("X-ARVO_CLIENT_SUBMIT", DateText(_submit));
}

int Message::chooseTransferEncoding(const Text& text) const {
  // Only bytes 32 to 126 count as printable. CR, LF and tab fall outside that range, so a text
  // holding any of them is not printable.
  bool printable = std::all_of(text.text().begin(), text.text().end(), [](char c) {
    auto b = static_cast<unsigned char>(c);
    return b >= 32 && b <= 126;
  });
  const std::string& cs = text.charset();
  // US-ASCII text is never encoded, whatever its bytes.
  if (AsciiEqualNoCase(cs, "US-ASCII")) return 0;
  // The Windows pages label the mail client's ANSI text: plain text stays unencoded, other
  // text goes quoted-printable, so that a message that happens to be ASCII is not base64.
  bool windows = AsciiStartsWithNoCase(cs, "windows-125");
  // Every charset outside windows-125x and ISO-8859 goes out in base64, UTF-8 included.
  if (!windows && !AsciiStartsWithNoCase(cs, "ISO-8859")) return 66;
  if (printable) return 0;
  // windows-1252 text with é gives 81. ISO-8859-1 gives 81, while ISO-8859-5 with the same kind of
  // byte gives 66.
  if (windows) return 81;
  for (const char* latin : {"ISO-8859-1", "ISO-8859-2", "ISO-8859-3", "ISO-8859-4", "ISO-8859-9"}) {
    if (AsciiEqualNoCase(cs, latin)) return 81;
  }
  return 66;
}

void Message::serializeTo(mimepp::String& out) {
  out.clear();
  mimepp::StringSink sink(out);
  serializeTo(sink);
}

void Message::serializeTo(mimepp::Sink& out) {
  encodeHeaders();
  mimepp::Headers& h = _mimeMessage.headers();
  // The body is reset on each call, while setFieldBody replaces header fields, so calling
  // serializeTo again writes the message afresh.
  _mimeMessage.body() = mimepp::Body();
  if (isRawBody) {
    // The raw body begins with the stored entity's own header fields; a MIME-Version among
    // them would make ours a second one.
    if (mimepp::Headers::parse(rawBody).hasField("MIME-Version")) h.removeFields("Mime-Version");
    // On this path a Message-ID is written only when one is set, and none is generated.
    if (!messageId.empty()) h.setFieldBody("Message-ID", messageId);
    mimepp::String head;
    h.assembleTo(head);
    out.write(head);
    out.write(rawBody);
    return;
  }
  // A new Message-ID is generated when none is set.
  h.setFieldBody("Message-ID", messageId.empty() ? mimepp::newMessageId() : messageId);
  OutPart top;
  if (_attachments.count() > 0) {
    // The mixed layout is the memo part (plain text, or an alternative holding plain then html)
    // followed by each attachment in list order.
    h.setContentType(NewMultipartType("Multipart", "Mixed"));
    if (_hasAlternateMemoText) {
      OutPart alternative;
      alternative.headers.setContentType(NewMultipartType("Multipart", "Alternative"));
      // In this branch memoTextEncoding is not consulted; both texts use chooseTransferEncoding.
      alternative.parts.push_back(
          TextPart(_alternateMemoText, "Text", "Plain", chooseTransferEncoding(_alternateMemoText)));
      alternative.parts.push_back(TextPart(_memoText, "Text", "html", chooseTransferEncoding(_memoText)));
      top.parts.push_back(std::move(alternative));
    } else {
      top.parts.push_back(TextPart(_memoText, "Text", "Plain", chooseTransferEncoding(_memoText)));
    }
    for (int i = 0; i < _attachments.count(); ++i) top.parts.push_back(AttachmentPart(*_attachments.get(i)));
  } else if (_hasAlternateMemoText) {
    h.setContentType(NewMultipartType("Multipart", "Alternative"));
    top.parts.push_back(TextPart(_alternateMemoText, "Text", "Plain", chooseTransferEncoding(_alternateMemoText)));
    // A memoTextEncoding of 0 or more overrides the choice made from the text.
    int choice = memoTextEncoding >= 0 ? memoTextEncoding : chooseTransferEncoding(_memoText);
    top.parts.push_back(TextPart(_memoText, "Text", "html", choice));
  } else {
    // A Content-Type already on the headers is kept; only a missing one becomes text/plain.
    if (!h.hasContentType()) {
      mimepp::MediaType mt("text", "plain");
      if (!_memoText.charset().empty()) mt.setParam("charset", _memoText.charset());
      h.setContentType(mt);
    }
    if (!_memoText.language().empty()) h.setFieldBody("Content-Language", _memoText.language());
    top.choice = memoTextEncoding >= 0 ? memoTextEncoding : chooseTransferEncoding(_memoText);
    SetTransferEncodingField(h, top.choice);
    // The content is a view into _memoText, which outlives the WritePart call below.
    top.content = _memoText.text();
  }
  // The top part is written with the message's own headers, so the boundary WritePart uses is the
  // one set on h.
  WritePart(out, h, top);
}

}  // namespace mail
