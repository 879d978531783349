/*
 * Rewrites a header value so that a run of adjacent base64 encoded words sharing a charset, where
 * some word before the last ends in padding, becomes a single encoded word over all their decoded
 * bytes. The value is first cut into tokens at blanks and folds and, when structured, at the marks
 * ,;:< and >, each of which becomes a one-character token. Every token is then checked and, if it
 * is a base64 encoded word, decoded. Only the spans the joined runs cover are replaced; the rest
 * of the value is copied as it stands.
 */
#include "platform/outlook/mime_words.h"

#include <gmime/gmime.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/win/ascii.h"

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }
bool InSet(char c, const char* set) { return c != '\0' && std::strchr(set, c) != nullptr; }

bool IsBase64Letter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// A base64 word's payload: whole groups of four, padding only at the end.
bool DecodeBase64Word(std::string_view in, std::string& out) {
  // '=' is accepted only in the last group, at its third or fourth position, and only if every
  // later character is also '='. For example "QQ==" passes, but "Q=Q=" and "=AAA" are rejected.
  if (in.empty() || in.size() % 4 != 0) return false;
  for (size_t i = 0; i < in.size(); ++i) {
    const bool padding = in[i] == '=' && i + 4 >= in.size() && i % 4 >= 2 &&
                         std::all_of(in.begin() + static_cast<std::ptrdiff_t>(i), in.end(), [](char c) { return c == '='; });
    if (!padding && !IsBase64Letter(in[i])) return false;
  }
  // Sizes the buffer at three bytes per group plus slack, then shrinks it to the count the decoder
  // reports.
  out.resize(in.size() / 4 * 3 + 3);
  int state = 0;
  guint32 save = 0;
  out.resize(g_mime_encoding_base64_decode_step(reinterpret_cast<const unsigned char*>(in.data()), in.size(),
                                                reinterpret_cast<unsigned char*>(out.data()), &state, &save));
  return true;
}

std::string EncodeBase64Word(std::string_view bytes) {
  // Leaves room for the line breaks the encoder may insert, which are stripped below because an
  // encoded word has to stay a single token.
  std::string out(bytes.size() * 4 / 3 + bytes.size() / 57 * 2 + 16, '\0');
  int state = 0;
  guint32 save = 0;
  out.resize(g_mime_encoding_base64_encode_close(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                                                 reinterpret_cast<unsigned char*>(out.data()), &state, &save));
  std::erase_if(out, [](char c) { return c == '\r' || c == '\n'; });
  return out;
}

}  // namespace

std::string JoinPaddedBase64Runs(std::string_view value, bool structured) {
  struct Word {
    size_t begin, end;
    std::string_view charset;
    std::string bytes;
    bool padded;
  };
  // A base64 encoded word that decodes.
  auto readWord = [&](size_t begin, size_t end, Word& w) {
    std::string_view word = value.substr(begin, end - begin);
    // The shortest form accepted is 8 characters; anything not wrapped in "=?" and "?=" is an
    // ordinary word.
    if (word.size() < 8 || word.substr(0, 2) != "=?" || word.substr(word.size() - 2) != "?=") return false;
    std::string_view inner = word.substr(2, word.size() - 4);
    size_t q1 = inner.find('?');
    if (q1 == std::string_view::npos || q1 == 0 || q1 + 2 >= inner.size() || inner[q1 + 2] != '?') return false;
    if (inner[q1 + 1] != 'b' && inner[q1 + 1] != 'B') return false;
    std::string_view payload = inner.substr(q1 + 3);
    if (payload.find('?') != std::string_view::npos) return false;
    // padded records whether the payload ends in '='; only words before the last in a run decide
    // whether that run is joined.
    w = {begin, end, inner.substr(0, q1), {}, payload.back() == '='};
    return DecodeBase64Word(payload, w.bytes);
  };
  // Folds count as blanks: an address list reaches here folded.
  auto isSpace = [](char c) { return IsBlank(c) || c == '\r' || c == '\n'; };
  // A mark of its own is a word that is no encoded word: it breaks a run.
  auto isMark = [structured](char c) { return structured && InSet(c, ",;:<>"); };
  std::vector<Word> words;
  for (size_t pos = 0; pos < value.size();) {
    if (isSpace(value[pos])) {
      ++pos;
      continue;
    }
    size_t end = pos + 1;
    if (!isMark(value[pos]))
      while (end < value.size() && !isSpace(value[end]) && !isMark(value[end])) ++end;
    Word w;
    // A token that is not a decodable base64 word is kept with an empty charset, and that empty
    // charset ends any run.
    if (!readWord(pos, end, w)) w = {pos, end, {}, {}, false};
    words.push_back(std::move(w));
    pos = end;
  }
  std::string out;
  size_t copied = 0;
  for (size_t i = 0; i < words.size();) {
    size_t j = i + 1;
    bool padding = false;
    // Extends j while the next word has the same charset, ignoring case. padding ends up true if
    // any word from i to j-2 was padded: for A(padded) B C, j stops at 3 and padding comes from A
    // and B.
    if (!words[i].charset.empty()) {
      for (; j < words.size() && !words[j].charset.empty() && AsciiEqualNoCase(words[j].charset, words[i].charset); ++j)
        padding = padding || words[j - 1].padded;
    }
    // Runs with nothing to repair, including single words and non-encoded tokens, are skipped and
    // stay in the value untouched.
    if (!padding) {
      i = j;
      continue;
    }
    std::string bytes;
    for (size_t k = i; k < j; ++k) bytes += words[k].bytes;
    const std::string payload = EncodeBase64Word(bytes);
    // Copies the untouched text before the run; the blanks and folds between the joined words are
    // dropped along with the words themselves.
    out.append(value.substr(copied, words[i].begin - copied));
    out += "=?" + std::string(words[i].charset) + "?B?" + std::string(payload) + "?=";
    copied = words[j - 1].end;
    i = j;
  }
  out.append(value.substr(copied));
  return out;
}

