// Property reads and writes, named properties and bodies over the local store.
#include <string>

#include "platform/mapi/propbag.h"

#include "wrapper_test_util.h"

using namespace wrapper_test;

namespace {

constexpr ULONG kLongTag = PROP_TAG(PT_LONG, 0x6601);
constexpr ULONG kBoolTag = PROP_TAG(PT_BOOLEAN, 0x6602);
constexpr ULONG kBinTag = PROP_TAG(PT_BINARY, 0x6603);
constexpr ULONG kMissing = PROP_TAG(PT_LONG, 0x6604);

class Props : public StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    msg = NewMessage();
    msg.SetProp(PR_SUBJECT, "Quarterly report");
    msg.SetLongProp(kLongTag, 42);
    msg.SetProp(kBoolTag, true);
    ASSERT_EQ(msg.HrSetBinaryProp(kBinTag, 3, reinterpret_cast<const BYTE*>("\x01\x02\x03")), S_OK);
  }
  IMessagePtr msg;
};

HRESULT Thrown(const std::function<void()>& f, std::string* operation = nullptr) {
  try {
    f();
  } catch (const CMAPIException& e) {
    if (operation) *operation = e.operation;
    return e.hr;
  }
  return S_OK;
}

}  // namespace

// Present, missing, and present under another type (which the store answers with PT_ERROR).
TEST_F(Props, ReaderMatrix) {
  const ULONG wrongType = CHANGE_PROP_TYPE(PR_SUBJECT, PT_LONG);
  LONG l = -5;
  EXPECT_EQ(msg.GetLongProp(kLongTag), 42);
  EXPECT_TRUE(msg.TryGetLongProp(kLongTag, l));
  EXPECT_EQ(l, 42);
  EXPECT_EQ(msg.GetLongPropNoThrow(kLongTag), 42);
  for (ULONG tag : {kMissing, wrongType}) {
    std::string op;
    EXPECT_EQ(Thrown([&] { msg.GetLongProp(tag); }, &op), MAPI_E_NOT_FOUND) << std::hex << tag;
    EXPECT_EQ(op, "CGenMapiPropPtr::GetLongProp");
    l = -5;
    EXPECT_FALSE(msg.TryGetLongProp(tag, l));
    EXPECT_EQ(l, -5);
    EXPECT_EQ(msg.GetLongPropNoThrow(tag), 0);
  }

  bool flag = false;
  EXPECT_TRUE(msg.TryGetBoolProp(kBoolTag, flag));
  EXPECT_TRUE(flag);
  EXPECT_FALSE(msg.TryGetBoolProp(CHANGE_PROP_TYPE(kMissing, PT_BOOLEAN), flag));

  std::string s = "stale";
  EXPECT_EQ(msg.GetStringProp(PR_SUBJECT), "Quarterly report");
  EXPECT_TRUE(msg.TryGetStringProp(PR_SUBJECT, s));
  EXPECT_EQ(s, "Quarterly report");
  EXPECT_EQ(msg.GetStringProp(PR_SUBJECT_W), "");  // has a value, but not PT_STRING8
  EXPECT_FALSE(msg.TryGetStringProp(PR_SUBJECT_W, s));
  EXPECT_EQ(s, "");
  std::string op = "x";
  EXPECT_EQ(Thrown([&] { msg.GetStringProp(PR_BODY); }, &op), MAPI_E_NOT_FOUND);
  EXPECT_EQ(op, "");
  EXPECT_EQ(msg.GetStringPropNoThrow(PR_BODY), "");
  s = "stale";
  EXPECT_FALSE(msg.TryGetStringProp(PR_BODY, s));
  EXPECT_EQ(s, "");

  CMapiBinary bin;
  msg.GetBinaryProp(bin, kBinTag);
  EXPECT_EQ(bin.ToHexString(), "010203");
  EXPECT_TRUE(msg.GetBinaryProp(kBinTag) == bin);
  HRESULT hr = S_OK;
  msg.TryGetBinaryProp(bin, CHANGE_PROP_TYPE(kMissing, PT_BINARY), hr);
  EXPECT_EQ(hr, MAPI_E_NOT_FOUND);
  EXPECT_EQ(bin.cb, 0u);
  EXPECT_EQ(Thrown([&] { msg.GetBinaryProp(bin, CHANGE_PROP_TYPE(kMissing, PT_BINARY)); }), MAPI_E_NOT_FOUND);
}

TEST_F(Props, GetPropsReturnsErrorsInPlace) {
  ULONG count = 0;
  CMapiBuffer values = msg.GetProps(&count, {kLongTag, kMissing, PR_SUBJECT});
  ASSERT_EQ(count, 3u);
  LPSPropValue v = values.prop();
  EXPECT_EQ(v[0].Value.l, 42);
  EXPECT_EQ(PROP_TYPE(v[1].ulPropTag), PT_ERROR);
  EXPECT_STREQ(v[2].Value.lpszA, "Quarterly report");
}

// Text goes in as text, not as a 32-bit value; a number under a text tag is refused.
TEST_F(Props, TextWritesKeepTheirText) {
  msg.SetProp(PR_SUBJECT, "Through SetProp");
  EXPECT_EQ(msg.GetStringProp(PR_SUBJECT), "Through SetProp");
  EXPECT_EQ(msg.HrSetProp(PR_BODY, "Through HrSetProp"), S_OK);
  EXPECT_EQ(msg.GetStringProp(PR_BODY), "Through HrSetProp");
  msg.SetStringProp(PR_DISPLAY_TO, "someone");
  EXPECT_EQ(msg.GetStringProp(PR_DISPLAY_TO), "someone");

  std::string op;
  EXPECT_EQ(Thrown([&] { msg.SetProp(PR_SUBJECT, LONG{7}); }, &op), MAPI_E_INVALID_TYPE);
  EXPECT_EQ(op, "CGenMapiPropPtr::SetProp");
  EXPECT_EQ(msg.HrSetProp(PR_SUBJECT, LONG{7}), MAPI_E_INVALID_TYPE);
  EXPECT_EQ(msg.GetStringProp(PR_SUBJECT), "Through SetProp");
  EXPECT_EQ(msg.HrSetProp(kLongTag, "text under a number"), MAPI_E_INVALID_TYPE);

  EXPECT_EQ(msg.DeleteProp(kLongTag), S_OK);
  LONG gone = 0;
  EXPECT_FALSE(msg.TryGetLongProp(kLongTag, gone));
}

TEST_F(Props, NamedPropertiesAreCreatedOnceAndFoundAgain) {
  ULONG created = msg.GetIDFromName(&PS_PUBLIC_STRINGS, u"K_IMAP_UID", PT_LONG, MAPI_CREATE);
  EXPECT_EQ(PROP_TYPE(created), PT_LONG);
  EXPECT_GE(PROP_ID(created), 0x8000u);
  EXPECT_EQ(msg.GetIDFromName(&PS_PUBLIC_STRINGS, u"K_IMAP_UID", PT_LONG, 0), created);
  // Another object of the same store maps the name to the same ID.
  EXPECT_EQ(inbox.GetIDFromName(&PS_PUBLIC_STRINGS, u"K_IMAP_UID", PT_STRING8, 0),
            CHANGE_PROP_TYPE(created, PT_STRING8));
  // Unknown without MAPI_CREATE: a tag of another type, which callers skip.
  EXPECT_NE(PROP_TYPE(msg.GetIDFromName(&PS_PUBLIC_STRINGS, u"K_NEVER_SEEN", PT_LONG, 0)), PT_LONG);
  ULONG numeric = msg.GetIDFromName(&PS_MAPI, LONG{0x8101}, PT_LONG, MAPI_CREATE);
  EXPECT_EQ(msg.GetIDFromName(&PS_MAPI, LONG{0x8101}, PT_LONG, 0), numeric);
  EXPECT_NE(numeric, created);

  EXPECT_EQ(msg.GetNamedLongProp(u"K_FRESH", PT_LONG, -9), -9);
  EXPECT_EQ(PROP_TYPE(msg.GetIDFromName(&PS_PUBLIC_STRINGS, u"K_FRESH", PT_LONG, 0)), PT_LONG);  // now mapped

  msg.SetNamedProp(u"K_IMAP_UID", PT_LONG, LONG{1234});
  EXPECT_EQ(msg.GetNamedLongProp(u"K_IMAP_UID", PT_LONG, 0), 1234);
  EXPECT_EQ(msg.GetLongProp(created), 1234);
  msg.SetNamedProp(u"K_SHOW", PT_BOOLEAN, LONG{1});
  EXPECT_EQ(msg.GetNamedLongProp(u"K_SHOW", PT_BOOLEAN, 0), 1);
  EXPECT_EQ(msg.GetNamedLongProp(u"K_SHOW", PT_UNSPECIFIED, 0), 1);  // whatever type it was written with
  msg.SetNamedProp(u"K_FOLDER_NAME", PT_STRING8, "INBOX/Sub");
  EXPECT_EQ(msg.GetNamedStringProp(u"K_FOLDER_NAME"), "INBOX/Sub");
  EXPECT_EQ(msg.GetNamedStringPropNoThrow(u"K_NOT_SET"), "");
  EXPECT_EQ(Thrown([&] { msg.GetNamedStringProp(u"K_NOT_SET"); }), MAPI_E_NOT_FOUND);
  EXPECT_EQ(msg.DeleteNamedProp(u"K_IMAP_UID", PT_LONG), S_OK);
  EXPECT_EQ(msg.GetNamedLongProp(u"K_IMAP_UID", PT_LONG, -1), -1);
}

// An embedded message opened for reading maps no new name: it finds the names its store
// knows, and a name it does not know has no value on it, instead of a failed look-up.
TEST_F(Props, ReadOnlyObjectsFindTheNamesTheirStoreKnows) {
  ComPtr<IAttach> attach;
  IMessagePtr inner = NewEmbeddedMessage(msg, "inner", attach);
  ASSERT_TRUE(inner);
  inner.SetNamedProp(u"K_KNOWN", PT_LONG, LONG{7});
  ASSERT_EQ(inner->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
  ASSERT_EQ(attach->SaveChanges(KEEP_OPEN_READWRITE), S_OK);

  IMessagePtr reading;
  ASSERT_EQ(attach->OpenProperty(PR_ATTACH_DATA_OBJ, &IID_IMessage, 0, 0, reinterpret_cast<LPUNKNOWN*>(reading.Out())),
            S_OK);
  EXPECT_EQ(reading.GetIDFromName(&PS_PUBLIC_STRINGS, u"K_KNOWN", PT_LONG, MAPI_CREATE),
            msg.GetIDFromName(&PS_PUBLIC_STRINGS, u"K_KNOWN", PT_LONG, 0));
  EXPECT_EQ(reading.GetNamedLongProp(u"K_KNOWN", PT_LONG, 0), 7);
  EXPECT_NE(PROP_TYPE(reading.GetIDFromName(&PS_PUBLIC_STRINGS, u"K_UNHEARD_OF", PT_LONG, MAPI_CREATE)), PT_LONG);
  EXPECT_EQ(reading.GetNamedLongProp(u"K_UNHEARD_OF", PT_LONG, -3), -3);
  // Writing still needs a writable object.
  EXPECT_NE(Thrown([&] { reading.SetNamedProp(u"K_KNOWN", PT_LONG, LONG{8}); }), S_OK);
}

// Bodies across the chunk edges of the stream reads, and the empty body.
TEST_F(Props, BodiesRoundTripAcrossChunkEdges) {
  for (std::size_t size : {std::size_t{0}, std::size_t{65535}, std::size_t{65536}, std::size_t{65537},
                           std::size_t{3 * 65536 + 5}}) {
    std::string body(size, 'x');
    for (std::size_t i = 0; i < size; i += 97) body[i] = static_cast<char>('a' + i % 26);
    msg.SetBody(body.c_str());
    EXPECT_TRUE(msg.GetBody() == body) << size;
    msg.SetHtml(("<p>" + body + "</p>").c_str());
    EXPECT_TRUE(msg.GetHtml() == "<p>" + body + "</p>") << size;
  }
  // The terminating zero goes into the stream: an empty body is one zero byte.
  msg.SetBody("");
  CMapiBuffer raw;
  ComPtr<IUnknown> unk;
  ASSERT_EQ(msg->OpenProperty(PR_BODY, &IID_IStream, STGM_READ, 0, unk.Out()), S_OK);
  char buf[8];
  ULONG got = 0;
  ASSERT_TRUE(SUCCEEDED(static_cast<IStream*>(unk.get())->Read(buf, sizeof buf, &got)));
  EXPECT_EQ(got, 1u);
  EXPECT_EQ(buf[0], '\0');
}

TEST_F(Props, BodyWithoutStreamFallsBackToTheProperty) {
  IMessagePtr fresh = NewMessage();
  EXPECT_EQ(fresh.GetBody(), "");  // nothing to open
  fresh.SetProp(PR_BODY, "short body");
  EXPECT_EQ(fresh.GetBody(), "short body");
}

// A stream that fails half way must not give half a body as the whole one.
TEST_F(Props, FailingBodyStreamsThrow) {
  std::string big(3 * 65536, 'b');
  msg.SetBody(big.c_str());
  msg.SetHtml(big.c_str());
  auto hooked = MakeComObject<HookedMessage>(ComPtr<IMessage>(msg.get()));
  IMessagePtr m = Hooked(hooked);

  hooked->streamHook = [](FaultyStream& s) { s.failReadAfter = 65536; };
  EXPECT_EQ(Thrown([&] { m.GetBody(); }), STG_E_ACCESSDENIED);
  EXPECT_EQ(Thrown([&] { m.GetHtml(); }), STG_E_ACCESSDENIED);

  hooked->streamHook = [](FaultyStream& s) { s.writeError = STG_E_MEDIUMFULL; };
  EXPECT_EQ(Thrown([&] { m.SetBody("new body"); }), STG_E_MEDIUMFULL);
  hooked->streamHook = [](FaultyStream& s) { s.shortWrite = true; };
  EXPECT_EQ(Thrown([&] { m.SetBody("new body"); }), MAPI_E_CALL_FAILED);
  hooked->streamHook = [](FaultyStream& s) { s.commitError = STG_E_MEDIUMFULL; };
  EXPECT_EQ(Thrown([&] { m.SetHtml("new html"); }), STG_E_MEDIUMFULL);

  hooked->streamHook = nullptr;
  m.SetBody("new body");
  EXPECT_EQ(m.GetBody(), "new body");
}

TEST_F(Props, RtfTextRoundTripAndSync) {
  const char* rtf = "{\\rtf1\\ansi\\deff0 Hello {\\b bold} world\\par}";
  msg.WriteRTF(rtf);
  EXPECT_EQ(msg.GetRTFText(), rtf);
  EXPECT_NE(msg.GetBody().find("Hello bold world"), std::string::npos);  // the body follows the RTF

  // No RTF at all, or bytes that are no compressed RTF, are failures.
  IMessagePtr fresh = NewMessage();
  EXPECT_LT(Thrown([&] { fresh.GetRTFText(); }), 0);
  ASSERT_EQ(fresh.HrSetBinaryProp(PR_RTF_COMPRESSED, 16, reinterpret_cast<const BYTE*>("not rtf at all!!")), S_OK);
  EXPECT_LT(Thrown([&] { fresh.GetRTFText(); }), 0);
}

// A boolean is any non-zero 16-bit word, not only 1.
TEST(PropsInMemory, BooleanWordsOtherThanOne) {
  class Bag : public mapi::MemoryPropObject<IMAPIProp> {};
  auto bag = MakeComObject<Bag>();
  SPropValue v{};
  v.ulPropTag = kBoolTag;
  v.Value.b = 0x0100;
  ASSERT_EQ(HrSetOneProp(bag.get(), &v), S_OK);
  IMAPIPropPtr p(bag.get());
  bool flag = false;
  EXPECT_TRUE(p.TryGetBoolProp(kBoolTag, flag));
  EXPECT_TRUE(flag);
  EXPECT_EQ(p.GetNamedLongProp(u"K_UNSET", PT_BOOLEAN, 7), 7);
}
