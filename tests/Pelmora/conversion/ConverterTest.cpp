// The mail client's MIME converter, which this platform does not register, and a stand-in
// registered by the test to see what the calls hand over; the TNEF calls on damaged input.
#include "MailMapiTestSupport.h"

#include "platform/com/classtable.h"
#include "platform/com/memstream.h"
#include "platform/outlook/converter.h"

namespace mailmapi_test {
namespace {

// Writes its text into every stream it is given.
class TextConverter : public ComObject<IConverterSession> {
 public:
  // Keeps the text that MAPIToMIMEStm writes. The other conversion calls return E_NOTIMPL and the
  // setters accept anything with S_OK, so a test sees only what comes back through the stream.
  explicit TextConverter(std::string text) : text_(std::move(text)) {}
  HRESULT SetAdrBook(LPADRBOOK) override { return S_OK; }
  HRESULT SetEncoding(ENCODINGTYPE) override { return S_OK; }
  HRESULT PlaceHolder1() override { return E_NOTIMPL; }
  HRESULT MIMEToMAPI(LPSTREAM, LPMESSAGE, LPCSTR, ULONG) override { return E_NOTIMPL; }
  // Returns the stream's own result for one Write of the whole text, so how that text is read back
  // is left to the code under test.
  HRESULT MAPIToMIMEStm(LPMESSAGE, LPSTREAM stream, ULONG) override {
    ULONG written = 0;
    return stream->Write(text_.data(), static_cast<ULONG>(text_.size()), &written);
  }
  HRESULT PlaceHolder2() override { return E_NOTIMPL; }
  HRESULT PlaceHolder3() override { return E_NOTIMPL; }
  HRESULT PlaceHolder4() override { return E_NOTIMPL; }
  HRESULT SetTextWrapping(BOOL, ULONG) override { return S_OK; }
  HRESULT SetSaveFormat(MIMESAVETYPE) override { return S_OK; }

 private:
  std::string text_;
};

// Class object that the test registers for the converter's class. Each CreateInstance builds a new
// TextConverter holding a copy of the text and hands out the interface asked for. Aggregation is
// refused.
class Factory : public ComObject<IClassFactory> {
 public:
  explicit Factory(std::string text) : text_(std::move(text)) {}
  HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
    if (outer) return CLASS_E_NOAGGREGATION;
    return MakeComObject<TextConverter>(text_)->QueryInterface(riid, ppv);
  }
  HRESULT LockServer(BOOL) override { return S_OK; }

 private:
  std::string text_;
};

class ConverterTest : public MailFixture {};

// No class is registered here. Empty input is refused with E_FAIL, while a real header gets
// REGDB_E_CLASSNOTREG from the missing class.
TEST_F(ConverterTest, WithoutTheClientsConverterBothCallsFail) {
  IMessagePtr m = NewItem("IPM.Note");
  EXPECT_EQ(ConvertFromMimeText("", static_cast<IMessage*>(m.GetMapiProp())), E_FAIL);
  EXPECT_EQ(ConvertFromMimeText("Subject: x\r\n\r\n", static_cast<IMessage*>(m.GetMapiProp())), REGDB_E_CLASSNOTREG);
  // Starts non-empty to show that a failed conversion clears the output rather than leaving old
  // text in it.
  std::string out = "old";
  EXPECT_EQ(ConvertToMimeStream(static_cast<IMessage*>(m.GetMapiProp()), out), REGDB_E_CLASSNOTREG);
  EXPECT_EQ(out, "");
}

// The converter's text comes back whole: longer than one read, zero bytes included.
TEST_F(ConverterTest, TheConvertersTextComesBackByItsCount) {
  std::string text;
  // Builds 200000 bytes of numbered lines, then puts zero bytes in the middle and at the end. A
  // copy that stopped at the first zero, or read only one buffer, would come back shorter.
  for (int i = 0; text.size() < 200000; ++i) text += "line " + std::to_string(i) + "\r\n";
  text.resize(200000);
  text[70000] = '\0';
  text[199999] = '\0';
  auto factory = MakeComObject<Factory>(text);
  DWORD cookie = 0;
  // Registers the factory for the process, so ConvertToMimeStream creates a TextConverter. The
  // cookie revokes it at the end, so later tests again find no converter.
  ASSERT_EQ(CoRegisterClassObject(CLSID_IConverterSession, factory.get(), CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE,
                                  &cookie),
            S_OK);
  IMessagePtr m = NewItem("IPM.Note");
  std::string out;
  EXPECT_EQ(ConvertToMimeStream(static_cast<IMessage*>(m.GetMapiProp()), out), S_OK);
  EXPECT_EQ(out.size(), text.size());
  EXPECT_TRUE(out == text);
  ASSERT_EQ(CoRevokeClassObject(cookie), S_OK);
}

TEST_F(ConverterTest, DamagedTnefIsRefusedAndWritesNothing) {
  IMessagePtr source = NewItem("IPM.Note");
  SetWide(source, PR_SUBJECT, "carried");
  ASSERT_EQ(source.AddBinaryAttachment("data", 4, "inner.txt", nullptr, "text/plain"), S_OK);
  ASSERT_EQ(source->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
  mimepp::String tnef;
  // A saved message with a subject and one attachment, encoded to TNEF; its bytes are cut below.
  ASSERT_EQ(EncodeTNEF(source, book.get(), tnef), S_OK);

  IMessagePtr target = NewItem("IPM.Note");
  // Recorded before any decode, so the last check can show the attachment flag was left unchanged.
  std::string hasAttach = Stored(target.GetMapiProp(), PR_HASATTACH);
  // Lengths tried: nothing, three bytes, a third, and all but the last byte. Each must fail and
  // must leave no subject on the target.
  for (size_t cut : {size_t{0}, size_t{3}, tnef.size() / 3, tnef.size() - 1}) {
    EXPECT_TRUE(FAILED(DecodeTNEF(target, book.get(), reinterpret_cast<const BYTE*>(tnef.data()),
                                  static_cast<ULONG>(cut))))
        << cut;
    EXPECT_EQ(Stored(target.GetMapiProp(), PR_SUBJECT), "<none>") << cut;
  }
  // 5000 bytes of one repeated character, which is not TNEF at all.
  std::string garbage(5000, '\x78');
  EXPECT_TRUE(FAILED(DecodeTNEF(target, book.get(), reinterpret_cast<const BYTE*>(garbage.data()), 5000)));

  // The whole stream: its properties, never its attachments.
  ASSERT_EQ(DecodeTNEF(target, book.get(), reinterpret_cast<const BYTE*>(tnef.data()),
                       static_cast<ULONG>(tnef.size())),
            S_OK);
  // The full stream sets the subject but adds no attachment, and PR_HASATTACH keeps the value it
  // had before.
  EXPECT_EQ(Text(target, PR_SUBJECT), "carried");
  EXPECT_EQ(Attachments(target), "");
  EXPECT_EQ(Stored(target.GetMapiProp(), PR_HASATTACH), hasAttach);
}

}  // namespace
}  // namespace mailmapi_test
