// An Internet message as fields: parsed from text (parseFrom, each step overridable) and
// written back (encodeHeaders, serializeTo).
#pragma once

#include "mail/MailTypes.h"
#include "mail/mimepp.h"

#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace mail {

class Message {
 public:
  Message() = default;
  Message(const Message&) = default;
  Message& operator=(const Message&) = default;
  virtual ~Message() = default;

  // The steps of parseFrom, in the order a derived class sees them in the table.
  virtual void parseOriginator(mimepp::Message& message, Address& originator);
  virtual void parseRecipients(mimepp::Message& message, const std::string& fieldName, AddressList& list);
  virtual void parseSubject(mimepp::Message& message, Text& subject);
  virtual void parseMemoText(mimepp::Message& message, Text& text);
  virtual void parseAttachments(mimepp::Message& message, AttachmentList& list);
  virtual void parseMemoText_Text(mimepp::Message& message, Text& text);
  virtual void parseMemoText_Message(mimepp::Message& message, Text& text);
  virtual void parseMemoText_Multipart(mimepp::Message& message, Text& main, Text& alternative);
  virtual void parseAttachments_Simple(mimepp::Message& message, AttachmentList& list);
  virtual void parseAttachments_Message(mimepp::Message& message, AttachmentList& list);
  virtual void parseAttachments_MessageB(mimepp::BodyPart& part, AttachmentList& list);
  virtual void parseAttachments_Multipart(mimepp::Message& message, AttachmentList& list);
  // Recursion is bounded by the parsed tree, which ends at mimepp::kMaxNestingDepth: a part
  // nested deeper is not searched for text and, at the top level, becomes one attachment.
  virtual void parseMemoText_Multipart_Recursive(const mimepp::Entity& entity, Text& main, Text& alternative,
                                                 bool& flowed, bool& html, bool& alternativeHtml);

  // Fills the fields from a message text. Never fails: what is missing or malformed leaves
  // a field empty (lists, texts) or at its previous value (dates).
  void parseFrom(const mimepp::String& text);
  // The same, reading the text where it lies (it must not change while this runs).
  void parseFrom(std::shared_ptr<mimepp::String> text);
  // The same over bytes the caller owns, such as a mapped file: no copy of the text is made.
  // readPast hears of the bytes the parser has read past (their pages may go).
  void parseInPlace(std::string_view text, std::function<void(std::string_view)> readPast = {});
  void encodeHeaders();
  void serializeTo(mimepp::String& out);
  // The same text written to the sink a piece at a time: the encoded bodies are never whole in
  // memory.
  void serializeTo(mimepp::Sink& out);
  // 0 none, 66 ('B') base64, 81 ('Q') quoted-printable.
  int chooseTransferEncoding(const Text& text) const;

  // Every header field of the message last parsed, in order.
  mimepp::Headers& headers() { return _headers; }
  const mimepp::Headers& headers() const { return _headers; }
  // The tree that encodeHeaders and serializeTo fill; callers may add fields first.
  mimepp::Message& mimeMessage() { return _mimeMessage; }

  const Address& originator() const { return _originator; }
  void originator(const Address& address) { _originator = address; }
  AddressList& toRecipients() { return _toRecipients; }
  AddressList& ccRecipients() { return _ccRecipients; }
  AddressList& bccRecipients() { return _bccRecipients; }
  AttachmentList& attachments() { return _attachments; }
  const Text& subject() const { return _subject; }
  void subject(const Text& text) { _subject = text; }
  const Date& date() const { return _date; }
  Date& date() { return _date; }
  void date(const Date& date) { _date = date; }
  const Date& submit() const { return _submit; }
  Date& submit() { return _submit; }
  void submit(const Date& date) { _submit = date; }
  const Text& memoText() const { return _memoText; }
  void memoText(Text text) { _memoText = std::move(text); }
  // The memo text moved out, none left: a large body changes hands without a copy.
  Text takeMemoText() { return std::exchange(_memoText, Text()); }
  const Text& alternateMemoText() const { return _alternateMemoText; }
  void alternateMemoText(Text text) {
    _alternateMemoText = std::move(text);
    _hasAlternateMemoText = true;
  }
  bool hasAlternateMemoText() const { return _hasAlternateMemoText; }
  bool isMemoTextFlowed() const { return _memoTextFlowed; }
  bool isMemoTextHtml() const { return _memoTextHtml; }
  bool isAltMemoTextHtml() const { return _altMemoTextHtml; }

  // -1 automatic, 66 ('B') base64, 81 ('Q') quoted-printable, other values none.
  int memoTextEncoding = -1;
  // The Message-ID serializeTo writes; a new one when empty.
  std::string messageId;
  // In raw-body mode serializeTo writes the header fields followed directly by rawBody.
  mimepp::String rawBody;
  bool isRawBody = false;

 private:
  // Everything after the text is parsed: the fields from the tree.
  void parseTree(mimepp::Message& message);

  mimepp::Headers _headers;
  mimepp::Message _mimeMessage;
  Date _date;
  Date _submit;
  Address _originator;
  AddressList _toRecipients, _ccRecipients, _bccRecipients;
  Text _subject;
  Text _memoText;
  Text _alternateMemoText;
  AttachmentList _attachments;
  bool _memoTextFlowed = false;
  bool _memoTextHtml = false;
  bool _altMemoTextHtml = false;
  bool _hasAlternateMemoText = false;
};

// Helpers of the parsing steps.
void parseTextEntity(const mimepp::Entity& entity, Text& text, bool& flowed, bool& html);
std::string partialNotice(const mimepp::MediaType& type);
std::string externalBodyNotice(const mimepp::Entity& entity);
bool hasTextPart(const mimepp::Entity& entity);
void parseAttachmentEntity(const mimepp::Entity& entity, Attachment& attachment);

}  // namespace mail
