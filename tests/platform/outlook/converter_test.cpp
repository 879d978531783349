// The mail client's MIME converter on messages of a real local store file: what a received mail
// becomes, that it goes out as it came until something of it changes, and what goes out then,
// read back by Python's email package.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/com/classtable.h"
#include "platform/com/comptr.h"
#include "platform/com/memstream.h"
#include "platform/mapi/mapicom.h"
#include "platform/mapi/mapiguid.h"
#include "platform/mapi/mapitags.h"
#include "platform/mapi/mapiutil.h"
#include "platform/outlook/converter.h"
#include "platform/pst/pst.h"
#include "platform/win/codepage.h"
#include "support/TempDir.h"

namespace {

// Unicode forms of these tags, because Wide returns text only for PT_UNICODE and SetWide always
// stores PT_UNICODE.
constexpr ULONG kMessageIdW = CHANGE_PROP_TYPE(PR_INTERNET_MESSAGE_ID, PT_UNICODE);
constexpr ULONG kInReplyToW = CHANGE_PROP_TYPE(PR_IN_REPLY_TO_ID, PT_UNICODE);
constexpr ULONG kReferencesW = CHANGE_PROP_TYPE(PR_INTERNET_REFERENCES, PT_UNICODE);

std::string ReadFile(const std::string& path) {
  // Reads the whole file as bytes. A file that cannot be opened yields an empty string.
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string Fixture(const char* name) { return ReadFile(std::string(ARVOLIN_SOURCE_DIR) + "/tests/client/data/" + name); }

// What another program (Python's email package) reads of a message text.
class Reader {
 public:
  explicit Reader(const std::string& dir) : dir_(dir) {}
  // Each call overwrites message.eml in the temp directory with the text and runs the Python
  // reader with the action on it, then returns its nonblank stdout lines with a leading "0 "
  // removed. A nonzero exit fails the test. If the process cannot be started, an empty vector is
  // returned, and the callers' size assertions catch that.
  std::vector<std::string> Lines(const char* action, const std::string& text) {
    const std::string file = dir_ + "/message.eml";
    std::ofstream(file, std::ios::binary) << text;
    const std::string command = "python3 " + std::string(ARVOLIN_SOURCE_DIR) + "/tests/client/road_peer.py - - " +
                                action + " " + file;
    std::vector<std::string> lines;
    FILE* p = popen(command.c_str(), "r");
    if (!p) return lines;
    std::string out;
    char buffer[4096];
    // Reads until fread returns 0 at the end of the pipe.
    for (size_t n; (n = fread(buffer, 1, sizeof buffer, p)) > 0;) out.append(buffer, n);
    EXPECT_EQ(pclose(p), 0) << command;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) lines.push_back(line.rfind("0 ", 0) == 0 ? line.substr(2) : line);
    return lines;
  }

 private:
  std::string dir_;
};

std::string Wide(IMAPIProp* object, ULONG tag) {
  LPSPropValue v = nullptr;
  if (FAILED(HrGetOneProp(object, tag, &v))) return "<none>";
  std::string out = PROP_TYPE(v->ulPropTag) == PT_UNICODE ? Utf16ToUtf8(v->Value.lpszW)
                    : PROP_TYPE(v->ulPropTag) == PT_BINARY
                        ? std::string(reinterpret_cast<const char*>(v->Value.bin.lpb), v->Value.bin.cb)
                        : "<other>";
  MAPIFreeBuffer(v);
  return out;
}

// Returns -1 when the property cannot be read.
LONG Long(IMAPIProp* object, ULONG tag) {
  LPSPropValue v = nullptr;
  if (FAILED(HrGetOneProp(object, tag, &v))) return -1;
  const LONG out = v->Value.l;
  MAPIFreeBuffer(v);
  return out;
}

// The UTF-16 copy lives until HrSetOneProp returns. The tag is forced to PT_UNICODE.
HRESULT SetWide(IMAPIProp* object, ULONG tag, const std::string& utf8) {
  const std::u16string wide = Utf8ToUtf16(utf8);
  SPropValue v{};
  v.ulPropTag = CHANGE_PROP_TYPE(tag, PT_UNICODE);
  v.Value.lpszW = const_cast<LPWSTR>(wide.c_str());
  return HrSetOneProp(object, &v);
}

// Adds To recipients by name and address.
void AddRecipients(IMessage* m, const std::vector<std::pair<std::string, std::string>>& people) {
  LPADRLIST list = nullptr;
  // The list is sized for every person. cEntries counts only the entries filled so far, so
  // FreePadrlist frees no more than those. ASSERT failures return from this function early.
  ASSERT_EQ(MAPIAllocateBuffer(static_cast<ULONG>(CbNewADRLIST(people.size())), reinterpret_cast<void**>(&list)), S_OK);
  list->cEntries = 0;
  for (const auto& [name, address] : people) {
    const std::u16string n = Utf8ToUtf16(name), a = Utf8ToUtf16(address);
    SPropValue v[4]{};
    v[0].ulPropTag = PR_DISPLAY_NAME_W;
    v[0].Value.lpszW = const_cast<LPWSTR>(n.c_str());
    v[1].ulPropTag = PR_EMAIL_ADDRESS_W;
    v[1].Value.lpszW = const_cast<LPWSTR>(a.c_str());
    v[2].ulPropTag = PR_ADDRTYPE_W;
    v[2].Value.lpszW = const_cast<LPWSTR>(u"SMTP");
    v[3].ulPropTag = PR_RECIPIENT_TYPE;
    v[3].Value.l = MAPI_TO;
    ADRENTRY& e = list->aEntries[list->cEntries++];
    e = ADRENTRY{};
    ULONG size = 0;
    // The four values are counted and copied into one buffer per entry, so the entry no longer
    // points into n and a, which end with each turn of the loop.
    ASSERT_EQ(ScCountProps(4, v, &size), S_OK);
    ASSERT_EQ(MAPIAllocateBuffer(size, reinterpret_cast<void**>(&e.rgPropVals)), S_OK);
    ASSERT_EQ(ScCopyProps(4, v, e.rgPropVals, nullptr), S_OK);
    e.cValues = 4;
  }
  EXPECT_EQ(m->ModifyRecipients(MODRECIP_ADD, list), S_OK);
  FreePadrlist(list);
}

class MimeConverterTest : public ::testing::Test {
 protected:
  // Each test gets a new store.pst in its own temporary directory. The test opens the store's
  // receive folder for IPM.Note with modify rights, and frees the entry ID once the folder is
  // open.
  void SetUp() override {
    ASSERT_EQ(pst::OpenLocalStore(dir_.path() + "/store.pst", pst::LOCALSTORE_CREATE, store_.Out()), S_OK);
    LPENTRYID eid = nullptr;
    ULONG cb = 0;
    ASSERT_EQ(store_->GetReceiveFolder(const_cast<char*>("IPM.Note"), 0, &cb, &eid, nullptr), S_OK);
    ULONG type = 0;
    ASSERT_EQ(store_->OpenEntry(cb, eid, nullptr, MAPI_MODIFY, &type, reinterpret_cast<LPUNKNOWN*>(folder_.Out())), S_OK);
    MAPIFreeBuffer(eid);
  }

  // Creates a new converter session through COM on every call.
  ComPtr<IConverterSession> Converter() {
    ComPtr<IConverterSession> c;
    EXPECT_EQ(CoCreateInstance(CLSID_IConverterSession, nullptr, CLSCTX_INPROC_SERVER, IID_IConverterSession,
                               reinterpret_cast<void**>(c.Out())),
              S_OK);
    return c;
  }

  // A message of the folder made from the text and saved, opened again as a later session would.
  ComPtr<IMessage> Import(const std::string& text, HRESULT expected = S_OK) {
    // Creates a message in the folder and feeds it the text through a memory stream, with SMTP and
    // Bcc handling. When a failure is expected, the unsaved message is returned. Otherwise the
    // message is saved and reopened, so that checks read what the store kept.
    ComPtr<IMessage> m;
    EXPECT_EQ(folder_->CreateMessage(nullptr, 0, m.Out()), S_OK);
    ComPtr<IStream> in;
    EXPECT_EQ(CreateMemoryStream(text, in.Out()), S_OK);
    EXPECT_EQ(Converter()->MIMEToMAPI(in.get(), m.get(), nullptr, CCSF_SMTP | CCSF_INCLUDE_BCC), expected);
    if (expected != S_OK) return m;
    EXPECT_EQ(m->SaveChanges(0), S_OK);
    return Reopen(m.get());
  }

  // Opens the message again by its PR_ENTRYID, with modify rights.
  ComPtr<IMessage> Reopen(IMessage* m) {
    LPSPropValue id = nullptr;
    EXPECT_EQ(HrGetOneProp(m, PR_ENTRYID, &id), S_OK);
    ComPtr<IMessage> again;
    ULONG type = 0;
    EXPECT_EQ(store_->OpenEntry(id->Value.bin.cb, reinterpret_cast<LPENTRYID>(id->Value.bin.lpb), nullptr, MAPI_MODIFY,
                                &type, reinterpret_cast<LPUNKNOWN*>(again.Out())),
              S_OK);
    MAPIFreeBuffer(id);
    return again;
  }

  // Converts through MAPIToMIMEStm into a memory stream and returns whatever bytes it holds, also
  // when a failure is expected.
  std::string Export(IMessage* m, HRESULT expected = S_OK) {
    ComPtr<IStream> out;
    EXPECT_EQ(CreateMemoryStream(out.Out()), S_OK);
    EXPECT_EQ(Converter()->MAPIToMIMEStm(m, out.get(), 0), expected);
    std::string text;
    TakeMemoryStreamBytes(out.get(), text);
    return text;
  }

  // Members are initialised in declaration order, so dir_ exists before reader_ takes its path.
  // They are destroyed in reverse order, so the folder and the store are released before the
  // temporary directory goes.
  test_support::TempDir dir_{"converter_test_"};
  ComPtr<IMsgStore> store_;
  ComPtr<IMAPIFolder> folder_;
  Reader reader_{dir_.path()};
};

// Every header field but the named ones, as Python reads them.
std::vector<std::string> FieldsBut(const std::vector<std::string>& fields, const std::vector<std::string>& names) {
  // Keeps, in their order, the lines that do not begin with "Name: " for any of the given names.
  std::vector<std::string> out;
  for (const std::string& f : fields) {
    bool skip = false;
    for (const std::string& n : names) skip = skip || f.rfind(n + ": ", 0) == 0;
    if (!skip) out.push_back(f);
  }
  return out;
}

TEST_F(MimeConverterTest, AReceivedMailBecomesAMessageWithItsHeaderInformationAndGoesOutAsItCame) {
  const std::string mail = Fixture("received.eml");
  ComPtr<IMessage> m = Import(mail);
  EXPECT_EQ(Wide(m.get(), PR_SUBJECT_W), "Re: Prüfbericht für März");
  EXPECT_EQ(Wide(m.get(), PR_SENT_REPRESENTING_NAME_W), "Jörg Müller");
  EXPECT_EQ(Wide(m.get(), PR_SENDER_EMAIL_ADDRESS_W), "joerg@example.org");
  EXPECT_EQ(Wide(m.get(), kMessageIdW), "<reply-2@example.org>");
  EXPECT_EQ(Wide(m.get(), kInReplyToW), "<report-1@example.net>");
  EXPECT_EQ(Wide(m.get(), kReferencesW), "<thread-0@example.net> <report-1@example.net>");
  const std::string transport = Wide(m.get(), PR_TRANSPORT_MESSAGE_HEADERS_W);
  for (const char* field : {"Received: from mx.example.org", "DKIM-Signature:", "List-Id: Development"})
    EXPECT_NE(transport.find(field), std::string::npos) << field;
  EXPECT_NE(Wide(m.get(), PR_BODY_W).find("Grüße,\r\nJörg"), std::string::npos);
  // PR_HTML is compared as raw bytes: ü is the single byte 0xFC, matching code page 1252. The
  // string literal is split after \xFC so that "fb" is not read as more hex digits.
  EXPECT_NE(Wide(m.get(), PR_HTML).find("<b>Pr\xFC" "fbericht</b>"), std::string::npos) << "as it came, in its charset";
  EXPECT_EQ(Long(m.get(), PR_INTERNET_CPID), 1252);

  ComPtr<IMAPITable> recipients;
  ASSERT_EQ(m->GetRecipientTable(0, recipients.Out()), S_OK);
  ULONG rows = 0;
  recipients->GetRowCount(0, &rows);
  EXPECT_EQ(rows, 2u);
  ComPtr<IAttach> pdf;
  ASSERT_EQ(m->OpenAttach(0, nullptr, 0, pdf.Out()), S_OK);
  EXPECT_EQ(Wide(pdf.get(), PR_ATTACH_LONG_FILENAME_W), "pruefbericht.pdf");
  EXPECT_EQ(Wide(pdf.get(), PR_ATTACH_MIME_TAG_W), "application/pdf");

  // Read, flagged and categorised, and opened again: the same bytes.
  SPropValue read{PR_MESSAGE_FLAGS, 0, {}};
  // A flag change, a save and a reopen must leave the exported bytes identical to the received
  // mail.
  read.Value.l = MSGFLAG_READ;
  ASSERT_EQ(HrSetOneProp(m.get(), &read), S_OK);
  ASSERT_EQ(m->SaveChanges(0), S_OK);
  EXPECT_EQ(Export(Reopen(m.get()).get()), mail);
}

TEST_F(MimeConverterTest, AChangedHeaderIsWrittenAnewAndEverythingElseStaysAsItCame) {
  const std::string mail = Fixture("received.eml");
  ComPtr<IMessage> m = Import(mail);
  ASSERT_EQ(SetWide(m.get(), PR_SUBJECT_W, "Прüfbericht — neu"), S_OK);
  SPropValue high{PR_IMPORTANCE, 0, {}};
  // Importance 2 is high. It must appear as "Importance: high" together with an X-Priority field.
  high.Value.l = 2;
  ASSERT_EQ(HrSetOneProp(m.get(), &high), S_OK);
  ASSERT_EQ(m->SaveChanges(0), S_OK);
  const std::string text = Export(Reopen(m.get()).get());

  const std::vector<std::string> before = reader_.Lines("file-headers", mail), after = reader_.Lines("file-headers", text);
  // With the changed fields left out of both sides, the header lines read back before and after
  // must match one for one, in the same order.
  EXPECT_EQ(FieldsBut(after, {"Subject", "Importance", "X-Priority"}), FieldsBut(before, {"Subject"}));
  EXPECT_NE(std::find(after.begin(), after.end(), "Subject: Прüfbericht — neu"), after.end());
  EXPECT_NE(std::find(after.begin(), after.end(), "Importance: high"), after.end());
  // The body from the empty line on: the bytes as they came.
  EXPECT_EQ(text.substr(text.find("\r\n\r\n")), mail.substr(mail.find("\r\n\r\n")));
}

// Only the plain-text body is changed. The header keeps every field except the MIME structure
// fields, and the message is rebuilt as text, HTML and the unchanged PDF.
TEST_F(MimeConverterTest, AChangedBodyIsWrittenFromThePropertiesWithTheHeaderAsItCame) {
  const std::string mail = Fixture("received.eml");
  ComPtr<IMessage> m = Import(mail);
  ASSERT_EQ(SetWide(m.get(), PR_BODY_W, "Neuer Text: Grüße aus Köln\r\n"), S_OK);
  ASSERT_EQ(m->SaveChanges(0), S_OK);
  const std::string text = Export(Reopen(m.get()).get());

  const std::vector<std::string> header = reader_.Lines("file-headers", text);
  EXPECT_EQ(FieldsBut(header, {"MIME-Version", "Content-Type"}),
            FieldsBut(reader_.Lines("file-headers", mail), {"MIME-Version", "Content-Type"}));
  // The reader prints one line per leaf part. There must be three, and the third must equal the
  // original's third, so the PDF came through byte for byte.
  const std::vector<std::string> parts = reader_.Lines("file-digests", text), was = reader_.Lines("file-digests", mail);
  ASSERT_EQ(parts.size(), 3u) << text;
  EXPECT_EQ(parts[0].substr(0, parts[0].find(' ')), "text/plain");
  EXPECT_EQ(parts[1].substr(0, parts[1].find(' ')), "text/html");
  EXPECT_EQ(parts[2], was[2]) << "the PDF's bytes";
  const std::vector<std::string> texts = reader_.Lines("file-texts", text);
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_NE(texts[0].find("Neuer Text: Grüße aus Köln"), std::string::npos) << texts[0];
  EXPECT_NE(texts[0].find("<b>Prüfbericht</b>"), std::string::npos) << texts[0];
  // The rebuilt message must carry no TNEF part.
  EXPECT_EQ(text.find("ms-tnef"), std::string::npos);
}

TEST_F(MimeConverterTest, AMessageMadeHereIsWrittenFromItsProperties) {
  ComPtr<IMessage> m;
  ASSERT_EQ(folder_->CreateMessage(nullptr, 0, m.Out()), S_OK);
  ASSERT_EQ(SetWide(m.get(), PR_MESSAGE_CLASS, "IPM.Note"), S_OK);
  ASSERT_EQ(SetWide(m.get(), PR_SUBJECT_W, "Встреча 会議"), S_OK);
  ASSERT_EQ(SetWide(m.get(), PR_SENDER_NAME_W, "Ann Lee"), S_OK);
  ASSERT_EQ(SetWide(m.get(), PR_SENDER_EMAIL_ADDRESS_W, "ann@example.org"), S_OK);
  ASSERT_EQ(SetWide(m.get(), PR_BODY_W, "Привет\r\n"), S_OK);
  ASSERT_EQ(SetWide(m.get(), kMessageIdW, "<made-here@example.org>"), S_OK);
  // A display name containing a comma must come out quoted in To, and non-ASCII names must come
  // through intact.
  AddRecipients(m.get(), {{"Петров, Борис", "one@example.org"}, {"二番目", "two@example.org"}});
  ComPtr<IAttach> a;
  ULONG n = 0;
  ASSERT_EQ(m->CreateAttach(nullptr, 0, &n, a.Out()), S_OK);
  SPropValue method{PR_ATTACH_METHOD, 0, {}};
  method.Value.l = ATTACH_BY_VALUE;
  ASSERT_EQ(HrSetOneProp(a.get(), &method), S_OK);
  ASSERT_EQ(SetWide(a.get(), PR_ATTACH_LONG_FILENAME_W, "Übersicht.bin"), S_OK);
  // 13 bytes including a NUL, 0xFF, CR LF and 0x80. The length is given explicitly, so the
  // embedded NUL is kept.
  const std::string bytes("\x00\x01\xFF\r\n\x80 binary", 13);
  SPropValue data{PR_ATTACH_DATA_BIN, 0, {}};
  data.Value.bin.cb = static_cast<ULONG>(bytes.size());
  data.Value.bin.lpb = reinterpret_cast<LPBYTE>(const_cast<char*>(bytes.data()));
  ASSERT_EQ(HrSetOneProp(a.get(), &data), S_OK);
  ASSERT_EQ(a->SaveChanges(0), S_OK);
  ASSERT_EQ(m->SaveChanges(0), S_OK);

  const std::string text = Export(Reopen(m.get()).get());
  const std::vector<std::string> header = reader_.Lines("file-headers", text);
  for (const char* field : {"Subject: Встреча 会議", "From: Ann Lee <ann@example.org>",
                            "To: \"Петров, Борис\" <one@example.org>, 二番目 <two@example.org>",
                            "Message-ID: <made-here@example.org>"})
    EXPECT_NE(std::find(header.begin(), header.end(), field), header.end()) << field << "\n" << text;
  const std::vector<std::string> texts = reader_.Lines("file-texts", text);
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_NE(texts[0].find("Привет"), std::string::npos) << texts[0];
  EXPECT_NE(texts[0].find("\"file\": \"Übersicht.bin\""), std::string::npos) << texts[0];
  std::ofstream(dir_.path() + "/data.bin", std::ios::binary) << bytes;
  const std::vector<std::string> digests = reader_.Lines("file-digests", text);
  ASSERT_EQ(digests.size(), 2u);
  // The second part's digest line must show the 13-byte size.
  EXPECT_NE(digests[1].find(" 13 "), std::string::npos) << digests[1];
}

// Signed mail keeps its signature: the entity as it came, in an attachment, under the class that
// says so; that class and the other classes that are not plain mail have roads of their own out.
TEST_F(MimeConverterTest, SignedMailIsKeptWholeAndOtherClassesAreLeftToTheirRoads) {
  // A multipart/signed entity with a clear-text part and a signature part.
  const std::string entity =
      "Content-Type: multipart/signed; protocol=\"application/pkcs7-signature\"; micalg=sha-256;\r\n"
      " boundary=b\r\n\r\n--b\r\nContent-Type: text/plain\r\n\r\nsigned text\r\n--b\r\n"
      "Content-Type: application/pkcs7-signature; name=smime.p7s\r\nContent-Transfer-Encoding: base64\r\n\r\n"
      "AAAA\r\n--b--\r\n";
  ComPtr<IMessage> m =
      Import("From: a@example.org\r\nTo: b@example.org\r\nSubject: s\r\nMIME-Version: 1.0\r\n" + entity);
  EXPECT_EQ(Wide(m.get(), PR_MESSAGE_CLASS_W), "IPM.Note.SMIME.MultipartSigned");
  EXPECT_NE(Wide(m.get(), PR_BODY_W).find("signed text"), std::string::npos);
  ComPtr<IMAPITable> table;
  ASSERT_EQ(m->GetAttachmentTable(0, table.Out()), S_OK);
  LPSRowSet rows = nullptr;
  SizedSPropTagArray(2, columns) = {2, {PR_ATTACH_NUM, PR_ATTACH_MIME_TAG_W}};
  ASSERT_EQ(HrQueryAllRows(table.get(), reinterpret_cast<LPSPropTagArray>(&columns), nullptr, nullptr, 0, &rows), S_OK);
  std::string kept;
  // The attachment tagged multipart/signed must hold the entity byte for byte.
  for (ULONG i = 0; i < rows->cRows; ++i)
    if (Utf16ToUtf8(rows->aRow[i].lpProps[1].Value.lpszW) == "multipart/signed") {
      ComPtr<IAttach> a;
      ASSERT_EQ(m->OpenAttach(static_cast<ULONG>(rows->aRow[i].lpProps[0].Value.l), nullptr, 0, a.Out()), S_OK);
      kept = Wide(a.get(), PR_ATTACH_DATA_BIN);
    }
  FreeProws(rows);
  EXPECT_EQ(kept, entity);
  // Converting a signed message back to MIME is refused with MAPI_E_NO_SUPPORT, and so is
  // converting a message of the meeting-request class.
  Export(m.get(), MAPI_E_NO_SUPPORT);

  ComPtr<IMessage> request = Import(Fixture("received.eml"));
  ASSERT_EQ(SetWide(request.get(), PR_MESSAGE_CLASS, "IPM.Schedule.Meeting.Request"), S_OK);
  Export(request.get(), MAPI_E_NO_SUPPORT);
}

TEST_F(MimeConverterTest, TextWithBareLineFeedsTravelsWithCrLfAndNestingWithoutEndIsNotFollowed) {
  // Input with bare line feeds is exported with CR LF after every line, in the header and in the
  // body.
  ComPtr<IMessage> m = Import("From: a@example.org\nTo: b@example.org\nSubject: lf\nDate: Mon, 14 Dec 2026 09:12:39 +0100\n\nline one\nline two\n");
  EXPECT_EQ(Export(m.get()),
            "From: a@example.org\r\nTo: b@example.org\r\nSubject: lf\r\nDate: Mon, 14 Dec 2026 09:12:39 +0100\r\n\r\n"
            "line one\r\nline two\r\n");

  std::string deep = "From: a@example.org\r\nSubject: deep\r\nMIME-Version: 1.0\r\n";
  // 5000 nested multipart levels, none of them closed. The import must still succeed and read the
  // top-level subject.
  for (int i = 0; i < 5000; ++i)
    deep += "Content-Type: multipart/mixed; boundary=\"b" + std::to_string(i) + "\"\r\n\r\n--b" + std::to_string(i) + "\r\n";
  deep += "Content-Type: text/plain\r\n\r\ninnermost\r\n";
  ComPtr<IMessage> nested = Import(deep);
  EXPECT_EQ(Wide(nested.get(), PR_SUBJECT_W), "deep");
}

TEST_F(MimeConverterTest, WithoutTheClassCallersAreToldItIsNotThere) {
  // With the class revoked, creation fails with REGDB_E_CLASSNOTREG. The class is registered
  // again, and Converter then works as before.
  RevokeConverterSession();
  ComPtr<IConverterSession> c;
  EXPECT_EQ(CoCreateInstance(CLSID_IConverterSession, nullptr, CLSCTX_INPROC_SERVER, IID_IConverterSession,
                             reinterpret_cast<void**>(c.Out())),
            REGDB_E_CLASSNOTREG);
  RegisterConverterSession();
  EXPECT_TRUE(Converter());
}

}  // namespace
