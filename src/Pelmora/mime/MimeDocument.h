// One Internet message of the provider's MIME component: written from its fields and parts
// (Compose), or read into a tree of entities (Parse) whose parts are then sorted into plain
// text, html, related parts and others (ClassifyParts).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Pelmora/mime/MimeEntity.h"
#include "Pelmora/mime/TextBuffer.h"
#include "platform/win/wintypes.h"

struct MimeAddress {
  int kind = 0;  // 0 To, 1 Cc
  std::string displayName;
  std::string address;
};

class CMimeDocument {
 public:
  CMimeDocument();
  virtual ~CMimeDocument() = default;
  CMimeDocument(const CMimeDocument&) = delete;
  CMimeDocument& operator=(const CMimeDocument&) = delete;

  // ---- writing
  // Replace the body of the plain (html) part, or make the part: ISO-8859-1, quoted-printable.
  void SetPlainText(std::string_view text);
  void SetHtmlText(std::string_view text);
  bool AddAttachment(MimeEntityPtr entity);
  // False without an html part to relate the entity to.
  bool AddRelated(MimeEntityPtr entity);
  // Makes the attachments and other parts the related parts and children of entity, each
  // with the root's boundary.
  void CollectParts(CMimeEntity& entity);
  void WriteBody();
  // The whole message text: the header block of WriteMimeMessage and the root.
  std::string Compose();
  // The body text of the plain (html) part; null without one.
  const char* PlainText() const;
  const char* HtmlText() const;
  // Writes the plain and html texts as <name>.txt and <name>.html and every related part and
  // attachment under its location, its name or "attach<n>", all inside folder. Names from
  // the message are sanitised; a name used twice gets " (2)", " (3)" ... before its
  // extension. Returns the number of files that could not be written.
  int SaveParts(const std::string& name, const std::string& folder);
  void DeleteParts();

  // ---- reading
  // Reads a whole message; with headersOnly the header block only, and no root is made.
  void Parse(std::string_view text, bool headersOnly);
  void ParseHeaderBlock(LineCursor& cursor);
  void ParseHeaderField(std::string_view field);
  // The value of the first header field of that (lower-case) name; "" when there is none.
  std::string FindHeader(std::string_view name) const;
  void ClassifyParts();

  std::vector<MimeAddress> addresses;
  std::vector<MimeHeaderPair> headerPairs;
  std::vector<MimeEntityPtr> parts;
  MimeEntityPtr root;
  std::string mimeVersion, dateText;
  FILETIME date{};
  std::string subject, messageId, senderName, senderAddress, folderClass;
  CTextBuffer rawHeader, output;
  std::string type = "text", subtype = "plain";
  MimeEntityPtr plainPart, htmlPart;
  std::vector<MimeEntityPtr> attachments, otherParts;
  int depth = 0;  // nesting of an embedded message

 private:
  void SetTextPart(MimeEntityPtr& part, const char* partSubtype, std::string_view text);
  void ClassifyAlternative(const CMimeEntity& entity);
  void ClassifyStep(const MimeEntityPtr& entity);

  MimeEntityPtr headerRoot_;  // receives the Content-* fields while the header block is read
};

// Resets the output buffer and writes the message's header block into it; returns the text.
std::string WriteMimeMessage(CMimeDocument& document);

// Appends address records of kind (0 To, 1 Cc) for every mailbox of an address list: quoted
// names, names in encoded words and bare addresses alike.
void ParseAddressList(CMimeDocument& document, std::string_view text, int kind);
