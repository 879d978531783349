/*
 * Reads and writes the TNEF byte stream behind ITnef: Parse turns a stream into a Message with its
 * properties, recipient rows, attachments and embedded messages, and Write turns a Message back
 * into bytes. Parsing walks attributes with a bounds-checked Reader and checks each checksum. It
 * maps legacy attributes to properties, lets attMAPIProps values win over them, and then widens
 * 8-bit strings of a foreign code page. Any malformed byte throws Corrupt, which only Parse turns
 * into MAPI_E_CORRUPT_DATA. Large single strings and binaries can stay as views into the parsed
 * bytes, so those bytes must outlive the Message. Writing builds an Out of text pieces and value
 * sources, patches each attribute's length once its data is known, and computes checksums only as
 * bytes are emitted.
 */
#include "platform/mapi/tnefformat.h"

#include <iconv.h>

#include <algorithm>
#include <cstring>
#include <set>

#include "platform/mapi/mapiguid.h"
#include "platform/mapi/mapitags.h"
#include "platform/win/codepage.h"
#include "platform/win/time.h"

namespace mapi::tnef {
namespace {

constexpr ULONG kOrigMessageClass = PROP_TAG(PT_STRING8, 0x004B);  // PR_ORIG_MESSAGE_CLASS

// Thrown on any malformed input while parsing; only Parse catches it, so nothing parsed from a bad
// stream reaches the caller.
struct Corrupt {};

// A cursor over bytes that refuses to read past their end.
class Reader {
 public:
  explicit Reader(std::string_view b) : b_(b) {}
  bool AtEnd() const { return pos_ == b_.size(); }
  size_t Left() const { return b_.size() - pos_; }
  // Every read goes through Take, so a count or length from the stream that runs past the end
  // throws Corrupt instead of reading beyond the view.
  std::string_view Take(size_t n) {
    if (n > Left()) throw Corrupt{};
    std::string_view s = b_.substr(pos_, n);
    pos_ += n;
    return s;
  }
  BYTE U8() { return static_cast<BYTE>(Take(1)[0]); }
  WORD U16() {
    auto s = Take(2);
    return static_cast<WORD>(static_cast<BYTE>(s[0]) | static_cast<BYTE>(s[1]) << 8);
  }
  // Little-endian: the bytes 01 02 03 04 give 0x04030201.
  DWORD U32() {
    auto s = Take(4);
    DWORD v = 0;
    for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<BYTE>(s[i]);
    return v;
  }
  // Skips the padding that brings n bytes up to a multiple of 4.
  void Pad(size_t n) { Take((4 - n % 4) % 4); }

 private:
  std::string_view b_;
  size_t pos_ = 0;
};

void Put16(std::string& o, WORD v) {
  o.push_back(static_cast<char>(v & 0xFF));
  o.push_back(static_cast<char>(v >> 8));
}
void Put32(std::string& o, DWORD v) {
  for (int i = 0; i < 4; ++i) o.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
// Mirrors Reader::Pad: for n = 5 it appends 3 zero bytes, for n = 8 none.
void PutPad(std::string& o, size_t n) { o.append((4 - n % 4) % 4, '\0'); }

// Reads at most four bytes little-endian, and a shorter view acts as if zero-filled above:
// "\x01\x02" gives 0x0201, an empty view 0.
DWORD Le32(std::string_view s) {
  DWORD v = 0;
  for (size_t i = std::min<size_t>(4, s.size()); i-- > 0;) v = v << 8 | static_cast<BYTE>(s[i]);
  return v;
}
std::string Le32Bytes(DWORD v) {
  std::string s;
  Put32(s, v);
  return s;
}

}  // namespace

// The bytes a fixed-size value holds; 0 marks a type that is not fixed, which sends ReadProp and
// WriteProp to the variable or refused branch.
size_t FixedSize(ULONG baseType) {
  switch (baseType) {
    case PT_I2:
    case PT_BOOLEAN:
      return 2;
    case PT_LONG:
    case PT_R4:
    case PT_ERROR:
      return 4;
    case PT_DOUBLE:
    case PT_CURRENCY:
    case PT_APPTIME:
    case PT_I8:
    case PT_SYSTIME:
      return 8;
    case PT_CLSID:
      return 16;
    default:
      return 0;
  }
}
bool VariableType(ULONG baseType) {
  return baseType == PT_STRING8 || baseType == PT_UNICODE || baseType == PT_BINARY || baseType == PT_OBJECT;
}

namespace {

// The GUID's in-memory bytes; ParseEmbedded compares an object's first 16 bytes with IID_IMessage
// in this same form.
std::string_view GuidBytes(const GUID& g) { return {reinterpret_cast<const char*>(&g), sizeof(GUID)}; }
// Data1 to Data3 are decoded as little-endian fields; Data4 is eight plain bytes.
GUID ReadGuid(Reader& r) {
  auto s = r.Take(16);
  GUID g;
  g.Data1 = Le32(s.substr(0, 4));
  g.Data2 = static_cast<WORD>(static_cast<BYTE>(s[4]) | static_cast<BYTE>(s[5]) << 8);
  g.Data3 = static_cast<WORD>(static_cast<BYTE>(s[6]) | static_cast<BYTE>(s[7]) << 8);
  std::memcpy(g.Data4, s.data() + 8, 8);
  return g;
}
void PutGuid(std::string& o, const GUID& g) {
  Put32(o, g.Data1);
  Put16(o, g.Data2);
  Put16(o, g.Data3);
  o.append(reinterpret_cast<const char*>(g.Data4), 8);
}

// Strings end at their first terminator.
std::string_view CutView(std::string_view s, ULONG baseType) {
  // With no NUL, find yields npos and the whole view is kept.
  if (baseType == PT_STRING8) return s.substr(0, s.find('\0'));
  if (baseType == PT_UNICODE) {
    // Only whole 16-bit units are scanned, so an odd trailing byte is dropped; "a\0\0\0" cuts to
    // the two bytes "a\0".
    size_t n = s.size() / 2 * 2;
    for (size_t i = 0; i < n; i += 2)
      if (s[i] == 0 && s[i + 1] == 0) return s.substr(0, i);
    return s.substr(0, n);
  }
  return s;
}

std::string CutString(std::string_view s, ULONG baseType) { return std::string(CutView(s, baseType)); }

// A value read where it lies in the parsed bytes.
class ViewSource final : public ValueSource {
 public:
  // The view points into bytes the caller keeps alive (the decoder's buffer or Message::held), so
  // the source must not outlive them.
  explicit ViewSource(std::string_view bytes) : bytes_(bytes) {}
  std::uint64_t size() const override { return bytes_.size(); }
  HRESULT read(const std::function<HRESULT(std::string_view)>& piece) const override {
    // Pieces of 1 MiB keep each callback, and so each Checksum call, bounded even for very large
    // values.
    constexpr size_t kPiece = size_t{1} << 20;
    for (size_t at = 0; at < bytes_.size(); at += kPiece)
      if (HRESULT hr = piece(bytes_.substr(at, kPiece)); FAILED(hr)) return hr;
    return S_OK;
  }

 private:
  std::string_view bytes_;
};

// inPlaceFrom: single strings and binaries of this size or more are left where they lie (0: none).
Value ReadProp(Reader& r, size_t inPlaceFrom) {
  Value v;
  // Layout: type and ID as 16-bit words, a name for IDs from 0x8000, then the value.
  WORD type = r.U16();
  WORD id = r.U16();
  v.tag = PROP_TAG(type, id);
  // A named property carries its GUID and either a numeric ID or a UTF-16 name with a byte length
  // and padding to a multiple of 4.
  if (id >= 0x8000) {
    NamedId n;
    n.guid = ReadGuid(r);
    n.kind = r.U32();
    if (n.kind == MNID_ID) {
      n.id = static_cast<LONG>(r.U32());
    } else if (n.kind == MNID_STRING) {
      DWORD len = r.U32();
      std::string raw = CutString(r.Take(len), PT_UNICODE);
      r.Pad(len);
      // Byte pairs become char16_t little-endian; the terminator was already cut, so the name
      // holds no trailing NUL.
      for (size_t i = 0; i + 1 < raw.size(); i += 2)
        n.name.push_back(static_cast<char16_t>(static_cast<BYTE>(raw[i]) | static_cast<BYTE>(raw[i + 1]) << 8));
    } else {
      throw Corrupt{};
    }
    v.name = std::move(n);
  }
  // Types with the instance flag are refused.
  if (type & MV_INSTANCE) throw Corrupt{};
  ULONG base = type & ~MV_FLAG;
  bool mv = (type & MV_FLAG) != 0;
  if (size_t fixed = FixedSize(base)) {
    if (base == PT_ERROR && mv) throw Corrupt{};
    // Values narrower than 4 bytes still take a 4-byte slot: a PT_I2 occupies 4 bytes, of which
    // the first 2 are kept.
    size_t stride = fixed < 4 ? 4 : fixed;
    DWORD count = 1;
    if (mv) {
      count = r.U32();
      // Checking the count against the bytes left bounds the loop before it runs, so a count of
      // 0xFFFFFFFF fails at once.
      if (count > r.Left() / stride) throw Corrupt{};
    }
    for (DWORD k = 0; k < count; ++k) v.items.emplace_back(r.Take(stride).substr(0, fixed));
  } else if (VariableType(base)) {
    if (base == PT_OBJECT && mv) throw Corrupt{};
    DWORD count = r.U32();
    // A single value still carries a count, which must be exactly 1; every value needs at least
    // its 4-byte length, hence Left() / 4.
    if ((!mv && count != 1) || count > r.Left() / 4) throw Corrupt{};
    for (DWORD k = 0; k < count; ++k) {
      DWORD len = r.U32();
      std::string_view data = r.Take(len);
      // An object begins with a 16-byte interface GUID, so shorter data cannot be one.
      if (base == PT_OBJECT && len < 16) throw Corrupt{};
      const std::string_view cut = CutView(data, base);
      // Only single non-object values stay in place: with inPlaceFrom 4096 a 10000-byte body
      // becomes a ViewSource and items stays empty, so readers must look at source as well as
      // items.
      if (!mv && base != PT_OBJECT && inPlaceFrom && cut.size() >= inPlaceFrom)
        v.source = std::make_shared<ViewSource>(cut);
      else
        v.items.emplace_back(cut);
      // The last value of a stream may stand without its padding.
      if (r.Left() >= (4 - len % 4) % 4) r.Pad(len);
    }
  } else {
    throw Corrupt{};
  }
  return v;
}

// The default 0 keeps every value in items; recipient rows are read this way.
std::vector<Value> ReadPropList(Reader& r, size_t inPlaceFrom = 0) {
  DWORD count = r.U32();
  // Every property takes at least 8 bytes.
  if (count > r.Left() / 8) throw Corrupt{};
  std::vector<Value> out;
  out.reserve(count);
  for (DWORD k = 0; k < count; ++k) out.push_back(ReadProp(r, inPlaceFrom));
  return out;
}

// The stream as it is written: bytes, the values read from their sources only when the stream
// goes out, and where each attribute's checksum begins and ends (it covers source bytes too).
class Out {
 public:
  // Appends to the last piece when it is text, otherwise starts a new text piece, so consecutive
  // writes share one string.
  std::string& text() {
    if (pieces_.empty() || pieces_.back().kind != Kind::Text) pieces_.push_back({Kind::Text, {}, nullptr});
    return pieces_.back().bytes;
  }
  void source(std::shared_ptr<const ValueSource> s) { pieces_.push_back({Kind::Source, {}, std::move(s)}); }
  void sumStart() { pieces_.push_back({Kind::SumStart, {}, nullptr}); }
  void sumEnd() { pieces_.push_back({Kind::SumEnd, {}, nullptr}); }
  // Counts text and source bytes but not the checksums SumEnd adds; WriteAttributeWith only takes
  // differences of it within one attribute, where no checksum falls.
  std::uint64_t size() const {
    std::uint64_t n = 0;
    for (const auto& p : pieces_) n += p.kind == Kind::Text ? p.bytes.size() : p.kind == Kind::Source ? p.source->size() : 0;
    return n;
  }
  // The place of the next byte of text, to be written over later.
  std::pair<size_t, size_t> here() {
    // Calling text() first makes sure the returned piece exists and is text, so patch32 can write
    // into it later.
    size_t at = text().size();
    return {pieces_.size() - 1, at};
  }
  void patch32(std::pair<size_t, size_t> at, DWORD v) {
    for (int i = 0; i < 4; ++i) pieces_[at.first].bytes[at.second + static_cast<size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xFF);
  }
  // Walks the pieces in order; the running sum restarts at each SumStart and goes out as two
  // little-endian bytes at SumEnd, so a checksum covers exactly the pieces between them.
  HRESULT emit(const std::function<HRESULT(std::string_view)>& out) const {
    WORD sum = 0;
    bool summing = false;
    auto add = [&](std::string_view b) {
      if (summing) sum = Checksum(b, sum);
    };
    for (const auto& p : pieces_) {
      HRESULT hr = S_OK;
      switch (p.kind) {
        case Kind::SumStart: sum = 0; summing = true; break;
        case Kind::SumEnd: {
          summing = false;
          std::string c;
          Put16(c, sum);
          hr = out(c);
          break;
        }
        case Kind::Text:
          add(p.bytes);
          hr = out(p.bytes);
          break;
        case Kind::Source: {
          // The lengths before it were counted from size(): a source that gives other than
          // that would make the stream unreadable.
          std::uint64_t given = 0;
          hr = p.source->read([&](std::string_view piece) {
            given += piece.size();
            add(piece);
            return out(piece);
          });
          if (SUCCEEDED(hr) && given != p.source->size()) hr = MAPI_E_CALL_FAILED;
          break;
        }
      }
      if (FAILED(hr)) return hr;
    }
    return S_OK;
  }
  // Builds the whole stream in memory; a failing source, or one whose size changed, is reported as
  // std::bad_alloc.
  std::string flatten() const {
    std::string s;
    HRESULT hr = emit([&](std::string_view p) {
      s.append(p);
      return S_OK;
    });
    if (FAILED(hr)) throw std::bad_alloc();
    return s;
  }

 private:
  enum class Kind { Text, Source, SumStart, SumEnd };
  struct Piece {
    Kind kind;
    std::string bytes;
    std::shared_ptr<const ValueSource> source;
  };
  std::vector<Piece> pieces_;
};

void WriteProp(Out& out, const Value& v) {
  std::string& o = out.text();
  // Writing mirrors ReadProp, with the instance flag dropped from the type.
  ULONG type = PROP_TYPE(v.tag) & ~MV_INSTANCE;
  ULONG base = type & ~MV_FLAG;
  bool mv = (type & MV_FLAG) != 0;
  Put16(o, static_cast<WORD>(type));
  Put16(o, static_cast<WORD>(PROP_ID(v.tag)));
  if (PROP_ID(v.tag) >= 0x8000) {
    // A named ID without a name is written from a default NamedId.
    NamedId n = v.name.value_or(NamedId{});
    PutGuid(o, n.guid);
    Put32(o, n.kind);
    if (n.kind == MNID_STRING) {
      std::string raw;
      // The name goes out as UTF-16LE with a 2-byte terminator counted in its length: "ab" takes 6
      // bytes plus 2 of padding.
      for (char16_t c : n.name) Put16(raw, c);
      Put16(raw, 0);
      Put32(o, static_cast<DWORD>(raw.size()));
      o += raw;
      PutPad(o, raw.size());
    } else {
      Put32(o, static_cast<DWORD>(n.id));
    }
  }
  // A single value with no item, or a short item, is zero-filled to its slot; a longer item is cut
  // to the slot.
  if (size_t fixed = FixedSize(base)) {
    if (mv) Put32(o, static_cast<DWORD>(v.items.size()));
    size_t stride = fixed < 4 ? 4 : fixed;
    size_t n = mv ? v.items.size() : 1;
    for (size_t k = 0; k < n; ++k) {
      std::string item = k < v.items.size() ? v.items[k] : std::string();
      item.resize(stride, '\0');
      o += item;
    }
    return;
  }
  // Items are held without terminators, so one is appended and counted: PT_STRING8 "abc" goes out
  // as length 4, then "abc\0", with no padding.
  const size_t terminator = base == PT_STRING8 ? 1 : base == PT_UNICODE ? 2 : 0;
  if (v.source && !mv) {
    // Read only as the stream goes out: a large body is never whole here.
    const std::uint64_t size = v.source->size();
    Put32(o, 1);
    // The length is taken from size() now, while the bytes arrive only at emit, which checks that
    // the source still gives that many.
    Put32(o, static_cast<DWORD>(size + terminator));
    out.source(v.source);
    std::string& tail = out.text();
    tail.append(terminator, '\0');
    PutPad(tail, static_cast<size_t>((size + terminator) % 4));
    return;
  }
  size_t n = mv ? v.items.size() : 1;
  Put32(o, static_cast<DWORD>(n));
  for (size_t k = 0; k < n; ++k) {
    std::string_view item = k < v.items.size() ? std::string_view(v.items[k]) : std::string_view();
    Put32(o, static_cast<DWORD>(item.size() + terminator));
    o.append(item);
    o.append(terminator, '\0');
    PutPad(o, item.size() + terminator);
  }
}

void WritePropList(Out& o, const std::vector<Value>& props) {
  Put32(o.text(), static_cast<DWORD>(props.size()));
  for (const auto& v : props) WriteProp(o, v);
}

// An attribute whose data write appends to o; its length and checksum follow from what was
// written.
template <class F>
void WriteAttributeWith(Out& o, BYTE level, DWORD id, F&& write) {
  // Layout: level byte, 32-bit ID, 32-bit data length, the data, then a 16-bit checksum of the
  // data alone.
  o.text().push_back(static_cast<char>(level));
  Put32(o.text(), id);
  const auto lengthAt = o.here();
  // A placeholder, patched once write has run.
  Put32(o.text(), 0);
  const std::uint64_t start = o.size();
  o.sumStart();
  write(o);
  // Includes source bytes, since size() counts them.
  o.patch32(lengthAt, static_cast<DWORD>(o.size() - start));
  o.sumEnd();
}

void WriteAttribute(Out& o, BYTE level, DWORD id, std::string_view data) {
  WriteAttributeWith(o, level, id, [&](Out& out) { out.text().append(data); });
}

// Legacy dates: seven 16-bit fields, year to second and the day of the week, in UTC.
std::string DateBytes(const std::string& filetime) {
  // The 8-byte FILETIME is read as low and high halves; a value shorter than 8 bytes gets a high
  // half of 0.
  FILETIME ft{Le32(filetime.substr(0, 4)), Le32(filetime.size() >= 8 ? filetime.substr(4, 4) : std::string())};
  SYSTEMTIME st{};
  // An empty result tells WriteLegacyDate to write no attribute.
  if (!FileTimeToSystemTime(&ft, &st)) return {};
  std::string o;
  for (WORD w : {st.wYear, st.wMonth, st.wDay, st.wHour, st.wMinute, st.wSecond, st.wDayOfWeek}) Put16(o, w);
  return o;
}
std::optional<std::string> DateValue(std::string_view data) {
  // Six 16-bit fields are needed; the day of the week and anything after it are not read.
  if (data.size() < 12) return std::nullopt;
  Reader r(data);
  SYSTEMTIME st{};
  st.wYear = r.U16();
  st.wMonth = r.U16();
  st.wDay = r.U16();
  st.wHour = r.U16();
  st.wMinute = r.U16();
  st.wSecond = r.U16();
  FILETIME ft{};
  if (!SystemTimeToFileTime(&st, &ft)) return std::nullopt;
  // Returned as the 8-byte little-endian FILETIME that DateBytes reads back.
  return Le32Bytes(ft.dwLowDateTime) + Le32Bytes(ft.dwHighDateTime);
}

Value Make(ULONG tag, std::string item) {
  Value v;
  v.tag = tag;
  v.items.push_back(std::move(item));
  return v;
}

// 8-bit text of the stream's code page as UTF-16LE bytes; nothing when the code page is not
// known here.
std::optional<std::string> ToUtf16le(std::string_view text, DWORD codePage) {
  // Code page n is named "CPn" to iconv, and UTF-8 by its own name.
  std::string from = codePage == CP_UTF8 ? "UTF-8" : "CP" + std::to_string(codePage);
  iconv_t cd = iconv_open("UTF-16LE", from.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  // Four output bytes for each input byte; a conversion that needs more fails and yields nothing.
  std::string out(text.size() * 4 + 4, '\0');
  char* in = const_cast<char*>(text.data());
  size_t inLeft = text.size();
  char* dst = out.data();
  size_t outLeft = out.size();
  size_t rc = iconv(cd, &in, &inLeft, &dst, &outLeft);
  iconv_close(cd);
  // An unknown or invalid sequence fails the whole string, not only the bad bytes.
  if (rc == static_cast<size_t>(-1)) return std::nullopt;
  out.resize(out.size() - outLeft);
  return out;
}

// 8-bit strings of a stream written in another code page than Windows-1252 become wide text.
void WidenStrings(std::vector<Value>& props, DWORD codePage) {
  // 0 means the stream had no attOemCodepage; in both cases 8-bit strings are kept as read.
  if (codePage == 0 || codePage == CP_1252) return;
  for (auto& v : props) {
    ULONG type = PROP_TYPE(v.tag);
    if ((type & ~MV_FLAG) != PT_STRING8) continue;
    // A value left where it lies is taken in to be converted.
    if (v.source && v.items.empty()) {
      std::string whole;
      whole.reserve(static_cast<size_t>(v.source->size()));
      v.source->read([&](std::string_view piece) {
        whole.append(piece);
        return S_OK;
      });
      v.items.push_back(std::move(whole));
      v.source.reset();
    }
    std::vector<std::string> wide;
    for (const auto& item : v.items) {
      auto w = ToUtf16le(item, codePage);
      // If any item of a multi-valued string fails, the value keeps all its 8-bit items and its
      // type.
      if (!w) break;
      wide.push_back(std::move(*w));
    }
    if (wide.size() != v.items.size()) continue;
    v.items = std::move(wide);
    // The multi-value flag is kept, so PT_MV_STRING8 becomes PT_MV_UNICODE.
    v.tag = CHANGE_PROP_TYPE(v.tag, (type & MV_FLAG) | PT_UNICODE);
  }
}

// Properties from attMAPIProps win over those the legacy attributes gave.
void Merge(std::vector<Value>& props, std::vector<Value>& legacy) {
  // Matched by ID, not by tag, so an attMAPIProps value of another type still shadows the legacy
  // one.
  std::set<ULONG> ids;
  for (const auto& v : props) ids.insert(PROP_ID(v.tag));
  for (auto& v : legacy)
    if (!ids.count(PROP_ID(v.tag))) props.push_back(std::move(v));
  legacy.clear();
}

void ParseMessage(std::string_view bytes, Message& m, int depth, size_t inPlaceFrom);

void ParseEmbedded(Attachment& a, int depth, size_t inPlaceFrom) {
  auto isObject = [](const Value& v) { return v.tag == PR_ATTACH_DATA_OBJ; };
  // Of several data objects the last is the attachment's, as the last value written wins.
  auto last = std::find_if(a.props.rbegin(), a.props.rend(), isObject);
  if (last == a.props.rend()) return;
  // Only an object whose 16-byte prefix is IID_IMessage is parsed as a message; other objects stay
  // as properties.
  if (std::memcmp(last->items.at(0).data(), &IID_IMessage, sizeof(GUID)) != 0) return;
  // Nesting is capped at kMaxDepth, so messages embedded in one another cannot recurse without
  // bound.
  if (depth + 1 >= kMaxDepth) throw Corrupt{};
  auto inner = std::make_unique<Message>();
  // The object's bytes go with the message they hold: its large values are read where they lie.
  inner->held = std::make_shared<const std::string>(std::move(last->items[0]));
  // The message starts after the interface GUID.
  ParseMessage(std::string_view(*inner->held).substr(sizeof(GUID)), *inner, depth + 1, inPlaceFrom);
  a.embedded = std::move(inner);
  // Every data object is removed, not only the last; WriteMessage rebuilds a single one from
  // embedded.
  std::erase_if(a.props, isObject);
}

void ParseMessage(std::string_view bytes, Message& m, int depth, size_t inPlaceFrom) {
  Reader r(bytes);
  // Header: signature, then a 16-bit key that is read but not checked.
  if (r.U32() != kSignature) throw Corrupt{};
  r.U16();  // key
  DWORD codePage = 0;
  std::vector<Value> legacy;
  std::vector<std::vector<Value>> attachLegacy;
  bool sawProps = false;
  // Each attribute is level, ID, length, data and checksum; the checksum is compared before the
  // data is used.
  while (!r.AtEnd()) {
    BYTE level = r.U8();
    DWORD id = r.U32();
    DWORD len = r.U32();
    std::string_view data = r.Take(len);
    if (r.U16() != Checksum(data)) throw Corrupt{};
    if (level == LVL_MESSAGE) {
      Reader d(data);
      switch (id) {
        // Recorded here but applied only after the loop, so it governs strings of every attribute
        // wherever it stands.
        case attOemCodepage:
          codePage = d.U32();
          break;
        case attMessageClass:
          legacy.push_back(Make(PR_MESSAGE_CLASS, MapiClassFromLegacy(CutString(data, PT_STRING8))));
          break;
        case attOriginalMessageClass:
          legacy.push_back(Make(kOrigMessageClass, MapiClassFromLegacy(CutString(data, PT_STRING8))));
          break;
        case attSubject:
          legacy.push_back(Make(PR_SUBJECT, CutString(data, PT_STRING8)));
          break;
        case attBody:
          legacy.push_back(Make(PR_BODY, CutString(data, PT_STRING8)));
          break;
        case attDateSent:
        case attDateRecd:
        case attDateModified:
          if (auto ft = DateValue(data)) {
            ULONG tag = id == attDateSent   ? PR_CLIENT_SUBMIT_TIME
                        : id == attDateRecd ? PR_MESSAGE_DELIVERY_TIME
                                            : PR_LAST_MODIFICATION_TIME;
            legacy.push_back(Make(tag, *ft));
          }
          break;
        case attPriority: {
          // 1 high, 2 normal, 3 low.
          WORD p = d.U16();
          // Priority 1 gives importance 2, priority 3 gives 0, and any other value 1.
          LONG importance = p == 1 ? 2 : p == 3 ? 0 : 1;
          legacy.push_back(Make(PR_IMPORTANCE, Le32Bytes(static_cast<DWORD>(importance))));
          break;
        }
        case attMAPIProps: {
          auto props = ReadPropList(d, inPlaceFrom);
          if (!d.AtEnd()) throw Corrupt{};
          // A second attMAPIProps marks the stream corrupt instead of overwriting the first.
          if (sawProps) throw Corrupt{};
          sawProps = true;
          m.props = std::move(props);
          break;
        }
        case attRecipTable: {
          DWORD rows = d.U32();
          // Each row begins with a 4-byte count, so more rows than Left() / 4 cannot fit.
          if (rows > d.Left() / 4) throw Corrupt{};
          m.hasRecipients = true;
          // The rows replace any earlier table; hasRecipients tells an empty table from none at
          // all.
          m.recipients.clear();
          for (DWORD k = 0; k < rows; ++k) m.recipients.push_back(ReadPropList(d));
          if (!d.AtEnd()) throw Corrupt{};
          break;
        }
        default:
          break;  // attributes without a property of their own are not kept
      }
    } else if (level == LVL_ATTACHMENT) {
      // attAttachRendData opens a new attachment, and any attachment attribute before one opens
      // the first; attachLegacy grows in step, so index k pairs them later.
      if (id == attAttachRendData || m.attachments.empty()) {
        m.attachments.emplace_back();
        attachLegacy.emplace_back();
      }
      Attachment& a = m.attachments.back();
      auto& al = attachLegacy.back();
      Reader d(data);
      switch (id) {
        case attAttachRendData: {
          WORD type = d.U16();
          DWORD position = d.U32();
          al.push_back(Make(PR_ATTACH_METHOD, Le32Bytes(type == kAttachTypeOle ? ATTACH_OLE : ATTACH_BY_VALUE)));
          al.push_back(Make(PR_RENDERING_POSITION, Le32Bytes(position)));
          break;
        }
        case attAttachTitle:
          al.push_back(Make(PR_ATTACH_FILENAME, CutString(data, PT_STRING8)));
          break;
        case attAttachTransportFilename:
          al.push_back(Make(PR_ATTACH_TRANSPORT_NAME, CutString(data, PT_STRING8)));
          break;
        case attAttachData:
          al.push_back(Make(PR_ATTACH_DATA_BIN, std::string(data)));
          break;
        case attAttachMetaFile:
          al.push_back(Make(PR_ATTACH_RENDERING, std::string(data)));
          break;
        case attAttachCreateDate:
        case attAttachModifyDate:
          if (auto ft = DateValue(data))
            al.push_back(Make(id == attAttachCreateDate ? PR_CREATION_TIME : PR_LAST_MODIFICATION_TIME, *ft));
          break;
        case attAttachment: {
          auto props = ReadPropList(d, inPlaceFrom);
          if (!d.AtEnd()) throw Corrupt{};
          a.props.insert(a.props.end(), std::make_move_iterator(props.begin()), std::make_move_iterator(props.end()));
          break;
        }
        default:
          break;
      }
    } else {
      // Levels other than message and attachment are refused.
      throw Corrupt{};
    }
  }
  // Merging comes before WidenStrings so that legacy strings are widened too.
  Merge(m.props, legacy);
  WidenStrings(m.props, codePage);
  for (auto& row : m.recipients) WidenStrings(row, codePage);
  for (size_t k = 0; k < m.attachments.size(); ++k) {
    Attachment& a = m.attachments[k];
    Merge(a.props, attachLegacy[k]);
    WidenStrings(a.props, codePage);
    // Embedded messages are parsed only after their attachment's own properties are merged and
    // widened.
    ParseEmbedded(a, depth, inPlaceFrom);
  }
}

// Found by ID: a PT_STRING8 value comes back as is, a PT_UNICODE one through Utf16ToAnsi, and an
// absent value or any other type as an empty string.
std::string LegacyString(const std::vector<Value>& props, ULONG propId) {
  const Value* v = Find(props, propId);
  if (!v || v->items.empty()) return {};
  ULONG type = PROP_TYPE(v->tag);
  if (type == PT_STRING8) return v->items[0];
  if (type == PT_UNICODE) {
    std::u16string w;
    const std::string& b = v->items[0];
    for (size_t i = 0; i + 1 < b.size(); i += 2)
      w.push_back(static_cast<char16_t>(static_cast<BYTE>(b[i]) | static_cast<BYTE>(b[i + 1]) << 8));
    return Utf16ToAnsi(w);
  }
  return {};
}

void WriteLegacyDate(Out& o, BYTE level, DWORD att, const std::vector<Value>& props, ULONG tag) {
  const Value* v = Find(props, PROP_ID(tag));
  // The exact tag is required, so a value with the same ID but another type writes nothing.
  if (!v || v->tag != tag || v->items.empty()) return;
  std::string d = DateBytes(v->items[0]);
  if (!d.empty()) WriteAttribute(o, level, att, d);
}

// Order: version, code page, class, subject, dates, priority, property list, recipient table, then
// per attachment its rendering data first, since the reader opens a new attachment on it.
void WriteMessage(Out& o, const Message& m, WORD key) {
  Put32(o.text(), kSignature);
  Put16(o.text(), key);
  WriteAttribute(o, LVL_MESSAGE, attTnefVersion, Le32Bytes(kTnefVersion));
  // Declares Windows-1252, so this parser's WidenStrings keeps the stream's 8-bit strings as
  // written; the second DWORD is 0.
  WriteAttribute(o, LVL_MESSAGE, attOemCodepage, Le32Bytes(CP_1252) + Le32Bytes(0));
  if (const Value* v = Find(m.props, PROP_ID(PR_MESSAGE_CLASS)); v && !v->items.empty())
    WriteAttribute(o, LVL_MESSAGE, attMessageClass,
                   LegacyClassFromMapi(LegacyString(m.props, PROP_ID(PR_MESSAGE_CLASS))) + '\0');
  // A subject that is present but not a string is written as the empty string "\0".
  if (Find(m.props, PROP_ID(PR_SUBJECT)))
    WriteAttribute(o, LVL_MESSAGE, attSubject, LegacyString(m.props, PROP_ID(PR_SUBJECT)) + '\0');
  WriteLegacyDate(o, LVL_MESSAGE, attDateSent, m.props, PR_CLIENT_SUBMIT_TIME);
  WriteLegacyDate(o, LVL_MESSAGE, attDateRecd, m.props, PR_MESSAGE_DELIVERY_TIME);
  WriteLegacyDate(o, LVL_MESSAGE, attDateModified, m.props, PR_LAST_MODIFICATION_TIME);
  if (const Value* v = Find(m.props, PROP_ID(PR_IMPORTANCE)); v && v->tag == PR_IMPORTANCE && !v->items.empty()) {
    LONG importance = static_cast<LONG>(Le32(v->items[0]));
    std::string p;
    // Inverse of the decoding: importance 2 or more writes 1, 0 or less writes 3, and 1 writes 2.
    Put16(p, importance >= 2 ? 1 : importance <= 0 ? 3 : 2);
    WriteAttribute(o, LVL_MESSAGE, attPriority, p);
  }
  // Every property goes in, including those the legacy attributes repeat; a reader lets these win.
  WriteAttributeWith(o, LVL_MESSAGE, attMAPIProps, [&](Out& out) { WritePropList(out, m.props); });
  if (m.hasRecipients) {
    WriteAttributeWith(o, LVL_MESSAGE, attRecipTable, [&](Out& out) {
      Put32(out.text(), static_cast<DWORD>(m.recipients.size()));
      for (const auto& row : m.recipients) WritePropList(out, row);
    });
  }
  for (const auto& a : m.attachments) {
    const Value* method = Find(a.props, PROP_ID(PR_ATTACH_METHOD));
    const Value* position = Find(a.props, PROP_ID(PR_RENDERING_POSITION));
    std::string rend;
    bool ole = method && method->tag == PR_ATTACH_METHOD && !method->items.empty() &&
               Le32(method->items[0]) == ATTACH_OLE;
    Put16(rend, ole ? kAttachTypeOle : kAttachTypeFile);
    // Without a rendering position, 0xFFFFFFFF is written.
    Put32(rend, position && position->tag == PR_RENDERING_POSITION && !position->items.empty()
                    ? Le32(position->items[0])
                    : 0xFFFFFFFF);
    Put16(rend, 0);
    Put16(rend, 0);
    Put32(rend, 0);
    WriteAttribute(o, LVL_ATTACHMENT, attAttachRendData, rend);
    std::string title = LegacyString(a.props, PROP_ID(PR_ATTACH_LONG_FILENAME));
    if (title.empty()) title = LegacyString(a.props, PROP_ID(PR_ATTACH_FILENAME));
    if (!title.empty()) WriteAttribute(o, LVL_ATTACHMENT, attAttachTitle, title + '\0');
    WriteLegacyDate(o, LVL_ATTACHMENT, attAttachCreateDate, a.props, PR_CREATION_TIME);
    WriteLegacyDate(o, LVL_ATTACHMENT, attAttachModifyDate, a.props, PR_LAST_MODIFICATION_TIME);
    std::vector<const Value*> rest;
    for (const auto& v : a.props) {
      // PR_ATTACH_DATA_BIN travels as attAttachData, not in the attachment's property list; the
      // reader turns it back into PR_ATTACH_DATA_BIN through the legacy list, and a source value
      // is read only at emit.
      if (v.tag == PR_ATTACH_DATA_BIN && v.source)
        WriteAttributeWith(o, LVL_ATTACHMENT, attAttachData, [&](Out& out) { out.source(v.source); });
      else if (v.tag == PR_ATTACH_DATA_BIN && !v.items.empty())
        WriteAttribute(o, LVL_ATTACHMENT, attAttachData, v.items[0]);
      else
        rest.push_back(&v);
    }
    Value embedded;
    if (a.embedded) {
      // The embedded message is written into its own Out and flattened, so it is held whole in
      // memory with lengths and checksums of its own.
      Out data;
      data.text() = GuidBytes(IID_IMessage);
      WriteMessage(data, *a.embedded, key);
      embedded = Make(PR_ATTACH_DATA_OBJ, data.flatten());
      rest.push_back(&embedded);
    }
    WriteAttributeWith(o, LVL_ATTACHMENT, attAttachment, [&](Out& out) {
      Put32(out.text(), static_cast<DWORD>(rest.size()));
      for (const Value* v : rest) WriteProp(out, *v);
    });
  }
}

struct ClassName {
  const char* legacy;
  const char* mapi;
};
// Pairs of legacy and MAPI class names, matched exactly and case-sensitively in both directions.
constexpr ClassName kClassNames[] = {
    {"IPM.Microsoft Mail.Note", "IPM.Note"},
    {"IPM.Microsoft Mail.Read Receipt", "Report.IPM.Note.IPNRN"},
    {"IPM.Microsoft Mail.Non-Delivery", "Report.IPM.Note.NDR"},
    {"IPM.Microsoft Schedule.MtgRespP", "IPM.Schedule.Meeting.Resp.Pos"},
    {"IPM.Microsoft Schedule.MtgRespN", "IPM.Schedule.Meeting.Resp.Neg"},
    {"IPM.Microsoft Schedule.MtgRespA", "IPM.Schedule.Meeting.Resp.Tent"},
    {"IPM.Microsoft Schedule.MtgReq", "IPM.Schedule.Meeting.Request"},
    {"IPM.Microsoft Schedule.MtgCncl", "IPM.Schedule.Meeting.Canceled"},
};

}  // namespace

// Large values run to hundreds of megabytes: eight bytes are summed at a time in four 16-bit
// lanes, each emptied before it could overflow.
WORD Checksum(std::string_view bytes, WORD from) {
  // The mask keeps bytes 0, 2, 4 and 6 in the low half of each 16-bit lane, and the shift by 8
  // brings in bytes 1, 3, 5 and 7, so every byte lands in a lane whatever the host byte order.
  constexpr std::uint64_t kEvenBytes = 0x00FF00FF00FF00FFull;
  constexpr size_t kWordsPerLaneFill = 128;  // 128 * 2 * 255 fits in 16 bits
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  size_t n = bytes.size();
  std::uint32_t total = from;
  while (n >= 8) {
    const size_t words = std::min(n / 8, kWordsPerLaneFill);
    std::uint64_t lanes = 0;
    for (size_t i = 0; i < words; ++i, p += 8) {
      std::uint64_t w;
      std::memcpy(&w, p, 8);
      lanes += (w & kEvenBytes) + ((w >> 8) & kEvenBytes);
    }
    n -= words * 8;
    // total may wrap at 32 bits, which leaves unchanged the low 16 bits it returns; the bytes 01
    // 02 summed from 0 give 3.
    total += static_cast<std::uint32_t>((lanes & 0xFFFF) + ((lanes >> 16) & 0xFFFF) + ((lanes >> 32) & 0xFFFF) +
                                        (lanes >> 48));
  }
  // Bytes left after the whole 8-byte words are added one at a time.
  for (; n > 0; --n) total += *p++;
  return static_cast<WORD>(total);
}

HRESULT Parse(std::string_view bytes, Message& out, size_t inPlaceFrom) {
  // Cleared before and after parsing, so a failed parse leaves an empty Message, never a
  // half-filled one.
  out = Message{};
  try {
    // std::out_of_range comes from bounds-checked accesses such as items.at.
    ParseMessage(bytes, out, 0, inPlaceFrom);
    return S_OK;
  } catch (const Corrupt&) {
  } catch (const std::out_of_range&) {
  }
  out = Message{};
  return MAPI_E_CORRUPT_DATA;
}

std::string Write(const Message& message, WORD key) {
  Out o;
  WriteMessage(o, message, key);
  // A failing source surfaces here as std::bad_alloc from flatten.
  return o.flatten();
}

// Streams through out without holding the whole result; a memory failure becomes
// MAPI_E_NOT_ENOUGH_MEMORY, and a failure of the callback or a source is returned as it is.
HRESULT Write(const Message& message, WORD key, const std::function<HRESULT(std::string_view)>& out) {
  try {
    Out o;
    WriteMessage(o, message, key);
    return o.emit(out);
  } catch (const std::bad_alloc&) {
    return MAPI_E_NOT_ENOUGH_MEMORY;
  }
}

// Returns the first value with that ID, whatever its type.
const Value* Find(const std::vector<Value>& props, ULONG propId) {
  for (const auto& v : props)
    if (PROP_ID(v.tag) == propId) return &v;
  return nullptr;
}

bool IsTransmittable(ULONG tag) {
  ULONG id = PROP_ID(tag);
  // ID 0x0E08 is refused, 0x0037 is allowed.
  return !((id >= 0x0E00 && id <= 0x0FFF) || (id >= 0x6600 && id <= 0x67FF) || (id >= 0x7C00 && id <= 0x7FFF));
}

// Classes not in the table pass through unchanged, so a round trip keeps every class.
std::string LegacyClassFromMapi(std::string_view mapiClass) {
  for (const auto& c : kClassNames)
    if (mapiClass == c.mapi) return c.legacy;
  return std::string(mapiClass);
}

std::string MapiClassFromLegacy(std::string_view legacyClass) {
  for (const auto& c : kClassNames)
    if (legacyClass == c.legacy) return c.mapi;
  return std::string(legacyClass);
}

}  // namespace mapi::tnef
