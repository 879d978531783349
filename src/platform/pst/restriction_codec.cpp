/*
 * Serializes a MAPI restriction tree into a flat byte string and rebuilds it. encode walks the
 * tree recursively, writing each node's type and then its fields as little-endian 32-bit words,
 * with property values as tag, length and bytes through the Prop conversions. Reader walks the
 * same layout back and allocates every node and value with MAPIAllocateMore on the root block, so
 * that one MAPIFreeBuffer of the root frees the whole tree, even a half-built one. Both sides
 * refuse nesting deeper than kMaxDepth, and decodeRestriction also refuses input with bytes left
 * over. Entry lists reuse the multi-valued element coding.
 */
#include "platform/pst/restriction_codec.h"

#include <cstring>

#include "platform/mapi/mapiutil.h"
#include "platform/pst/mapi_convert.h"

namespace pst {

namespace {

// Depth is 0 at the root and fails only above this value, so 65 levels pass.
constexpr int kMaxDepth = 64;

void put32(std::string& out, ULONG v) {
  for (int k = 0; k < 4; ++k) out.push_back(static_cast<char>((v >> (8 * k)) & 0xFF));
}

void putBytes(std::string& out, std::string_view b) {
  put32(out, static_cast<ULONG>(b.size()));
  out.append(b);
}

bool putValue(std::string& out, const SPropValue* v) {
  if (!v) return false;
  Prop p;
  // A value that fromSPropValue cannot turn into a Prop makes the whole restriction unencodable.
  if (!fromSPropValue(*v, p)) return false;
  put32(out, p.tag);
  std::string body;
  std::uint16_t type = propTypeOf(p.tag);
  if (type & MV_FLAG) {
    body = encodeMv(p.mv);
  } else if (type == PT_STRING8 || type == PT_UNICODE || type == PT_BINARY || type == PT_CLSID) {
    body = p.b;
  } else {
    // Integers and floating values both fit 8 bytes; the type says which.
    std::uint64_t bits = 0;
    if (type == PT_FLOAT || type == PT_DOUBLE || type == PT_APPTIME)
      std::memcpy(&bits, &p.d, 8);
    else
      bits = static_cast<std::uint64_t>(p.i);
    // For example, the integer 5 becomes 05 00 00 00 00 00 00 00; with its tag and 4-byte length,
    // the value takes 16 bytes.
    for (int k = 0; k < 8; ++k) body.push_back(static_cast<char>((bits >> (8 * k)) & 0xFF));
  }
  putBytes(out, body);
  return true;
}

bool encode(const SRestriction& r, std::string& out, int depth) {
  if (depth > kMaxDepth) return false;
  // On a false return, out keeps whatever was written up to the failure.
  put32(out, r.rt);
  switch (r.rt) {
    case RES_AND:
    case RES_OR:
      put32(out, r.res.resAnd.cRes);
      // A nonzero count with no array fails, while a zero count encodes a node with no children.
      if (r.res.resAnd.cRes && !r.res.resAnd.lpRes) return false;
      for (ULONG k = 0; k < r.res.resAnd.cRes; ++k)
        if (!encode(r.res.resAnd.lpRes[k], out, depth + 1)) return false;
      return true;
    case RES_NOT:
      return r.res.resNot.lpRes && encode(*r.res.resNot.lpRes, out, depth + 1);
    case RES_CONTENT:
      put32(out, r.res.resContent.ulFuzzyLevel);
      put32(out, r.res.resContent.ulPropTag);
      return putValue(out, r.res.resContent.lpProp);
    case RES_PROPERTY:
      put32(out, r.res.resProperty.relop);
      put32(out, r.res.resProperty.ulPropTag);
      return putValue(out, r.res.resProperty.lpProp);
    case RES_COMPAREPROPS:
    case RES_BITMASK:
    case RES_SIZE:
    case RES_EXIST:
      // All four are three 32-bit fields.
      put32(out, r.res.resCompareProps.relop);
      put32(out, r.res.resCompareProps.ulPropTag1);
      put32(out, r.res.resCompareProps.ulPropTag2);
      return true;
    case RES_SUBRESTRICTION:
      put32(out, r.res.resSub.ulSubObject);
      return r.res.resSub.lpRes && encode(*r.res.resSub.lpRes, out, depth + 1);
    case RES_COMMENT:
      put32(out, r.res.resComment.cValues);
      for (ULONG k = 0; k < r.res.resComment.cValues; ++k)
        if (!putValue(out, r.res.resComment.lpProp ? &r.res.resComment.lpProp[k] : nullptr)) return false;
      // A flag of 1 or 0 tells the reader whether a nested restriction follows.
      put32(out, r.res.resComment.lpRes ? 1 : 0);
      return !r.res.resComment.lpRes || encode(*r.res.resComment.lpRes, out, depth + 1);
    default:
      return false;
  }
}

class Reader {
 public:
  Reader(std::string_view in, void* root) : in_(in), root_(root) {}
  bool get32(ULONG& v) {
    // Subtracting keeps the bounds check from overflowing, since pos_ never passes the input's
    // end.
    if (in_.size() - pos_ < 4) return false;
    v = 0;
    for (int k = 0; k < 4; ++k) v |= static_cast<ULONG>(static_cast<std::uint8_t>(in_[pos_ + k])) << (8 * k);
    pos_ += 4;
    return true;
  }
  bool getBytes(std::string_view& b) {
    ULONG n = 0;
    if (!get32(n) || n > in_.size() - pos_) return false;
    b = in_.substr(pos_, n);
    pos_ += n;
    return true;
  }
  template <class T>
  T* alloc(std::size_t n) {
    void* p = nullptr;
    // At least one element is allocated, so an empty AND still gets a pointer. The block is zeroed
    // so that union fields and pointers not yet read start as null.
    if (FAILED(MAPIAllocateMore(static_cast<ULONG>(sizeof(T) * std::max<std::size_t>(1, n)), root_, &p))) return nullptr;
    std::memset(p, 0, sizeof(T) * std::max<std::size_t>(1, n));
    return static_cast<T*>(p);
  }
  bool value(LPSPropValue& out) {
    ULONG tag = 0;
    std::string_view body;
    if (!get32(tag) || !getBytes(body)) return false;
    Prop p;
    p.tag = tag;
    std::uint16_t type = propTypeOf(tag);
    // decodeMv throws on bad input, and the catch turns that into a false return like every other
    // failure here.
    try {
      if (type & MV_FLAG) {
        p.mv = decodeMv(body);
        if (std::size_t f = fixedElementSize(type & ~MV_FLAG))
          for (const auto& e : p.mv)
            if (e.size() != f) return false;
      } else if (type == PT_STRING8 || type == PT_UNICODE || type == PT_BINARY || type == PT_CLSID) {
        if (type == PT_CLSID && body.size() != 16) return false;
        p.b = std::string(body);
      } else {
        // putValue writes every fixed-width value as 8 bytes, whatever its type's own size.
        if (body.size() != 8) return false;
        std::uint64_t bits = 0;
        for (int k = 0; k < 8; ++k) bits |= static_cast<std::uint64_t>(static_cast<std::uint8_t>(body[k])) << (8 * k);
        if (type == PT_FLOAT || type == PT_DOUBLE || type == PT_APPTIME)
          std::memcpy(&p.d, &bits, 8);
        else
          p.i = static_cast<std::int64_t>(bits);
      }
    } catch (...) {
      return false;
    }
    out = alloc<SPropValue>(1);
    // A value whose tag toSPropValue changes is refused, so decoding yields only the tags that
    // were encoded.
    return out && SUCCEEDED(toSPropValue(p, tag, *out, root_)) && out->ulPropTag == tag;
  }
  bool restriction(SRestriction& r, int depth) {
    if (depth > kMaxDepth || !get32(r.rt)) return false;
    switch (r.rt) {
      case RES_AND:
      case RES_OR: {
        ULONG n = 0;
        // Each sub-restriction takes at least 4 bytes, which bounds the count by the input.
        if (!get32(n) || n > (in_.size() - pos_) / 4) return false;
        r.res.resAnd.cRes = n;
        r.res.resAnd.lpRes = alloc<SRestriction>(n);
        if (!r.res.resAnd.lpRes) return false;
        for (ULONG k = 0; k < n; ++k)
          if (!restriction(r.res.resAnd.lpRes[k], depth + 1)) return false;
        return true;
      }
      case RES_NOT:
        r.res.resNot.lpRes = alloc<SRestriction>(1);
        // The child is allocated before it is read; if reading fails, its block still hangs off
        // the root and is freed with it.
        return r.res.resNot.lpRes && restriction(*r.res.resNot.lpRes, depth + 1);
      case RES_CONTENT:
        return get32(r.res.resContent.ulFuzzyLevel) && get32(r.res.resContent.ulPropTag) && value(r.res.resContent.lpProp);
      case RES_PROPERTY:
        return get32(r.res.resProperty.relop) && get32(r.res.resProperty.ulPropTag) && value(r.res.resProperty.lpProp);
      case RES_COMPAREPROPS:
      case RES_BITMASK:
      case RES_SIZE:
      case RES_EXIST:
        return get32(r.res.resCompareProps.relop) && get32(r.res.resCompareProps.ulPropTag1) &&
               get32(r.res.resCompareProps.ulPropTag2);
      case RES_SUBRESTRICTION:
        r.res.resSub.lpRes = alloc<SRestriction>(1);
        return get32(r.res.resSub.ulSubObject) && r.res.resSub.lpRes && restriction(*r.res.resSub.lpRes, depth + 1);
      case RES_COMMENT: {
        ULONG n = 0, has = 0;
        // Each value takes at least 8 bytes (its tag and its length), which bounds the count by
        // the input left.
        if (!get32(n) || n > (in_.size() - pos_) / 8) return false;
        r.res.resComment.cValues = n;
        r.res.resComment.lpProp = alloc<SPropValue>(n);
        if (!r.res.resComment.lpProp) return false;
        for (ULONG k = 0; k < n; ++k) {
          LPSPropValue v = nullptr;
          if (!value(v)) return false;
          // The value struct is copied into the array, while v's block stays on the root chain, so
          // the copy's pointers into it stay valid until the root is freed.
          r.res.resComment.lpProp[k] = *v;
        }
        if (!get32(has)) return false;
        if (!has) return true;
        r.res.resComment.lpRes = alloc<SRestriction>(1);
        return r.res.resComment.lpRes && restriction(*r.res.resComment.lpRes, depth + 1);
      }
      default:
        return false;
    }
  }
  bool atEnd() const { return pos_ == in_.size(); }

 private:
  std::string_view in_;
  std::size_t pos_ = 0;
  void* root_;
};

}  // namespace

bool encodeRestriction(const SRestriction& r, std::string& out) {
  out.clear();
  return encode(r, out, 0);
}

HRESULT decodeRestriction(std::string_view in, LPSRestriction* out) {
  *out = nullptr;
  SRestriction* root = nullptr;
  if (HRESULT hr = MAPIAllocateBuffer(sizeof(SRestriction), reinterpret_cast<void**>(&root)); FAILED(hr)) return hr;
  std::memset(root, 0, sizeof(SRestriction));
  Reader r(in, root);
  // Bytes left after a complete tree mean the input is not a single encoded restriction.
  if (!r.restriction(*root, 0) || !r.atEnd()) {
    MAPIFreeBuffer(root);
    return MAPI_E_CORRUPT_DATA;
  }
  *out = root;
  return S_OK;
}

std::string encodeEntryList(const std::vector<std::string>& ids) { return encodeMv(ids); }

// decodeMv reports bad input by throwing; here that becomes false, and out is left as it was
// because the assignment never runs.
bool decodeEntryList(std::string_view in, std::vector<std::string>& out) {
  try {
    out = decodeMv(in);
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace pst
