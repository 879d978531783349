// The in-memory property object: IMAPIProp behaviour as callers rely on it.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/mapi/mapicom.h"
#include "platform/mapi/propbag.h"

namespace {

// A profile section on the in-memory property object that counts how often its save hook runs.
class Section : public mapi::MemoryPropObject<IProfSect> {
 public:
  int saves = 0;

 protected:
  HRESULT OnSave(ULONG) override {
    ++saves;
    return S_OK;
  }
};

// Builds a narrow-string value pointing at s, which must outlive it.
SPropValue Text(ULONG tag, const char* s) {
  SPropValue v{};
  v.ulPropTag = tag;
  v.Value.lpszA = const_cast<char*>(s);
  return v;
}

}  // namespace

TEST(MapiPropBag, GetSetDeleteWithErrorCells) {
  auto obj = MakeComObject<Section>();
  // Four values: a string, a long, an object-typed tag and an error-typed tag.
  SPropValue in[4]{};
  in[0] = Text(PR_DISPLAY_NAME, "Caf\xe9");
  in[1].ulPropTag = PR_RESOURCE_FLAGS;
  in[1].Value.l = 5;
  in[2].ulPropTag = PR_MESSAGE_ATTACHMENTS;  // PT_OBJECT cannot be set
  // No problem is reported for this error-typed value, yet the property list below shows it was
  // not stored.
  in[3].ulPropTag = PROP_TAG(PT_ERROR, 0x3001);
  LPSPropProblemArray problems = nullptr;
  // SetProps still succeeds; each refused value is listed in a problem array that the caller
  // frees.
  ASSERT_EQ(obj->SetProps(4, in, &problems), S_OK);
  ASSERT_NE(problems, nullptr);
  ASSERT_EQ(problems->cProblem, 1u);
  EXPECT_EQ(problems->aProblem[0].ulIndex, 2u);
  EXPECT_EQ(problems->aProblem[0].scode, MAPI_E_INVALID_TYPE);
  MAPIFreeBuffer(problems);

  // Asks for the name as wide text, the flags, a tag never set, and the name again with
  // PT_UNSPECIFIED.
  SizedSPropTagArray(4, tags) = {4, {PR_DISPLAY_NAME_W, PR_RESOURCE_FLAGS, PR_PROFILE_NAME,
                                     PROP_TAG(PT_UNSPECIFIED, PROP_ID(PR_DISPLAY_NAME))}};
  ULONG n = 0;
  LPSPropValue out = nullptr;
  // The one missing tag turns the result into the warning and its slot into an error cell.
  ASSERT_EQ(obj->GetProps(reinterpret_cast<LPSPropTagArray>(&tags), 0, &n, &out), MAPI_W_ERRORS_RETURNED);
  ASSERT_EQ(n, 4u);
  EXPECT_EQ(std::u16string(out[0].Value.lpszW), u"Caf\u00e9") << "narrow text converts to wide";
  EXPECT_EQ(out[1].Value.l, 5);
  EXPECT_EQ(out[2].ulPropTag, PROP_TAG(PT_ERROR, PROP_ID(PR_PROFILE_NAME)));
  EXPECT_EQ(out[2].Value.err, MAPI_E_NOT_FOUND);
  // PT_UNSPECIFIED takes the stored type, so the tag comes back as PR_DISPLAY_NAME.
  EXPECT_EQ(out[3].ulPropTag, PR_DISPLAY_NAME);
  MAPIFreeBuffer(out);

  SizedSPropTagArray(2, gone) = {2, {PR_RESOURCE_FLAGS, PR_PROFILE_NAME}};
  // Deleting a tag that is absent still returns S_OK, with that tag listed as a problem.
  ASSERT_EQ(obj->DeleteProps(reinterpret_cast<LPSPropTagArray>(&gone), &problems), S_OK);
  ASSERT_NE(problems, nullptr);
  EXPECT_EQ(problems->aProblem[0].ulPropTag, PR_PROFILE_NAME);
  MAPIFreeBuffer(problems);
  LPSPropTagArray list = nullptr;
  ASSERT_EQ(obj->GetPropList(0, &list), S_OK);
  // Only the display name is left: the flags were deleted and the object and error values never
  // stored.
  ASSERT_EQ(list->cValues, 1u);
  EXPECT_EQ(list->aulPropTag[0], PR_DISPLAY_NAME);
  MAPIFreeBuffer(list);
  EXPECT_EQ(obj->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
  EXPECT_EQ(obj->saves, 1);

  ComPtr<IUnknown> asProp;
  // IMAPIProp is answered as a base of IProfSect; IMessage is not.
  EXPECT_EQ(obj->QueryInterface(IID_IMAPIProp, reinterpret_cast<void**>(asProp.Out())), S_OK);
  EXPECT_EQ(obj->QueryInterface(IID_IMessage, reinterpret_cast<void**>(asProp.Out())), E_NOINTERFACE);
}

TEST(MapiPropBag, NamedPropertiesGetStableIds) {
  auto obj = MakeComObject<Section>();
  GUID set = PS_PUBLIC_STRINGS;
  MAPINAMEID byName{&set, MNID_STRING, {}};
  byName.Kind.lpwstrName = const_cast<LPWSTR>(u"K_IMAP_SERVER");
  MAPINAMEID byId{&set, MNID_ID, {}};
  byId.Kind.lID = 0x8501;
  LPMAPINAMEID names[2] = {&byName, &byId};
  LPSPropTagArray tags = nullptr;
  // Without MAPI_CREATE neither name is known, so the first tag is an error cell and the call
  // warns.
  EXPECT_EQ(obj->GetIDsFromNames(2, names, 0, &tags), MAPI_W_ERRORS_RETURNED);
  EXPECT_EQ(PROP_TYPE(tags->aulPropTag[0]), PT_ERROR);
  MAPIFreeBuffer(tags);
  // With MAPI_CREATE new names get ids from 0x8000 upward, in request order.
  ASSERT_EQ(obj->GetIDsFromNames(2, names, MAPI_CREATE, &tags), S_OK);
  const ULONG* made = tags->aulPropTag;  // a counted array: its declared length is 1
  EXPECT_EQ(made[0], PROP_TAG(PT_UNSPECIFIED, 0x8000));
  EXPECT_EQ(made[1], PROP_TAG(PT_UNSPECIFIED, 0x8001));
  MAPIFreeBuffer(tags);
  // The id-kind name now maps to 0x8001 without MAPI_CREATE.
  ASSERT_EQ(obj->GetIDsFromNames(1, &names[1], 0, &tags), S_OK);
  EXPECT_EQ(PROP_ID(tags->aulPropTag[0]), 0x8001u);

  ULONG n = 0;
  LPMAPINAMEID* back = nullptr;
  LPSPropTagArray ask = tags;
  ASSERT_EQ(obj->GetNamesFromIDs(&ask, nullptr, 0, &n, &back), S_OK);
  ASSERT_EQ(n, 1u);
  EXPECT_EQ(back[0]->ulKind, MNID_ID);
  EXPECT_EQ(back[0]->Kind.lID, 0x8501);
  EXPECT_TRUE(IsEqualGUID(*back[0]->lpguid, PS_PUBLIC_STRINGS));
  MAPIFreeBuffer(back);
  MAPIFreeBuffer(tags);

  LPSPropTagArray all = nullptr;
  // A null tag array asks for every mapped name: both come back, the string one first.
  ASSERT_EQ(obj->GetNamesFromIDs(&all, nullptr, 0, &n, &back), S_OK);
  ASSERT_EQ(n, 2u);
  EXPECT_EQ(std::u16string(back[0]->Kind.lpwstrName), u"K_IMAP_SERVER");
  MAPIFreeBuffer(back);
  MAPIFreeBuffer(all);
}

TEST(MapiPropBag, PropertyStreamsAndCopies) {
  auto obj = MakeComObject<Section>();
  ComPtr<IUnknown> unk;
  // An absent property opens only with MAPI_CREATE.
  EXPECT_EQ(obj->OpenProperty(PR_BODY, &IID_IStream, 0, 0, unk.Out()), MAPI_E_NOT_FOUND);
  ASSERT_EQ(obj->OpenProperty(PR_BODY, &IID_IStream, STGM_READWRITE, MAPI_CREATE | MAPI_MODIFY, unk.Out()), S_OK);
  auto* s = static_cast<IStream*>(static_cast<IUnknown*>(unk.get()));
  const char body[] = "streamed body";
  ASSERT_EQ(s->Write(body, sizeof(body), nullptr), S_OK);  // with its terminating zero
  // Commit stores the written bytes as PR_BODY, which the single read then sees.
  ASSERT_EQ(s->Commit(0), S_OK);
  LPSPropValue v = nullptr;
  ASSERT_EQ(HrGetOneProp(obj.get(), PR_BODY, &v), S_OK);
  EXPECT_STREQ(v->Value.lpszA, "streamed body");
  MAPIFreeBuffer(v);

  ComPtr<IUnknown> reader;
  ASSERT_EQ(obj->OpenProperty(PR_BODY, &IID_IStream, 0, 0, reader.Out()), S_OK);
  char buf[64] = {};
  ULONG got = 0;
  static_cast<IStream*>(reader.get())->Read(buf, sizeof(buf), &got);
  EXPECT_EQ(std::string(buf, got), "streamed body");

  auto copy = MakeComObject<Section>();
  SPropValue extra = Text(PR_SUBJECT, "kept out");
  obj->SetProps(1, &extra, nullptr);
  SizedSPropTagArray(1, exclude) = {1, {PR_SUBJECT}};
  // Copies everything but PR_SUBJECT into copy, through its IMAPIProp interface.
  ASSERT_EQ(obj->CopyTo(0, nullptr, reinterpret_cast<LPSPropTagArray>(&exclude), 0, nullptr, &IID_IMAPIProp,
                        static_cast<IMAPIProp*>(copy.get()), 0, nullptr),
            S_OK);
  EXPECT_TRUE(FPropExists(copy.get(), PR_BODY));
  EXPECT_FALSE(FPropExists(copy.get(), PR_SUBJECT));
}
