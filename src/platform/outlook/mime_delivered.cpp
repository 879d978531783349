/*
 * Builds and reads the note that records a delivered message. ReadHeadValues collects each header
 * group's current value from the message's properties. ContentDigest feeds the bodies and
 * attachments, recursing into embedded messages, into one SHA-256. EncodeState and DecodeState
 * turn a DeliveredState into the tagged byte layout of the note and back. ReadDeliveredState
 * fetches that note from its named property. Each value reaches the hash behind a kind byte and a
 * length, so different sets of properties cannot produce the same byte sequence.
 */
#include "platform/outlook/mime_delivered.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/com/comptr.h"
#include "platform/mapi/mapicom.h"
#include "platform/mapi/mapiguid.h"
#include "platform/mapi/mapitags.h"
#include "platform/mapi/mapiutil.h"
#include "platform/outlook/mime_props.h"
#include "platform/win/ascii.h"

namespace mime_converter {

namespace {

// Used through sizeof minus one, so only the eight characters are written and compared, never the
// terminating NUL. The keys 100 and 101 lie outside the group range 1..11, so DecodeState can tell
// them from header entries.
constexpr char kMagic[] = "ARVMIME1";
constexpr std::uint8_t kDigestKey = 100;
constexpr std::uint8_t kHeaderEndKey = 101;
// Embedded messages inside embedded messages: as deep as the converter makes them.
constexpr int kMaxDepth = 16;

// Wraps an EVP digest context. When the context cannot be allocated the object tests false, and
// ContentDigest checks this before hashing anything.
class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) {
    if (ctx_) EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr);
  }
  explicit operator bool() const { return ctx_ != nullptr; }
  void Add(std::string_view bytes) { EVP_DigestUpdate(ctx_.get(), bytes.data(), bytes.size()); }
  // A value with its length before it, so that no two sequences of values hash alike.
  void AddItem(char kind, std::string_view bytes) {
    AddHead(kind, bytes.size());
    Add(bytes);
  }
  // Writes a 9-byte head: the kind, then the length as 64-bit little-endian. For example,
  // AddItem('m', "1") hashes 'm', 01 00 00 00 00 00 00 00, then '1'.
  void AddHead(char kind, std::uint64_t length) {
    char head[9];
    head[0] = kind;
    for (int i = 0; i < 8; ++i) head[1 + i] = static_cast<char>(length >> (8 * i));
    Add(std::string_view(head, sizeof head));
  }
  Digest Finish() {
    Digest out{};
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx_.get(), out.data(), &n);
    return out;
  }

 private:
  struct Free {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
  };
  std::unique_ptr<EVP_MD_CTX, Free> ctx_;
};

// The name is looked up in PSETID_MimeConverter. With create false, an unknown name comes back as
// a PT_ERROR tag, and that is returned as 0. A found ID has its type replaced by PT_BINARY,
// because both named properties hold binary data.
ULONG NamedTag(IMAPIProp* message, const char16_t* name, bool create) {
  MAPINAMEID id{};
  id.lpguid = const_cast<LPGUID>(&PSETID_MimeConverter);
  id.ulKind = MNID_STRING;
  id.Kind.lpwstrName = const_cast<LPWSTR>(name);
  LPMAPINAMEID ids[] = {&id};
  LPSPropTagArray tags = nullptr;
  if (FAILED(message->GetIDsFromNames(1, ids, create ? MAPI_CREATE : 0, &tags)) || !tags) return 0;
  const ULONG tag = tags->cValues == 1 && PROP_TYPE(tags->aulPropTag[0]) != PT_ERROR ? tags->aulPropTag[0] : 0;
  MAPIFreeBuffer(tags);
  return tag ? CHANGE_PROP_TYPE(tag, PT_BINARY) : 0;
}

// A stream property into the digest, tagged with its kind and type; absent ones leave a mark.
HRESULT AddStream(Sha256& sha, IMAPIProp* object, char kind, ULONG tag) {
  ComPtr<IStream> stream;
  HRESULT hr = object->OpenProperty(tag, &IID_IStream, 0, 0, reinterpret_cast<LPUNKNOWN*>(stream.Out()));
  // An absent property is hashed as the kind XOR 0x40 with length 0, so absent and empty hash
  // differently. For example, 'b' (0x62) becomes 0x22.
  if (hr == MAPI_E_NOT_FOUND || hr == MAPI_E_NO_SUPPORT) {
    sha.AddHead(static_cast<char>(kind ^ 0x40), 0);
    return S_OK;
  }
  if (FAILED(hr)) return hr;
  STATSTG st{};
  if (FAILED(hr = stream->Stat(&st, STATFLAG_NONAME))) return hr;
  // The length from Stat goes into the hash before the bytes. A stream that then yields a
  // different number of bytes is reported as MAPI_E_CORRUPT_DATA rather than leaving a hash whose
  // stated length is wrong.
  sha.AddHead(kind, st.cbSize.QuadPart);
  std::vector<char> buffer(64 * 1024);
  std::uint64_t total = 0;
  for (;;) {
    ULONG n = 0;
    if (FAILED(hr = stream->Read(buffer.data(), static_cast<ULONG>(buffer.size()), &n))) return hr;
    if (n == 0) break;
    sha.Add(std::string_view(buffer.data(), n));
    total += n;
  }
  return total == st.cbSize.QuadPart ? S_OK : MAPI_E_CORRUPT_DATA;
}

HRESULT AddBody(Sha256& sha, IMessage* message) {
  // Either form of the plain text, as it is held.
  const bool wide = HeldType(message, PR_BODY_W) != PT_STRING8;
  if (HRESULT hr = AddStream(sha, message, wide ? 'b' : 'B', wide ? PR_BODY_W : PR_BODY); FAILED(hr)) return hr;
  return AddStream(sha, message, 'h', PR_HTML);
}

HRESULT AddContent(Sha256& sha, IMessage* message, int depth);

HRESULT AddAttachment(Sha256& sha, IMessage* message, LONG number, int depth) {
  ComPtr<IAttach> attach;
  HRESULT hr = message->OpenAttach(static_cast<ULONG>(number), nullptr, 0, attach.Out());
  if (FAILED(hr)) return hr;
  // A missing method counts as ATTACH_BY_VALUE. The six texts are always hashed in this fixed
  // order, and a missing one is hashed as whatever TextProp returns for it.
  const LONG method = LongProp(attach.get(), PR_ATTACH_METHOD, ATTACH_BY_VALUE);
  sha.AddItem('m', std::to_string(method));
  for (ULONG tag : {PR_ATTACH_LONG_FILENAME_W, PR_ATTACH_FILENAME_W, PR_DISPLAY_NAME_W, PR_ATTACH_MIME_TAG_W,
                    kAttachContentIdW, kAttachContentLocationW})
    sha.AddItem('t', TextProp(attach.get(), tag));
  sha.AddItem('v', std::to_string(LongProp(attach.get(), PR_ATTACHMENT_HIDDEN, 0)));
  if (method == ATTACH_EMBEDDED_MSG) {
    // ContentDigest starts at depth 0, so a message 16 levels down that has an embedded message of
    // its own makes the whole digest fail.
    if (depth >= kMaxDepth) return MAPI_E_CALL_FAILED;
    ComPtr<IMessage> inner;
    if (FAILED(hr = attach->OpenProperty(PR_ATTACH_DATA_OBJ, &IID_IMessage, 0, 0,
                                         reinterpret_cast<LPUNKNOWN*>(inner.Out()))))
      return hr;
    HeadValues head;
    if (FAILED(hr = ReadHeadValues(inner.get(), head))) return hr;
    // The inner message's head values are hashed in map order, which is ascending Group value, and
    // its content follows at the next depth.
    for (const auto& [group, value] : head) {
      sha.AddItem('g', std::string(1, static_cast<char>(group)));
      sha.AddItem('G', value);
    }
    return AddContent(sha, inner.get(), depth + 1);
  }
  return AddStream(sha, attach.get(), 'd', PR_ATTACH_DATA_BIN);
}

HRESULT AddContent(Sha256& sha, IMessage* message, int depth) {
  if (HRESULT hr = AddBody(sha, message); FAILED(hr)) return hr;
  ComPtr<IMAPITable> table;
  HRESULT hr = message->GetAttachmentTable(0, table.Out());
  if (FAILED(hr)) return hr;
  // Only PR_ATTACH_NUM is read. Rows whose value is not PT_LONG are dropped and do not count
  // toward the 'n' total.
  SizedSPropTagArray(1, columns) = {1, {PR_ATTACH_NUM}};
  LPSRowSet rows = nullptr;
  if (FAILED(hr = HrQueryAllRows(table.get(), reinterpret_cast<LPSPropTagArray>(&columns), nullptr, nullptr, 0, &rows)))
    return hr;
  std::vector<LONG> numbers;
  for (ULONG i = 0; i < rows->cRows; ++i)
    if (PROP_TYPE(rows->aRow[i].lpProps[0].ulPropTag) == PT_LONG) numbers.push_back(rows->aRow[i].lpProps[0].Value.l);
  FreeProws(rows);
  // Sorting makes the digest independent of the order the table returns its rows in. The count
  // goes in before the attachments.
  std::sort(numbers.begin(), numbers.end());
  sha.AddHead('n', numbers.size());
  for (LONG number : numbers)
    if (FAILED(hr = AddAttachment(sha, message, number, depth))) return hr;
  return S_OK;
}

// An entry is the key byte, a 32-bit little-endian length, then the value. For example, key 1 with
// "Hi" becomes 01 02 00 00 00 'H' 'i'.
void PutEntry(std::string& out, std::uint8_t key, std::string_view value) {
  out.push_back(static_cast<char>(key));
  const auto n = static_cast<std::uint32_t>(value.size());
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(n >> (8 * i)));
  out.append(value);
}

std::string Number(std::optional<LONG> v) { return v ? std::to_string(*v) : std::string(); }

}  // namespace

// Importance answers to four field names, the others to one each. A Group value outside the switch
// gets the empty list.
const std::initializer_list<const char*>& FieldsOf(Group group) {
  static const std::initializer_list<const char*> kSubject = {"subject"}, kFrom = {"from"}, kSender = {"sender"},
                                                  kTo = {"to"}, kCc = {"cc"}, kBcc = {"bcc"},
                                                  kMessageId = {"message-id"}, kInReplyTo = {"in-reply-to"},
                                                  kReferences = {"references"},
                                                  kImportance = {"importance", "x-priority", "priority",
                                                                 "x-msmail-priority"},
                                                  kSensitivity = {"sensitivity"}, kNone = {};
  switch (group) {
    case Group::Subject: return kSubject;
    case Group::From: return kFrom;
    case Group::Sender: return kSender;
    case Group::To: return kTo;
    case Group::Cc: return kCc;
    case Group::Bcc: return kBcc;
    case Group::MessageId: return kMessageId;
    case Group::InReplyTo: return kInReplyTo;
    case Group::References: return kReferences;
    case Group::Importance: return kImportance;
    case Group::Sensitivity: return kSensitivity;
  }
  return kNone;
}

// Groups are scanned in kGroups order, and names are compared as ASCII ignoring case. For example,
// "X-Priority" yields Group::Importance.
std::optional<Group> GroupOfField(std::string_view name) {
  for (Group g : kGroups)
    for (const char* field : FieldsOf(g))
      if (AsciiEqualNoCase(name, field)) return g;
  return std::nullopt;
}

HRESULT ReadHeadValues(IMessage* message, HeadValues& out) {
  // Clearing first keeps entries from an earlier call from surviving.
  out.clear();
  auto text = [&](Group g, ULONG tag) {
    // A group is set only when its property exists, so an empty subject gives an entry holding
    // empty text, while a missing subject gives no entry.
    if (HeldType(message, tag) != PT_ERROR) out[g] = TextProp(message, tag);
  };
  text(Group::Subject, PR_SUBJECT_W);
  for (auto [g, name, address] : {std::tuple{Group::From, PR_SENT_REPRESENTING_NAME_W, kSentRepresentingAddressW},
                                  std::tuple{Group::Sender, PR_SENDER_NAME_W, PR_SENDER_EMAIL_ADDRESS_W}}) {
    const std::string a = TextProp(message, address);
    // From and Sender get an entry only when their address is non-empty. The entry is
    // "name<TAB>address".
    if (!a.empty()) out[g] = TextProp(message, name) + '\t' + a;
  }
  std::vector<Recipient> recipients;
  // On failure, out keeps the Subject, From and Sender entries already set.
  if (HRESULT hr = ReadRecipients(message, recipients); FAILED(hr)) return hr;
  for (const Recipient& r : recipients) {
    const Group g = r.type == MAPI_TO ? Group::To : r.type == MAPI_CC ? Group::Cc : Group::Bcc;
    // Recipient types other than To, Cc and Bcc are skipped. For those types the Bcc group chosen
    // on the line above is never used.
    if (r.type == MAPI_TO || r.type == MAPI_CC || r.type == MAPI_BCC) out[g] += r.name + '\t' + r.address + '\n';
  }
  text(Group::MessageId, kInternetMessageIdW);
  text(Group::InReplyTo, kInReplyToIdW);
  text(Group::References, kInternetReferencesW);
  if (auto v = OptionalLong(message, PR_IMPORTANCE)) out[Group::Importance] = Number(v);
  if (auto v = OptionalLong(message, PR_SENSITIVITY)) out[Group::Sensitivity] = Number(v);
  return S_OK;
}

// out is changed only when every value was read.
HRESULT ContentDigest(IMessage* message, Digest& out) {
  Sha256 sha;
  if (!sha) return MAPI_E_NOT_ENOUGH_MEMORY;
  if (HRESULT hr = AddContent(sha, message, 0); FAILED(hr)) return hr;
  out = sha.Finish();
  return S_OK;
}

ULONG DeliveredTextTag(IMAPIProp* message, bool create) { return NamedTag(message, u"DeliveredText", create); }
ULONG DeliveredStateTag(IMAPIProp* message, bool create) { return NamedTag(message, u"DeliveredState", create); }

std::string EncodeState(const DeliveredState& state) {
  std::string out(kMagic, sizeof kMagic - 1);
  // Head entries go out in ascending Group order, followed by the 32-byte digest and then
  // headerEnd. For example, headerEnd 8 is written as 08 followed by seven zero bytes.
  for (const auto& [group, value] : state.head) PutEntry(out, static_cast<std::uint8_t>(group), value);
  PutEntry(out, kDigestKey, std::string_view(reinterpret_cast<const char*>(state.digest.data()), state.digest.size()));
  std::string end;
  for (int i = 0; i < 8; ++i) end.push_back(static_cast<char>(state.headerEnd >> (8 * i)));
  PutEntry(out, kHeaderEndKey, end);
  return out;
}

std::optional<DeliveredState> DecodeState(std::string_view bytes) {
  if (bytes.substr(0, sizeof kMagic - 1) != std::string_view(kMagic, sizeof kMagic - 1)) return std::nullopt;
  bytes.remove_prefix(sizeof kMagic - 1);
  DeliveredState state;
  bool digest = false, headerEnd = false;
  while (!bytes.empty()) {
    // Every entry needs its 5-byte key and length. A length beyond the remaining bytes rejects the
    // whole note.
    if (bytes.size() < 5) return std::nullopt;
    const auto key = static_cast<std::uint8_t>(bytes[0]);
    std::uint32_t n = 0;
    for (int i = 0; i < 4; ++i) n |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[1 + i])) << (8 * i);
    bytes.remove_prefix(5);
    if (n > bytes.size()) return std::nullopt;
    const std::string_view value = bytes.substr(0, n);
    bytes.remove_prefix(n);
    if (key == kDigestKey) {
      if (value.size() != state.digest.size()) return std::nullopt;
      std::memcpy(state.digest.data(), value.data(), value.size());
      digest = true;
    } else if (key == kHeaderEndKey) {
      if (value.size() != 8) return std::nullopt;
      for (int i = 0; i < 8; ++i)
        state.headerEnd |= static_cast<std::uint64_t>(static_cast<unsigned char>(value[i])) << (8 * i);
      headerEnd = true;
    } else if (key >= static_cast<std::uint8_t>(Group::Subject) && key <= static_cast<std::uint8_t>(Group::Sensitivity)) {
      state.head[static_cast<Group>(key)] = std::string(value);
    }
  }
  // A note is usable only with both the digest and headerEnd present.
  if (!digest || !headerEnd) return std::nullopt;
  return state;
}

std::optional<DeliveredState> ReadDeliveredState(IMessage* message) {
  // Passing create false means reading never adds names to the message. The text property must
  // exist, even though only the note is read here.
  const ULONG stateTag = DeliveredStateTag(message, false), textTag = DeliveredTextTag(message, false);
  if (!stateTag || !textTag || HeldType(message, textTag) == PT_ERROR) return std::nullopt;
  LPSPropValue v = nullptr;
  if (FAILED(HrGetOneProp(message, stateTag, &v))) return std::nullopt;
  std::optional<DeliveredState> state =
      DecodeState(std::string_view(reinterpret_cast<const char*>(v->Value.bin.lpb), v->Value.bin.cb));
  // DecodeState has already copied every value into the DeliveredState, so the buffer can be freed
  // here.
  MAPIFreeBuffer(v);
  return state;
}

}  // namespace mime_converter
