/*
 * Tests the in-memory IStream: writes and seeks from each origin, short reads, zero filling past
 * the end, resizing, clones that share bytes but keep their own position, and CopyTo between
 * streams.
 */
#include "platform/com/comptr.h"
#include "platform/com/memstream.h"

#include <gtest/gtest.h>

#include <string>

namespace {
LARGE_INTEGER Li(LONGLONG v) {
  LARGE_INTEGER l;
  l.QuadPart = v;
  return l;
}
ULARGE_INTEGER Uli(ULONGLONG v) {
  ULARGE_INTEGER l;
  l.QuadPart = v;
  return l;
}
// Reads in 7-byte pieces until a read fails or returns nothing, so longer contents take several
// reads.
std::string ReadAll(IStream* s) {
  std::string out;
  char buf[7];
  ULONG got = 0;
  while (SUCCEEDED(s->Read(buf, sizeof buf, &got)) && got) out.append(buf, got);
  return out;
}
}  // namespace

TEST(MemoryStream, WriteSeekReadAndSizes) {
  ComPtr<IStream> s;
  ASSERT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, s.Out()), S_OK);
  ULONG n = 0;
  ASSERT_EQ(s->Write("hello world", 11, &n), S_OK);
  EXPECT_EQ(n, 11u);
  ULARGE_INTEGER pos;
  // Five back from the end of 11 bytes is offset 6, where world starts.
  ASSERT_EQ(s->Seek(Li(-5), STREAM_SEEK_END, &pos), S_OK);
  EXPECT_EQ(pos.QuadPart, 6u);
  EXPECT_EQ(ReadAll(s.get()), "world");
  // A short read answers S_FALSE with the count it got.
  char buf[4];
  // At the end nothing is left, so S_FALSE comes with a count of 0.
  EXPECT_EQ(s->Read(buf, 4, &n), S_FALSE);
  EXPECT_EQ(n, 0u);
  // Writing past the end fills the gap with zeros.
  ASSERT_EQ(s->Seek(Li(2), STREAM_SEEK_END, nullptr), S_OK);
  // The seek left the position at 13, two past the end of 11, so writing one byte makes the size
  // 14 with bytes 11 and 12 zero.
  ASSERT_EQ(s->Write("!", 1, nullptr), S_OK);
  STATSTG st;
  ASSERT_EQ(s->Stat(&st, STATFLAG_NONAME), S_OK);
  EXPECT_EQ(st.cbSize.QuadPart, 14u);
  EXPECT_EQ(st.type, static_cast<DWORD>(STGTY_STREAM));
  ASSERT_EQ(s->Seek(Li(0), STREAM_SEEK_SET, nullptr), S_OK);
  EXPECT_EQ(ReadAll(s.get()), std::string("hello world\0\0!", 14));
  EXPECT_EQ(s->Seek(Li(-1), STREAM_SEEK_SET, nullptr), STG_E_INVALIDFUNCTION);
  // Shrinking to 5 bytes keeps only hello.
  ASSERT_EQ(s->SetSize(Uli(5)), S_OK);
  ASSERT_EQ(s->Seek(Li(0), STREAM_SEEK_SET, nullptr), S_OK);
  EXPECT_EQ(ReadAll(s.get()), "hello");
  EXPECT_EQ(s->Commit(STGC_DEFAULT), S_OK);
}

TEST(MemoryStream, CloneSharesBytesButNotPosition) {
  ComPtr<IStream> s;
  ASSERT_EQ(CreateMemoryStream("abcdef", s.Out()), S_OK);
  ASSERT_EQ(s->Seek(Li(2), STREAM_SEEK_SET, nullptr), S_OK);
  ComPtr<IStream> c;
  ASSERT_EQ(s->Clone(c.Out()), S_OK);
  EXPECT_EQ(ReadAll(c.get()), "cdef");
  EXPECT_EQ(ReadAll(s.get()), "cdef");
  ASSERT_EQ(c->Write("XY", 2, nullptr), S_OK);
  ASSERT_EQ(s->Seek(Li(0), STREAM_SEEK_SET, nullptr), S_OK);
  // The clone read to offset 6 and wrote XY there, which s now sees.
  EXPECT_EQ(ReadAll(s.get()), "abcdefXY");
  s.Reset();  // the clone keeps the bytes alive
  ASSERT_EQ(c->Seek(Li(0), STREAM_SEEK_SET, nullptr), S_OK);
  EXPECT_EQ(ReadAll(c.get()), "abcdefXY");
}

TEST(MemoryStream, CopyToAndInterfaces) {
  ComPtr<IStream> src, dst;
  ASSERT_EQ(CreateMemoryStream(std::string(40000, 'q') + "end", src.Out()), S_OK);
  ASSERT_EQ(CreateMemoryStream(dst.Out()), S_OK);
  ULARGE_INTEGER r, w;
  ASSERT_EQ(src->CopyTo(dst.get(), Uli(~0ull), &r, &w), S_OK);
  // All 40003 bytes were read and written, since a limit of all ones exceeds the source.
  EXPECT_EQ(r.QuadPart, 40003u);
  EXPECT_EQ(w.QuadPart, 40003u);
  ASSERT_EQ(dst->Seek(Li(-3), STREAM_SEEK_END, nullptr), S_OK);
  EXPECT_EQ(ReadAll(dst.get()), "end");
  ComPtr<ISequentialStream> seq;
  EXPECT_EQ(dst.As(IID_ISequentialStream, &seq), S_OK);
  // ISequentialStream comes back as the same pointer as IStream.
  EXPECT_EQ(static_cast<void*>(seq.get()), static_cast<void*>(dst.get()));
  // A non-null memory handle is refused.
  EXPECT_EQ(CreateStreamOnHGlobal(reinterpret_cast<void*>(1), TRUE, dst.Out()), E_INVALIDARG);
}
