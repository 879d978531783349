// Compressed RTF: the worked examples of the format description, round trips, and refusal
// of damaged streams.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "platform/mapi/rtfcomp.h"

namespace {

// Turns a list of byte values into a string, one char per value.
std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back(static_cast<char>(c));
  return s;
}

// First worked example: literals and one back reference into the primed dictionary.
const std::string kExample1 = Bytes({0x2d, 0x00, 0x00, 0x00, 0x2b, 0x00, 0x00, 0x00, 0x4c, 0x5a, 0x46, 0x75, 0xf1,
                                     0xc5, 0xc7, 0xa7, 0x03, 0x00, 0x0a, 0x00, 0x72, 0x63, 0x70, 0x67, 0x31, 0x32,
                                     0x35, 0x42, 0x32, 0x0a, 0xf3, 0x20, 0x68, 0x65, 0x6c, 0x09, 0x00, 0x20, 0x62,
                                     0x77, 0x05, 0xb0, 0x6c, 0x64, 0x7d, 0x0a, 0x80, 0x0f, 0xa0});
const char kExample1Text[] = "{\\rtf1\\ansi\\ansicpg1252\\pard hello world}\r\n";
// Second worked example: a reference that overlaps the bytes it is writing.
const std::string kExample2 = Bytes({0x1a, 0x00, 0x00, 0x00, 0x1c, 0x00, 0x00, 0x00, 0x4c, 0x5a, 0x46, 0x75, 0xe2,
                                     0xd4, 0x4b, 0x51, 0x41, 0x00, 0x04, 0x20, 0x57, 0x58, 0x59, 0x5a, 0x0d, 0x6e,
                                     0x7d, 0x01, 0x0e, 0xb0});
const char kExample2Text[] = "{\\rtf1 WXYZWXYZWXYZWXYZWXYZ}";

}  // namespace

TEST(CompressedRtf, WorkedExamplesDecodeExactly) {
  std::string out;
  // The same out string is reused, so each decode must replace its contents, not append.
  ASSERT_EQ(mapi::DecompressRtf(kExample1, &out), S_OK);
  EXPECT_EQ(out, kExample1Text);
  ASSERT_EQ(mapi::DecompressRtf(kExample2, &out), S_OK);
  EXPECT_EQ(out, kExample2Text);
}

TEST(CompressedRtf, EncodeThenDecodeRoundTrips) {
  // A fixed seed gives the same 5000 random bytes on every run.
  std::mt19937 rng(7);
  std::string random(5000, '\0');
  for (char& c : random) c = static_cast<char>(rng());
  std::string repetitive;
  // Text repeating every 37 lines gives the encoder long back references to find.
  for (int i = 0; i < 3000; ++i) repetitive += "\\par line " + std::to_string(i % 37) + " ";
  // Empty input, one byte, both worked texts, incompressible bytes, repetitive text, one long run
  // and zero bytes.
  const std::string inputs[] = {"", "{", kExample1Text, kExample2Text, random, repetitive,
                                std::string(10000, 'x'), std::string(70, '\0')};
  for (const std::string& in : inputs) {
    for (bool compress : {true, false}) {
      // The flag picks the compressed or the stored form; each must decode back to the input.
      std::string packed = mapi::CompressRtf(in, compress);
      std::string back;
      ASSERT_EQ(mapi::DecompressRtf(packed, &back), S_OK) << in.size() << " " << compress;
      EXPECT_EQ(back, in);
    }
  }
  // The repetitive text must shrink below a quarter of its size.
  EXPECT_LT(mapi::CompressRtf(repetitive).size(), repetitive.size() / 4);
  // Our encoder finds the same tokens as the worked example for its text.
  EXPECT_EQ(mapi::CompressRtf(kExample2Text), kExample2);
}

TEST(CompressedRtf, DamagedStreamsAreRefused) {
  std::string out = "left over";
  std::string badCrc = kExample1;
  // Offset 20 is in the data after the 16-byte header, so the stored CRC no longer matches.
  badCrc[20] ^= 0x01;
  EXPECT_EQ(mapi::DecompressRtf(badCrc, &out), MAPI_E_CORRUPT_DATA);
  // A failed decode empties out rather than leaving its old contents.
  EXPECT_TRUE(out.empty());

  // Cut short: the declared size no longer fits.
  for (size_t cut : {size_t{0}, size_t{10}, size_t{16}, kExample1.size() - 1})
    EXPECT_EQ(mapi::DecompressRtf(kExample1.substr(0, cut), &out), MAPI_E_CORRUPT_DATA) << cut;

  // Sizes and CRC consistent but the end mark missing.
  std::string noEnd = mapi::CompressRtf("{\\rtf1 abc}");
  // Dropping the last two bytes removes the end mark; the header is then rewritten so only that is
  // wrong.
  noEnd.resize(noEnd.size() - 2);
  // Offset 0 holds the size counted from offset 4; only its low byte is written, enough for this
  // short stream.
  noEnd[0] = static_cast<char>(noEnd.size() - 4);
  std::string body = noEnd.substr(16);
  DWORD crc = mapi::RtfCrc(reinterpret_cast<const BYTE*>(body.data()), body.size());
  // Offsets 12 to 15 take the CRC of the data from offset 16, low byte first.
  for (int i = 0; i < 4; ++i) noEnd[12 + i] = static_cast<char>((crc >> (8 * i)) & 0xFF);
  EXPECT_EQ(mapi::DecompressRtf(noEnd, &out), MAPI_E_CORRUPT_DATA);

  // More output than the raw size allows.
  std::string tooLong = kExample2;
  // Offset 4 holds the raw size; 16 is fewer than the 28 characters this stream decodes to.
  tooLong[4] = 0x10;
  EXPECT_EQ(mapi::DecompressRtf(tooLong, &out), MAPI_E_CORRUPT_DATA);

  std::string badMagic = kExample2;
  // Offset 8 starts the magic, LZFu for compressed data as the wrapper test checks; a wrong byte
  // is refused.
  badMagic[8] = 'X';
  EXPECT_EQ(mapi::DecompressRtf(badMagic, &out), MAPI_E_CORRUPT_DATA);

  // A stored stream whose raw size runs past its data.
  std::string stored = mapi::CompressRtf("abc", false);
  // A raw size of 50 claims more bytes than the three that follow the header.
  stored[4] = 50;
  EXPECT_EQ(mapi::DecompressRtf(stored, &out), MAPI_E_CORRUPT_DATA);
}

// ---------------------------------------------------------------------------------------------
// The stream wrapper and RTFSync over a message that keeps its properties in memory.

#include <map>

#include "platform/com/comobject.h"
#include "platform/mapi/mapicom.h"
#include "platform/com/memstream.h"
#include "platform/mapi/mapiutil.h"
#include "platform/mapi/propbag.h"

namespace {

// Reads in 100-byte pieces until a read fails or returns nothing.
std::string ReadStream(IStream* s) {
  std::string out;
  char buf[100];
  ULONG n = 0;
  while (SUCCEEDED(s->Read(buf, sizeof(buf), &n)) && n) out.append(buf, n);
  return out;
}

// A message in memory; PR_RTF_COMPRESSED opens as a property stream of the bag.
class MemoryMessage : public mapi::MemoryPropObject<IMessage> {
 public:
  // Attachment, recipient, submit and read-flag calls all answer MAPI_E_NO_SUPPORT; only the
  // property members do work.
  HRESULT GetAttachmentTable(ULONG, LPMAPITABLE*) override { return MAPI_E_NO_SUPPORT; }
  HRESULT OpenAttach(ULONG, LPCIID, ULONG, LPATTACH*) override { return MAPI_E_NO_SUPPORT; }
  HRESULT CreateAttach(LPCIID, ULONG, ULONG*, LPATTACH*) override { return MAPI_E_NO_SUPPORT; }
  HRESULT DeleteAttach(ULONG, ULONG_PTR, LPMAPIPROGRESS, ULONG) override { return MAPI_E_NO_SUPPORT; }
  HRESULT GetRecipientTable(ULONG, LPMAPITABLE*) override { return MAPI_E_NO_SUPPORT; }
  HRESULT ModifyRecipients(ULONG, LPADRLIST) override { return MAPI_E_NO_SUPPORT; }
  HRESULT SubmitMessage(ULONG) override { return MAPI_E_NO_SUPPORT; }
  HRESULT SetReadFlag(ULONG) override { return MAPI_E_NO_SUPPORT; }

  // Stores packed as the PR_RTF_COMPRESSED binary value, ignoring any problem array.
  void SetRtf(const std::string& packed) {
    SPropValue v{};
    v.ulPropTag = PR_RTF_COMPRESSED;
    v.Value.bin = {static_cast<ULONG>(packed.size()), reinterpret_cast<LPBYTE>(const_cast<char*>(packed.data()))};
    SetProps(1, &v, nullptr);
  }
  // Text, Wide and Long each read one property, or return a marker (<missing>, or -1) when the
  // read fails.
  std::string Text(ULONG tag) {
    LPSPropValue v = nullptr;
    if (HrGetOneProp(this, tag, &v) != S_OK) return "<missing>";
    std::string s = v->Value.lpszA;
    MAPIFreeBuffer(v);
    return s;
  }
  std::u16string Wide(ULONG tag) {
    LPSPropValue v = nullptr;
    if (HrGetOneProp(this, tag, &v) != S_OK) return u"<missing>";
    std::u16string s = v->Value.lpszW;
    MAPIFreeBuffer(v);
    return s;
  }
  LONG Long(ULONG tag) {
    LPSPropValue v = nullptr;
    if (HrGetOneProp(this, tag, &v) != S_OK) return -1;
    // Booleans are read from the b member, other types from l.
    LONG l = PROP_TYPE(tag) == PT_BOOLEAN ? v->Value.b : v->Value.l;
    MAPIFreeBuffer(v);
    return l;
  }
};

}  // namespace

TEST(CompressedRtfStream, WrapperReadsAndWrites) {
  ComPtr<IStream> packed;
  ASSERT_EQ(CreateMemoryStream(kExample1, packed.Out()), S_OK);
  ComPtr<IStream> plain;
  // Flags 0 opens the wrapper for reading the decompressed text.
  ASSERT_EQ(WrapCompressedRTFStream(packed.get(), 0, plain.Out()), S_OK);
  EXPECT_EQ(ReadStream(plain.get()), kExample1Text);

  // Writing: nothing reaches the wrapped stream before Commit.
  ComPtr<IStream> target;
  ASSERT_EQ(CreateMemoryStream(target.Out()), S_OK);
  ComPtr<IStream> writer;
  // MAPI_MODIFY opens it for writing text that is compressed into target.
  ASSERT_EQ(WrapCompressedRTFStream(target.get(), MAPI_MODIFY, writer.Out()), S_OK);
  std::string text = "{\\rtf1 written through the wrapper}";
  ASSERT_EQ(writer->Write(text.data(), static_cast<ULONG>(text.size()), nullptr), S_OK);
  STATSTG st{};
  target->Stat(&st, STATFLAG_NONAME);
  EXPECT_EQ(st.cbSize.QuadPart, 0u);
  // Commit compresses the text into target; reading it back needs a seek to the start.
  ASSERT_EQ(writer->Commit(0), S_OK);
  LARGE_INTEGER zero{};
  target->Seek(zero, STREAM_SEEK_SET, nullptr);
  std::string stored = ReadStream(target.get()), back;
  ASSERT_EQ(mapi::DecompressRtf(stored, &back), S_OK);
  EXPECT_EQ(back, text);
  EXPECT_EQ(stored.substr(8, 4), "LZFu");

  // A damaged stream is refused at wrap time.
  std::string bad = kExample1;
  // Flipping a bit in the data breaks the CRC, which the wrapper checks as soon as it is created.
  bad[30] ^= 0x40;
  ComPtr<IStream> damaged;
  CreateMemoryStream(bad, damaged.Out());
  EXPECT_EQ(WrapCompressedRTFStream(damaged.get(), 0, plain.Out()), MAPI_E_CORRUPT_DATA);
  // An unknown flag bit is reported before the damaged data is looked at.
  EXPECT_EQ(WrapCompressedRTFStream(damaged.get(), 0x100, plain.Out()), MAPI_E_UNKNOWN_FLAGS);
}

TEST(CompressedRtfStream, RtfSyncWritesTheBodyFromTheRtf) {
  auto msg = MakeComObject<MemoryMessage>();
  // The hex escapes \'fc and \'df are single Windows-1252 bytes, and \par becomes CRLF in the
  // body.
  msg->SetRtf(mapi::CompressRtf("{\\rtf1\\ansi{\\fonttbl{\\f0 Arial;}}\\f0 Gr\\'fc\\'dfe\\par zweite Zeile}"));
  BOOL updated = FALSE;
  // RTF_SYNC_RTF_CHANGED rewrites the body from the RTF and sets updated when it did.
  ASSERT_EQ(RTFSync(msg.get(), RTF_SYNC_RTF_CHANGED, &updated), S_OK);
  EXPECT_TRUE(updated);
  EXPECT_EQ(msg->Text(PR_BODY), "Gr\xfc\xdf" "e\r\nzweite Zeile");
  EXPECT_EQ(msg->Long(PR_RTF_IN_SYNC), 1);
  // 16 counts the body's non-whitespace characters: 5 in the first word, 6 in zweite and 5 in
  // Zeile.
  EXPECT_EQ(msg->Long(PR_RTF_SYNC_BODY_COUNT), 16);

  // Text beyond Windows-1252 goes to the wide body.
  msg->SetRtf(mapi::CompressRtf("{\\rtf1\\uc1 \\u1055?\\u1088?}"));
  ASSERT_EQ(RTFSync(msg.get(), RTF_SYNC_RTF_CHANGED, &updated), S_OK);
  EXPECT_EQ(msg->Wide(PR_BODY_W), u"\u041f\u0440");

  // The other way: RTF made from the plain body.
  SPropValue body{};
  body.ulPropTag = PR_BODY;
  body.Value.lpszA = const_cast<char*>("line {one}\r\nline two");
  ASSERT_EQ(HrSetOneProp(msg.get(), &body), S_OK);
  // RTF_SYNC_BODY_CHANGED writes PR_RTF_COMPRESSED from PR_BODY; the braces in the body check that
  // RTF-special characters survive.
  ASSERT_EQ(RTFSync(msg.get(), RTF_SYNC_BODY_CHANGED, &updated), S_OK);
  ComPtr<IStream> packed, plain;
  ASSERT_EQ(msg->OpenProperty(PR_RTF_COMPRESSED, &IID_IStream, 0, 0, reinterpret_cast<LPUNKNOWN*>(packed.Out())), S_OK);
  ASSERT_EQ(WrapCompressedRTFStream(packed.get(), 0, plain.Out()), S_OK);
  EXPECT_EQ(mapi::RtfToText(ReadStream(plain.get())), u"line {one}\r\nline two");
}

TEST(CompressedRtfStream, TextOfRtfSkipsTablesAndFallbacks) {
  struct Case {
    const char* rtf;
    const char16_t* text;
  } cases[] = {
      {"{\\rtf1{\\colortbl;\\red255\\green0\\blue0;}{\\*\\generator x;}Hi\\tab there}", u"Hi\tthere"},
      {"{\\rtf1\\uc2 \\u8364 EU rest}", u"\u20ac rest"},
      {"{\\rtf1 a\\{b\\}c\\\\d\\~e}", u"a{b}c\\d\u00a0e"},
      {"{\\rtf1{\\*\\htmltag84 <b>}bold{\\pict 0a0b}}", u"bold"},
      {"{\\rtf1 unterminated \\", u"unterminated "},
  };
  for (auto& c : cases) EXPECT_EQ(mapi::RtfToText(c.rtf), c.text) << c.rtf;
  std::string deep(100000, '{');
  // 100000 unclosed open braces must still yield just x.
  EXPECT_EQ(mapi::RtfToText(deep + "x"), u"x");
}
