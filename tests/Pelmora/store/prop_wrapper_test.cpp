// The property wrapper base in front of a real local-store message: the client's copy of the
// message flags, the two values a client may not clear, failures reported rather than
// swallowed, and the streams and storages it opens.
#include <stdexcept>

#include "MapiWrapper/MapiNames.h"
#include "Pelmora/store/ObjectsTestSupport.h"
#include "Pelmora/store/ClientMapiMessage.h"
#include "Pelmora/store/ClientMapiStorage.h"
#include "Pelmora/store/ClientMapiStream.h"

using namespace objects_test;

namespace {

class PropWrapperTest : public LocalStoreTest {
 protected:
  // A message wrapper as the wrapper factory makes one; the test owns its reference.
  ComPtr<IMessage> Wrap(IMessage* inner) {
    // Attach takes over the reference new gives without adding another; the first constructor
    // argument is passed as null.
    return ComPtr<IMessage>::Attach(new CClientMapiMessage(nullptr, inner));
  }
};

// One row of the write table; kNone in before, stored or dummy stands for no value, and K_DUMMY is
// where a write that is diverted or refused lands.
struct WriteCase {
  const char* what;
  LPCWSTR name;  // a named property, or null for tag
  ULONG tag;
  LONG before;  // stored first on the inner message; kNone: nothing
  LONG written;
  LONG stored;  // what the inner message holds afterwards; kNone: nothing
  LONG dummy;   // what K_DUMMY holds afterwards; kNone: nothing
};
// -99 marks an absent value and is none of the values the rows write.
constexpr LONG kNone = -99;

TEST_F(PropWrapperTest, WritesFollowTheFlagAndProtectionRules) {
  // Worked rows: a written 2 on the prefix mark stores 1; a written 1 is diverted to K_DUMMY; a 0
  // over a stored 1 keeps the 1 and puts 0 in K_DUMMY, and the local-only mark keeps its 1 the
  // same way.
  const WriteCase cases[] = {
      {"prefix mark set by a written 2", K_IMAP_FOLDER_PREFIXED, 0, kNone, 2, 1, kNone},
      {"prefix mark 1 diverted", K_IMAP_FOLDER_PREFIXED, 0, kNone, 1, kNone, 1},
      {"prefix mark never cleared", K_IMAP_FOLDER_PREFIXED, 0, 1, 0, 1, 0},
      {"local-only mark not cleared", nullptr, PR_IMAPSTORE_NOT_ON_SERVER, 1, 0, 1, 0},
      {"local-only mark set", nullptr, PR_IMAPSTORE_NOT_ON_SERVER, kNone, 1, 1, kNone},
      {"other values written as given", nullptr, PR_IMPORTANCE, kNone, 2, 2, kNone},
  };
  for (const WriteCase& c : cases) {
    SCOPED_TRACE(c.what);
    ComPtr<IMessage> inner = NewMessage(c.what);
    // A named property is turned into its tag on this message; a tag row is used as given.
    ULONG tag = c.name ? Tag(c.name) : c.tag;
    if (c.before != kNone) {
      ASSERT_EQ(setLong(inner.get(), tag, c.before), S_OK);
    }
    ComPtr<IMessage> wrapper = Wrap(inner.get());
    SPropValue v{};
    v.ulPropTag = tag;
    v.Value.l = c.written;
    LPSPropProblemArray problems = nullptr;
    // SetProps must answer S_OK with no problem array even when the write is diverted or refused.
    EXPECT_EQ(wrapper->SetProps(1, &v, &problems), S_OK);
    EXPECT_EQ(problems, nullptr);
    EXPECT_EQ(getLong(inner.get(), tag, kNone), c.stored);
    EXPECT_EQ(getLong(inner.get(), Tag(K_DUMMY), kNone), c.dummy);
  }
}

TEST_F(PropWrapperTest, MessageFlagsAreTheClientsCopy) {
  ComPtr<IMessage> inner = NewMessage("flags");
  ComPtr<IMessage> wrapper = Wrap(inner.get());

  // Without a copy the client sees an error under the copy's ID, not the store's own flags.
  SizedSPropTagArray(2, tags) = {2, {PR_MESSAGE_FLAGS, PR_SUBJECT_A}};
  ULONG count = 0;
  MapiBuf<SPropValue> values;
  // The second column shows the rest of the row is still filled while the flags column carries the
  // error.
  EXPECT_EQ(wrapper->GetProps(reinterpret_cast<LPSPropTagArray>(&tags), 0, &count, &values), MAPI_W_ERRORS_RETURNED);
  ASSERT_EQ(count, 2u);
  EXPECT_EQ(values[0].ulPropTag, PROP_TAG(PT_ERROR, PROP_ID(PR_IMAPSTORE_MESSAGE_FLAGS)));
  EXPECT_STREQ(values[1].Value.lpszA, "flags");

  // A write of the flags lands in both places.
  SPropValue v{};
  v.ulPropTag = PR_MESSAGE_FLAGS;
  v.Value.l = 3;
  ASSERT_EQ(wrapper->SetProps(1, &v, nullptr), S_OK);
  // A 3 written through the wrapper is read back as 3 from the inner message's copy property.
  EXPECT_EQ(getLong(inner.get(), PR_IMAPSTORE_MESSAGE_FLAGS), 3);

  // The copy answers, whatever the store keeps as its own flags.
  ASSERT_EQ(setLong(inner.get(), PR_IMAPSTORE_MESSAGE_FLAGS, 9), S_OK);
  MapiBuf<SPropValue> one;
  ASSERT_EQ(HrGetOneProp(wrapper.get(), PR_MESSAGE_FLAGS, &one), S_OK);
  EXPECT_EQ(one->Value.l, 9);

  // All properties: the copy stands under PR_MESSAGE_FLAGS and is not listed apart.
  MapiBuf<SPropValue> all;
  ASSERT_EQ(wrapper->GetProps(nullptr, 0, &count, &all), S_OK);
  int flagsSeen = 0;
  for (ULONG i = 0; i < count; ++i) {
    // No entry may carry the copy's property ID, and PR_MESSAGE_FLAGS must appear exactly once,
    // holding the copy's 9.
    EXPECT_NE(PROP_ID(all[i].ulPropTag), PROP_ID(PR_IMAPSTORE_MESSAGE_FLAGS));
    if (all[i].ulPropTag == PR_MESSAGE_FLAGS) {
      ++flagsSeen;
      EXPECT_EQ(all[i].Value.l, 9);
    }
  }
  EXPECT_EQ(flagsSeen, 1);
}

TEST_F(PropWrapperTest, RefusalsOfTheStoreReachTheClient) {
  // A message the store opened for reading only: neither a write nor a deletion succeeds,
  // and the client hears so.
  ComPtr<IMessage> readOnly = NewMessage("read only", 0);
  ComPtr<IMessage> wrapper = Wrap(readOnly.get());
  SPropValue v{};
  v.ulPropTag = PR_IMPORTANCE;
  v.Value.l = 2;
  EXPECT_EQ(wrapper->SetProps(1, &v, nullptr), MAPI_E_NO_ACCESS);
  SizedSPropTagArray(1, subject) = {1, {PR_SUBJECT_A}};
  EXPECT_EQ(wrapper->DeleteProps(reinterpret_cast<LPSPropTagArray>(&subject), nullptr), MAPI_E_NO_ACCESS);
  // After both refusals the subject is still the one the message was made with.
  EXPECT_EQ(getString(readOnly.get(), PR_SUBJECT_A), "read only");
}

TEST_F(PropWrapperTest, AValueRefusedAloneIsReportedAsAProblem) {
  ComPtr<IMessage> inner = NewMessage("batch");
  // The refusing message passes calls to inner but refuses writes of PR_SENSITIVITY; hold keeps it
  // alive while the wrapper uses the raw pointer.
  ComPtr<RefusingMessage> hold = MakeComObject<RefusingMessage>(inner.get(), PR_SENSITIVITY);
  RefusingMessage* refusing = hold.get();
  ComPtr<IMessage> wrapper = Wrap(refusing);

  SPropValue values[3]{};
  values[0].ulPropTag = PR_IMPORTANCE;
  values[0].Value.l = 2;
  values[1].ulPropTag = PR_SENSITIVITY;
  values[1].Value.l = 1;
  values[2].ulPropTag = PR_SUBJECT_A;
  values[2].Value.lpszA = const_cast<char*>("renamed");
  MapiBuf<SPropProblemArray> problems;
  // One refused value out of three: SetProps still returns S_OK and reports one problem, at index
  // 1 with E_ACCESSDENIED, while the other two values are written.
  EXPECT_EQ(wrapper->SetProps(3, values, &problems), S_OK);
  ASSERT_TRUE(problems);
  ASSERT_EQ(problems->cProblem, 1u);
  EXPECT_EQ(problems->aProblem[0].ulIndex, 1u);
  EXPECT_EQ(problems->aProblem[0].ulPropTag, PR_SENSITIVITY);
  EXPECT_EQ(problems->aProblem[0].scode, E_ACCESSDENIED);
  EXPECT_EQ(getLong(inner.get(), PR_IMPORTANCE), 2);
  EXPECT_EQ(getString(inner.get(), PR_SUBJECT_A), "renamed");

  // Nothing taken at all: the refusal itself.
  SPropValue only{};
  only.ulPropTag = PR_SENSITIVITY;
  only.Value.l = 2;
  SPropValue pair[2] = {only, only};
  // When no value in the batch is taken, here the same refused property twice, SetProps returns
  // the refusal itself.
  EXPECT_EQ(wrapper->SetProps(2, pair, nullptr), E_ACCESSDENIED);
}

TEST_F(PropWrapperTest, StreamsComeWrappedAndStoragesPassTheStoresAnswer) {
  ComPtr<IMessage> inner = NewMessage("with body");
  ASSERT_EQ(setString(inner.get(), PR_BODY_A, "hello"), S_OK);
  ComPtr<IMessage> wrapper = Wrap(inner.get());

  ComPtr<IUnknown> unk;
  ASSERT_EQ(wrapper->OpenProperty(PR_BODY_A, &IID_IStream, 0, 0, unk.Out()), S_OK);
  // The stream handed out must be the wrapper type; the dynamic_cast gives null otherwise.
  auto* stream = dynamic_cast<CClientMapiStream*>(static_cast<IStream*>(unk.get()));
  ASSERT_NE(stream, nullptr);
  // The label is the property's name, then " von ", then the message's subject.
  EXPECT_EQ(stream->Label(), GetPropTagName(PR_BODY_A) + " von with body");
  char text[16] = {};
  ULONG read = 99;
  EXPECT_TRUE(SUCCEEDED(stream->Read(text, sizeof(text), &read)));
  EXPECT_EQ(std::string(text, read), "hello");

  ComPtr<IUnknown> storage;
  HRESULT direct = inner->OpenProperty(PR_ATTACH_DATA_OBJ, &IID_IStorage, 0, 0, storage.Out());
  EXPECT_TRUE(FAILED(direct));
  // The storage is not wrapped: the wrapper returns exactly the inner message's failure code and
  // leaves storage null.
  EXPECT_EQ(wrapper->OpenProperty(PR_ATTACH_DATA_OBJ, &IID_IStorage, 0, 0, storage.Out()), direct);
  EXPECT_FALSE(storage);
}

// A stream or storage whose calls throw, as a broken inner object may.
class ThrowingStream final : public IStream {
 public:
  HRESULT QueryInterface(REFIID, void** ppv) override {
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  // refs is counted by hand so the test can check the wrapper's balance; Release never deletes, as
  // the object lives on the stack.
  ULONG AddRef() override { return ++refs; }
  ULONG Release() override { return --refs; }
  HRESULT Read(void*, ULONG, ULONG* read) override {
    // Read sets the count to a non-zero value before throwing, so a zero afterwards shows the
    // wrapper reset it.
    if (read) *read = 12345;
    throw std::runtime_error("read");
  }
  HRESULT Write(const void*, ULONG, ULONG*) override { throw std::runtime_error("write"); }
  HRESULT Seek(LARGE_INTEGER, DWORD, ULARGE_INTEGER*) override { throw std::runtime_error("seek"); }
  HRESULT SetSize(ULARGE_INTEGER) override { throw std::runtime_error("size"); }
  HRESULT CopyTo(IStream*, ULARGE_INTEGER, ULARGE_INTEGER*, ULARGE_INTEGER*) override {
    throw std::runtime_error("copy");
  }
  HRESULT Commit(DWORD) override { throw std::runtime_error("commit"); }
  HRESULT Revert() override { throw std::runtime_error("revert"); }
  HRESULT LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { throw std::runtime_error("lock"); }
  HRESULT UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { throw std::runtime_error("unlock"); }
  HRESULT Stat(STATSTG*, DWORD) override { throw std::runtime_error("stat"); }
  HRESULT Clone(IStream**) override { throw std::runtime_error("clone"); }
  ULONG refs = 1;
};

TEST(StreamWrapper, AThrowingInnerStreamFailsWithCountsSet) {
  ThrowingStream inner;
  inner.AddRef();  // the wrapper takes this one over
  auto* wrapper = new CClientMapiStream(&inner, "PR_BODY von test");
  char buffer[4];
  ULONG read = 77;
  // Each throwing call comes back as E_FAIL with its out counts zeroed; the counts start at 77 so
  // one left alone would show.
  EXPECT_EQ(wrapper->Read(buffer, sizeof(buffer), &read), E_FAIL);
  EXPECT_EQ(read, 0u);
  ULONG written = 77;
  EXPECT_EQ(wrapper->Write(buffer, sizeof(buffer), &written), E_FAIL);
  EXPECT_EQ(written, 0u);
  ULARGE_INTEGER copiedIn{}, copiedOut{};
  copiedIn.QuadPart = copiedOut.QuadPart = 77;
  EXPECT_EQ(wrapper->CopyTo(nullptr, ULARGE_INTEGER{}, &copiedIn, &copiedOut), E_FAIL);
  EXPECT_EQ(copiedIn.QuadPart, 0u);
  EXPECT_EQ(copiedOut.QuadPart, 0u);
  EXPECT_EQ(wrapper->Commit(0), E_FAIL);
  // clone points at a non-null value first, so the null after Clone shows the wrapper cleared it.
  IStream* clone = reinterpret_cast<IStream*>(&inner);
  EXPECT_EQ(wrapper->Clone(&clone), E_FAIL);
  EXPECT_EQ(clone, nullptr);
  // inner starts at 1 and the AddRef above makes 2; the wrapper's last Release returns 0 and gives
  // its one back, leaving 1.
  EXPECT_EQ(wrapper->Release(), 0u);
  EXPECT_EQ(inner.refs, 1u);  // the wrapper gave its reference back
}

class ThrowingStorage final : public IStorage {
 public:
  HRESULT QueryInterface(REFIID, void** ppv) override {
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  // Counted by hand as in ThrowingStream; every other call throws.
  ULONG AddRef() override { return ++refs; }
  ULONG Release() override { return --refs; }
  HRESULT CreateStream(const OLECHAR*, DWORD, DWORD, DWORD, IStream**) override { throw std::runtime_error("x"); }
  HRESULT OpenStream(const OLECHAR*, void*, DWORD, DWORD, IStream**) override { throw std::runtime_error("x"); }
  HRESULT CreateStorage(const OLECHAR*, DWORD, DWORD, DWORD, IStorage**) override { throw std::runtime_error("x"); }
  HRESULT OpenStorage(const OLECHAR*, IStorage*, DWORD, SNB, DWORD, IStorage**) override {
    throw std::runtime_error("x");
  }
  HRESULT CopyTo(DWORD, const IID*, SNB, IStorage*) override { throw std::runtime_error("x"); }
  HRESULT MoveElementTo(const OLECHAR*, IStorage*, const OLECHAR*, DWORD) override { throw std::runtime_error("x"); }
  HRESULT Commit(DWORD) override { throw std::runtime_error("x"); }
  HRESULT Revert() override { throw std::runtime_error("x"); }
  HRESULT EnumElements(DWORD, void*, DWORD, IEnumSTATSTG**) override { throw std::runtime_error("x"); }
  HRESULT DestroyElement(const OLECHAR*) override { throw std::runtime_error("x"); }
  HRESULT RenameElement(const OLECHAR*, const OLECHAR*) override { throw std::runtime_error("x"); }
  HRESULT SetElementTimes(const OLECHAR*, const FILETIME*, const FILETIME*, const FILETIME*) override {
    throw std::runtime_error("x");
  }
  HRESULT SetClass(REFCLSID) override { throw std::runtime_error("x"); }
  HRESULT SetStateBits(DWORD, DWORD) override { throw std::runtime_error("x"); }
  HRESULT Stat(STATSTG*, DWORD) override { throw std::runtime_error("x"); }
  ULONG refs = 1;
};

TEST(StorageWrapper, AThrowingInnerStorageFailsAndHandsOutNothing) {
  ThrowingStorage inner;
  inner.AddRef();
  auto* wrapper = new CClientMapiStorage(&inner);
  // stream points at a non-null value first, so the null after OpenStream shows the wrapper
  // cleared it.
  IStream* stream = reinterpret_cast<IStream*>(&inner);
  EXPECT_EQ(wrapper->OpenStream(u"x", nullptr, 0, 0, &stream), E_FAIL);
  EXPECT_EQ(stream, nullptr);
  EXPECT_EQ(wrapper->Commit(0), E_FAIL);
  EXPECT_EQ(wrapper->Stat(nullptr, 0), E_FAIL);
  // As with the stream, the wrapper's last Release must give back the reference it took over,
  // leaving inner at 1.
  EXPECT_EQ(wrapper->Release(), 0u);
  EXPECT_EQ(inner.refs, 1u);
}

}  // namespace
