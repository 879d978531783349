/*
 * Converts between UTF-8 and the modified UTF-7 of IMAP mailbox names, going through UTF-16 in
 * both directions. Printable ASCII passes through, with "&" written as "&-". Runs of other
 * characters become Base64 of their UTF-16 units between "&" and "-", with "," where standard
 * Base64 has "/". Each conversion is one pass into a Sink, so a call with no buffer measures the
 * output and a second call writes it.
 */
#include <string>

#include "imapclient/ProtocolEncodings.h"
#include "imapclient/TextEncodingDetail.h"

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+,";

int sextet(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == ',') return 63;
  return -1;
}

// Writes what fits and counts everything, so that one pass serves both the measuring call
// (no buffer) and the writing one.
class Sink {
 public:
  Sink(char* out, std::size_t size) : out_(out), size_(size) {}
  // Without a buffer it only counts; with one it drops what does not fit, so the returned count
  // never passes size_.
  void put(char c) {
    if (out_ == nullptr) {
      ++count_;
    } else if (count_ < size_) {
      out_[count_++] = c;
    }
  }
  std::size_t finish() {
    // The NUL goes in only when room remains after the text; a buffer sized exactly to the count
    // gets none.
    if (out_ != nullptr && count_ < size_) out_[count_] = '\0';
    return count_;
  }

 private:
  char* out_;
  std::size_t size_;
  std::size_t count_ = 0;
};

}  // namespace

std::size_t utf8ToModifiedUtf7(const char* utf8, std::size_t length, char* out,
                               std::size_t outSize) {
  std::u16string units = utf8ToUtf16Text(std::string_view(utf8, length));
  Sink sink(out, outSize);
  bool open = false;
  std::uint32_t bits = 0;
  int bitCount = 0;
  // Flushes leftover bits as one zero-padded sextet and ends the run. For "é" (U+00E9) the loop
  // emits "A" and "O" and leaves the four bits 1001; this then writes "k" and "-", giving "&AOk-".
  auto close = [&] {
    if (!open) return;
    if (bitCount > 0) sink.put(kAlphabet[(bits << (6 - bitCount)) & 63]);
    sink.put('-');
    open = false;
    bits = 0;
    bitCount = 0;
  };
  for (char16_t u : units) {
    if (u >= 0x20 && u <= 0x7E) {
      close();
      sink.put(static_cast<char>(u));
      if (u == '&') sink.put('-');
      continue;
    }
    if (!open) {
      sink.put('&');
      open = true;
    }
    bits = bits << 16 | u;
    bitCount += 16;
    while (bitCount >= 6) {
      bitCount -= 6;
      sink.put(kAlphabet[(bits >> bitCount) & 63]);
    }
    // Keeps only the bits not yet emitted (fewer than six), so the next shift by 16 still fits in
    // 32 bits.
    bits &= (1u << bitCount) - 1;
  }
  close();
  return sink.finish();
}

namespace {

// Decodes the name into UTF-16; false when it is malformed.
bool decodeModifiedUtf7(const unsigned char* p, std::size_t length, std::u16string& units) {
  for (std::size_t i = 0; i < length; ++i) {
    if (p[i] != '&') {
      units.push_back(p[i]);
      continue;
    }
    ++i;
    if (i < length && p[i] == '-') {
      units.push_back(u'&');
      continue;
    }
    std::uint32_t bits = 0;
    int bitCount = 0;
    for (;; ++i) {
      // A shifted run that reaches the end before its "-", or holds a character outside the
      // alphabet, makes the name malformed.
      if (i >= length) return false;
      // Leftover bits under 16 at the "-" are padding and are dropped.
      if (p[i] == '-') break;
      int v = sextet(p[i]);
      if (v < 0) return false;
      bits = bits << 6 | static_cast<std::uint32_t>(v);
      bitCount += 6;
      if (bitCount >= 16) {
        bitCount -= 16;
        units.push_back(static_cast<char16_t>(bits >> bitCount));
        bits &= (1u << bitCount) - 1;
      }
    }
  }
  return true;
}

}  // namespace

std::size_t modifiedUtf7ToUtf8(const char* mutf7, std::size_t length, char* out,
                               std::size_t outSize) {
  const auto* p = reinterpret_cast<const unsigned char*>(mutf7);
  std::u16string units;
  // A malformed name is kept as it stands: each byte becomes one UTF-16 unit of the same value, so
  // bytes from 0x80 up come out as two-byte UTF-8.
  if (!decodeModifiedUtf7(p, length, units)) units.assign(p, p + length);
  Sink sink(out, outSize);
  char bytes[4];
  for (std::size_t i = 0; i < units.size();) {
    std::size_t consumed;
    std::size_t n = encoding_detail::encodeUtf16Char(units.data() + i, units.size() - i, bytes,
                                                     &consumed);
    for (std::size_t k = 0; k < n; ++k) sink.put(bytes[k]);
    i += consumed;
  }
  return sink.finish();
}

std::string toModifiedUtf7(std::string_view utf8) {
  std::string out(utf8ToModifiedUtf7(utf8.data(), utf8.size(), nullptr, 0), '\0');
  utf8ToModifiedUtf7(utf8.data(), utf8.size(), out.data(), out.size());
  return out;
}

std::string fromModifiedUtf7(std::string_view mutf7) {
  std::string out(modifiedUtf7ToUtf8(mutf7.data(), mutf7.size(), nullptr, 0), '\0');
  modifiedUtf7ToUtf8(mutf7.data(), mutf7.size(), out.data(), out.size());
  return out;
}
