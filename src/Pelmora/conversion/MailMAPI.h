// The converter between a message of the local store and an Internet message (mail::Message):
// export (envelope, property headers, bodies by message class, attachments) and import
// (property headers, TNEF parts, groupware items, bodies, envelope, attachments, dates).
//
// One CMailMAPI serves one conversion on the caller's thread and holds nothing but its two
// TNEF switches and the logon's field table, which it does not own.
//
// Results: both directions report what they could not do. An export that could not read all
// of the item (a failed property or table read, an item that only TNEF can carry but that
// has no entry ID) fails, so that nothing incomplete replaces the server copy; an import
// that could not write all of the message fails, and the caller saves nothing.
//
// The property headers that travel with every exported message, read back on import:
//   X-ARVO-ENTRYID      the entry ID, upper-case hexadecimal (empty when it cannot be read);
//                       never in a message for sending: no correspondent learns the store's IDs
//   X-ARVO_REPLYTIME    "low high" of PR_LAST_VERB_EXECUTION_TIME, answered messages only
//   X-ARVO-KEYWORDS     each keyword with its zero byte in Base64, joined by ";"
//   X-ARVO-EXPIRY-TIME  "low high" of PR_EXPIRY_TIME
//   X-ARVO-IMPORTANCE   PR_IMPORTANCE in decimal
//   X-ARVO-SENSITIVITY  PR_SENSITIVITY in decimal
// Of the transport headers an item carries, Received, Return-Path, Message-ID, User-Agent
// and the X- fields are copied, but never the system's own X-ARVO fields of an older copy.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "MapiWrapper/MapiPtrs.h"
#include "mail/Message.h"
#include "platform/com/stream.h"
#include "platform/mapi/mapidefs.h"

class CFieldTable;

class CMailMAPI {
 public:
  explicit CMailMAPI(CFieldTable* fieldTable);
  virtual ~CMailMAPI() = default;
  CMailMAPI(const CMailMAPI&) = delete;
  CMailMAPI& operator=(const CMailMAPI&) = delete;

  // Export. The address book may be null. forSending is true only for the SMTP send; it
  // writes meeting requests as iCalendar. S_OK, or the failure that left the item
  // incomplete (out then holds a partial message that must not be used).
  HRESULT ExportMessage(const IMessagePtr& message, IAddrBook* addressBook, mail::Message& out, BOOL forSending);
  HRESULT WriteContent(const IMessagePtr& message, mail::Message& out, IAddrBook* addressBook, BOOL forSending);
  // The item's own attachments by value and embedded messages; an attachment that cannot be
  // opened or read is left out with a trace line, the others follow.
  void WriteAttachments(mail::AttachmentList& list, const IMessagePtr& message, IAddrBook* addressBook);
  // The property headers into out's header set (forSending: those that leave the store).
  // transportCopy false leaves out the fields copied from the transport headers, for a text
  // that carries its header block itself (the mail client's converter's). Throws
  // CMAPIException when the name of the keywords property cannot be resolved.
  void WriteMapiHeaders(const IMessagePtr& message, mail::Message& out, bool forSending = false,
                        bool transportCopy = true);
  // The body a non-"IPM.Note" class calls for: 1 when written, 0 for the generic body.
  // Throws CMAPIException when the item must travel as TNEF and cannot.
  int WriteBodyParts(const std::string& messageClass, const IMessagePtr& message, mail::Message& out,
                     IAddrBook* addressBook, BOOL forSending);
  int WriteSignedBody(const IMessagePtr& message, mail::Message& out, IAddrBook* addressBook);

  // Import into a new, empty message that the caller saves when the result is S_OK. The
  // attachments consumed (the groupware document, the signed part) leave parsed's list.
  // containerClass and rawText are empty for embedded messages. rawText is the text parsed,
  // which may still be read where it lies: the caller keeps it until the import returns.
  HRESULT ImportMimeMessage(const IMessagePtr& message, IAddrBook* addressBook, mail::Message& parsed,
                            const std::string& containerClass, std::string_view rawText);
  // Hears of each part of the text given to the import that the import has read and will not
  // read again, so that the caller may let that part's memory go meanwhile.
  void OnTextRead(std::function<void(std::string_view)> done) { readDone_ = std::move(done); }
  // The text given to the import is the content of file fd from its start, and the file's bytes
  // stay as they are for as long as a descriptor of it is open (the queue program never changes
  // a body file it has written): a large part that needs no decoding goes into the store as a
  // range of that file where the store can take one, rather than as a copy.
  void TextInFile(int fd) { textFile_.fd = fd; }

  // The file that holds the imported text (fd -1: none) and the text.
  struct TextFile {
    int fd = -1;
    std::string_view text;
  };
  // A message that could not be imported whole, kept as it came: the subject, sender and date
  // of its header, a text that says why (the failed import's result), and the whole text as
  // the attachment "message.eml". The caller saves it when the result is S_OK.
  HRESULT ImportAsReceived(const IMessagePtr& message, const mail::Message& parsed, std::string_view rawText,
                           HRESULT why);
  void ReadMapiHeaders(const IMessagePtr& message, mail::Message& parsed);
  // Throws CMAPIException when an attachment cannot be added.
  void ImportAttachments(const IMessagePtr& message, IAddrBook* addressBook, mail::Message& parsed);
  // 1 when the kind text names a groupware kind (the item's document was read into the
  // message and left parsed's list), 0 otherwise (signed mail then gets its class and its
  // signed part). Throws CMAPIException (MAPI_E_CORRUPT_DATA) for a document that cannot be
  // read.
  int ImportGroupwareItem(const std::string& kindText, const IMessagePtr& message, mail::Message& parsed,
                          IAddrBook* addressBook);

  // Set: the generic path attaches the whole item as "winmail.dat" and writes no HTML.
  LONG attachTnef = 1;
  // Set by a task request: every class but "IPM.Note" goes as TNEF only; nested converters
  // copy it.
  LONG forceTnef = 0;
  CFieldTable* fieldTable = nullptr;
  // The account's identity, the sender of the messages that carry groupware items (as other
  // Kolab clients write them); empty: they keep the item's own sender.
  std::string identityAddress;
  std::string identityName;  // UTF-8
  // The identity of the account whose local store this is: its sender address, else its user
  // name (with "@" and the server when the name has no "@" of its own).
  void TakeIdentityFrom(IMAPIProp* store);

  // Embedded messages deeper than this are kept as plain message/rfc822 attachments (import)
  // or left out (export), so that a hostile nesting cannot exhaust the stack.
  static constexpr int kMaxEmbeddingDepth = 8;

 private:
  HRESULT ImportAt(const IMessagePtr& message, IAddrBook* addressBook, mail::Message& parsed,
                   const std::string& containerClass, std::string_view rawText);
  // A TNEF part whose properties went into the message but for its bodies, and the IDs of
  // the bodies it may hold.
  struct TnefPart {
    mail::Attachment* part;
    std::vector<ULONG> bodies;
  };
  // Decodes a TNEF part into the message with `decode`, which is lent the part's bytes (those
  // of a large part without its attachments' data and the message properties of `leftOut`);
  // *held: the IDs of leftOut that the part may hold.
  HRESULT DecodeTnefPart(mail::Attachment& part, const std::vector<ULONG>& leftOut,
                         const std::function<HRESULT(std::string&)>& decode, std::vector<ULONG>* held = nullptr);
  // The bodies the TNEF parts carry, from each in turn, where the message holds none.
  void TakeTnefBodies(const IMessagePtr& message, IAddrBook* addressBook, const std::vector<TnefPart>& parts);
  void ImportOwnContent(const IMessagePtr& message, IAddrBook* addressBook, mail::Message& parsed,
                        const mail::Text& mainText, const mail::Text& altText);
  void ImportEmbedded(const IMessagePtr& message, IAddrBook* addressBook, mail::Attachment& attachment);
  void WriteTnefSection(const IMessagePtr& message, mail::Message& out, IAddrBook* addressBook);
  bool WriteAttachment(mail::AttachmentList& list, const IMessagePtr& message, IAddrBook* addressBook,
                       const SRow& row);

  int depth_ = 0;  // embedded messages between this conversion and the outer one
  std::function<void(std::string_view)> readDone_;
  TextFile textFile_;
};

// Base64 of the property headers. Options: 1 no "=" padding, 2 no line breaks (else lines
// of 76 characters). Encode fails (false) for null pointers or a capacity below
// Base64EncodedSize; it writes no terminating zero and reports the characters written.
constexpr ULONG BASE64_NO_PADDING = 1;
constexpr ULONG BASE64_NO_LINES = 2;
bool Base64Encode(const BYTE* input, ULONG count, char* output, ULONG* size, ULONG options);
ULONG Base64EncodedSize(ULONG count, ULONG options);
// Skips every character outside the alphabet. True when every decoded byte fit into the
// capacity; *size is then, and also when false, the whole decoded length.
bool Base64Decode(const char* input, ULONG count, BYTE* output, ULONG* size);

// The pieces of a ";"-separated text, empty pieces left out.
std::vector<std::string> SplitSemicolonList(const std::string& text);

// Whether a kind (an item's K_KOLAB_TYPE, or a folder class such as "IPF.Contact") names a
// groupware item rather than mail.
bool NamesGroupwareKind(const std::string& kindText);

// The mail client's MIME converter: a failure (its creation's where the platform has none)
// comes back and the callers take the system's own import and export. The text is read where
// it lies: from file fd, whose first bytes it is, where one is given, else from memory.
HRESULT ConvertFromMimeText(std::string_view text, IMessage* message, int fd = -1);
HRESULT ConvertToMimeStream(IMessage* message, std::string& out);
// The same written into a stream as the converter makes it, never whole in memory.
HRESULT ConvertToMimeStream(IMessage* message, IStream* out);
// The message's properties as a TNEF stream; S_OK with the bytes, or the failure (out then
// empty).
HRESULT EncodeTNEF(const CGenMapiPropPtr& message, IAddrBook* addressBook, mimepp::String& out);
// The same into a memory file, so that a large item's stream is not on the heap.
HRESULT EncodeTNEF(const CGenMapiPropPtr& message, IAddrBook* addressBook, std::shared_ptr<const mimepp::MemoryFile>& out);
// The properties of a TNEF stream into the message, without its attachments; the stream's
// failure when it is refused (nothing is then written).
HRESULT DecodeTNEF(const CGenMapiPropPtr& message, IAddrBook* addressBook, const BYTE* bytes, ULONG count);
// The same for bytes lent to the decoder, which reads them where they are; they are as they
// were when it returns.
HRESULT DecodeTNEF(const CGenMapiPropPtr& message, IAddrBook* addressBook, std::string& bytes);
// The same for bytes handed over, which go once the properties are written (their large values
// are read where they lie in them, not copied).
HRESULT DecodeTNEF(const CGenMapiPropPtr& message, IAddrBook* addressBook, std::string&& bytes);
// The same with the message properties of `ids` (by ID) left out as well, or with only those.
enum class TnefIds { LeftOut, Only };
HRESULT DecodeTNEF(const CGenMapiPropPtr& message, IAddrBook* addressBook, std::string& bytes,
                   const std::vector<ULONG>& ids, TnefIds use);

// Removes every recipient and attachment of a message; throws CMAPIException when it cannot.
void ClearRecipientsAndAttachments(IMessage* message);

// The derived fields of a contact: file-as name, subject and display name where missing, the
// formatted addresses and the mailing address its PidLidPostalAddressId chooses. Throws
// CMAPIException when a write fails.
void CompleteContactAddresses(const IMessagePtr& message);

// A display name as UTF-8 from its ANSI and wide forms (the wide one wins); false when both
// are missing or the ANSI text cannot be converted.
bool DisplayNameToUtf8(const char* ansiName, const WCHAR* wideName, std::string& out);
// The same read from two properties of the message (a PT_ERROR value counts as missing).
bool GetDisplayNameUtf8(IMAPIProp* message, ULONG ansiTag, ULONG wideTag, std::string& out);

// Helpers of the body handling that the conversion itself does not call.
std::string HtmlToRtf(const std::string& html, int codePage);
std::string RtfToPlainText(const std::string& rtf);
bool HasNonLatin1Char(const WCHAR* text);
