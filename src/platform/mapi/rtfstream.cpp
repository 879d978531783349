// WrapCompressedRTFStream, RTFSync and the RTF text conversions they rely on.
#include <cstring>
#include <string>
#include <vector>

#include "platform/com/memstream.h"
#include "platform/mapi/commitstream.h"
#include "platform/mapi/mapiutil.h"
#include "platform/mapi/rtfcomp.h"
#include "platform/win/codepage.h"

namespace {

// Characters that count for the sync properties: everything but white space.
std::string Significant(std::string_view text) {
  // Only space, tab, CR and LF are dropped. Other control characters and bytes of 0x80 and above
  // are kept, so the count that follows is in bytes of Windows-1252 text.
  std::string s;
  for (char c : text)
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') s.push_back(c);
  return s;
}

// Stores the sync state for the ANSI body with its white space removed: the CRC of those bytes,
// their count, and their first 64 characters as the tag. The prefix and trailing counts are always
// 0. The problem array is freed unread, so the result is SetProps's own.
HRESULT WriteSyncProps(LPMESSAGE msg, std::string_view ansiBody) {
  std::string sig = Significant(ansiBody);
  // A body with fewer than 64 significant characters gives a shorter tag. v[2] points into this
  // string, so it must live until SetProps returns.
  std::string tag = sig.substr(0, 64);
  SPropValue v[6]{};
  v[0].ulPropTag = PR_RTF_SYNC_BODY_CRC;
  v[0].Value.ul = mapi::RtfCrc(reinterpret_cast<const BYTE*>(sig.data()), sig.size());
  v[1].ulPropTag = PR_RTF_SYNC_BODY_COUNT;
  v[1].Value.l = static_cast<LONG>(sig.size());
  v[2].ulPropTag = PR_RTF_SYNC_BODY_TAG;
  v[2].Value.lpszA = tag.data();
  v[3].ulPropTag = PR_RTF_SYNC_PREFIX_COUNT;
  v[3].Value.l = 0;
  v[4].ulPropTag = PR_RTF_SYNC_TRAILING_COUNT;
  v[4].Value.l = 0;
  v[5].ulPropTag = PR_RTF_IN_SYNC;
  v[5].Value.b = 1;
  LPSPropProblemArray problems = nullptr;
  HRESULT hr = msg->SetProps(6, v, &problems);
  MAPIFreeBuffer(problems);
  return hr;
}

}  // namespace

// Without MAPI_MODIFY, the whole compressed stream is read and decoded, and a new memory stream
// over the RTF is returned. With MAPI_MODIFY, a commit stream is returned that starts empty; its
// sink rewrites the wrapped stream with the encoded form of whatever was written.
HRESULT WrapCompressedRTFStream(LPSTREAM lpCompressedRTFStream, ULONG ulFlags, LPSTREAM* lpUncompressedRTFStream) {
  if (!lpCompressedRTFStream || !lpUncompressedRTFStream) return MAPI_E_INVALID_PARAMETER;
  *lpUncompressedRTFStream = nullptr;
  // The output is nulled before this check, so a call with unknown flags still leaves
  // *lpUncompressedRTFStream null.
  if (ulFlags & ~(MAPI_MODIFY | STORE_UNCOMPRESSED_RTF)) return MAPI_E_UNKNOWN_FLAGS;
  ComPtr<IStream> buffer;
  HRESULT hr;
  if (ulFlags & MAPI_MODIFY) {
    // Uncompressed RTF goes in; the wrapped stream gets the compressed form on Commit, or at
    // the last Release when writes were not committed.
    ComPtr<IStream> target(lpCompressedRTFStream);
    // With STORE_UNCOMPRESSED_RTF, CompressRtf writes the stored "MELA" form instead of "LZFu"
    // tokens.
    bool compress = !(ulFlags & STORE_UNCOMPRESSED_RTF);
    // The lambda holds its own reference to the wrapped stream, so the target stays alive for as
    // long as the commit stream keeps the sink.
    auto sink = [target, compress](const std::string& rtf) -> HRESULT {
      LARGE_INTEGER zero{};
      // Seeking to 0 and truncating before the write means a shorter new form leaves none of the
      // old bytes behind. The SetSize result is not checked.
      HRESULT hr = target->Seek(zero, STREAM_SEEK_SET, nullptr);
      if (FAILED(hr)) return hr;
      ULARGE_INTEGER none{};
      target->SetSize(none);
      if (FAILED(hr = mapi::WriteWholeStream(target.get(), mapi::CompressRtf(rtf, compress)))) return hr;
      return target->Commit(STGC_DEFAULT);
    };
    // The caller writes the uncompressed RTF from scratch; the current content of the property is
    // not loaded into this stream.
    return mapi::CreateCommitStream(std::string(), sink, true, nullptr, lpUncompressedRTFStream);
  }
  std::string packed, rtf;
  if (FAILED(hr = mapi::ReadWholeStream(lpCompressedRTFStream, &packed))) return hr;
  // An empty property skips DecompressRtf and yields an empty RTF stream rather than failing the
  // header checks.
  if (!packed.empty() && FAILED(hr = mapi::DecompressRtf(packed, &rtf))) return hr;
  if (FAILED(hr = CreateMemoryStream(rtf, buffer.Out()))) return hr;
  *lpUncompressedRTFStream = buffer.Detach();
  return S_OK;
}

// Handles one direction per call. When both flags are set, RTF_SYNC_RTF_CHANGED wins: it rebuilds
// the body and returns before PR_BODY is looked at. With neither flag set, the result is S_OK and
// *lpfMessageUpdated stays FALSE.
HRESULT RTFSync(LPMESSAGE lpMessage, ULONG ulFlags, BOOL* lpfMessageUpdated) {
  if (!lpMessage || !lpfMessageUpdated) return MAPI_E_INVALID_PARAMETER;
  *lpfMessageUpdated = FALSE;
  if (ulFlags & ~(RTF_SYNC_RTF_CHANGED | RTF_SYNC_BODY_CHANGED)) return MAPI_E_UNKNOWN_FLAGS;
  HRESULT hr;
  if (ulFlags & RTF_SYNC_RTF_CHANGED) {
    ComPtr<IStream> packed, plain;
    if (FAILED(hr = lpMessage->OpenProperty(PR_RTF_COMPRESSED, &IID_IStream, STGM_READ, 0,
                                            reinterpret_cast<LPUNKNOWN*>(packed.Out()))))
      return hr;
    // Flag 0 takes the read path, so the RTF is fully decoded into a memory stream.
    if (FAILED(hr = WrapCompressedRTFStream(packed.get(), 0, plain.Out()))) return hr;
    std::string rtf;
    if (FAILED(hr = mapi::ReadWholeStream(plain.get(), &rtf))) return hr;
    std::u16string text = mapi::RtfToText(rtf);
    bool lossy = false;
    std::string ansi = Utf16ToAnsi(text, &lossy);
    SPropValue body{};
    // When the text has characters that Windows-1252 cannot hold, the UTF-16 text is stored as
    // PR_BODY_W so nothing is lost; otherwise it is stored as PR_BODY.
    if (lossy) {
      body.ulPropTag = PR_BODY_W;
      body.Value.lpszW = text.data();
    } else {
      body.ulPropTag = PR_BODY;
      body.Value.lpszA = ansi.data();
    }
    if (FAILED(hr = HrSetOneProp(lpMessage, &body))) return hr;
    // The sync properties are computed from the ANSI conversion even when it was lossy and
    // PR_BODY_W was written.
    if (FAILED(hr = WriteSyncProps(lpMessage, ansi))) return hr;
    *lpfMessageUpdated = TRUE;
    return S_OK;
  }
  if (ulFlags & RTF_SYNC_BODY_CHANGED) {
    LPSPropValue body = nullptr;
    if (FAILED(hr = HrGetOneProp(lpMessage, PR_BODY, &body))) return hr;
    // A null string in PR_BODY counts as an empty body.
    std::string ansi = body->Value.lpszA ? body->Value.lpszA : "";
    MAPIFreeBuffer(body);
    ComPtr<IStream> packed;
    // STGM_CREATE with MAPI_CREATE creates PR_RTF_COMPRESSED when the message has none yet.
    if (FAILED(hr = lpMessage->OpenProperty(PR_RTF_COMPRESSED, &IID_IStream, STGM_READWRITE | STGM_CREATE,
                                            MAPI_CREATE | MAPI_MODIFY, reinterpret_cast<LPUNKNOWN*>(packed.Out()))))
      return hr;
    LARGE_INTEGER zero{};
    // As in the modify sink, the stream is rewound and truncated before the new RTF is written;
    // neither result is checked.
    packed->Seek(zero, STREAM_SEEK_SET, nullptr);
    ULARGE_INTEGER none{};
    packed->SetSize(none);
    // The default compress=true writes "LZFu".
    if (FAILED(hr = mapi::WriteWholeStream(packed.get(), mapi::CompressRtf(mapi::TextToRtf(ansi))))) return hr;
    if (FAILED(hr = packed->Commit(STGC_DEFAULT))) return hr;
    if (FAILED(hr = WriteSyncProps(lpMessage, ansi))) return hr;
    *lpfMessageUpdated = TRUE;
  }
  return S_OK;
}

namespace mapi {

std::u16string RtfToText(std::string_view rtf) {
  struct Group {
    bool skip;
    int uc;
  };
  // A control word from this list marks the current group as skipped from that point on. Groups
  // opened later inherit the flag, while text already emitted earlier in the same group stays.
  static const char* const kSkipped[] = {
      "fonttbl", "colortbl", "stylesheet", "info", "pict", "object", "header", "footer", "headerl", "headerr",
      "headerf", "footerl", "footerr", "footerf", "footnote", "fldinst", "themedata", "colorschememapping",
      "datastore", "latentstyles", "listtable", "listoverridetable", "rsidtbl", "generator", "xmlnstbl", "mmathPr",
      "pgdsctbl", "revtbl", "filetbl", "bkmkstart", "bkmkend", "htmltag", "mhtmltag", "private", "userprops",
      "template", "docvar", "nonshppict", "shppict", "objdata", "blipuid"};
  constexpr size_t kMaxDepth = 256;
  std::vector<Group> stack{{false, 1}};
  std::u16string out;
  size_t skipChars = 0;  // \uc fallback characters still to drop
  size_t i = 0;
  // A pending fallback character is consumed here even inside a skipped group. Every emit call
  // counts as one character, so \par (CR and LF) uses up two.
  auto emit = [&](char16_t c) {
    if (skipChars) {
      --skipChars;
      return;
    }
    if (!stack.back().skip) out.push_back(c);
  };
  while (i < rtf.size()) {
    char c = rtf[i];
    if (c == '{') {
      // Past 256 entries a { pushes nothing, which bounds the stack.
      if (stack.size() < kMaxDepth) stack.push_back(stack.back());
      // A group boundary ends any fallback still pending.
      skipChars = 0;
      ++i;
      continue;
    }
    if (c == '}') {
      if (stack.size() > 1) stack.pop_back();
      skipChars = 0;
      ++i;
      continue;
    }
    // Line breaks in the RTF source are not text; only control words and an escaped newline
    // produce CR LF.
    if (c == '\r' || c == '\n') {
      ++i;
      continue;
    }
    if (c != '\\') {
      emit(Cp1252ToUnicode(static_cast<unsigned char>(c)));
      ++i;
      continue;
    }
    // Control word or symbol.
    ++i;
    // A backslash at the very end of the input ends the scan.
    if (i >= rtf.size()) break;
    char n = rtf[i];
    // Control symbol: the backslash is followed by a non-letter, and exactly that one character is
    // consumed.
    if (!((n >= 'a' && n <= 'z') || (n >= 'A' && n <= 'Z'))) {
      ++i;
      switch (n) {
        case '\\': case '{': case '}': emit(static_cast<char16_t>(n)); break;
        case '~': emit(u'\u00A0'); break;
        case '_': emit(u'-'); break;
        // \* marks the current group as skipped, whatever destination word follows.
        case '*': stack.back().skip = true; break;
        case '\r': case '\n': emit(u'\r'); emit(u'\n'); break;
        case '\'': {
          auto hex = [](char h) -> int {
            if (h >= '0' && h <= '9') return h - '0';
            if (h >= 'a' && h <= 'f') return h - 'a' + 10;
            if (h >= 'A' && h <= 'F') return h - 'A' + 10;
            return -1;
          };
          // Needs two hex digits. For example, \'e9 gives byte 0xE9, which is mapped through
          // Windows-1252. Otherwise the symbol yields nothing and the following characters are
          // read as text.
          if (i + 1 < rtf.size() && hex(rtf[i]) >= 0 && hex(rtf[i + 1]) >= 0) {
            emit(Cp1252ToUnicode(static_cast<unsigned char>(hex(rtf[i]) * 16 + hex(rtf[i + 1]))));
            i += 2;
          }
          break;
        }
        // Other symbols, such as \- or \|, produce nothing.
        default: break;
      }
      continue;
    }
    size_t start = i;
    while (i < rtf.size() && ((rtf[i] >= 'a' && rtf[i] <= 'z') || (rtf[i] >= 'A' && rtf[i] <= 'Z'))) ++i;
    std::string_view word = rtf.substr(start, i - start);
    bool hasNum = false, neg = false;
    long num = 0;
    if (i < rtf.size() && rtf[i] == '-') {
      neg = true;
      ++i;
    }
    while (i < rtf.size() && rtf[i] >= '0' && rtf[i] <= '9') {
      // Digits past the cap are still consumed, but the value stops growing once it reaches
      // 1000000.
      if (num < 1000000) num = num * 10 + (rtf[i] - '0');
      hasNum = true;
      ++i;
    }
    if (neg) num = -num;
    // A single space after a control word is its delimiter and is not text.
    if (i < rtf.size() && rtf[i] == ' ') ++i;
    if (word == "par" || word == "line" || word == "sect" || word == "row") {
      emit(u'\r');
      emit(u'\n');
    } else if (word == "tab" || word == "cell") {
      emit(u'\t');
    } else if (word == "emdash") {
      emit(u'\u2014');
    } else if (word == "endash") {
      emit(u'\u2013');
    } else if (word == "bullet") {
      emit(u'\u2022');
    } else if (word == "lquote") {
      emit(u'\u2018');
    } else if (word == "rquote") {
      emit(u'\u2019');
    } else if (word == "ldblquote") {
      emit(u'\u201C');
    } else if (word == "rdblquote") {
      emit(u'\u201D');
    } else if (word == "uc" && hasNum) {
      // The count is clamped to 0..16 and kept in the current group, so it is restored at the
      // group's }.
      stack.back().uc = static_cast<int>(num < 0 ? 0 : (num > 16 ? 16 : num));
    } else if (word == "u" && hasNum) {
      long cp = num < 0 ? num + 65536 : num;
      emit(static_cast<char16_t>(cp & 0xFFFF));
      skipChars = static_cast<size_t>(stack.back().uc);
    } else {
      // Words not handled above and not in the list are ignored.
      for (const char* s : kSkipped)
        if (word == s) stack.back().skip = true;
    }
  }
  return out;
}

// Wraps the text in an ANSI document whose single font is Arial at \fs20, which is 10 points
// because \fs is in half-points.
std::string TextToRtf(std::string_view ansiText) {
  std::string out = "{\\rtf1\\ansi\\ansicpg1252\\deff0{\\fonttbl{\\f0\\fswiss Arial;}}\\f0\\fs20 ";
  static const char kHex[] = "0123456789abcdef";
  for (size_t i = 0; i < ansiText.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(ansiText[i]);
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '{': out += "\\{"; break;
      case '}': out += "\\}"; break;
      case '\t': out += "\\tab "; break;
      // CR LF counts as one paragraph mark and a lone CR as one.
      case '\r':
        if (i + 1 < ansiText.size() && ansiText[i + 1] == '\n') ++i;
        out += "\\par\r\n";
        break;
      case '\n': out += "\\par\r\n"; break;
      default:
        // Control bytes not handled above, and bytes of 0x80 and above, are written as lowercase
        // hex escapes; 0xE9 becomes \'e9.
        if (c >= 0x80 || c < 0x20) {
          out += "\\'";
          out += kHex[c >> 4];
          out += kHex[c & 0x0F];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += "}";
  return out;
}

}  // namespace mapi
