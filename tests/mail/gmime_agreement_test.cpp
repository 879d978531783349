// The mail library reads and writes plain header fields, and runs the transfer codecs,
// without GMime. Whatever it does so must come out as GMime's own road gives it: each
// operation is held against that road on random fields, plain and not, built from the pieces
// that real mail and broken mail are made of.
#include "mail/mimepp.h"
#include "mail/mimepp_gmime.h"
#include "mail/plain_fields.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace {

// Random generator of header pieces; each test seeds its own, so the same seed and the same order
// of calls give the same fields, and any change in the order of draws changes every later field.
class Pieces {
 public:
  explicit Pieces(unsigned seed) : _rng(seed) {}

  template <size_t N>
  const char* pick(const char* const (&items)[N]) {
    return items[_rng() % N];
  }
  // Result lies in [0, n); n must be positive, as zero would divide by zero.
  int below(int n) { return static_cast<int>(_rng() % static_cast<unsigned>(n)); }
  // True when a draw in [0, 100) falls below percent, e.g. chance(85) holds for 85 of the 100
  // values.
  bool chance(int percent) { return below(100) < percent; }

  // Three percent of addresses are a bare word; otherwise the local part is "alice" 15% of the
  // time and the at sign is dropped 3% of the time, so some addresses lack it.
  std::string address() {
    static const char* const kLocal[] = {"alice", "bob.b", "A.B", "o'neil", "x+tag", "\"quoted local\"", "", "a b", "ü"};
    static const char* const kDomain[] = {"example.org", "Example.COM", "mail.example.org", "x.org.", "xn--bcher-kva.de",
                                          "b\xc3\xbc.de", "x..org", "[1.2.3.4]", "a_b.c", "x"};
    if (chance(3)) return "noat";
    return std::string(chance(85) ? pick(kLocal) : "alice") + (chance(97) ? "@" : "") + pick(kDomain);
  }

  // A display name as bytes, with the charset it is in.
  std::pair<std::string, std::string> name() {
    // The charset decides the byte pieces: the four single-byte labels take kLatin1 bytes, the
    // rest (UTF-8, empty, us-ascii) take kUtf8 pieces, among them a lone lead byte.
    static const char* const kAscii[] = {"Bob", "Anna", "Smith", "Mr", "B.", "Anna-Maria", "O'Neil", "(x)", ",", "x@y", "<a>", "\"", "\\", "[x]", ";", ":"};
    static const char* const kLatin1[] = {"J\xf6rg", "M\xfcller", "Gr\374\337e", "caf\xe9", "\xe9", "K\xf6nig-Schmidt", "\xa0", "\x80x", "\xd7"};
    static const char* const kUtf8[] = {"J\xc3\xb6rg", "\xd0\x96\xd0\xb5\xd0\xbd\xd1\x8f", "caf\xc3\xa9", "\xe2\x82\xac", "\xe6\x97\xa5\xe6\x9c\xac", "\xc2\xa0", "\xe2\x80\x83", "\xef\xbb\xbf", "\xc3"};
    static const char* const kCharsets[] = {"iso-8859-1", "ISO-8859-1", "utf-8", "UTF-8", "", "us-ascii", "koi8-r", "windows-1252"};
    std::string charset = pick(kCharsets);
    bool latin1 = charset == "iso-8859-1" || charset == "ISO-8859-1" || charset == "windows-1252" || charset == "koi8-r";
    std::string out;
    // One to four words, mostly joined by one space, sometimes two or a tab, with a leading or
    // trailing space 5% of the time each.
    int words = 1 + below(4);
    for (int i = 0; i < words; ++i) {
      if (i > 0) out += chance(90) ? " " : (chance(50) ? "  " : "\t");
      if (chance(55)) {
        out += pick(kAscii);
      } else {
        out += latin1 ? pick(kLatin1) : pick(kUtf8);
      }
    }
    if (chance(5)) out = " " + out;
    if (chance(5)) out += " ";
    return {out, charset};
  }

  // An encoded word of a display name or subject.
  std::string encodedWord() {
    // Some words are well formed, some broken: an unknown encoding letter, a language suffix after
    // the charset, base64 without padding, and a lone UTF-8 lead byte.
    static const char* const kWords[] = {"=?iso-8859-1?Q?J=F6rg_M=FCller?=", "=?ISO-8859-1?q?Gr=FC=DFe?=", "=?iso-8859-1?B?SvZyZw==?=",
                                         "=?utf-8?B?w6k=?=", "=?UTF-8?Q?caf=C3=A9?=", "=?utf-8?b?0JbQtdC90Y8=?=", "=?koi8-r?B?8NLJ18XU?=",
                                         "=?iso-8859-1?Q?=80?=", "=?utf-8?Q?=C3?=", "=?iso-8859-1?Q?a=3Fb?=", "=?iso-8859-1?X?abc?=",
                                         "=?iso-8859-1*de?Q?K=F6ln?=", "=?utf-8?B?w6k?=", "=?iso-8859-1?Q?=0A?=", "=?us-ascii?Q?plain?=",
                                         "=?iso-8859-1?Q?\?=", "=?iso-8859-1?Q?a_b?="};
    return pick(kWords);
  }

  // One to three words mixing atoms and encoded words; 20% of the time the whole phrase is
  // replaced by a quoted string, some with an escaped quote, an encoded word inside quotes or
  // nothing inside.
  std::string phrase() {
    static const char* const kAtoms[] = {"Bob", "Smith", "Mr", "Anna-Maria", "O'Neil", "x.y", "Team"};
    std::string out;
    int words = 1 + below(3);
    for (int i = 0; i < words; ++i) {
      if (i > 0) out += chance(90) ? " " : "  ";
      out += chance(50) ? pick(kAtoms) : encodedWord();
    }
    if (chance(20)) {
      static const char* const kQuoted[] = {"\"Bob B.\"", "\"Smith, Bob\"", "\" spaced\"", "\"a\\\"b\"", "\"=?utf-8?B?w6k=?=\"", "\"\"", "\"x  y\""};
      out = pick(kQuoted);
    }
    return out;
  }

  // One to three entries: 35% bare addresses, about 60% phrase plus angle address (5% with no
  // space before the bracket), the rest odd forms such as groups, comments, folded lines, unclosed
  // brackets and trailing commas.
  std::string addressList() {
    std::string out;
    int n = 1 + below(3);
    for (int i = 0; i < n; ++i) {
      if (i > 0) out += chance(85) ? ", " : (chance(50) ? "," : " ,  ");
      if (chance(35)) {
        out += address();
      } else if (chance(92)) {
        out += phrase() + (chance(95) ? " <" : "<") + address() + ">";
      } else {
        static const char* const kOdd[] = {"Team: a@example.org, b@example.org;", "(comment) a@example.org", "<a@example.org>",
                                           "a@example.org (Alice)", "\r\n b@example.org", "Bob <a@example.org", "", "a@example.org,",
                                           "Undisclosed:;", "\"My Team\": Bob <b@example.org>;", "=?iso-8859-1?Q?T=E9am?=: x@y.org ;",
                                           "A: B: c@example.org;;", "Team: a@example.org", "Team x@y.org;", "Team: (c) a@x.org;",
                                           "Team : a@example.org,, b@example.org;", ":a@example.org;"};
        out += pick(kOdd);
      }
    }
    if (chance(5)) out = " " + out;
    return out;
  }

  // One to four words, 55% encoded words; the others include raw 8-bit bytes, an empty word and a
  // tab.
  std::string text() {
    static const char* const kAscii[] = {"Re:", "message", "12", "Gr\374\337e", "a=?b", "(x)", "", "x\ty"};
    std::string out;
    int words = 1 + below(4);
    for (int i = 0; i < words; ++i) {
      if (i > 0) out += chance(80) ? " " : (chance(50) ? "  " : "\t");
      out += chance(55) ? encodedWord() : pick(kAscii);
    }
    if (chance(5)) out += " ";
    return out;
  }

  // CodecsAlike draws raw bytes straight from the generator.
  std::mt19937& rng() { return _rng; }

 private:
  std::mt19937 _rng;
};

// Rounds per random test; the counts checked at the end of each test are fractions of it.
constexpr int kRounds = 20000;

TEST(GMimeAgreement, AddressListsReadAlike) {
  Pieces p(1);
  int plain = 0;
  for (int i = 0; i < kRounds; ++i) {
    std::string list = p.addressList();
    std::vector<mimepp::AddressEntry> probe;
    // The plain reader is only probed here, to count how many lists it accepts; the compared
    // results come from the two calls below.
    if (mimepp::plain::ParseAddressList(list, probe)) ++plain;
    auto ours = mimepp::parseAddressList(list);
    auto theirs = mimepp::gmime::parseAddressList(list);
    // ASSERT stops at the first disagreement in entry count and prints the list that caused it.
    ASSERT_EQ(ours.size(), theirs.size()) << list;
    for (size_t k = 0; k < ours.size(); ++k) {
      SCOPED_TRACE(list);
      EXPECT_EQ(ours[k].isGroup, theirs[k].isGroup);
      EXPECT_EQ(ours[k].groupName, theirs[k].groupName);
      EXPECT_EQ(ours[k].mailbox.address, theirs[k].mailbox.address);
      EXPECT_EQ(ours[k].mailbox.displayName, theirs[k].mailbox.displayName);
      EXPECT_EQ(ours[k].mailbox.charset, theirs[k].mailbox.charset);
    }
  }
  // Both roads were taken often enough to have been compared.
  EXPECT_GT(plain, kRounds / 20);
  // Fewer than 18000 of 20000 lists may be plain, so the lists the plain reader turns down are
  // compared as well.
  EXPECT_LT(plain, kRounds * 9 / 10);
}

// A run of padded base64 words right after a list's comma or a group's colon: both roads read
// every word of the name (GMime alone ends such a run at its first padding).
TEST(GMimeAgreement, PaddedWordsRightAfterAMarkOfTheListAreReadWhole) {
  const std::string word = "=?iso-8859-1?B?SvZyZw==?=";
  // Whitespace between adjacent encoded words is dropped, so the expected name is both decoded
  // words joined with no space.
  const std::string name = "J\xf6rgJ\xf6rg";
  for (const std::string& list : {"Bob <b@example.org>," + word + " " + word + " <a@example.org>",
                                  "b@example.org," + word + "\r\n " + word + " <a@example.org>",
                                  "b@example.org, " + word + " " + word + ":a@example.org;"}) {
    SCOPED_TRACE(list);
    // Both readers are held to the same expected name; in the third list the last entry is a
    // group, so its group name is checked.
    for (const auto& read : {mimepp::parseAddressList(list), mimepp::gmime::parseAddressList(list)}) {
      ASSERT_FALSE(read.empty());
      const mimepp::AddressEntry& last = read.back();
      EXPECT_EQ(last.isGroup ? last.groupName : last.mailbox.displayName, name);
    }
  }
}

TEST(GMimeAgreement, TextsDecodeAlike) {
  Pieces p(2);
  int plain = 0;
  for (int i = 0; i < kRounds; ++i) {
    std::string text = p.text();
    std::string probe, probeCharset;
    if (mimepp::plain::DecodeText(text, probe, probeCharset)) ++plain;
    std::string ourCharset, theirCharset;
    std::string ours = mimepp::decodeHeaderText(text, ourCharset);
    std::string theirs = mimepp::gmime::decodeHeaderText(text, theirCharset);
    // Decoded text and the charset each reader reports must both match.
    ASSERT_EQ(ours, theirs) << text;
    ASSERT_EQ(ourCharset, theirCharset) << text;
  }
  // Between 10% and 90% of texts must be plain, so both roads are compared.
  EXPECT_GT(plain, kRounds / 10);
  EXPECT_LT(plain, kRounds * 9 / 10);
}

TEST(GMimeAgreement, NamesAndTextsEncodeAlike) {
  Pieces p(3);
  int plain = 0;
  for (int i = 0; i < kRounds; ++i) {
    std::vector<mimepp::Mailbox> list;
    int n = 1 + p.below(3);
    for (int k = 0; k < n; ++k) {
      auto [name, charset] = p.name();
      // Most mailboxes use a fixed address, and 15% have no display name.
      list.push_back({p.chance(90) ? "alice@example.org" : p.address(), p.chance(85) ? name : std::string(), charset});
    }
    ASSERT_EQ(mimepp::encodeMailboxList(list), mimepp::gmime::encodeMailboxList(list)) << list[0].displayName;

    auto [text, charset] = p.name();
    std::string probe;
    if (mimepp::plain::EncodeWords(text, charset, false, probe)) ++plain;
    // A separate name, encoded as header text in its own charset, is compared on each round.
    ASSERT_EQ(mimepp::encodeHeaderText(text, charset), mimepp::gmime::encodeHeaderText(text, charset))
        << text << " in " << charset;
  }
  // Only a floor here: at least 1000 of 20000 texts must take the plain road.
  EXPECT_GT(plain, kRounds / 20);
}

TEST(GMimeAgreement, MediaTypesAndDispositionsEncodeAlike) {
  Pieces p(4);
  static const char* const kTypes[] = {"Text", "Multipart", "application", "image", "message", "x-weird"};
  static const char* const kSubtypes[] = {"Plain", "Mixed", "Alternative", "x-vnd.kolab.contact", "png", "rfc822"};
  static const char* const kDispositions[] = {"attachment", "inline", "x-other"};
  static const char* const kNames[] = {"charset", "boundary", "name", "filename", "format", "Name"};
  // Value characters mostly 'a', with 10% drawn from quotes, backslash, separators, whitespace,
  // non-ASCII UTF-8 and a lone lead byte.
  static const char* const kChars[] = {"a", "Z", "0", ".", "-", "_", "=", " ", ";", "\"", "\\", "'", "%", "*", "/", "(", "{", "~", "\t",
                                       "?", "\xc3\xa9", "\xc3\x9c", "\xc2\xa0", "\xc2\x85", "\xd0\x96", "\xe6\x97\xa5", "\xc3", "!", "#"};
  int plain = 0;
  for (int i = 0; i < kRounds; ++i) {
    std::vector<mimepp::Parameter> params;
    // Zero to three parameters; the same ones go on both the media type and the disposition.
    int n = p.below(4);
    for (int k = 0; k < n; ++k) {
      std::string value;
      int length = p.below(64);
      for (int c = 0; c < length; ++c) value += p.chance(90) ? "a" : p.pick(kChars);
      params.push_back({p.pick(kNames), value});
    }
    // The two special cases replace any parameters drawn above: about 15% a file name, and 20% of
    // the rest, about 17% overall, a boundary.
    if (p.chance(15)) {
      // A Latin-1 file name, of lengths about where GMime starts to fold.
      std::string name;
      // Ten to 54 pieces; each é adds two bytes, so byte length varies more.
      int length = 10 + p.below(45);
      for (int c = 0; c < length; ++c) {
        if (p.chance(75)) {
          // below(5) indexes only the five letters of the literal, never its terminating NUL;
          // below(7) on the next boundary literal does the same.
          name += "aZ.-_"[p.below(5)];
        } else {
          name += p.chance(50) ? "\xc3\xa9" : " ";
        }
      }
      params.assign(1, {p.chance(50) ? "name" : "filename", name});
    } else if (p.chance(20)) {
      // A boundary as the writer makes them, of lengths about where GMime starts to fold.
      std::string boundary = "=_";
      // The boundary is "=_" plus 20 to 49 characters, 22 to 51 in all.
      int length = 20 + p.below(30);
      for (int c = 0; c < length; ++c) boundary += "aZ09_-."[p.below(7)];
      params.assign(1, {p.chance(70) ? "boundary" : p.pick(kNames), boundary});
    }
    mimepp::MediaType type(p.pick(kTypes), p.pick(kSubtypes));
    mimepp::DispositionType disposition(p.pick(kDispositions));
    for (const auto& param : params) {
      type.setParam(param.name, param.value);
      disposition.setParam(param.name, param.value);
    }
    // A non-empty result counts the round as one the plain writer handles.
    if (!mimepp::plain::EncodeParams(type.type() + "/" + type.subtype(), type.params(), 60).empty()) ++plain;
    ASSERT_EQ(type.encode(), mimepp::gmime::encodeMediaType(type));
    ASSERT_EQ(disposition.encode(), mimepp::gmime::encodeDisposition(disposition));
  }
  EXPECT_GT(plain, kRounds / 10);
}

TEST(GMimeAgreement, DatesReadAlike) {
  Pieces p(5);
  static const char* const kDays[] = {"Thu, ", "Mon, ", "", "Xyz, ", "Thu,"};
  static const char* const kMonths[] = {"Jan", "Feb", "Jul", "Dec", "jul", "Foo"};
  static const char* const kZones[] = {"+0200", "-0530", "+0000", "+1400", "-1200", "+2400", "+0160", "GMT", "EST", "+02"};
  int plain = 0;
  for (int i = 0; i < kRounds; ++i) {
    // The longest possible formatted date is about thirty characters, well within the buffer.
    char text[96];
    // Fields range past valid values: day up to 32, hour up to 25, minute and second up to 61,
    // years from 0 to 2999, and zones such as +2400, +0160, named zones and a two-digit offset.
    std::snprintf(text, sizeof text, "%s%d %s %d %02d:%02d:%02d %s", p.pick(kDays), p.below(33), p.pick(kMonths),
                  p.chance(90) ? 1960 + p.below(150) : p.below(3000), p.below(26), p.below(62), p.below(62), p.pick(kZones));
    std::string value = text;
    if (p.chance(5)) value += " (CEST)";
    int y, mo, d, h, mi, s, z;
    if (mimepp::plain::ParseDate(value, y, mo, d, h, mi, s, z)) ++plain;
    mimepp::DateTime ours, theirs;
    // Both readers must accept or reject alike; only accepted dates are compared, by their string
    // form.
    bool a = ours.parse(value), b = mimepp::gmime::parseDate(value, theirs);
    ASSERT_EQ(a, b) << value;
    if (!a) continue;
    ASSERT_EQ(ours.asString(), theirs.asString()) << value;
  }
  EXPECT_GT(plain, kRounds / 10);
}

TEST(GMimeAgreement, CodecsAlike) {
  Pieces p(6);
  for (int i = 0; i < 3000; ++i) {
    std::string bytes;
    // The first 400 rounds take every length from 0 to 399, covering each remainder modulo 3;
    // later rounds take random lengths below 5000.
    int length = i < 400 ? i : p.below(5000);
    // Each draw from the generator is cut down to one byte.
    for (int k = 0; k < length; ++k) bytes.push_back(static_cast<char>(p.rng()()));
    std::string encoded = mimepp::encodeBase64(bytes);
    ASSERT_EQ(encoded, mimepp::gmime::encodeBase64(bytes)) << length;
    // Encoding must match GMime byte for byte and decode back to the input.
    ASSERT_EQ(mimepp::decode(encoded, mimepp::TransferEncodingCode::kBase64), bytes);
    // Broken input: cut, stray characters, missing padding; some without line breaks, so that
    // long runs of the alphabet meet a stray character at any place.
    std::string broken = encoded.substr(0, encoded.size() - static_cast<size_t>(p.below(6)));
    if (p.chance(30)) std::erase_if(broken, [](char c) { return c == '\r' || c == '\n'; });
    if (!broken.empty() && p.chance(50)) broken[static_cast<size_t>(p.below(static_cast<int>(broken.size())))] = '*';
    ASSERT_EQ(mimepp::decode(broken, mimepp::TransferEncodingCode::kBase64),
              mimepp::gmime::decode(broken, mimepp::TransferEncodingCode::kBase64));
    // The same, a piece at a time, cut anywhere (within a quartet, between '=' signs).
    std::string ragged = broken;
    // Zero to three stray pieces go in at random places, so cuts can fall inside a quartet or
    // between '=' signs.
    for (int k = p.below(4); k > 0 && !ragged.empty(); --k) {
      static const char* const kStray[] = {"=", "==", " ", "\r\n", "*", "A", "\x80", "=A"};
      ragged.insert(static_cast<size_t>(p.below(static_cast<int>(ragged.size()))), p.pick(kStray));
    }
    std::vector<std::string_view> pieces;
    for (std::string_view rest(ragged); !rest.empty();) {
      // A draw of zero gives an empty piece, so step also sees empty input; the loop ends once
      // nonzero draws use up the rest.
      const size_t n = std::min(rest.size(), static_cast<size_t>(p.chance(20) ? p.below(6) : p.below(300)));
      pieces.push_back(rest.substr(0, n));
      rest.remove_prefix(n);
    }
    // The decoder keeps its state across step calls; finish is called once after the last piece,
    // writing to the same output, and the whole must equal GMime's result for the same pieces.
    mimepp::PieceDecoder decoder(mimepp::TransferEncodingCode::kBase64);
    mimepp::String stepped;
    for (const std::string_view piece : pieces) decoder.step(piece, stepped);
    decoder.finish(stepped);
    ASSERT_EQ(stepped, mimepp::gmime::decodePieces(pieces, mimepp::TransferEncodingCode::kBase64)) << ragged;
    std::string qp = mimepp::encodeQuotedPrintable(bytes.substr(0, 200));
    // Half the time a stray "=" or a soft line break "=\r\n" goes in at a random place before both
    // decoders read the text.
    if (!qp.empty() && p.chance(50)) qp.insert(static_cast<size_t>(p.below(static_cast<int>(qp.size()))), p.chance(50) ? "=" : "=\r\n");
    ASSERT_EQ(mimepp::decode(qp, mimepp::TransferEncodingCode::kQuotedPrintable),
              mimepp::gmime::decode(qp, mimepp::TransferEncodingCode::kQuotedPrintable));
  }
}

}  // namespace
