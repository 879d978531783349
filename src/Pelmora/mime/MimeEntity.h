// One MIME entity (a message body or a body part) of the provider's MIME component, with its
// three specialised forms: multipart/alternative, multipart/mixed and message/rfc822.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Pelmora/mime/MimeText.h"
#include "Pelmora/mime/TextBuffer.h"

class CMimeDocument;
class CMimeEntity;

using MimeEntityPtr = std::shared_ptr<CMimeEntity>;
using MimeHeaderPair = std::pair<std::string, std::string>;

// Parsed trees stop at this depth of nesting; a part nested deeper keeps its body as text.
constexpr int kMaxMimeDepth = 32;

class CMimeEntity {
 public:
  CMimeEntity();
  virtual ~CMimeEntity() = default;
  CMimeEntity(const CMimeEntity&) = delete;
  CMimeEntity& operator=(const CMimeEntity&) = delete;

  // Offer the entity to every codec; set / clear the encoded flag.
  virtual void EncodeBody();
  virtual void DecodeBody();
  // Reads the value of a Content-Type (or Content-Disposition) field: type and subtype, then
  // parameters; each token is kept in parameters.
  virtual void ParseParameters(std::string_view value);
  // Takes a body as it stands in a message and decodes it.
  virtual void SetBody(std::string_view text);
  // Reads the entity's header block, field by field.
  virtual void ParseHeaders(LineCursor& cursor);
  virtual void ParseHeaderField(std::string_view field);
  // Appends the entity: its header block when full (for a part), else only what follows the
  // message's own header block; the body in its transfer encoding; the parts.
  virtual void Write(CTextBuffer& target, const std::string& boundary, bool full) const;
  virtual std::string FormatHeaders(bool full) const;

  // Copies everything but the body and the parts.
  void CopyFrom(const CMimeEntity& other);
  bool IsMultipart() const { return type == "multipart"; }
  // The Content-* lines of a full header block, without the empty line that ends it.
  std::string ContentHeaderLines() const;

  std::vector<MimeEntityPtr> children;
  std::vector<MimeEntityPtr> relatedParts;
  CMimeDocument* document = nullptr;  // not owned
  bool firstDelimiter = true;
  bool encoded = false;
  int depth = 0;
  std::string type, subtype, charset, filename, name, boundary, transferEncoding, disposition, description,
      location, contentId;
  std::vector<MimeHeaderPair> headerPairs;  // fields as read: lower-case name, value
  std::vector<MimeHeaderPair> parameters;   // parameters as read: lower-case key ("" for the type), value
  std::string rawParameters;
  std::string relatedType, relatedSubtype;
  CTextBuffer body;

 protected:
  void WriteParts(CTextBuffer& target, const std::vector<const CMimeEntity*>& parts) const;
  void WriteBodyText(CTextBuffer& target) const;
};

class CMimeAlternative : public CMimeEntity {
 public:
  CMimeAlternative();
  void SetBody(std::string_view text) override;
  void Write(CTextBuffer& target, const std::string& boundary, bool full) const override;
  std::string FormatHeaders(bool full) const override;

  MimeEntityPtr plainPart;
  MimeEntityPtr htmlPart;
};

class CMimeMixed : public CMimeAlternative {
 public:
  CMimeMixed();
  void Write(CTextBuffer& target, const std::string& boundary, bool full) const override;
};

class CMimeMessageEntity : public CMimeAlternative {
 public:
  CMimeMessageEntity();
  ~CMimeMessageEntity() override;
  void SetBody(std::string_view text) override;
  void Write(CTextBuffer& target, const std::string& boundary, bool full) const override;

  std::unique_ptr<CMimeDocument> embedded;
};

// A message entity for message/rfc822, an alternative for multipart/alternative, a mixed
// entity for multipart/mixed, a plain entity otherwise.
MimeEntityPtr CreateMimeEntity(std::string_view type, std::string_view subtype);
