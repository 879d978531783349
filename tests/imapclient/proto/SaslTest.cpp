/*
 * Checks the SASL mechanisms against fixed expected answers: PLAIN, LOGIN and CRAM-MD5 against
 * published examples, and NTLM's negotiate text, LM and NT responses, and the type 3 message that
 * authenticate builds from a base64 type 2 challenge. challengeMessage and the little-endian put
 * and get helpers let a test write a type 2 message with a chosen target, offset and flags, then
 * read descriptor fields back out of the decoded answer. Each NTLM case builds a fresh SaslNtlm.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "imapclient/ProtocolEncodings.h"
#include "imapclient/Sasl.h"

namespace {

// Two lowercase hex digits per byte, high nibble first: byte 0xAB gives "ab".
std::string hex(const std::vector<std::uint8_t>& bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (auto b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

// Adds a zero high byte after each char, which is UTF-16LE only for ASCII input: "Ab" becomes
// "A\0b\0".
std::string utf16le(const std::string& ascii) {
  std::string out;
  for (char c : ascii) {
    out.push_back(c);
    out.push_back('\0');
  }
  return out;
}

// Low byte first: put16 with 0x1234 writes 0x34 then 0x12.
void put16(std::string& m, std::size_t at, unsigned v) {
  m[at] = static_cast<char>(v & 0xFF);
  m[at + 1] = static_cast<char>(v >> 8 & 0xFF);
}
// Low half first, then high half: 0x00010002 gives the bytes 02 00 01 00.
void put32(std::string& m, std::size_t at, unsigned v) {
  put16(m, at, v & 0xFFFF);
  put16(m, at + 2, v >> 16);
}
unsigned get16(const std::string& m, std::size_t at) {
  // Casting to unsigned char keeps bytes of 0x80 and above from sign-extending into the upper
  // bits.
  return static_cast<unsigned char>(m[at]) | static_cast<unsigned char>(m[at + 1]) << 8;
}
unsigned get32(const std::string& m, std::size_t at) { return get16(m, at) | get16(m, at + 2) << 16; }

// A type 2 message with the given target name at the given offset.
std::string challengeMessage(const std::string& target, unsigned offset, unsigned flags,
                             const std::string& challenge) {
  // At least the 48-byte header this helper fills; a target placed further out grows the message,
  // so offset 48 with a 12-byte target gives 60 bytes.
  std::string m(std::max<std::size_t>(48, offset + target.size()), '\0');
  // Eight bytes: the seven signature letters plus the literal's terminating zero.
  std::memcpy(m.data(), "NTLMSSP", 8);
  put32(m, 8, 2);
  put16(m, 12, static_cast<unsigned>(target.size()));
  put16(m, 14, static_cast<unsigned>(target.size()));
  put32(m, 16, offset);
  put32(m, 20, flags);
  std::memcpy(m.data() + 24, challenge.data(), 8);
  if (offset + target.size() <= m.size()) std::memcpy(m.data() + offset, target.data(), target.size());
  return m;
}

const std::string kChallenge("\x01\x23\x45\x67\x89\xab\xcd\xef", 8);

TEST(Sasl, PlainAndLoginAnswers) {
  // RFC 4616 section 4.
  SaslPlain plain("tim", "tanstaaftanstaaf");
  EXPECT_STREQ(plain.answer(), "AHRpbQB0YW5zdGFhZnRhbnN0YWFm");
  SaslLogin login("tim", "tanstaaftanstaaf");
  EXPECT_STREQ(login.userAnswer(), "dGlt");
  EXPECT_STREQ(login.passwordAnswer(), "dGFgk8VlBCX5JW6ceCQkCe==");
}

TEST(Sasl, CramMd5MatchesTheRfcExample) {
  // RFC 2195 section 2.
  SaslCramMd5 cram("tim", "tanstaaftanstaaf");
  const char* answer = cram.answer("PDE4OTYuNjk3MTcwOTUyQHBvc3RvZmZpY2UucmVzdG9uLm1jaS5uZXQ+");
  EXPECT_STREQ(answer, "dGltIGI5MTNhNjAyYzdlZGE3YTQ5NWI0ZTZlNzMzNGQzODkw");
  EXPECT_EQ(*base64DecodeText(answer), "tim b913a602c7eda7a495b4e6e7334d3890");
  // A challenge that does not decode gives the empty answer.
  EXPECT_STREQ(cram.answer("PDE"), "");
}

TEST(Sasl, NtlmNegotiateIsFixed) {
  SaslNtlm ntlm("User", "Password");
  EXPECT_STREQ(ntlm.negotiate(), "TlRMTVNTUAABAAAAB4IAAAAAAAAAAAAAAAAAAAAAAAA=");
}

TEST(Sasl, NtlmResponsesMatchTheProtocolDocumentation) {
  // NTLM v1 responses of the protocol documentation's worked example (user "User",
  // password "Password", server challenge 0123456789abcdef, no extended session security).
  SaslNtlm ntlm("User", "Password");
  // lmResponse and ntResponse take the eight raw challenge bytes, with no type 2 parsing in
  // between.
  const auto* challenge = reinterpret_cast<const std::uint8_t*>(kChallenge.data());
  EXPECT_EQ(hex(ntlm.lmResponse(challenge)), "98def7b87f88aa5dafe2df779688a172def11c7d5ccdef13");
  EXPECT_EQ(hex(ntlm.ntResponse(challenge)), "67c43011f30298a2ad35ece64f16331c44bdbed927841f94");
}

// Both passwords read "ABCDEFGHIJKLMN" once uppercased and cut to fourteen characters, so equal LM
// responses show both steps, while the NT response, taken over the whole password as given,
// differs.
TEST(Sasl, NtlmLmResponseUsesOnlyTheFirstFourteenBytes) {
  const auto* challenge = reinterpret_cast<const std::uint8_t*>(kChallenge.data());
  SaslNtlm a("u", "abcdefghijklmnXYZ");
  SaslNtlm b("u", "ABCDEFGHIJKLMN");
  EXPECT_EQ(a.lmResponse(challenge), b.lmResponse(challenge));
  EXPECT_NE(a.ntResponse(challenge), b.ntResponse(challenge));
}

TEST(Sasl, NtlmAuthenticateMessageLayout) {
  SaslNtlm ntlm("User", "Password");
  // "Domain" widened to UTF-16LE is 12 bytes, placed right after the 48-byte header, with flag
  // bits set in both 16-bit halves.
  std::string type2 = challengeMessage(utf16le("Domain"), 48, 0xE2898235, kChallenge);
  const char* answer = ntlm.authenticate(base64EncodeText(type2).c_str());
  ASSERT_NE(answer, nullptr);
  std::string m = *base64DecodeText(answer);
  const std::string domain = utf16le("Domain"), user = utf16le("User");
  // 64 header bytes and two 24-byte responses make 112, then the 12-byte domain and 8-byte user:
  // 132 in all.
  ASSERT_EQ(m.size(), 112 + domain.size() + user.size());
  EXPECT_EQ(std::string(m.data(), 8), std::string("NTLMSSP\0", 8));
  EXPECT_EQ(get32(m, 8), 3u);
  // Field descriptors: length, maximum, offset.
  const unsigned fields[][3] = {{24, 24, 64}, {24, 24, 88}, {12, 12, 112}, {8, 8, 124}};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(get16(m, 12 + 8 * i), fields[i][0]) << i;
    EXPECT_EQ(get16(m, 14 + 8 * i), fields[i][1]) << i;
    EXPECT_EQ(get32(m, 16 + 8 * i), fields[i][2]) << i;
  }
  EXPECT_EQ(m.substr(44, 16), std::string(16, '\0'));  // workstation and session key
  // Of the challenge's 0xE2898235 only the low half 0x8235 comes back in the flags at 60.
  EXPECT_EQ(get32(m, 60), 0x8235u);                    // upper 16 flag bits cleared
  const auto* challenge = reinterpret_cast<const std::uint8_t*>(kChallenge.data());
  auto lm = ntlm.lmResponse(challenge), nt = ntlm.ntResponse(challenge);
  EXPECT_EQ(m.substr(64, 24), std::string(lm.begin(), lm.end()));
  EXPECT_EQ(m.substr(88, 24), std::string(nt.begin(), nt.end()));
  EXPECT_EQ(m.substr(112, domain.size()), domain);
  EXPECT_EQ(m.substr(124), user);
}

TEST(Sasl, NtlmUsesTheUtf16FormOfUtf8Credentials) {
  // Expected NT responses computed apart from this code: MD4 of the password's UTF-16LE bytes
  // (openssl dgst -md4), then DES-ECB of the challenge under the three keys (openssl enc).
  struct Case {
    const char* password;
    const char* nt;
  };
  const Case cases[] = {
      {"p\xC3\xA4ss", "b9002ccd08c202d7ccddd75d12a04a269a335be83b64121b"},
      {"\xD0\xBF\xD0\xB0\xD1\x80\xD0\xBE\xD0\xBB\xD1\x8C", "d7674888cb3c5fdc1832b3856b9d3c4bd592d3643be8d230"},
  };
  const auto* challenge = reinterpret_cast<const std::uint8_t*>(kChallenge.data());
  for (const Case& c : cases) {
    SaslNtlm ntlm("User", c.password);
    EXPECT_EQ(hex(ntlm.ntResponse(challenge)), c.nt) << c.password;
  }
  // The user name travels as UTF-16 too: "j\u00fcrgen" is six units, not seven bytes widened.
  SaslNtlm ntlm("j\xC3\xBCrgen", "Password");
  // An empty target leaves the domain empty, so the user starts right at offset 112.
  const char* answer = ntlm.authenticate(base64EncodeText(challengeMessage("", 48, 0x8201, kChallenge)).c_str());
  ASSERT_NE(answer, nullptr);
  std::string m = *base64DecodeText(answer);
  // The user descriptor's length at 36: six UTF-16 units of two bytes give 12, where widening each
  // of the seven UTF-8 bytes would give 14.
  EXPECT_EQ(get16(m, 36), 12u);
  EXPECT_EQ(m.substr(112), std::string("j\0\xFC\0r\0g\0e\0n\0", 12));
}

TEST(Sasl, NtlmTargetNameOutsideItsLimitsGivesAnEmptyDomain) {
  struct Case {
    std::string target;
    unsigned offset;
    const char* why;
  };
  const Case cases[] = {
      {utf16le("Domain"), 40, "offset below 48"},
      {std::string(128, 'x'), 48, "128 bytes or longer"},
  };
  for (const Case& c : cases) {
    SaslNtlm ntlm("User", "Password");
    std::string type2 = challengeMessage(c.target, c.offset, 0x8201, kChallenge);
    const char* answer = ntlm.authenticate(base64EncodeText(type2).c_str());
    ASSERT_NE(answer, nullptr) << c.why;
    std::string m = *base64DecodeText(answer);
    // Domain length 0, a user offset of 112 and a total of 120 bytes (112 plus "User" in UTF-16)
    // show the target was dropped whole, not cut short.
    EXPECT_EQ(get16(m, 28), 0u) << c.why;
    EXPECT_EQ(get32(m, 40), 112u) << c.why;  // the user follows at once
    EXPECT_EQ(m.size(), 112u + 8u) << c.why;
  }
  // A target name that reaches past the end of the message is not taken either.
  SaslNtlm ntlm("User", "Password");
  std::string type2 = challengeMessage("", 48, 0x8201, kChallenge);
  // The message is 48 bytes long, so a 40-byte target at offset 48 would end at 88, past its end.
  put16(type2, 12, 40);
  const char* answer = ntlm.authenticate(base64EncodeText(type2).c_str());
  ASSERT_NE(answer, nullptr);
  EXPECT_EQ(get16(*base64DecodeText(answer), 28), 0u);
}

TEST(Sasl, NtlmRefusesToAnswerAnInvalidChallenge) {
  // Answering with a made-up challenge would give out a crackable response: no answer at all.
  std::string valid = challengeMessage("", 48, 0x8201, kChallenge);
  std::string wrongType = valid;
  put32(wrongType, 8, 3);
  std::string wrongSignature = valid;
  wrongSignature[0] = 'X';
  // One fault per case: 43 bytes, message type 3 at byte 8, a broken signature, an empty string,
  // and text far too short to decode to a 44-byte message.
  const std::string cases[] = {
      base64EncodeText(valid.substr(0, 43)),  // shorter than 44 bytes
      base64EncodeText(wrongType),
      base64EncodeText(wrongSignature),
      "",
      "abc",
  };
  for (const std::string& challenge : cases) {
    SaslNtlm ntlm("User", "Password");
    EXPECT_EQ(ntlm.authenticate(challenge.c_str()), nullptr) << challenge;
  }
  SaslNtlm ntlm("User", "Password");
  // The unchanged message does get an answer, so each refusal above comes from what that case
  // altered.
  EXPECT_NE(ntlm.authenticate(base64EncodeText(valid).c_str()), nullptr);
}

}  // namespace
