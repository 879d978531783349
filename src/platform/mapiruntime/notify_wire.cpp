/*
 * Converts the notifications of one Notify call that may cross processes into a single packet, and
 * converts such a packet back. Encoding counts the travelling notifications, writes the header
 * with that count, and writes each one through Writer. Decoding reads through Reader, which fails
 * rather than reading past the end. It builds NOTIFICATION structs whose pointers point into Held
 * strings, then copies them into caller-owned MAPI memory with DupNotifications. A packet is
 * accepted only if every field checks out and no bytes are left over.
 */
#include "platform/mapiruntime/notify_wire.h"

#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/mapi/mapicode.h"
#include "platform/mapi/mapihelpers.h"

// Packet: "ARVN", version, the key, the count, then each notification: its event type and
//   extended:  event code, parameter bytes
//   new mail:  entry ID, parent entry ID, flags, message class, message flags
// Numbers are 32-bit little-endian; byte strings a 32-bit length and the bytes; the message
// class without its terminator, in UTF-16LE when the flags hold MAPI_UNICODE.
namespace mapirt {

namespace {

constexpr std::uint32_t kMagic = 0x4E565241u;  // "ARVN"
constexpr std::uint32_t kVersion = 1;

class Writer {
 public:
  void Number(std::uint32_t v) {
    // Lowest byte first: 0x01020304 is written as 04 03 02 01.
    for (int i = 0; i < 4; ++i) out_.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  }
  void Bytes(const void* p, size_t n) {
    // The length is written even when it is zero, so an absent byte string still takes four bytes.
    Number(static_cast<std::uint32_t>(n));
    if (n) out_.append(static_cast<const char*>(p), n);
  }
  std::string& Out() { return out_; }

 private:
  std::string out_;
};

class Reader {
 public:
  explicit Reader(std::string_view in) : in_(in) {}
  bool Number(std::uint32_t* v) {
    if (in_.size() < 4) return false;
    *v = 0;
    // Built from the last byte down, so the bytes 04 03 02 01 give 0x01020304, matching
    // Writer::Number.
    for (int i = 3; i >= 0; --i) *v = (*v << 8) | static_cast<unsigned char>(in_[i]);
    in_.remove_prefix(4);
    return true;
  }
  bool Bytes(std::string* out) {
    std::uint32_t n = 0;
    // The length is checked against the bytes that remain, so an oversized length field fails
    // instead of reading past the packet.
    if (!Number(&n) || n > in_.size()) return false;
    out->assign(in_.substr(0, n));
    in_.remove_prefix(n);
    return true;
  }
  bool AtEnd() const { return in_.empty(); }

 private:
  std::string_view in_;
};

// The class length in bytes without its terminator: a wide class of 4 characters counts 8. A null
// class counts 0.
size_t ClassBytes(const NEWMAIL_NOTIFICATION& m) {
  if (!m.lpszMessageClass) return 0;
  if (m.ulFlags & MAPI_UNICODE) {
    auto* w = reinterpret_cast<const char16_t*>(m.lpszMessageClass);
    size_t n = 0;
    while (w[n]) ++n;
    return n * sizeof(char16_t);
  }
  return std::strlen(m.lpszMessageClass);
}

// What a decoded notification points into until it is copied into MAPI memory.
struct Held {
  // first holds the extended parameters or the entry ID, second the parent ID, and text the
  // message class, to which the decoder adds a terminator.
  std::string first, second, text;
};

}  // namespace

bool TravelsBetweenProcesses(const NOTIFICATION& n) {
  return n.ulEventType == fnevExtended || n.ulEventType == fnevNewMail;
}

std::string EncodeNotifications(std::string_view key, ULONG count, const NOTIFICATION* notes) {
  ULONG travelling = 0;
  for (ULONG i = 0; i < count; ++i)
    if (TravelsBetweenProcesses(notes[i])) ++travelling;
  // Returns an empty packet when no notification travels.
  if (!travelling) return {};
  Writer w;
  w.Number(kMagic);
  w.Number(kVersion);
  w.Bytes(key.data(), key.size());
  w.Number(travelling);
  for (ULONG i = 0; i < count; ++i) {
    const NOTIFICATION& n = notes[i];
    if (!TravelsBetweenProcesses(n)) continue;
    w.Number(n.ulEventType);
    if (n.ulEventType == fnevExtended) {
      w.Number(n.info.ext.ulEvent);
      // A null pointer is written as length zero whatever cb says; the same holds for the entry
      // IDs below.
      w.Bytes(n.info.ext.pbEventParameters, n.info.ext.pbEventParameters ? n.info.ext.cb : 0);
    } else {
      const NEWMAIL_NOTIFICATION& m = n.info.newmail;
      w.Bytes(m.lpEntryID, m.lpEntryID ? m.cbEntryID : 0);
      w.Bytes(m.lpParentID, m.lpParentID ? m.cbParentID : 0);
      w.Number(m.ulFlags);
      w.Bytes(m.lpszMessageClass, ClassBytes(m));
      w.Number(m.ulMessageFlags);
    }
    // Checked after each notification. Any overflow drops the whole packet rather than sending
    // part of it.
    if (w.Out().size() > kMaxNotificationPacket) return {};
  }
  return std::move(w.Out());
}

HRESULT DecodeNotifications(std::string_view packet, std::string* key, ULONG* count, LPNOTIFICATION* notes) {
  if (!key || !count || !notes) return MAPI_E_INVALID_PARAMETER;
  *count = 0;
  *notes = nullptr;
  Reader r(packet);
  std::uint32_t magic = 0, version = 0, n = 0;
  std::string k;
  // Each notification takes at least four bytes, so a count above the packet's length is refused
  // before the vectors are sized by it.
  if (!r.Number(&magic) || magic != kMagic || !r.Number(&version) || version != kVersion || !r.Bytes(&k) ||
      k.empty() || !r.Number(&n) || n == 0 || n > packet.size())
    return MAPI_E_CORRUPT_DATA;
  std::vector<NOTIFICATION> out(n);
  // held is never resized, so the data() pointers taken below stay valid until DupNotifications
  // copies them.
  std::vector<Held> held(n);
  for (std::uint32_t i = 0; i < n; ++i) {
    NOTIFICATION& note = out[i];
    Held& h = held[i];
    std::uint32_t type = 0;
    if (!r.Number(&type)) return MAPI_E_CORRUPT_DATA;
    note.ulEventType = type;
    if (type == fnevExtended) {
      std::uint32_t event = 0;
      if (!r.Number(&event) || !r.Bytes(&h.first)) return MAPI_E_CORRUPT_DATA;
      note.info.ext.ulEvent = event;
      note.info.ext.cb = static_cast<ULONG>(h.first.size());
      note.info.ext.pbEventParameters = h.first.empty() ? nullptr : reinterpret_cast<LPBYTE>(h.first.data());
    } else if (type == fnevNewMail) {
      NEWMAIL_NOTIFICATION& m = note.info.newmail;
      std::uint32_t flags = 0, messageFlags = 0;
      if (!r.Bytes(&h.first) || !r.Bytes(&h.second) || !r.Number(&flags) || !r.Bytes(&h.text) ||
          !r.Number(&messageFlags))
        return MAPI_E_CORRUPT_DATA;
      bool wide = (flags & MAPI_UNICODE) != 0;
      // Wide text must have an even number of bytes.
      if (wide && h.text.size() % 2) return MAPI_E_CORRUPT_DATA;
      // The terminator, two bytes for a wide text.
      h.text.append(wide ? 2 : 1, '\0');
      m.cbEntryID = static_cast<ULONG>(h.first.size());
      // An empty ID becomes a null pointer with size zero, the inverse of how a null ID was
      // written.
      m.lpEntryID = h.first.empty() ? nullptr : reinterpret_cast<LPENTRYID>(h.first.data());
      m.cbParentID = static_cast<ULONG>(h.second.size());
      m.lpParentID = h.second.empty() ? nullptr : reinterpret_cast<LPENTRYID>(h.second.data());
      m.ulFlags = flags;
      m.lpszMessageClass = h.text.data();
      m.ulMessageFlags = messageFlags;
    } else {
      // An unknown event type cannot be skipped because its layout is unknown, so the packet is
      // refused.
      return MAPI_E_CORRUPT_DATA;
    }
  }
  // Leftover bytes mean a count or length is wrong.
  if (!r.AtEnd()) return MAPI_E_CORRUPT_DATA;
  // On failure *notes stays null and *count stays zero.
  if (HRESULT hr = mapi::DupNotifications(n, out.data(), notes); FAILED(hr)) return hr;
  *key = std::move(k);
  *count = n;
  return S_OK;
}

}  // namespace mapirt
