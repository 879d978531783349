/*
 * Builds an Internet message from text parts, attachments and address fields, or reads one into a
 * tree of entities. Writing starts with SetPlainText, SetHtmlText, AddAttachment and AddRelated;
 * Compose then gives every multipart entity a boundary, writes the header block into output with
 * WriteMimeMessage and appends the root's text. Reading happens in Parse: the header block fills
 * the document's fields, and its Content-* fields go to a temporary headerRoot_. The root entity
 * is then made from that entity, and its SetBody reads the parts below it. ClassifyParts
 * afterwards sorts the tree into plain text, html, related parts, attachments and other parts.
 */
#include "Pelmora/mime/MimeDocument.h"

#include <filesystem>
#include <set>

#include "mail/mimepp.h"
#include "platform/win/ascii.h"
#include "platform/win/time.h"

namespace {

constexpr std::size_t kBufferSize = 10240;

// "Name" <address>, an encoded-word name <address>, or <address> alone.
std::string FormatMailbox(const std::string& name, const std::string& address) {
  // With no name the result is just "<user@host>"; an ASCII name goes through QuotedString, any
  // other name through EncodeHeaderText, followed by a space and the angle address.
  std::string angle = "<" + HeaderSafe(address) + ">";
  if (name.empty()) return angle;
  return (IsAscii(name) ? QuotedString(name) : EncodeHeaderText(name)) + " " + angle;
}

// Header fields that WriteMimeMessage writes from the document's own values.
bool IsOwnField(const std::string& name) {
  static const char* const kOwn[] = {"from", "to", "cc", "subject", "date", "mime-version", "x-priority",
                                     "x-ms-mail-priority", "x-mailer", "importance"};
  for (const char* own : kOwn)
    if (name == own) return true;
  // Names are compared exactly, so only lower-case names match, and every field starting with
  // "content-" counts because the root's content lines are written separately.
  return name.rfind("content-", 0) == 0;
}

void EnsureBoundaries(CMimeEntity& entity, int depth) {
  // Only multipart entities carry boundaries, so non-multipart entities and anything deeper than
  // kMaxMimeDepth end the walk.
  if (!entity.IsMultipart() || depth > kMaxMimeDepth) return;
  if (entity.boundary.empty()) entity.boundary = mimepp::newBoundary();
  for (const auto& child : entity.children) EnsureBoundaries(*child, depth + 1);
  // An alternative's plain and html parts are visited too, because its Write uses them instead of
  // its children when either is set.
  if (auto* alternative = dynamic_cast<CMimeAlternative*>(&entity)) {
    if (alternative->plainPart) EnsureBoundaries(*alternative->plainPart, depth + 1);
    if (alternative->htmlPart) EnsureBoundaries(*alternative->htmlPart, depth + 1);
  }
}

// A file name not yet used in this run: "name (2).ext", "name (3).ext" ... after the first.
std::string UniqueName(const std::string& name, std::set<std::string>& used) {
  std::string candidate = name;
  std::size_t dot = name.rfind('.');
  // A leading dot or no dot means no extension: "readme" becomes "readme (2)" and ".profile"
  // becomes ".profile (2)", while "a.txt" becomes "a (2).txt".
  if (dot == 0 || dot == std::string::npos) dot = name.size();
  // The loop ends once insert reports a new name, so the name returned is already recorded in
  // used.
  for (int n = 2; !used.insert(candidate).second; ++n)
    candidate = name.substr(0, dot) + " (" + std::to_string(n) + ")" + name.substr(dot);
  return candidate;
}

}  // namespace

CMimeDocument::CMimeDocument() : rawHeader(kBufferSize, kBufferSize), output(kBufferSize, kBufferSize) {}

// ---- writing -----------------------------------------------------------------------------

void CMimeDocument::SetTextPart(MimeEntityPtr& part, const char* partSubtype, std::string_view text) {
  // The part is made and added to parts only on the first call; later calls only replace its body.
  if (!part) {
    part = std::make_shared<CMimeEntity>();
    part->type = "text";
    part->subtype = partSubtype;
    part->charset = "ISO-8859-1";
    part->transferEncoding = "quoted-printable";
    part->document = this;
    parts.push_back(part);
  }
  part->body.SetCounted(text, kBufferSize);
  // A body marked as not encoded is passed through the quoted-printable codec by WriteBodyText
  // when written.
  part->encoded = false;
}

void CMimeDocument::SetPlainText(std::string_view text) { SetTextPart(plainPart, "plain", text); }

void CMimeDocument::SetHtmlText(std::string_view text) { SetTextPart(htmlPart, "html", text); }

bool CMimeDocument::AddAttachment(MimeEntityPtr entity) {
  if (!entity) return false;
  attachments.push_back(std::move(entity));
  return true;
}

bool CMimeDocument::AddRelated(MimeEntityPtr entity) {
  if (!htmlPart || !entity) return false;
  // The entity goes into both parts and the html part's related list, whereas AddAttachment only
  // touches attachments.
  parts.push_back(entity);
  htmlPart->relatedParts.push_back(std::move(entity));
  return true;
}

void CMimeDocument::CollectParts(CMimeEntity& entity) {
  entity.relatedParts.clear();
  // Attachments come before other parts in both lists.
  for (const auto* list : {&attachments, &otherParts}) {
    for (const MimeEntityPtr& part : *list) {
      // An entity among its own parts would be written without end.
      if (part.get() == &entity) continue;
      // A multipart part keeps its own boundary: the root's would end it early.
      if (!part->IsMultipart()) part->boundary = root ? root->boundary : "";
      entity.relatedParts.push_back(part);
      entity.children.push_back(part);
    }
  }
}

void CMimeDocument::WriteBody() {
  // full is false because the header block already carries the root's Content-Type, so the root
  // writes at most its delimiter line here.
  if (root) root->Write(output, "", false);
}

std::string CMimeDocument::Compose() {
  // Boundaries must exist before WriteMimeMessage, which writes the root's boundary into the
  // Content-Type that the delimiters written by WriteBody have to match.
  if (root) EnsureBoundaries(*root, 0);
  WriteMimeMessage(*this);
  WriteBody();
  // WriteMimeMessage resets output and WriteBody appends to it, so the view holds the header block
  // and the body; without a root only the header block comes back.
  return std::string(output.View());
}

const char* CMimeDocument::PlainText() const { return plainPart ? plainPart->body.Text() : nullptr; }

const char* CMimeDocument::HtmlText() const { return htmlPart ? htmlPart->body.Text() : nullptr; }

int CMimeDocument::SaveParts(const std::string& name, const std::string& folder) {
  std::set<std::string> used;
  int failures = 0;
  int counter = 0;
  std::string base = SafePartFileName(name);
  // A name that sanitises to nothing falls back to "message", giving message.txt and message.html.
  if (base.empty()) base = "message";
  auto save = [&](const std::string& fileName, std::string_view bytes) {
    std::filesystem::path path = std::filesystem::path(folder) / UniqueName(fileName, used);
    if (!WriteDataFile(path.string(), bytes)) ++failures;
  };
  auto savePart = [&](const CMimeEntity& part) {
    std::string fileName = SafePartFileName(!part.location.empty() ? part.location : part.name);
    // counter moves only for parts with neither location nor name, giving attach0, attach1 and so
    // on.
    if (fileName.empty()) fileName = "attach" + std::to_string(counter++);
    save(fileName, part.body.View());
  };
  if (plainPart) save(base + ".txt", plainPart->body.View());
  if (htmlPart) {
    save(base + ".html", htmlPart->body.View());
    // One used set serves every file, so two attachments named "a.pdf" are saved as "a.pdf" and "a
    // (2).pdf".
    for (const auto& related : htmlPart->relatedParts) savePart(*related);
  }
  for (const auto& attachment : attachments) savePart(*attachment);
  return failures;
}

void CMimeDocument::DeleteParts() {
  // Attachments, other parts and the root stay as they are.
  parts.clear();
  plainPart.reset();
  htmlPart.reset();
}

std::string WriteMimeMessage(CMimeDocument& document) {
  CTextBuffer& out = document.output;
  out.Reset(1000, 1000);
  out.Append("From: " + FormatMailbox(document.senderName, document.senderAddress) + "\r\n");
  // Kind 0 gives the To field and kind 1 the Cc field; addresses of any other kind are not
  // written.
  for (int kind : {0, 1}) {
    bool first = true;
    for (const MimeAddress& a : document.addresses) {
      if (a.kind != kind) continue;
      // Later addresses of the same kind follow a comma, CR LF and a tab, so two To addresses
      // share one folded field.
      out.Append(first ? (kind == 0 ? "To: " : "Cc: ") : ",\r\n\t");
      out.Append(FormatMailbox(a.displayName, a.address));
      first = false;
    }
    // If first is still true, no address of this kind exists and no field is written.
    if (!first) out.Append("\r\n");
  }
  out.Append("Subject: " + EncodeHeaderText(document.subject) + "\r\n");
  FILETIME now{};
  GetSystemTimeAsFileTime(&now);
  // The Date field is always the time of writing, not the dateText or date read by Parse.
  out.Append("Date: " + FormatRfc822Date(now) + "\r\n");
  out.Append("Mime-Version: 1.0\r\n");
  if (const MimeEntityPtr& root = document.root) {
    if (root->IsMultipart()) {
      out.Append("Content-Type: " + HeaderSafe(root->type) + "/" + HeaderSafe(root->subtype) + ";\r\n");
      if (!root->relatedSubtype.empty())
        out.Append("\ttype=" + QuotedString(root->relatedType + "/" + root->relatedSubtype) + ";\r\n");
      out.Append("\tboundary=" + QuotedString(root->boundary) + "\r\n");
    } else if (root->type.empty()) {
      out.Append("Content-Type: text/plain\r\n");
    } else {
      out.Append(root->ContentHeaderLines());
    }
  }
  out.Append("X-Priority: 3 (Normal)\r\n");
  out.Append("X-MS-Mail-Priority: Normal\r\n");
  out.Append("X-Mailer: ZEMTRA Arvolin beta 0.9\r\n");
  out.Append("Importance: Normal\r\n");
  for (const auto& [name, value] : document.headerPairs) {
    // Fields read by Parse are written back unless they are malformed or already written above, so
    // a parsed message gets no second From or Content-Type.
    if (!IsFieldName(name) || IsOwnField(name)) continue;
    out.Append(name + ": " + HeaderSafe(value) + "\r\n");
  }
  out.Append("\r\n");
  return std::string(out.View());
}

// ---- reading -----------------------------------------------------------------------------

void CMimeDocument::Parse(std::string_view text, bool headersOnly) {
  // Every field filled from a header block is emptied first, so one document can be parsed again;
  // parts is left as it is.
  addresses.clear();
  headerPairs.clear();
  root.reset();
  plainPart.reset();
  htmlPart.reset();
  attachments.clear();
  otherParts.clear();
  mimeVersion.clear();
  dateText.clear();
  date = FILETIME{};
  subject.clear();
  messageId.clear();
  senderName.clear();
  senderAddress.clear();

  // headerRoot_ lives only for this parse: ParseHeaderField hands it the Content-* fields, which
  // give the root its type, boundary and encoding.
  headerRoot_ = std::make_shared<CMimeEntity>();
  headerRoot_->document = this;
  LineCursor cursor{text};
  ParseHeaderBlock(cursor);
  // A message without a Content-Type is taken as text/plain.
  if (headerRoot_->type.empty()) headerRoot_->type = "text";
  if (headerRoot_->subtype.empty()) headerRoot_->subtype = "plain";
  type = headerRoot_->type;
  subtype = headerRoot_->subtype;
  if (!headersOnly) {
    // CreateMimeEntity picks the entity class by media type, and the SetBody call below either
    // decodes the body or, in the classes that read parts, builds the entities beneath it.
    root = CreateMimeEntity(type, subtype);
    root->CopyFrom(*headerRoot_);
    root->document = this;
    // The root starts at the document's nesting depth, which limits how far its parts are read.
    root->depth = depth;
    root->SetBody(cursor.Rest());
  }
  // Once it is dropped, later ParseHeaderField calls skip the Content-* branch.
  headerRoot_.reset();
}

void CMimeDocument::ParseHeaderBlock(LineCursor& cursor) {
  // folderClass is cleared here rather than in Parse, so a block without X-FolderClass leaves it
  // empty.
  folderClass.clear();
  rawHeader.Reset(kBufferSize, kBufferSize);
  ReadHeaderBlock(
      cursor, [this](std::string_view field) { ParseHeaderField(field); },
      [this](std::string_view line) {
        // Each raw line of the block is kept in rawHeader, followed by CR LF.
        rawHeader.Append(line);
        rawHeader.Append("\r\n");
      });
}

void CMimeDocument::ParseHeaderField(std::string_view field) {
  std::string name, value;
  // A field that does not split into name and value is neither interpreted nor recorded.
  if (!SplitHeaderField(field, name, value)) return;
  if (name == "subject") {
    subject = DecodeHeaderWords(value);
  } else if (name == "message-id") {
    messageId = ExtractAngle(value);
  } else if (name == "from") {
    // Only the first mailbox that is not a group becomes the sender.
    for (const mimepp::AddressEntry& e : mimepp::parseAddressList(value)) {
      if (e.isGroup) continue;
      senderName = CharsetToAnsi(e.mailbox.displayName, e.mailbox.charset);
      senderAddress = e.mailbox.address;
      break;
    }
  } else if (name == "cc") {
    ParseAddressList(*this, value, 1);
  } else if (name == "to") {
    ParseAddressList(*this, value, 0);
  } else if (name == "date") {
    dateText = value;
    ParseRfc822Date(value, date);
  } else if (name == "mime-version") {
    mimeVersion = value;
  } else if (name == "x-folderclass") {
    folderClass = value;
  } else if (name.rfind("content-", 0) == 0 && headerRoot_) {
    headerRoot_->ParseHeaderField(field);
  }
  // Every field that splits is recorded, whether interpreted or not, in header order and with
  // repeats, so FindHeader returns the first occurrence.
  headerPairs.emplace_back(std::move(name), std::move(value));
}

std::string CMimeDocument::FindHeader(std::string_view name) const {
  for (const auto& [key, value] : headerPairs)
    if (key == name) return value;
  return "";
}

void CMimeDocument::ClassifyAlternative(const CMimeEntity& entity) {
  // A later text/plain or text/html child replaces an earlier one, text children of other subtypes
  // are dropped, and non-text children go to otherParts.
  for (const MimeEntityPtr& child : entity.children) {
    if (child->type != "text") {
      otherParts.push_back(child);
    } else if (child->subtype == "plain") {
      plainPart = child;
    } else if (child->subtype == "html") {
      htmlPart = child;
    }
  }
}

void CMimeDocument::ClassifyStep(const MimeEntityPtr& entity) {
  // An alternative is sorted into text parts; any other entity, multipart or not, becomes an
  // attachment.
  if (entity->IsMultipart() && entity->subtype == "alternative") ClassifyAlternative(*entity);
  else attachments.push_back(entity);
}

void CMimeDocument::ClassifyParts() {
  // A single-part root sorts nothing, leaving plainPart and htmlPart null; multipart subtypes
  // other than the three below leave every list empty.
  if (!root || !root->IsMultipart()) return;
  if (root->subtype == "alternative") {
    ClassifyAlternative(*root);
  } else if (root->subtype == "related") {
    for (const MimeEntityPtr& child : root->children) ClassifyStep(child);
  } else if (root->subtype == "mixed") {
    for (const MimeEntityPtr& child : root->children) {
      if (child->IsMultipart() && child->subtype == "related") {
        for (const MimeEntityPtr& inner : child->children) {
          // Leaf entities of a related part become related parts of the html part if one was
          // already found, and otherwise related parts of the related entity itself.
          if (!inner->IsMultipart()) (htmlPart ? htmlPart->relatedParts : child->relatedParts).push_back(inner);
          else if (inner->subtype == "alternative") ClassifyAlternative(*inner);
        }
      }
      // Each child, a related entity included, then goes through ClassifyStep.
      ClassifyStep(child);
    }
  }
}

void ParseAddressList(CMimeDocument& document, std::string_view text, int kind) {
  for (const mimepp::AddressEntry& e : mimepp::parseAddressList(text)) {
    // Group entries are skipped, and each display name is converted from its charset to the ANSI
    // code page.
    if (e.isGroup) continue;
    document.addresses.push_back(
        MimeAddress{kind, CharsetToAnsi(e.mailbox.displayName, e.mailbox.charset), e.mailbox.address});
  }
}
