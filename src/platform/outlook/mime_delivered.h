// A message as it was delivered: the converter keeps the Internet text it made a message from,
// and a note of what the message's properties were when it had made it, so that the message goes
// out again as it came for as long as nobody changed it, and otherwise with only the changed
// parts written anew.
//
// Both live in named properties of the message (set PSETID_MimeConverter):
//   "DeliveredText"  PT_BINARY  the text as the converter read it, byte for byte;
//   "DeliveredState" PT_BINARY  the note: "ARVMIME1", then entries of a key byte, a 32-bit
//                               little-endian length and that many bytes, in any order:
//                                 1..11  a header group's value (Group below) as the properties
//                                        gave it right after the import;
//                                 100    the SHA-256 of the content (ContentDigest);
//                                 101    the offset of the first byte after the header block and
//                                        its blank line, 64-bit little-endian.
// A reader takes the entries it knows and passes over the others. A message without both, or
// with a note it cannot read, is written from its properties alone.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "platform/mapi/mapidefs.h"

namespace mime_converter {

// {6B1C3E40-5A27-4F8D-9E61-2C7B0A4D8F35}
inline constexpr GUID PSETID_MimeConverter{0x6B1C3E40, 0x5A27, 0x4F8D, {0x9E, 0x61, 0x2C, 0x7B, 0x0A, 0x4D, 0x8F, 0x35}};

// The header fields that stand for properties of the message: each group is written anew from
// its properties when they changed since the import, and kept as delivered otherwise.
enum class Group : std::uint8_t {
  Subject = 1,
  From,
  Sender,
  To,
  Cc,
  Bcc,
  MessageId,
  InReplyTo,
  References,
  Importance,
  Sensitivity,
};
inline constexpr Group kGroups[] = {Group::Subject,   Group::From,      Group::Sender,     Group::To,
                                    Group::Cc,        Group::Bcc,       Group::MessageId,  Group::InReplyTo,
                                    Group::References, Group::Importance, Group::Sensitivity};

// The header field names of a group, lower case; the first is the one written.
const std::initializer_list<const char*>& FieldsOf(Group group);
// The group a header field name belongs to (any case), if any.
std::optional<Group> GroupOfField(std::string_view name);

using HeadValues = std::map<Group, std::string>;
using Digest = std::array<unsigned char, 32>;

// The value of each group as the message's properties give them now: texts in UTF-8, recipients
// one per line ("name<TAB>address"), numbers in decimal; a group whose properties are missing
// has no entry. The failure of the recipients' table when it cannot be read.
HRESULT ReadHeadValues(IMessage* message, HeadValues& out);

// The SHA-256 over what the body of the message's text is made of: its plain and HTML bodies,
// and each attachment's kind, names, media type, content ID and bytes (an embedded message's
// subject, recipients and content, the same way). MAPI_E_* when a value cannot be read.
HRESULT ContentDigest(IMessage* message, Digest& out);

struct DeliveredState {
  HeadValues head;
  Digest digest{};
  std::uint64_t headerEnd = 0;
};

// The property tags of the two named properties (created when asked for); 0 when the message
// cannot name them.
ULONG DeliveredTextTag(IMAPIProp* message, bool create);
ULONG DeliveredStateTag(IMAPIProp* message, bool create);

std::string EncodeState(const DeliveredState& state);
std::optional<DeliveredState> DecodeState(std::string_view bytes);

// The note of a message, when it has both the text and a readable note.
std::optional<DeliveredState> ReadDeliveredState(IMessage* message);

}  // namespace mime_converter
