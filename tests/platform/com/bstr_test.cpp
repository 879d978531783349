/*
 * Checks the platform's emulation of COM string, memory, GUID and VARIANT helpers against the
 * behaviour the Windows API documents. BSTR tests look at the raw memory layout, then at
 * reallocation, ANSI conversion and the Bstr wrapper's copy, move and out-parameter handling. The
 * task-memory, GUID and VARIANT tests cover null and zero-size inputs, accepted and rejected GUID
 * spellings, and who owns a BSTR after a copy or clear.
 */
#include "platform/com/bstr.h"
#include "platform/com/guid.h"
#include "platform/com/taskmem.h"
#include "platform/com/variant.h"

#include <gtest/gtest.h>

#include <cstring>

TEST(Bstr, LayoutHasByteCountPrefixAndTerminator) {
  BSTR b = SysAllocString(u"Hallo");
  ASSERT_NE(b, nullptr);
  std::uint32_t prefix;
  // The 4 bytes before the returned pointer hold the length in bytes, not characters: 5 UTF-16
  // units times 2 gives 10.
  std::memcpy(&prefix, reinterpret_cast<char*>(b) - 4, 4);
  EXPECT_EQ(prefix, 10u);
  EXPECT_EQ(SysStringLen(b), 5u);
  EXPECT_EQ(SysStringByteLen(b), 10u);
  EXPECT_EQ(b[5], u'\0');
  SysFreeString(b);

  // Embedded zeros count; a null source gives zeroed characters.
  const char16_t withNul[] = {u'a', 0, u'b'};
  // The length comes from the argument rather than from a scan for a zero unit, so the embedded
  // zero is kept.
  b = SysAllocStringLen(withNul, 3);
  EXPECT_EQ(SysStringLen(b), 3u);
  EXPECT_EQ(b[2], u'b');
  SysFreeString(b);
  b = SysAllocStringLen(nullptr, 4);
  EXPECT_EQ(SysStringLen(b), 4u);
  EXPECT_EQ(b[0], 0);
  SysFreeString(b);

  // Odd byte lengths stay terminated.
  b = SysAllocStringByteLen("abc", 3);
  EXPECT_EQ(SysStringByteLen(b), 3u);
  // SysStringLen is the byte length halved and rounded down, so 3 bytes give 1 character.
  EXPECT_EQ(SysStringLen(b), 1u);
  EXPECT_EQ(reinterpret_cast<char*>(b)[3], 0);
  SysFreeString(b);

  EXPECT_EQ(SysAllocString(nullptr), nullptr);
  EXPECT_EQ(SysStringLen(nullptr), 0u);
  SysFreeString(nullptr);
}

TEST(Bstr, ReallocMayReadFromTheOldString) {
  BSTR b = SysAllocString(u"abcdef");
  // The source b + 2 points into the string being replaced, so its 3 units "cde" must be read
  // before the old block is released.
  ASSERT_TRUE(SysReAllocStringLen(&b, b + 2, 3));
  EXPECT_EQ(Utf16FromBstr(b), u"cde");
  ASSERT_TRUE(SysReAllocString(&b, u"xy"));
  EXPECT_EQ(Utf16FromBstr(b), u"xy");
  SysFreeString(b);
}

TEST(Bstr, AnsiConversionKeepsEveryByte) {
  std::string all;
  for (int i = 1; i < 256; ++i) all.push_back(static_cast<char>(i));
  Bstr b = Bstr::FromAnsi(all);
  EXPECT_EQ(b.Length(), 255u);
  // The string starts at byte 1, so index 0x7F holds byte 0x80, which the conversion maps to the
  // euro sign yet Ansi() still turns back into the same byte.
  EXPECT_EQ(b.get()[0x7F], u'\u20AC');  // byte 0x80
  EXPECT_EQ(b.Ansi(), all);
  Bstr copy = b;
  EXPECT_NE(copy.get(), b.get());
  EXPECT_EQ(copy.Ansi(), all);
  Bstr moved = std::move(copy);
  EXPECT_EQ(copy.get(), nullptr);
  // Out() empties the wrapper and hands out the address of its pointer, so whatever a callee
  // stores there becomes owned by the wrapper.
  BSTR* out = moved.Out();
  EXPECT_EQ(*out, nullptr);
  *out = SysAllocString(u"new");
  EXPECT_EQ(moved.Utf16(), u"new");
}

TEST(TaskMem, AllocReallocFreeAndDup) {
  auto* p = static_cast<char*>(CoTaskMemAlloc(4));
  ASSERT_NE(p, nullptr);
  std::memcpy(p, "abc", 4);
  p = static_cast<char*>(CoTaskMemRealloc(p, 4096));
  ASSERT_NE(p, nullptr);
  EXPECT_STREQ(p, "abc");
  CoTaskMemFree(p);
  CoTaskMemFree(nullptr);
  // The duplicate keeps all three bytes, including the embedded zero, and adds a terminator after
  // them.
  CoTaskMemPtr<char> dup(CoTaskMemStrDup(std::string_view("x\0y", 3)));
  EXPECT_EQ(std::memcmp(dup.get(), "x\0y\0", 4), 0);
  CoTaskMemPtr<void> empty(CoTaskMemAlloc(0));
  EXPECT_NE(empty.get(), nullptr) << "a zero-byte request still gives a freeable block";
}

TEST(Guid, TextRoundTripAndRejects) {
  const GUID g{0x8054D162, 0x6343, 0x45B2, {0xAA, 0xE1, 0xFA, 0x39, 0xA9, 0xBF, 0xF0, 0x3D}};
  EXPECT_EQ(GuidToString(g), "{8054D162-6343-45B2-AAE1-FA39A9BFF03D}");
  EXPECT_EQ(GuidFromString("{8054d162-6343-45b2-aae1-fa39a9bff03d}"), g);
  EXPECT_EQ(GuidFromString("8054D162-6343-45B2-AAE1-FA39A9BFF03D"), g);
  for (const char* bad : {"", "{8054D162-6343-45B2-AAE1-FA39A9BFF03D", "{8054D162-6343-45B2-AAE1-FA39A9BFF03G}",
                          "{8054D162-6343-45B2+AAE1-FA39A9BFF03D}", "{8054D162-6343-45B2-AAE1-FA39A9BFF03D}x"}) {
    EXPECT_FALSE(GuidFromString(bad)) << bad;
  }
  char16_t buf[39];
  // 32 hex digits, 4 hyphens and 2 braces make 38 characters, plus the terminator makes 39, so a
  // buffer of 38 fails and returns 0.
  EXPECT_EQ(StringFromGUID2(g, buf, 39), 39);
  EXPECT_EQ(StringFromGUID2(g, buf, 38), 0);
  GUID back{};
  EXPECT_EQ(CLSIDFromString(buf, &back), S_OK);
  EXPECT_EQ(back, g);
  // Unlike GuidFromString, CLSIDFromString rejects the form without braces.
  EXPECT_EQ(CLSIDFromString(u"8054D162-6343-45B2-AAE1-FA39A9BFF03D", &back), CO_E_CLASSSTRING);
}

TEST(Variant, ClearAndCopyOwnTheirBstr) {
  VARIANT a, b;
  VariantInit(&a);
  VariantInit(&b);
  a.vt = VT_BSTR;
  a.bstrVal = SysAllocString(u"text");
  ASSERT_EQ(VariantCopy(&b, &a), S_OK);
  EXPECT_NE(b.bstrVal, a.bstrVal);
  EXPECT_EQ(Utf16FromBstr(b.bstrVal), u"text");
  // Copying over a held BSTR frees it (ASan reports the leak otherwise).
  VARIANT c;
  VariantInit(&c);
  c.vt = VT_I4;
  c.lVal = 9;
  // Copying into b first releases the BSTR it obtained from the earlier copy.
  ASSERT_EQ(VariantCopy(&b, &c), S_OK);
  EXPECT_EQ(b.vt, VT_I4);
  EXPECT_EQ(VariantClear(&a), S_OK);
  EXPECT_EQ(a.vt, VT_EMPTY);
}
