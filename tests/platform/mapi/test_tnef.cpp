// The TNEF codec against real local-store messages: every property type through encode and
// decode, the stream read by independent readers (ytnefprint, tnef), hand-built streams in
// the published layout, and damaged streams refused without touching the message.
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/com/comptr.h"
#include "platform/com/memstream.h"
#include "platform/mapi/mapicom.h"
#include "platform/mapi/mapihelpers.h"
#include "platform/mapi/mapiutil.h"
#include "platform/mapi/tnef.h"
#include "platform/mapi/tnefformat.h"
#include "platform/mapi/tnefpartial.h"
#include "platform/pst/pst.h"
#include "platform/win/codepage.h"
#include "platform/win/time.h"
#include "support/TempDir.h"

namespace {

// Owns one MAPI-allocated buffer and frees it with MAPIFreeBuffer when it goes out of scope.
// Out-parameters write straight into p. Setting p back to nullptr hands ownership away, as is done
// after FreeProws frees a row set itself.
template <class T>
struct Buf {
  T* p = nullptr;
  ~Buf() {
    if (p) MAPIFreeBuffer(p);
  }
};

// The property set of every named property in these tests; each store maps names in it to IDs of
// its own.
constexpr GUID kSet{0x1A2B3C4D, 0x0001, 0x0002, {0x80, 1, 2, 3, 4, 5, 6, 7}};

// Opens a newly created local store and the folder it receives "IPM.Note" in, used as the inbox. A
// test fixture holds two of them, so a decode writes into a store that has never seen the source
// message's named-property mapping.
struct Store {
  Store() {
    EXPECT_EQ(pst::OpenLocalStore(":memory:", pst::LOCALSTORE_CREATE, store.Out()), S_OK);
    ULONG cb = 0;
    Buf<ENTRYID> eid;
    // The receive folder's entry ID comes back in a MAPI buffer that eid frees; cb is its size for
    // OpenEntry.
    EXPECT_EQ(store->GetReceiveFolder(const_cast<char*>("IPM.Note"), 0, &cb, &eid.p, nullptr), S_OK);
    ULONG type = 0;
    ComPtr<IUnknown> unk;
    EXPECT_EQ(store->OpenEntry(cb, eid.p, nullptr, MAPI_BEST_ACCESS, &type, unk.Out()), S_OK);
    // The entry opened is that receive folder, so it is used as a folder.
    inbox = ComPtr<IMAPIFolder>(static_cast<IMAPIFolder*>(unk.get()));
  }
  // Creates an unsaved message in the inbox; tests that need it read back from storage pass it
  // through SavedAndOpenedAgain.
  ComPtr<IMessage> NewMessage() {
    ComPtr<IMessage> m;
    EXPECT_EQ(inbox->CreateMessage(nullptr, 0, m.Out()), S_OK);
    return m;
  }
  ComPtr<IMsgStore> store;
  ComPtr<IMAPIFolder> inbox;
};

// Maps a named property to a tag on obj's store, creating the mapping if it does not exist yet,
// and puts the asked type on the returned ID. A null name gives an MNID_ID name with id; otherwise
// it is an MNID_STRING name and id is ignored. For example, NamedTag(msg, kSet, 0x8123, nullptr,
// PT_LONG) is PROP_TAG(PT_LONG, x), where x is whatever ID the store gave that name.
ULONG NamedTag(IMAPIProp* obj, const GUID& set, LONG id, const char16_t* name, ULONG type) {
  GUID g = set;
  // A writable copy, alive until GetIDsFromNames returns, because lpwstrName is not a const
  // pointer.
  std::u16string text = name ? name : u"";
  MAPINAMEID n{&g, name ? MNID_STRING : MNID_ID, {}};
  if (name)
    n.Kind.lpwstrName = text.data();
  else
    n.Kind.lID = id;
  LPMAPINAMEID p = &n;
  Buf<SPropTagArray> tags;
  EXPECT_EQ(obj->GetIDsFromNames(1, &p, MAPI_CREATE, &tags.p), S_OK);
  return PROP_TAG(type, PROP_ID(tags.p->aulPropTag[0]));
}

// Reads one property as a string that tests can compare. Any failure to read gives "<missing>",
// and a type not listed gives "<type>". Binaries keep embedded NULs because cb sets the length,
// wide text becomes UTF-8, a PT_SYSTIME value becomes its tick count in decimal, and a PT_STRING8
// value ends at its first NUL.
std::string Get(IMAPIProp* obj, ULONG tag) {
  Buf<SPropValue> v;
  if (FAILED(HrGetOneProp(obj, tag, &v.p))) return "<missing>";
  switch (PROP_TYPE(tag)) {
    case PT_STRING8: return v.p->Value.lpszA;
    case PT_UNICODE: return Utf16ToUtf8(v.p->Value.lpszW);
    case PT_BINARY: return std::string(reinterpret_cast<char*>(v.p->Value.bin.lpb), v.p->Value.bin.cb);
    case PT_LONG: return std::to_string(v.p->Value.l);
    case PT_BOOLEAN: return std::to_string(v.p->Value.b);
    case PT_SYSTIME: return std::to_string(FileTimeToTicks(v.p->Value.ft));
    default: return "<type>";
  }
}

// One value of every type a message holds, with what it must read back as.
struct Sample {
  // The tag, including its type, that Fill stores on the value.
  ULONG tag;
  // Writes only the value union; it must match the type in tag.
  std::function<void(SPropValue&)> fill;
};

// Builds the values in the same order as the samples, so index k of the result belongs to sample
// k; the round-trip test compares by that index.
std::vector<SPropValue> Fill(const std::vector<Sample>& samples) {
  std::vector<SPropValue> out(samples.size());
  for (size_t k = 0; k < samples.size(); ++k) {
    out[k].ulPropTag = samples[k].tag;
    samples[k].fill(out[k]);
  }
  return out;
}

// Storage the samples point at.
SHORT shorts[] = {-2, 7, 32000};
// Globals, so the pointers the samples store stay valid after EveryType returns. Each multi-valued
// sample gives its element count itself, for example {3, shorts}.
LONG longs[] = {1, -2, 2147483647};
float floats[] = {1.5f, -0.25f};
double doubles[] = {3.25, -1e100};
CURRENCY currencies[] = {{{5, 0}}, {{0, -1}}};
// The second element has low part 0xFFFFFFFF and high part 0x7FFFFFFF, the largest positive 64-bit
// value.
LARGE_INTEGER bigs[] = {{{1, 2}}, {{0xFFFFFFFF, 0x7FFFFFFF}}};
// Each FILETIME is {low, high}.
FILETIME times[] = {{0x12345678, 0x01D00000}, {0, 0x01C00000}};
// Two distinct GUIDs for the PT_CLSID samples, one of them kSet.
GUID guids[] = {kSet, {0xDEADBEEF, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}}};
char s1[] = "Grüße", s2[] = "";
LPSTR strs[] = {s1, s2};
// The first string mixes a Greek letter, a symbol and a character that UTF-16 writes as a
// surrogate pair.
char16_t w1[] = u"Ωmega ✓ 𝄞", w2[] = u"b";
LPWSTR wstrs[] = {w1, w2};
BYTE bytes1[] = {0, 1, 2, 0xFF}, bytes2[] = {9};
SBinary bins[] = {{4, bytes1}, {1, bytes2}};

// Gives one sample of each single-valued type at IDs 0x6001 to 0x600D, and the multi-valued forms
// at the same IDs plus 0x10. It ends with a numbered and a string-named property. It takes the
// message because those two tags must be registered on its store before SetProps can use them.
std::vector<Sample> EveryType(IMAPIProp* msg) {
  return {
      {PROP_TAG(PT_I2, 0x6001), [](SPropValue& v) { v.Value.i = -1234; }},
      {PROP_TAG(PT_LONG, 0x6002), [](SPropValue& v) { v.Value.l = -56789; }},
      {PROP_TAG(PT_R4, 0x6003), [](SPropValue& v) { v.Value.flt = 2.5f; }},
      {PROP_TAG(PT_DOUBLE, 0x6004), [](SPropValue& v) { v.Value.dbl = 12.345; }},
      {PROP_TAG(PT_CURRENCY, 0x6005), [](SPropValue& v) { v.Value.cur.int64 = 123456789012LL; }},
      {PROP_TAG(PT_APPTIME, 0x6006), [](SPropValue& v) { v.Value.at = 39000.5; }},
      {PROP_TAG(PT_BOOLEAN, 0x6007), [](SPropValue& v) { v.Value.b = 1; }},
      {PROP_TAG(PT_I8, 0x6008), [](SPropValue& v) { v.Value.li.QuadPart = -9000000000LL; }},
      {PROP_TAG(PT_STRING8, 0x6009), [](SPropValue& v) { v.Value.lpszA = s1; }},
      {PROP_TAG(PT_UNICODE, 0x600A), [](SPropValue& v) { v.Value.lpszW = w1; }},
      {PROP_TAG(PT_SYSTIME, 0x600B), [](SPropValue& v) { v.Value.ft = times[0]; }},
      {PROP_TAG(PT_CLSID, 0x600C), [](SPropValue& v) { v.Value.lpguid = &guids[1]; }},
      {PROP_TAG(PT_BINARY, 0x600D), [](SPropValue& v) { v.Value.bin = bins[0]; }},
      {PROP_TAG(PT_MV_I2, 0x6011), [](SPropValue& v) { v.Value.MVi = {3, shorts}; }},
      {PROP_TAG(PT_MV_LONG, 0x6012), [](SPropValue& v) { v.Value.MVl = {3, longs}; }},
      {PROP_TAG(PT_MV_R4, 0x6013), [](SPropValue& v) { v.Value.MVflt = {2, floats}; }},
      {PROP_TAG(PT_MV_DOUBLE, 0x6014), [](SPropValue& v) { v.Value.MVdbl = {2, doubles}; }},
      {PROP_TAG(PT_MV_CURRENCY, 0x6015), [](SPropValue& v) { v.Value.MVcur = {2, currencies}; }},
      {PROP_TAG(PT_MV_APPTIME, 0x6016), [](SPropValue& v) { v.Value.MVat = {2, doubles}; }},
      {PROP_TAG(PT_MV_I8, 0x6018), [](SPropValue& v) { v.Value.MVli = {2, bigs}; }},
      {PROP_TAG(PT_MV_STRING8, 0x6019), [](SPropValue& v) { v.Value.MVszA = {2, strs}; }},
      {PROP_TAG(PT_MV_UNICODE, 0x601A), [](SPropValue& v) { v.Value.MVszW = {2, wstrs}; }},
      {PROP_TAG(PT_MV_SYSTIME, 0x601B), [](SPropValue& v) { v.Value.MVft = {2, times}; }},
      {PROP_TAG(PT_MV_CLSID, 0x601C), [](SPropValue& v) { v.Value.MVguid = {2, guids}; }},
      {PROP_TAG(PT_MV_BINARY, 0x601D), [](SPropValue& v) { v.Value.MVbin = {2, bins}; }},
      {NamedTag(msg, kSet, 0x8123, nullptr, PT_LONG), [](SPropValue& v) { v.Value.l = 77; }},
      {NamedTag(msg, kSet, 0, u"Farbe", PT_UNICODE), [](SPropValue& v) { v.Value.lpszW = w1; }},
  };
}

// Encodes msg into a memory stream through the TNEF codec and returns every byte written. flags
// and list go to AddProps: TNEF_PROP_EXCLUDE with an empty list takes everything, and
// TNEF_PROP_INCLUDE takes only the tags listed. key is the stream key handed to OpenTnefStreamEx.
// If the codec cannot be opened, the result is an empty string.
std::string Encode(IMessage* msg, ULONG flags, std::vector<ULONG> list, WORD key = 0x4711) {
  ComPtr<IStream> stream;
  EXPECT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, stream.Out()), S_OK);
  ComPtr<ITnef> tnef;
  HRESULT hr = OpenTnefStreamEx(nullptr, stream.get(), const_cast<char*>("winmail.dat"), TNEF_ENCODE, msg, key,
                                nullptr, tnef.Out());
  EXPECT_EQ(hr, S_OK);
  if (FAILED(hr)) return {};
  // A counted tag array as SPropTagArray lays it out: the count first, then the tags. For example,
  // {PR_SUBJECT} becomes {1, PR_SUBJECT}.
  std::vector<ULONG> arr(list.size() + 1);
  arr[0] = static_cast<ULONG>(list.size());
  std::copy(list.begin(), list.end(), arr.begin() + 1);
  EXPECT_EQ(tnef->AddProps(flags, 0, nullptr, reinterpret_cast<LPSPropTagArray>(arr.data())), S_OK);
  EXPECT_EQ(tnef->Finish(0, nullptr, nullptr), S_OK);
  tnef.Reset();
  LARGE_INTEGER zero{};
  // Writing left the position at the end; without rewinding, the first Read returns nothing and
  // the result is empty.
  stream->Seek(zero, STREAM_SEEK_SET, nullptr);
  std::string out;
  char buf[4096];
  ULONG got = 0;
  while (SUCCEEDED(stream->Read(buf, sizeof buf, &got)) && got) out.append(buf, got);
  return out;
}

// Decodes bytes into msg with ExtractProps under the given flags and tag list; the tests pass 0
// and an empty list to take everything. A failure to open the codec is returned as it is, so a
// caller sees one HRESULT whichever step refused the stream.
HRESULT Decode(IMessage* msg, const std::string& bytes, ULONG flags, std::vector<ULONG> list) {
  ComPtr<IStream> stream;
  EXPECT_EQ(CreateMemoryStream(bytes, stream.Out()), S_OK);
  ComPtr<ITnef> tnef;
  if (HRESULT hr = OpenTnefStreamEx(nullptr, stream.get(), const_cast<char*>("winmail.dat"), TNEF_DECODE, msg, 0,
                                    nullptr, tnef.Out());
      FAILED(hr))
    return hr;
  std::vector<ULONG> arr(list.size() + 1);
  arr[0] = static_cast<ULONG>(list.size());
  std::copy(list.begin(), list.end(), arr.begin() + 1);
  return tnef->ExtractProps(flags, reinterpret_cast<LPSPropTagArray>(arr.data()), nullptr);
}

// The number of properties msg lists; a refused decode must leave it unchanged.
ULONG CountProps(IMAPIProp* obj) {
  Buf<SPropTagArray> list;
  EXPECT_EQ(obj->GetPropList(0, &list.p), S_OK);
  return list.p->cValues;
}

// The number of rows in the attachment table, which is the number of attachments.
ULONG AttachmentCount(IMessage* msg) {
  ComPtr<IMAPITable> t;
  EXPECT_EQ(msg->GetAttachmentTable(0, t.Out()), S_OK);
  ULONG n = 0;
  EXPECT_EQ(t->GetRowCount(0, &n), S_OK);
  return n;
}

// Adds an attachment by value with an 8-bit long file name and the given data, then saves it with
// KEEP_OPEN_READWRITE so the returned object stays usable. The data's length comes from size(), so
// NUL bytes inside it are kept.
ComPtr<IAttach> AddAttachment(IMessage* msg, const std::string& name, const std::string& data) {
  ComPtr<IAttach> att;
  ULONG num = 0;
  EXPECT_EQ(msg->CreateAttach(nullptr, 0, &num, att.Out()), S_OK);
  SPropValue v[3]{};
  v[0].ulPropTag = PR_ATTACH_METHOD;
  v[0].Value.l = ATTACH_BY_VALUE;
  v[1].ulPropTag = PR_ATTACH_LONG_FILENAME;
  v[1].Value.lpszA = const_cast<char*>(name.c_str());
  v[2].ulPropTag = PR_ATTACH_DATA_BIN;
  v[2].Value.bin = {static_cast<ULONG>(data.size()), reinterpret_cast<BYTE*>(const_cast<char*>(data.data()))};
  EXPECT_EQ(att->SetProps(3, v, nullptr), S_OK);
  EXPECT_EQ(att->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
  return att;
}

// A message with a subject, a body, a recipient, one attachment by value and one embedded
// message that has an attachment of its own.
void FillMessage(IMessage* msg) {
  // Importance 2 is high.
  SPropValue v[4]{};
  v[0].ulPropTag = PR_SUBJECT;
  v[0].Value.lpszA = const_cast<char*>("Quarterly report");
  v[1].ulPropTag = PR_BODY;
  v[1].Value.lpszA = const_cast<char*>("See attached.\r\n");
  v[2].ulPropTag = PR_MESSAGE_CLASS;
  v[2].Value.lpszA = const_cast<char*>("IPM.Note");
  v[3].ulPropTag = PR_IMPORTANCE;
  v[3].Value.l = 2;
  ASSERT_EQ(msg->SetProps(4, v, nullptr), S_OK);

  Buf<ADRLIST> list;
  // An address list with room for one entry; the entry's values are allocated on their own.
  ASSERT_EQ(MAPIAllocateBuffer(static_cast<ULONG>(CbNewADRLIST(1)), reinterpret_cast<void**>(&list.p)), S_OK);
  list.p->cEntries = 1;
  SPropValue* rv = nullptr;
  ASSERT_EQ(MAPIAllocateBuffer(sizeof(SPropValue) * 4, reinterpret_cast<void**>(&rv)), S_OK);
  rv[0].ulPropTag = PR_DISPLAY_NAME;
  rv[0].Value.lpszA = const_cast<char*>("Ann Example");
  rv[1].ulPropTag = PR_EMAIL_ADDRESS;
  rv[1].Value.lpszA = const_cast<char*>("ann@example.org");
  rv[2].ulPropTag = PR_ADDRTYPE;
  rv[2].Value.lpszA = const_cast<char*>("SMTP");
  rv[3].ulPropTag = PR_RECIPIENT_TYPE;
  rv[3].Value.l = MAPI_TO;
  // The entry holds the four recipient values.
  list.p->aEntries[0] = {0, 4, rv};
  ASSERT_EQ(msg->ModifyRecipients(MODRECIP_ADD, list.p), S_OK);
  // Frees the values by hand and clears the count, so the list Buf frees names no entry whose
  // values are gone.
  MAPIFreeBuffer(rv);
  list.p->cEntries = 0;

  // 28 bytes: "line one\r\n" (10), "line two" (8), a NUL (1) and " and more" (9). The explicit
  // length keeps the NUL and the text after it.
  AddAttachment(msg, "report.txt", std::string("line one\r\nline two\0 and more", 28));

  ComPtr<IAttach> att;
  ULONG num = 0;
  // The embedded message: the attach method is set first, then opening PR_ATTACH_DATA_OBJ with
  // MAPI_CREATE gives a new message inside the attachment.
  ASSERT_EQ(msg->CreateAttach(nullptr, 0, &num, att.Out()), S_OK);
  SPropValue m{};
  m.ulPropTag = PR_ATTACH_METHOD;
  m.Value.l = ATTACH_EMBEDDED_MSG;
  ASSERT_EQ(att->SetProps(1, &m, nullptr), S_OK);
  ComPtr<IUnknown> unk;
  ASSERT_EQ(att->OpenProperty(PR_ATTACH_DATA_OBJ, &IID_IMessage, 0, MAPI_CREATE | MAPI_MODIFY, unk.Out()), S_OK);
  // unk holds the reference; inner is only a typed view of it.
  auto* inner = static_cast<IMessage*>(unk.get());
  SPropValue s{};
  s.ulPropTag = PR_SUBJECT;
  s.Value.lpszA = const_cast<char*>("Forwarded original");
  ASSERT_EQ(inner->SetProps(1, &s, nullptr), S_OK);
  AddAttachment(inner, "inner.bin", "\x01\x02\x03");
  // The inner message is saved before its attachment, so its changes are in place when the
  // attachment is saved. The outer message itself is left unsaved.
  ASSERT_EQ(inner->SaveChanges(0), S_OK);
  ASSERT_EQ(att->SaveChanges(0), S_OK);
}

// Every test gets two separate stores: messages are built in one and decoded into the other.
class TnefTest : public ::testing::Test {
 protected:
  Store from, to;
};

// Writes every property type through encode and decode into the other store, then compares each
// value with CompareValues, matching named properties by name.
TEST_F(TnefTest, EveryPropertyTypeRoundTrips) {
  auto src = from.NewMessage();
  auto samples = EveryType(src.get());
  auto values = Fill(samples);
  ASSERT_EQ(src->SetProps(static_cast<ULONG>(values.size()), values.data(), nullptr), S_OK);

  std::string bytes = Encode(src.get(), TNEF_PROP_EXCLUDE, {});
  auto dst = to.NewMessage();
  ASSERT_EQ(Decode(dst.get(), bytes, 0, {}), S_OK);

  for (size_t k = 0; k < samples.size(); ++k) {
    ULONG tag = samples[k].tag;
    // IDs from 0x8000 up are named properties, whose IDs are chosen by each store.
    if (PROP_ID(tag) >= 0x8000) {
      // The same name maps to another ID in the other store.
      Buf<SPropTagArray> one;
      one.p = nullptr;
      ASSERT_EQ(MAPIAllocateBuffer(CbNewSPropTagArray(1), reinterpret_cast<void**>(&one.p)), S_OK);
      one.p->cValues = 1;
      one.p->aulPropTag[0] = tag;
      ULONG n = 0;
      Buf<LPMAPINAMEID> names;
      // GetNamesFromIDs takes the address of the tag array pointer.
      ASSERT_EQ(src->GetNamesFromIDs(&one.p, nullptr, 0, &n, &names.p), S_OK);
      LPMAPINAMEID name = names.p[0];
      Buf<SPropTagArray> mapped;
      // Without MAPI_CREATE, so the lookup only succeeds if the decode already registered the name
      // in the destination store.
      ASSERT_EQ(dst->GetIDsFromNames(1, &name, 0, &mapped.p), S_OK);
      tag = PROP_TAG(PROP_TYPE(tag), PROP_ID(mapped.p->aulPropTag[0]));
      ASSERT_GE(PROP_ID(tag), 0x8000u);
    }
    Buf<SPropValue> got;
    ASSERT_EQ(HrGetOneProp(dst.get(), tag, &got.p), S_OK) << std::hex << samples[k].tag;
    EXPECT_EQ(PROP_TYPE(got.p->ulPropTag), PROP_TYPE(tag));
    SPropValue want = values[k];
    // The expected value takes the tag actually read, so the comparison does not depend on the
    // tag.
    want.ulPropTag = got.p->ulPropTag;
    EXPECT_EQ(mapi::CompareValues(want, *got.p, false), 0) << std::hex << samples[k].tag;
  }
}

// Values larger than a piece of the store's stream go in through it: binaries, named wide
// and 8-bit strings and an attachment's data arrive whole.
TEST_F(TnefTest, LargeValuesRoundTripThroughTheStoresStreams) {
  auto src = from.NewMessage();
  // 3 MiB of binary data.
  std::string binary(std::size_t{3} << 20, '\0');
  // i * 7 repeats every 256 bytes; adding i / 4099 shifts that every 4099 bytes, so a chunk placed
  // at the wrong offset would not compare equal.
  for (std::size_t i = 0; i < binary.size(); ++i) binary[i] = static_cast<char>(i * 7 + i / 4099);
  std::u16string wide;
  while (wide.size() < (std::size_t{3} << 19)) wide += u"Ωmega ✓ 𝄞 ";
  // 2,621,440 bytes of 8-bit text for the body.
  std::string narrow(std::size_t{5} << 19, 'n');
  const ULONG named = NamedTag(src.get(), kSet, 0, u"Large", PT_UNICODE);
  SPropValue v[3]{};
  v[0].ulPropTag = PROP_TAG(PT_BINARY, 0x6010);
  v[0].Value.bin = {static_cast<ULONG>(binary.size()), reinterpret_cast<BYTE*>(binary.data())};
  v[1].ulPropTag = named;
  v[1].Value.lpszW = reinterpret_cast<LPWSTR>(wide.data());
  v[2].ulPropTag = PR_BODY;
  v[2].Value.lpszA = narrow.data();
  ASSERT_EQ(src->SetProps(3, v, nullptr), S_OK);
  AddAttachment(src.get(), "large.bin", binary);

  std::string bytes = Encode(src.get(), TNEF_PROP_EXCLUDE, {});
  auto dst = to.NewMessage();
  ASSERT_EQ(Decode(dst.get(), bytes, 0, {}), S_OK);
  // EXPECT_TRUE on == keeps a failure from printing megabytes of values.
  EXPECT_TRUE(Get(dst.get(), PROP_TAG(PT_BINARY, 0x6010)) == binary);
  // The name is looked up on the destination store, where its ID may differ.
  EXPECT_TRUE(Get(dst.get(), NamedTag(dst.get(), kSet, 0, u"Large", PT_UNICODE)) == Utf16ToUtf8(wide));
  EXPECT_TRUE(Get(dst.get(), PR_BODY) == narrow);
  ASSERT_EQ(AttachmentCount(dst.get()), 1u);
  ComPtr<IAttach> att;
  ASSERT_EQ(dst->OpenAttach(0, nullptr, 0, att.Out()), S_OK);
  EXPECT_TRUE(Get(att.get(), PR_ATTACH_DATA_BIN) == binary);
  EXPECT_EQ(Get(att.get(), PR_ATTACH_LONG_FILENAME), "large.bin");
}

TEST_F(TnefTest, RecipientsAttachmentsAndEmbeddedMessagesRoundTrip) {
  auto src = from.NewMessage();
  FillMessage(src.get());
  std::string bytes = Encode(src.get(), TNEF_PROP_EXCLUDE, {});
  auto dst = to.NewMessage();
  ASSERT_EQ(Decode(dst.get(), bytes, 0, {}), S_OK);
  // Saved so the recipient and attachment tables below read what the decode wrote.
  ASSERT_EQ(dst->SaveChanges(KEEP_OPEN_READWRITE), S_OK);

  EXPECT_EQ(Get(dst.get(), PR_SUBJECT), "Quarterly report");
  EXPECT_EQ(Get(dst.get(), PR_MESSAGE_CLASS), "IPM.Note");
  EXPECT_EQ(Get(dst.get(), PR_IMPORTANCE), "2");

  ComPtr<IMAPITable> rt;
  ASSERT_EQ(dst->GetRecipientTable(0, rt.Out()), S_OK);
  Buf<SRowSet> rows;
  SizedSPropTagArray(2, cols) = {2, {PR_DISPLAY_NAME, PR_EMAIL_ADDRESS}};
  ASSERT_EQ(HrQueryAllRows(rt.get(), reinterpret_cast<LPSPropTagArray>(&cols), nullptr, nullptr, 0, &rows.p), S_OK);
  ASSERT_EQ(rows.p->cRows, 1u);
  // The columns are checked before their strings are read, because a missing column would come
  // back with an error type instead of a string.
  ASSERT_EQ(rows.p->aRow[0].lpProps[0].ulPropTag, PR_DISPLAY_NAME);
  ASSERT_EQ(rows.p->aRow[0].lpProps[1].ulPropTag, PR_EMAIL_ADDRESS);
  EXPECT_STREQ(rows.p->aRow[0].lpProps[0].Value.lpszA, "Ann Example");
  EXPECT_STREQ(rows.p->aRow[0].lpProps[1].Value.lpszA, "ann@example.org");
  // FreeProws frees the rows and each row's values; clearing p keeps Buf from freeing the row set
  // a second time.
  FreeProws(rows.p);
  rows.p = nullptr;

  ASSERT_EQ(AttachmentCount(dst.get()), 2u);
  ComPtr<IAttach> first, second;
  ASSERT_EQ(dst->OpenAttach(0, nullptr, 0, first.Out()), S_OK);
  EXPECT_EQ(Get(first.get(), PR_ATTACH_LONG_FILENAME), "report.txt");
  EXPECT_EQ(Get(first.get(), PR_ATTACH_DATA_BIN), std::string("line one\r\nline two\0 and more", 28));
  ASSERT_EQ(dst->OpenAttach(1, nullptr, 0, second.Out()), S_OK);
  // The embedded attachment keeps its method, so its data object opens as a message below.
  EXPECT_EQ(Get(second.get(), PR_ATTACH_METHOD), std::to_string(ATTACH_EMBEDDED_MSG));
  ComPtr<IUnknown> unk;
  ASSERT_EQ(second->OpenProperty(PR_ATTACH_DATA_OBJ, &IID_IMessage, 0, 0, unk.Out()), S_OK);
  auto* inner = static_cast<IMessage*>(unk.get());
  EXPECT_EQ(Get(inner, PR_SUBJECT), "Forwarded original");
  ASSERT_EQ(AttachmentCount(inner), 1u);
  ComPtr<IAttach> innerAtt;
  ASSERT_EQ(inner->OpenAttach(0, nullptr, 0, innerAtt.Out()), S_OK);
  EXPECT_EQ(Get(innerAtt.get(), PR_ATTACH_DATA_BIN), "\x01\x02\x03");
}

TEST_F(TnefTest, SelectionOnBothSides) {
  auto src = from.NewMessage();
  FillMessage(src.get());
  // The system's encoding: the listed properties only, store properties never.
  Buf<SPropTagArray> listed;
  ASSERT_EQ(src->GetPropList(0, &listed.p), S_OK);
  // Every tag the message lists, store properties among them.
  std::vector<ULONG> tags(listed.p->aulPropTag, listed.p->aulPropTag + listed.p->cValues);
  std::string bytes = Encode(src.get(), TNEF_PROP_INCLUDE, tags);
  mapi::tnef::Message parsed;
  // Parses the stream into the codec's own model, without a message store.
  ASSERT_EQ(mapi::tnef::Parse(bytes, parsed), S_OK);
  // The message lists its recipients and attachments, so the listed properties carry them.
  EXPECT_TRUE(parsed.hasRecipients);
  EXPECT_EQ(parsed.recipients.size(), 1u);
  EXPECT_EQ(parsed.attachments.size(), 2u);
  EXPECT_NE(mapi::tnef::Find(parsed.props, PROP_ID(PR_SUBJECT)), nullptr);
  // Each property in the stream must be transmittable, even though untransmittable tags were in
  // the include list.
  for (const auto& v : parsed.props) EXPECT_TRUE(mapi::tnef::IsTransmittable(v.tag)) << std::hex << v.tag;

  // The import's decoding: message properties only, attachments and PR_HASATTACH left alone.
  std::string full = Encode(src.get(), TNEF_PROP_EXCLUDE, {});
  auto dst = to.NewMessage();
  // Excludes the attachment table and PR_HASATTACH while taking message properties only.
  ASSERT_EQ(Decode(dst.get(), full, TNEF_PROP_EXCLUDE | TNEF_PROP_MESSAGE_ONLY, {PR_MESSAGE_ATTACHMENTS, PR_HASATTACH}),
            S_OK);
  EXPECT_EQ(AttachmentCount(dst.get()), 0u);
  EXPECT_EQ(Get(dst.get(), PR_BODY), "See attached.\r\n");
  // An include list writes what it names and nothing else.
  auto only = to.NewMessage();
  // With TNEF_PROP_INCLUDE and {PR_SUBJECT}, the subject arrives and the body does not.
  ASSERT_EQ(Decode(only.get(), full, TNEF_PROP_INCLUDE, {PR_SUBJECT}), S_OK);
  EXPECT_EQ(Get(only.get(), PR_SUBJECT), "Quarterly report");
  EXPECT_EQ(Get(only.get(), PR_BODY), "<missing>");
}

// --- The stream as other programs read it -----------------------------------------------------

// Each test's files live in a folder of its own.
struct TempDir : test_support::TempDir {
  // Each test gets a temporary folder of its own whose name starts with "tnef_test_".
  TempDir() : test_support::TempDir("tnef_test_") {}
};

// Runs a command through the shell with stderr joined to stdout, so the output attached to a
// failure shows the tool's errors. status gets pclose's raw result, which is 0 when the command
// exits with 0. If popen fails, the output is empty and status is not touched.
std::string Shell(const std::string& command, int* status = nullptr) {
  std::string out;
  FILE* p = popen((command + " 2>&1").c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int rc = pclose(p);
  if (status) *status = rc;
  return out;
}

// "command -v" prints the program's path when the shell finds it, so the output contains the name.
bool Have(const char* program) { return Shell(std::string("command -v ") + program).find(program) != std::string::npos; }

// The whole file as bytes; a missing file gives an empty string.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_F(TnefTest, IndependentReadersSeeTheProperties) {
  if (!Have("ytnefprint") || !Have("tnef")) GTEST_SKIP() << "ytnef-tools and tnef come from scripts/bootstrap.sh";
  auto src = from.NewMessage();
  FillMessage(src.get());
  SPropValue named{};
  // A numbered named property, ID 0x8123, which ytnefprint prints under that number.
  named.ulPropTag = NamedTag(src.get(), kSet, 0x8123, nullptr, PT_LONG);
  named.Value.l = 4711;
  ASSERT_EQ(src->SetProps(1, &named, nullptr), S_OK);
  std::string bytes = Encode(src.get(), TNEF_PROP_EXCLUDE, {});
  TempDir dir;
  // The encoded stream goes into a file, because the readers are separate programs.
  std::ofstream(dir.file("winmail.dat"), std::ios::binary) << bytes;

  int status = 0;
  std::string print = Shell("ytnefprint -v -v " + dir.file("winmail.dat"), &status);
  EXPECT_EQ(status, 0) << print;
  EXPECT_NE(print.find("Quarterly report"), std::string::npos) << print;
  // The message class as readers see it in the legacy class attribute that the encoder writes for
  // "IPM.Note".
  EXPECT_NE(print.find("IPM.Microsoft Mail.Note"), std::string::npos) << print;
  EXPECT_NE(print.find("See attached."), std::string::npos) << print;
  EXPECT_NE(print.find("report.txt"), std::string::npos) << print;
  // ytnefprint's exact layout for a 4-byte long with value 4711.
  EXPECT_NE(print.find("UD:x8123]\n    Size: 4    Value: 4711"), std::string::npos) << print;

  // tnef's trace shows the recipient rows and the embedded message.
  std::string trace = Shell("tnef --debug -t -f " + dir.file("winmail.dat"), &status);
  EXPECT_EQ(status, 0) << trace;
  // The recipient table attribute and the embedded message's data object, as tnef's debug trace
  // names them.
  EXPECT_NE(trace.find("Recipients <9004>"), std::string::npos) << trace;
  EXPECT_NE(trace.find("MAPI_ATTACH_DATA_OBJ <3701> [type: MAPI embedded object"), std::string::npos) << trace;

  // tnef checks every checksum and unpacks the attachment data.
  std::string list = Shell("tnef -t -f " + dir.file("winmail.dat"), &status);
  EXPECT_EQ(status, 0) << list;
  EXPECT_NE(list.find("report.txt"), std::string::npos) << list;
  // -C unpacks the attachments into the folder, where report.txt must hold all 28 bytes.
  Shell("tnef -C " + dir.path() + " -f " + dir.file("winmail.dat"), &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(ReadFile(dir.file("report.txt")), std::string("line one\r\nline two\0 and more", 28));
}

// The message saved, released and opened again from the store, as an upload reads it.
ComPtr<IMessage> SavedAndOpenedAgain(IMsgStore* store, ComPtr<IMessage>& message) {
  // Saves the message, reads its entry ID as bytes, releases it and opens it again from the store
  // with flags 0. The caller's pointer is empty afterwards. The returned message reads what was
  // saved, not the object that was being built.
  EXPECT_EQ(message->SaveChanges(0), S_OK);
  std::string eid = Get(message.get(), PR_ENTRYID);
  message.Reset();
  ULONG type = 0;
  ComPtr<IMessage> opened;
  EXPECT_EQ(store->OpenEntry(static_cast<ULONG>(eid.size()), reinterpret_cast<LPENTRYID>(eid.data()), nullptr, 0, &type,
                             reinterpret_cast<LPUNKNOWN*>(opened.Out())),
            S_OK);
  return opened;
}

// An upload packs a saved message the way the system does: the properties it lists, included.
TEST_F(TnefTest, IndependentReadersUnpackTheRecipientsAndAttachmentsOfASavedMessage) {
  if (!Have("ytnef") || !Have("tnef")) GTEST_SKIP() << "ytnef-tools and tnef come from scripts/bootstrap.sh";
  auto src = from.NewMessage();
  FillMessage(src.get());
  ComPtr<IMessage> reopened = SavedAndOpenedAgain(from.store.get(), src);
  ASSERT_TRUE(reopened);
  IMessage* saved = reopened.get();
  Buf<SPropTagArray> listed;
  ASSERT_EQ(saved->GetPropList(0, &listed.p), S_OK);
  std::string bytes =
      Encode(saved, TNEF_PROP_INCLUDE, std::vector<ULONG>(listed.p->aulPropTag, listed.p->aulPropTag + listed.p->cValues));
  TempDir dir;
  // Separate folders, so each tool's unpacked files are checked on their own.
  std::filesystem::create_directory(dir.file("ytnef"));
  std::filesystem::create_directory(dir.file("tnef"));
  std::ofstream(dir.file("winmail.dat"), std::ios::binary) << bytes;
  const std::string report("line one\r\nline two\0 and more", 28);

  int status = 0;
  std::string out = Shell("ytnef -f " + dir.file("ytnef") + " " + dir.file("winmail.dat"), &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(ReadFile(dir.file("ytnef/report.txt")), report) << out;
  out = Shell("tnef -C " + dir.file("tnef") + " -f " + dir.file("winmail.dat"), &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(ReadFile(dir.file("tnef/report.txt")), report) << out;

  // The recipient table as tnef dumps it: one row with the name, address type and address.
  std::string trace = Shell("tnef --debug -t -f " + dir.file("winmail.dat"), &status);
  EXPECT_EQ(status, 0) << trace;
  // The trace line for the recipient table ends in a hex dump of the attribute's bytes after an
  // '='.
  std::size_t at = trace.find("Recipients <9004>");
  ASSERT_NE(at, std::string::npos) << trace;
  std::string table;
  // Takes the text from just after the first '=' following the attribute's name up to the end of
  // that line.
  std::istringstream dump(trace.substr(trace.find('=', at) + 1, trace.find('\n', at) - trace.find('=', at) - 1));
  // Each whitespace-separated token is a hex byte, rebuilt into the raw table.
  for (std::string byte; dump >> byte;) table.push_back(static_cast<char>(std::stoul(byte, nullptr, 16)));
  // The table starts with a little-endian row count of 1.
  EXPECT_EQ(table.substr(0, 4), std::string("\x01\0\0\0", 4)) << trace;
  for (const char* part : {"Ann Example", "ann@example.org", "SMTP"})
    EXPECT_NE(table.find(part), std::string::npos) << part << "\n" << trace;
}

TEST_F(TnefTest, LargeValuesOfASavedMessageArriveWhole) {
  // Values from 64 KiB on are read from the message's streams as the TNEF stream is written:
  // their lengths and checksums must still fit the bytes.
  auto src = from.NewMessage();
  // 150000 UTF-16 units, that is 300000 bytes, well past 64 KiB.
  std::u16string body(150000, u'x');
  // Code units from 0x3B1 through 0x3B1 + 39 give differing bytes, so the checksum depends on
  // every one of them.
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char16_t>(0x3B1 + i % 40);  // checksum bytes vary
  SPropValue v{};
  v.ulPropTag = PR_BODY_W;
  v.Value.lpszW = reinterpret_cast<WCHAR*>(body.data());
  ASSERT_EQ(src->SetProps(1, &v, nullptr), S_OK);
  // 200001 mod 4 is 1, so three padding bytes follow the value.
  std::string data(200001, '\0');  // an odd length: the padding after it counts
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 131 + i / 7);
  AddAttachment(src.get(), "large.bin", data);
  ComPtr<IMessage> reopened = SavedAndOpenedAgain(from.store.get(), src);
  ASSERT_TRUE(reopened);
  IMessage* saved = reopened.get();
  // PR_MESSAGE_ATTACHMENTS in the include list brings the attachment along with the body.
  std::string bytes = Encode(saved, TNEF_PROP_INCLUDE, {PR_BODY_W, PR_MESSAGE_ATTACHMENTS});

  mapi::tnef::Message parsed;
  ASSERT_EQ(mapi::tnef::Parse(bytes, parsed), S_OK);  // every length and checksum
  const mapi::tnef::Value* text = mapi::tnef::Find(parsed.props, PROP_ID(PR_BODY_W));
  ASSERT_TRUE(text && !text->items.empty());
  // The wide body's item is its raw UTF-16 bytes, body.size() * 2 of them, with no terminator.
  EXPECT_EQ(text->items[0], std::string(reinterpret_cast<const char*>(body.data()), body.size() * 2));
  ASSERT_EQ(parsed.attachments.size(), 1u);
  const mapi::tnef::Value* file = mapi::tnef::Find(parsed.attachments[0].props, PROP_ID(PR_ATTACH_DATA_BIN));
  ASSERT_TRUE(file && !file->items.empty());
  EXPECT_EQ(file->items[0], data);

  // The skip comes after the parse checks, so those still run where the tool is absent.
  if (!Have("tnef")) GTEST_SKIP() << "tnef comes from scripts/bootstrap.sh";
  TempDir dir;
  std::filesystem::create_directory(dir.file("tnef"));
  std::ofstream(dir.file("winmail.dat"), std::ios::binary) << bytes;
  int status = 0;
  std::string out = Shell("tnef -C " + dir.file("tnef") + " -f " + dir.file("winmail.dat"), &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(ReadFile(dir.file("tnef/large.bin")), data) << out;
}

// --- Streams built by hand from the published layout ------------------------------------------

struct StreamBuilder {
  std::string bytes;
  StreamBuilder() { U32(mapi::tnef::kSignature).U16(0x0102); }
  StreamBuilder& U16(WORD v) {
    bytes.push_back(static_cast<char>(v));
    bytes.push_back(static_cast<char>(v >> 8));
    return *this;
  }
  StreamBuilder& U32(DWORD v) {
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<char>(v >> (8 * i)));
    return *this;
  }
  // Writes a level byte, a 32-bit ID, a 32-bit length, the data, and a 16-bit checksum: the sum of
  // the data bytes modulo 65536. checksumDelta is added to spoil the checksum. For example, data
  // "x" gives 0x0078, and a delta of 1 gives 0x0079.
  StreamBuilder& Attribute(BYTE level, DWORD id, const std::string& data, int checksumDelta = 0) {
    bytes.push_back(static_cast<char>(level));
    U32(id).U32(static_cast<DWORD>(data.size()));
    bytes += data;
    WORD sum = 0;
    for (unsigned char c : data) sum = static_cast<WORD>(sum + c);
    return U16(static_cast<WORD>(sum + checksumDelta));
  }
};

// Little-endian encoders; Le32 writes the low word first, so Le32(1252) is the bytes E4 04 00 00.
std::string Le16(WORD v) { return {static_cast<char>(v), static_cast<char>(v >> 8)}; }
std::string Le32(DWORD v) { return Le16(static_cast<WORD>(v)) + Le16(static_cast<WORD>(v >> 16)); }
// The legacy date record: year, month, day, hour, minute and second, then a zero field, 14 bytes
// in all.
std::string Date(WORD y, WORD mo, WORD d, WORD h, WORD mi, WORD s) {
  return Le16(y) + Le16(mo) + Le16(d) + Le16(h) + Le16(mi) + Le16(s) + Le16(0);
}

TEST_F(TnefTest, LegacyAttributesBecomeProperties) {
  StreamBuilder b;
  // The code page attribute carries 1252 followed by a second 32-bit zero.
  b.Attribute(1, mapi::tnef::attTnefVersion, Le32(0x00010000))
      .Attribute(1, mapi::tnef::attOemCodepage, Le32(1252) + Le32(0))
      .Attribute(1, mapi::tnef::attMessageClass, std::string("IPM.Microsoft Schedule.MtgReq") + '\0')
      .Attribute(1, mapi::tnef::attSubject, std::string("Board meeting") + '\0')
      .Attribute(1, mapi::tnef::attBody, std::string("Agenda") + '\0')
      .Attribute(1, mapi::tnef::attPriority, Le16(1))
      .Attribute(1, mapi::tnef::attDateSent, Date(2006, 7, 6, 9, 30, 0))
      .Attribute(2, mapi::tnef::attAttachRendData, Le16(1) + Le32(0xFFFFFFFF) + Le16(0) + Le16(0) + Le32(0))
      .Attribute(2, mapi::tnef::attAttachTitle, std::string("AGENDA.TXT") + '\0')
      .Attribute(2, mapi::tnef::attAttachData, "item 1");
  auto dst = to.NewMessage();
  ASSERT_EQ(Decode(dst.get(), b.bytes, 0, {}), S_OK);
  // The legacy meeting-request class comes back under its MAPI name.
  EXPECT_EQ(Get(dst.get(), PR_MESSAGE_CLASS), "IPM.Schedule.Meeting.Request");
  EXPECT_EQ(Get(dst.get(), PR_SUBJECT), "Board meeting");
  EXPECT_EQ(Get(dst.get(), PR_BODY), "Agenda");
  // Legacy priority 1 becomes importance 2.
  EXPECT_EQ(Get(dst.get(), PR_IMPORTANCE), "2");
  // SYSTEMTIME order is year, month, day of week, day, hour, minute, second, milliseconds.
  // SystemTimeToFileTime shifts no time zone, so the expected time is the date exactly as written
  // in the stream.
  SYSTEMTIME st{2006, 7, 0, 6, 9, 30, 0, 0};
  FILETIME ft{};
  ASSERT_TRUE(SystemTimeToFileTime(&st, &ft));
  EXPECT_EQ(Get(dst.get(), PR_CLIENT_SUBMIT_TIME), std::to_string(FileTimeToTicks(ft)));
  ASSERT_EQ(AttachmentCount(dst.get()), 1u);
  ComPtr<IAttach> att;
  ASSERT_EQ(dst->OpenAttach(0, nullptr, 0, att.Out()), S_OK);
  // The legacy title fills the short file name, not the long one.
  EXPECT_EQ(Get(att.get(), PR_ATTACH_FILENAME), "AGENDA.TXT");
  EXPECT_EQ(Get(att.get(), PR_ATTACH_DATA_BIN), "item 1");
  EXPECT_EQ(Get(att.get(), PR_ATTACH_METHOD), std::to_string(ATTACH_BY_VALUE));
}

TEST_F(TnefTest, StringsOfAnotherCodePageArriveAsWideText) {
  // A short one, and one large enough to be read where it lies in the stream.
  for (std::size_t times : {std::size_t{1}, (std::size_t{2} << 20) / 4 + 1}) {
    SCOPED_TRACE(times);
    std::string text;
    for (std::size_t k = 0; k < times; ++k) text += "\xCF\xF0\xE8\xE2";
    // One property: count 1, type PT_STRING8, ID 0x0037 (PR_SUBJECT's), one value, then its length
    // with the NUL, the text, the NUL, and padding. The length is 4k + 1, so three zero bytes
    // bring it to a multiple of 4.
    std::string props = Le32(1) + Le16(PT_STRING8) + Le16(0x0037) + Le32(1) +
                        Le32(static_cast<DWORD>(text.size() + 1)) + text + '\0' + std::string(3, '\0');
    StreamBuilder b;
    // The code page attribute comes before the properties, so the 8-bit subject is converted with
    // code page 1251.
    b.Attribute(1, mapi::tnef::attOemCodepage, Le32(1251) + Le32(0)).Attribute(1, mapi::tnef::attMAPIProps, props);
    auto dst = to.NewMessage();
    ASSERT_EQ(Decode(dst.get(), b.bytes, 0, {}), S_OK);
    std::string expected;
    for (std::size_t k = 0; k < times; ++k) expected += "Прив";
    // Read as wide text, which Get turns into UTF-8 for the comparison.
    EXPECT_TRUE(Get(dst.get(), PR_SUBJECT_W) == expected);
  }
}

// Checksums are summed eight bytes at a time: every length around the steps of that, bytes that
// fill the lanes (0xFF), and a sum carried from piece to piece agree with the sum a byte at a time.
TEST(TnefChecksum, AgreesWithTheSumOfTheBytes) {
  std::string bytes;
  // Shift-and-xor steps below give a repeatable spread of byte values.
  std::uint64_t seed = 88172645463325252ull;
  for (int i = 0; i < 5000; ++i) {
    seed ^= seed << 13, seed ^= seed >> 7, seed ^= seed << 17;
    // The first 2100 bytes are all 0xFF, so the pieces starting at 0 and 3 fill every byte of the
    // eight-byte lanes.
    bytes.push_back(static_cast<char>(i < 2100 ? 0xFF : seed >> 32));
  }
  // The reference: a byte at a time, wrapping at 16 bits, starting from the sum passed in.
  auto bytewise = [](std::string_view b, WORD from) {
    for (char c : b) from = static_cast<WORD>(from + static_cast<BYTE>(c));
    return from;
  };
  // Offset 3 is unaligned; pieces from 2000 run from the 0xFF bytes into the varied ones.
  for (size_t at : {size_t{0}, size_t{3}, size_t{2000}}) {
    for (size_t n : {size_t{0}, size_t{1}, size_t{7}, size_t{8}, size_t{9}, size_t{1023}, size_t{1024}, size_t{1025},
                     size_t{2049}, size_t{2999}}) {
      const std::string_view piece = std::string_view(bytes).substr(at, n);
      // A starting sum of 0x1234 checks that the sum passed in is carried into the result.
      EXPECT_EQ(mapi::tnef::Checksum(piece, 0x1234), bytewise(piece, 0x1234)) << at << "+" << n;
    }
  }
  WORD pieces = 0;
  // 5000 = 6 * 777 + 338, so the last piece is shorter; each piece continues the sum of the ones
  // before it.
  for (size_t at = 0; at < bytes.size(); at += 777)
    pieces = mapi::tnef::Checksum(std::string_view(bytes).substr(at, 777), pieces);
  EXPECT_EQ(pieces, bytewise(bytes, 0));
}

// An embedded message's large values read in place read the bytes of the attachment that holds
// it, which must live as long as the parsed message; of two data objects of one attachment the
// last is its own, and the stream written again reads as it did.
TEST(TnefEmbedded, LargeValuesReadInPlaceAndTwoDataObjectsReadAsTheLast) {
  auto value = [](ULONG tag, std::string item) {
    mapi::tnef::Value v;
    v.tag = tag;
    v.items = {std::move(item)};
    return v;
  };
  // 300000 bytes with a letter every 97 positions, so pieces joined in the wrong order would not
  // compare equal.
  std::string body(300000, 'x');
  for (size_t i = 0; i < body.size(); i += 97) body[i] = static_cast<char>('a' + i % 26);
  mapi::tnef::Message inner;
  inner.props = {value(PR_SUBJECT_A, "inner"), value(PR_BODY_A, body)};
  mapi::tnef::Message outer;
  outer.props = {value(PR_SUBJECT_A, "outer")};
  outer.attachments.emplace_back();
  outer.attachments[0].props = {value(PR_ATTACH_METHOD, Le32(ATTACH_EMBEDDED_MSG))};
  outer.attachments[0].embedded = std::make_unique<mapi::tnef::Message>(std::move(inner));
  const std::string bytes = mapi::tnef::Write(outer, 0x1234);

  mapi::tnef::Message read;
  // With 4096 as the third argument, the 300000-byte body must come back with a source, as the
  // next checks require.
  ASSERT_EQ(mapi::tnef::Parse(bytes, read, 4096), S_OK);
  ASSERT_EQ(read.attachments.size(), 1u);
  ASSERT_TRUE(read.attachments[0].embedded);
  // Found by ID alone, because it was written as PR_BODY_A.
  const mapi::tnef::Value* large = mapi::tnef::Find(read.attachments[0].embedded->props, PROP_ID(PR_BODY));
  ASSERT_NE(large, nullptr);
  ASSERT_TRUE(large->source);
  std::string got;
  // The source hands its bytes over piece by piece; the callback returns S_OK to keep going.
  ASSERT_EQ(large->source->read([&](std::string_view piece) {
    got.append(piece);
    return S_OK;
  }),
            S_OK);
  EXPECT_TRUE(got == body);

  // A second data object before the embedded message's: the attachment's is the last.
  mapi::tnef::Message twice;
  ASSERT_EQ(mapi::tnef::Parse(bytes, twice), S_OK);
  // A data object whose first 16 bytes are IMessage's interface ID, followed by bytes that are not
  // a TNEF stream.
  const std::string object = std::string(reinterpret_cast<const char*>(&IID_IMessage), 16) + "not a stream";
  // Inserted at the front, so it comes before the attachment's own embedded message.
  twice.attachments[0].props.insert(twice.attachments[0].props.begin(), value(PR_ATTACH_DATA_OBJ, object));
  const std::string written = mapi::tnef::Write(twice, 0x1234);
  mapi::tnef::Message again;
  ASSERT_EQ(mapi::tnef::Parse(written, again), S_OK);
  ASSERT_TRUE(again.attachments[0].embedded);
  // After writing and parsing again, the embedded message remains and no data object is left among
  // the attachment's properties.
  EXPECT_EQ(mapi::tnef::Find(again.attachments[0].props, PROP_ID(PR_ATTACH_DATA_OBJ)), nullptr);
  // The extra object leaves no trace: the stream written again has the same bytes as the original
  // read.
  EXPECT_EQ(mapi::tnef::Write(again, 0x1234), mapi::tnef::Write(read, 0x1234));
}

// What a partial copy of a stream holds, by the pieces it came in; "not whole" where it did not
// read through.
std::string PartialCopy(std::string_view bytes, size_t piece, const std::vector<ULONG>& leftOut) {
  mapi::tnef::PartialStream copy(bytes.size(), leftOut);
  for (size_t at = 0; at < bytes.size(); at += piece) copy(bytes.substr(at, piece));
  return copy.Whole() ? copy.Bytes() : "not whole";
}

// A partial copy leaves out the attachments' data and the single strings and binaries of the IDs
// asked for, wherever the pieces end, and reads as the rest of the stream; what it leaves out
// is checked all the same.
TEST(TnefPartialStream, LeavesOutAttachmentDataAndTheAskedPropertiesWhereverThePiecesEnd) {
  auto value = [](ULONG tag, std::vector<std::string> items) {
    mapi::tnef::Value v;
    v.tag = tag;
    v.items = std::move(items);
    return v;
  };
  const std::string body(200000, 'b');
  mapi::tnef::Message m;
  m.props = {value(PR_SUBJECT_A, {"subject"}),
             value(PR_BODY_A, {body}),
             value(PR_IMPORTANCE, {Le32(2)}),
             value(PR_BODY_HTML, {"<p>odd</p>"}),
             value(PROP_TAG(PT_MV_STRING8, PROP_ID(PR_BODY)), {"kept", "as a list"}),
             value(PROP_TAG(PT_MV_LONG, 0x6001), {Le32(1), Le32(2), Le32(3)}),
             value(PROP_TAG(PT_I2, 0x6002), {Le16(7)}),
             value(PROP_TAG(PT_CLSID, 0x6003), {std::string(16, 'c')})};
  // The wide string's raw UTF-16LE bytes.
  mapi::tnef::Value named = value(PROP_TAG(PT_UNICODE, 0x8001), {std::string("n\0a\0m\0e\0", 8)});
  named.name = mapi::tnef::NamedId{kSet, MNID_STRING, 0, u"Kind"};
  m.props.push_back(named);
  mapi::tnef::Value numbered = value(PROP_TAG(PT_LONG, 0x8002), {Le32(9)});
  numbered.name = mapi::tnef::NamedId{kSet, MNID_ID, 0x8510, u""};
  m.props.push_back(numbered);
  m.hasRecipients = true;
  m.recipients.push_back({value(PR_DISPLAY_NAME_A, {"Ann"})});
  m.attachments.emplace_back();
  m.attachments[0].props = {value(PR_ATTACH_LONG_FILENAME_A, {"a.bin"}), value(PR_ATTACH_DATA_BIN, {body})};
  const std::string whole = mapi::tnef::Write(m, 0x1234);

  // Left out by ID: PR_BODY_W shares its ID with the PR_BODY_A written above.
  const std::vector<ULONG> bodies{PR_BODY_W, PR_BODY_HTML};
  for (size_t piece : {size_t{1}, size_t{3}, size_t{4093}, whole.size()}) {
    SCOPED_TRACE(piece);
    const std::string copy = PartialCopy(whole, piece, bodies);
    // The two 200000-byte values are gone, so the copy stays small.
    ASSERT_LT(copy.size(), 4096u);
    mapi::tnef::Message read;
    ASSERT_EQ(mapi::tnef::Parse(copy, read), S_OK);
    std::vector<mapi::tnef::Value> expected;
    // The multi-valued string with PR_BODY's ID stays, because only single values are left out.
    for (const auto& v : m.props)
      if (v.tag != PR_BODY_A && v.tag != PR_BODY_HTML) expected.push_back(v);
    ASSERT_EQ(read.props.size(), expected.size());
    for (size_t k = 0; k < expected.size(); ++k) {
      EXPECT_EQ(read.props[k].tag, expected[k].tag);
      EXPECT_EQ(read.props[k].items, expected[k].items) << std::hex << expected[k].tag;
      EXPECT_EQ(read.props[k].name.has_value(), expected[k].name.has_value());
    }
    ASSERT_EQ(read.recipients.size(), 1u);
    ASSERT_EQ(read.attachments.size(), 1u);
    // The attachment's data is left out while its file name stays.
    EXPECT_EQ(mapi::tnef::Find(read.attachments[0].props, PROP_ID(PR_ATTACH_DATA_BIN)), nullptr);
    EXPECT_NE(mapi::tnef::Find(read.attachments[0].props, PROP_ID(PR_ATTACH_LONG_FILENAME)), nullptr);
  }
  // Nothing asked for: the bodies stay.
  mapi::tnef::Message read;
  ASSERT_EQ(mapi::tnef::Parse(PartialCopy(whole, 4093, {}), read), S_OK);
  const mapi::tnef::Value* kept = mapi::tnef::Find(read.props, PROP_ID(PR_BODY));
  ASSERT_NE(kept, nullptr);
  EXPECT_TRUE(kept->items == std::vector<std::string>{body});

  // A byte changed in what is left out, or a cut anywhere but between attributes: not whole.
  const size_t inBody = whole.find(std::string(64, 'b'));
  const size_t inData = whole.rfind(std::string(64, 'b'));
  for (size_t at : {inBody + 1000, inData - 1000}) {
    std::string damaged = whole;
    // The byte falls in a part that is left out, yet its checksum is still checked.
    damaged[at] = 'c';
    EXPECT_EQ(PartialCopy(damaged, 4093, bodies), "not whole") << at;
  }
  // Cuts inside the body, inside the data, and one byte short of the last checksum.
  for (size_t cut : {inBody + 10, inData - 10, whole.size() - 1})
    EXPECT_EQ(PartialCopy(whole.substr(0, cut), 4093, bodies), "not whole") << cut;
  // Bytes after the properties inside their attribute stay in the copy, for the decoder to
  // refuse as it refuses the stream.
  const std::string props =
      Le32(1) + Le16(PT_STRING8) + Le16(PROP_ID(PR_BODY)) + Le32(1) + Le32(4) + "abc" + std::string(1, '\0') + "tail";
  const std::string trailing =
      StreamBuilder().Attribute(mapi::tnef::LVL_MESSAGE, mapi::tnef::attMAPIProps, props).bytes;
  // The property is in the left-out list, but the stray bytes after it stay in the copy.
  const std::string copy = PartialCopy(trailing, 5, bodies);
  mapi::tnef::Message refused;
  EXPECT_EQ(mapi::tnef::Parse(trailing, refused), MAPI_E_CORRUPT_DATA);
  EXPECT_EQ(mapi::tnef::Parse(copy, refused), MAPI_E_CORRUPT_DATA) << copy.size();
}

TEST_F(TnefTest, DamagedStreamsAreRefusedAndNothingIsWritten) {
  auto src = from.NewMessage();
  FillMessage(src.get());
  std::string good = Encode(src.get(), TNEF_PROP_EXCLUDE, {});
  mapi::tnef::Message parsed;
  ASSERT_EQ(mapi::tnef::Parse(good, parsed), S_OK);

  // The checksum is one more than the sum of the data.
  std::string badSum = StreamBuilder().Attribute(1, mapi::tnef::attSubject, "x", 1).bytes;
  // Asks for 0x40000000 properties with only four bytes of data behind the count.
  std::string hugeCount =
      StreamBuilder().Attribute(1, mapi::tnef::attMAPIProps, Le32(0x40000000) + Le16(PT_LONG) + Le16(0x6001)).bytes;
  // A binary claims 0xFFFFFFF0 bytes that do not follow.
  std::string hugeLength = StreamBuilder()
                               .Attribute(1, mapi::tnef::attMAPIProps,
                                          Le32(1) + Le16(PT_BINARY) + Le16(0x6001) + Le32(1) + Le32(0xFFFFFFF0))
                               .bytes;
  // A 4-byte object, shorter than the 16-byte interface ID it must start with.
  std::string shortObject = StreamBuilder()
                                .Attribute(2, mapi::tnef::attAttachment,
                                           Le32(1) + Le16(PT_OBJECT) + Le16(0x3701) + Le32(1) + Le32(4) + "abcd")
                                .bytes;
  std::string unknownType =
      StreamBuilder().Attribute(1, mapi::tnef::attMAPIProps, Le32(1) + Le16(0x0099) + Le16(0x6001) + Le32(0)).bytes;
  // Level 3 is neither the message level (1) nor the attachment level (2).
  std::string badLevel = StreamBuilder().Attribute(3, mapi::tnef::attSubject, "x").bytes;
  // Embedded messages nested deeper than the limit.
  std::string nested = StreamBuilder().bytes;
  // Each round wraps the previous stream, starting from a bare header, as the embedded message of
  // a new stream's attachment. The object is IMessage's ID followed by the stream, padded to a
  // multiple of 4, so the result nests one level past kMaxDepth.
  for (int k = 0; k < mapi::tnef::kMaxDepth + 1; ++k) {
    std::string obj(reinterpret_cast<const char*>(&IID_IMessage), 16);
    obj += nested;
    std::string props = Le32(1) + Le16(PT_OBJECT) + Le16(0x3701) + Le32(1) + Le32(static_cast<DWORD>(obj.size())) +
                        obj + std::string((4 - obj.size() % 4) % 4, '\0');
    nested = StreamBuilder()
                 .Attribute(2, mapi::tnef::attAttachRendData, std::string(14, '\0'))
                 .Attribute(2, mapi::tnef::attAttachment, props)
                 .bytes;
  }
  struct Case {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"empty", ""},
      {"wrong signature", "\x78\x9F\x3E\x23\x00\x00"},
      {"signature only, key cut", good.substr(0, 5)},
      {"attribute header cut", good.substr(0, 10)},
      {"data cut", good.substr(0, good.size() - 3)},
      {"checksum cut", good.substr(0, good.size() - 1)},
      {"checksum wrong", badSum},
      {"count beyond the data", hugeCount},
      {"length beyond the data", hugeLength},
      {"object shorter than its interface ID", shortObject},
      {"unknown property type", unknownType},
      {"unknown level", badLevel},
      {"embedded messages too deep", nested},
  };
  for (const auto& c : cases) {
    auto dst = to.NewMessage();
    // A refused decode must leave the property count and the attachment count as they were.
    ULONG before = CountProps(dst.get());
    EXPECT_EQ(Decode(dst.get(), c.bytes, 0, {}), MAPI_E_CORRUPT_DATA) << c.what;
    EXPECT_EQ(CountProps(dst.get()), before) << c.what;
    EXPECT_EQ(AttachmentCount(dst.get()), 0u) << c.what;
  }
  // A cut is refused unless it falls right after a whole attribute.
  std::set<size_t> boundaries{6};
  // Walks the attributes: the length is at offset 5 of the 9-byte header, and the 2-byte checksum
  // follows the data. For example, an attribute at 6 with 4 bytes of data ends at 6 + 9 + 4 + 2 =
  // 21.
  for (size_t at = 6; at + 9 <= good.size();) {
    DWORD len = 0;
    std::memcpy(&len, good.data() + at + 5, 4);
    at += 9 + len + 2;
    boundaries.insert(at);
  }
  // The walk must land exactly on the end of the stream.
  ASSERT_TRUE(boundaries.count(good.size()));
  // Every shorter prefix must parse only if it ends on an attribute boundary, and a refused parse
  // leaves the model empty.
  for (size_t n = 0; n < good.size(); ++n) {
    mapi::tnef::Message m;
    HRESULT hr = mapi::tnef::Parse(std::string_view(good).substr(0, n), m);
    EXPECT_EQ(hr, boundaries.count(n) ? S_OK : MAPI_E_CORRUPT_DATA) << n;
    if (FAILED(hr)) {
      EXPECT_TRUE(m.props.empty() && m.attachments.empty());
    }
  }
}

}  // namespace
