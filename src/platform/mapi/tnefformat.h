// The TNEF stream ("winmail.dat"): a message's properties, recipients and attachments as one
// byte stream, read and written without any MAPI object involved.
//
// Layout (all numbers little-endian):
//
//   signature  4  0x223E9F78
//   key        2  the legacy key; carried, never checked
//   attribute* to the end of the stream:
//     level    1  1 message, 2 attachment
//     id       4  attribute type in the high word, attribute number in the low word
//     length   4  bytes of data
//     data     length
//     checksum 2  sum of the data bytes modulo 65536
//
// Message attributes: attTnefVersion, attOemCodepage (code page of every 8-bit string of the
// stream), attMessageClass, attSubject, attBody, attDateSent, attDateRecd, attDateModified,
// attPriority, attOriginalMessageClass (legacy forms of single properties), attMAPIProps (the
// properties) and attRecipTable (the recipient rows). Attachment attributes: attAttachRendData
// opens an attachment and says how it renders; attAttachTitle, attAttachData,
// attAttachMetaFile, attAttachCreateDate, attAttachModifyDate, attAttachTransportFilename
// (legacy forms) and attAttachment (its properties) belong to the attachment opened last.
//
// A property list is a 32-bit count of properties, each: 16-bit type, 16-bit ID; for an ID of
// 0x8000 and above the name (property-set GUID, 32-bit kind, then a 32-bit ID or a 32-bit byte
// length and the UTF-16LE name with its terminator, padded to 4 bytes); then the value.
// Fixed-size values take their size padded to 4 bytes (PT_I2 and PT_BOOLEAN 4, PT_CLSID 16).
// Strings, binaries and objects take a 32-bit count (1 for a single value), then per value a
// 32-bit byte length, the bytes (strings with their terminator; an object: the interface ID,
// then the object's data) and padding to 4 bytes. Multi-valued fixed-size values take a
// 32-bit count and the values. An embedded message is an object whose interface ID is
// IID_IMessage and whose data is a TNEF stream of its own.
//
// Legacy attributes become properties on reading; a property of the same ID from attMAPIProps
// wins over them. Reading checks every length, count and checksum against the bytes at hand
// and refuses the whole stream (MAPI_E_CORRUPT_DATA) on the first fault; embedded messages
// nest at most kMaxDepth deep.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/mapi/mapidefs.h"

namespace mapi::tnef {

constexpr DWORD kSignature = 0x223E9F78;
constexpr BYTE LVL_MESSAGE = 0x01;
constexpr BYTE LVL_ATTACHMENT = 0x02;
constexpr int kMaxDepth = 8;

// Attribute IDs.
constexpr DWORD attOwner = 0x00060000;
constexpr DWORD attFrom = 0x00008000;
constexpr DWORD attSubject = 0x00018004;
constexpr DWORD attDateSent = 0x00038005;
constexpr DWORD attDateRecd = 0x00038006;
constexpr DWORD attMessageStatus = 0x00068007;
constexpr DWORD attMessageClass = 0x00078008;
constexpr DWORD attMessageID = 0x00018009;
constexpr DWORD attBody = 0x0002800C;
constexpr DWORD attPriority = 0x0004800D;
constexpr DWORD attAttachData = 0x0006800F;
constexpr DWORD attAttachTitle = 0x00018010;
constexpr DWORD attAttachMetaFile = 0x00068011;
constexpr DWORD attAttachCreateDate = 0x00038012;
constexpr DWORD attAttachModifyDate = 0x00038013;
constexpr DWORD attDateModified = 0x00038020;
constexpr DWORD attAttachTransportFilename = 0x00069001;
constexpr DWORD attAttachRendData = 0x00069002;
constexpr DWORD attMAPIProps = 0x00069003;
constexpr DWORD attRecipTable = 0x00069004;
constexpr DWORD attAttachment = 0x00069005;
constexpr DWORD attTnefVersion = 0x00089006;
constexpr DWORD attOemCodepage = 0x00069007;
constexpr DWORD attOriginalMessageClass = 0x00070600;

constexpr DWORD kTnefVersion = 0x00010000;

// attAttachRendData's attachment types.
constexpr WORD kAttachTypeFile = 0x0001;
constexpr WORD kAttachTypeOle = 0x0002;

// The name of a named property.
struct NamedId {
  GUID guid{};
  ULONG kind = MNID_ID;
  LONG id = 0;
  std::u16string name;
};

// The bytes of one value, read only while the stream is written: a large body or file is not
// held for it.
class ValueSource {
 public:
  virtual ~ValueSource() = default;
  virtual std::uint64_t size() const = 0;
  // Hands the bytes over in pieces, size() of them in all.
  virtual HRESULT read(const std::function<HRESULT(std::string_view)>& piece) const = 0;
};

// One property as the stream carries it. items holds each value's bytes: fixed-size values
// in their little-endian size without padding, strings without terminator (8-bit strings in
// Windows-1252), binaries as they are, objects as interface ID and data. A single string or
// binary value may come from source instead, with items empty.
struct Value {
  ULONG tag = 0;
  std::optional<NamedId> name;
  std::vector<std::string> items;
  std::shared_ptr<const ValueSource> source;
};

struct Message;

struct Attachment {
  std::vector<Value> props;
  std::unique_ptr<Message> embedded;  // the message of an embedded-message attachment
};

struct Message {
  std::vector<Value> props;
  bool hasRecipients = false;  // the stream carries a recipient table (possibly empty)
  std::vector<std::vector<Value>> recipients;
  std::vector<Attachment> attachments;
  // An embedded message's own stream, which its values read in place read.
  std::shared_ptr<const std::string> held;
};

// Reads a whole stream. MAPI_E_CORRUPT_DATA, with out left empty, for any fault. With
// inPlaceFrom, a single string or binary value of that many bytes or more is not copied: its
// source reads it where it lies, so bytes must outlive out.
HRESULT Parse(std::string_view bytes, Message& out, std::size_t inPlaceFrom = 0);
// Writes a whole stream with the given key.
std::string Write(const Message& message, WORD key);
// The same, handed to out a piece at a time; values with a source are read as they go out.
HRESULT Write(const Message& message, WORD key, const std::function<HRESULT(std::string_view)>& out);

// An attribute's checksum: its bytes summed modulo 65536, added to from (so that bytes that come
// a piece at a time sum as the whole would).
WORD Checksum(std::string_view bytes, WORD from = 0);

// Bytes of one fixed-size value of a base type; 0 for the variable-size types and those a
// stream cannot hold.
size_t FixedSize(ULONG baseType);
// Whether values of a base type are held as a count and lengths (strings, binaries, objects).
bool VariableType(ULONG baseType);

// The value of the first property with this ID, or null.
const Value* Find(const std::vector<Value>& props, ULONG propId);
// Whether a property travels in a TNEF stream (IDs 0x0E00-0x0FFF, 0x6600-0x67FF and
// 0x7C00-0x7FFF belong to the store that holds the object and do not).
bool IsTransmittable(ULONG tag);

// The message class as the legacy attribute names it, and back.
std::string LegacyClassFromMapi(std::string_view mapiClass);
std::string MapiClassFromLegacy(std::string_view legacyClass);

}  // namespace mapi::tnef
