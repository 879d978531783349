// The MAPI side of the mail client's MIME converter: the properties it reads and writes, and
// small readers and writers of them in UTF-8.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/mapi/mapidefs.h"
#include "platform/mapi/mapitags.h"

namespace mime_converter {

inline constexpr ULONG kInternetMessageIdW = CHANGE_PROP_TYPE(PR_INTERNET_MESSAGE_ID, PT_UNICODE);
inline constexpr ULONG kInReplyToIdW = CHANGE_PROP_TYPE(PR_IN_REPLY_TO_ID, PT_UNICODE);
inline constexpr ULONG kInternetReferencesW = CHANGE_PROP_TYPE(PR_INTERNET_REFERENCES, PT_UNICODE);
inline constexpr ULONG kAttachContentIdW = CHANGE_PROP_TYPE(PR_ATTACH_CONTENT_ID, PT_UNICODE);
inline constexpr ULONG kAttachContentLocationW = CHANGE_PROP_TYPE(PR_ATTACH_CONTENT_LOCATION, PT_UNICODE);
inline constexpr ULONG kSentRepresentingAddressW = CHANGE_PROP_TYPE(PR_SENT_REPRESENTING_EMAIL_ADDRESS, PT_UNICODE);
inline constexpr ULONG kSentRepresentingAddrTypeW = CHANGE_PROP_TYPE(PR_SENT_REPRESENTING_ADDRTYPE, PT_UNICODE);
inline constexpr ULONG kSenderAddrTypeW = CHANGE_PROP_TYPE(PR_SENDER_ADDRTYPE, PT_UNICODE);
inline constexpr ULONG PR_ATTACHMENT_HIDDEN = PROP_TAG(PT_BOOLEAN, 0x7FFE);

// The type a property is held in (the first of the ID's types the object lists); PT_ERROR when
// the object has none. Reads no value, so a large one is not loaded for it.
ULONG HeldType(IMAPIProp* object, ULONG tag);
// A text value (narrow as Windows-1252, or wide) in UTF-8; empty for anything else.
std::string TextOfValue(const SPropValue& value);
// A text property in UTF-8, read as tag says (use the wide tag); empty when missing.
std::string TextProp(IMAPIProp* object, ULONG tag);
std::optional<LONG> OptionalLong(IMAPIProp* object, ULONG tag);
LONG LongProp(IMAPIProp* object, ULONG tag, LONG otherwise);
bool BoolProp(IMAPIProp* object, ULONG tag);
std::optional<FILETIME> TimeProp(IMAPIProp* object, ULONG tag);

// A recipient of a message: its type (MAPI_TO, MAPI_CC, MAPI_BCC, ...) and name and address in
// UTF-8.
struct Recipient {
  LONG type = 0;
  std::string name, address;
};
// Every recipient in the table's order; the table's failure when it cannot be read.
HRESULT ReadRecipients(IMessage* message, std::vector<Recipient>& out);

// Property values written in one SetProps call; texts go in as UTF-16 whatever tag they are
// given with.
class PropList {
 public:
  void Text(ULONG tag, std::string_view utf8);
  void Long(ULONG tag, LONG value);
  void Bool(ULONG tag, bool value);
  void Time(ULONG tag, const FILETIME& value);
  void Binary(ULONG tag, std::string_view bytes);
  bool empty() const { return values_.empty(); }
  HRESULT SetOn(IMAPIProp* object) const;

 private:
  struct Value {
    ULONG tag = 0;
    LONG number = 0;
    FILETIME time{};
    std::u16string wide;
    std::string bytes;
  };
  std::vector<Value> values_;
};

}  // namespace mime_converter
