// Export of stored messages to MIME text, read back by independent readers: Python's email
// package for the message, ytnef for "winmail.dat", xmllint for the item documents, libical
// for meeting requests. Items the export cannot read whole fail rather than leave a partial
// message behind.
#include "MailMapiTestSupport.h"
#include "Pelmora/mime/MimeCodecs.h"

#include <libical/ical.h>

#include "platform/outlook/mimetypes.h"
#include "platform/win/error.h"
#include "platform/win/registry.h"

namespace mailmapi_test {
namespace {

using conversion_test::PinnedZone;
using conversion_test::TimeText;
using conversion_test::Utc;

// Reads answer at most 100 bytes at a time, as a stream may.
class TrickleStream : public wrapper_test::FaultyStream {
 public:
  using FaultyStream::FaultyStream;
  // Caps every request at 100 bytes before passing it to FaultyStream, so a caller gets the whole
  // data only if it keeps reading until the stream reports the end; the 70000-byte attachment
  // below takes 700 such reads.
  HRESULT Read(void* pv, ULONG cb, ULONG* read) override { return FaultyStream::Read(pv, cb > 100 ? 100 : cb, read); }
};

// Wraps each attachment so that any stream opened from it hands out data in the small reads of
// TrickleStream.
class TrickleAttach : public wrapper_test::HookedAttach {
 public:
  using HookedAttach::HookedAttach;
  HRESULT OpenProperty(ULONG tag, LPCIID iid, ULONG opts, ULONG flags, LPUNKNOWN* out) override {
    HRESULT hr = HookedAttach::OpenProperty(tag, iid, opts, flags, out);
    // Only a successful open asked for IStream is wrapped; failures, a null interface ID and other
    // interfaces go back unchanged.
    if (FAILED(hr) || !iid || *iid != IID_IStream) return hr;
    *out = static_cast<IStream*>(
        MakeComObject<TrickleStream>(ComPtr<IStream>::Attach(static_cast<IStream*>(*out))).Detach());
    return hr;
  }
};

// A message whose attachment brokenAttach cannot be opened, whose other attachments hand out
// their data in small reads, and which may hide its entry ID.
class AwkwardMessage : public wrapper_test::HookedMessage {
 public:
  using HookedMessage::HookedMessage;
  // ~0u matches none of the attachment numbers these tests create, so by default every attachment
  // opens.
  ULONG brokenAttach = ~0u;
  bool hideEntryId = false;
  // The chosen attachment fails before the wrapped message is asked; every other attachment that
  // opens is wrapped in TrickleAttach with a default hook.
  HRESULT OpenAttach(ULONG n, LPCIID i, ULONG f, LPATTACH* a) override {
    if (n == brokenAttach) return MAPI_E_NOT_FOUND;
    HRESULT hr = HookedMessage::OpenAttach(n, i, f, a);
    if (FAILED(hr)) return hr;
    *a = MakeComObject<TrickleAttach>(ComPtr<IAttach>::Attach(*a), wrapper_test::StreamHook()).Detach();
    return hr;
  }
  // With hideEntryId set, any entry ID in the result is turned into an error value, as a store
  // without one would return it.
  HRESULT GetProps(LPSPropTagArray t, ULONG f, ULONG* c, LPSPropValue* v) override {
    HRESULT hr = HookedMessage::GetProps(t, f, c, v);
    if (FAILED(hr) || !hideEntryId) return hr;
    // Matching on the property ID alone catches the entry ID whatever type the caller asked for it
    // in.
    for (ULONG k = 0; k < *c; ++k) {
      if (PROP_ID((*v)[k].ulPropTag) == PROP_ID(PR_ENTRYID)) {
        (*v)[k].ulPropTag = PROP_TAG(PT_ERROR, PROP_ID(PR_ENTRYID));
        (*v)[k].Value.err = MAPI_E_NOT_FOUND;
        // MAPI's warning for a result that holds error values; if no entry ID was requested, the
        // base result stands.
        hr = MAPI_W_ERRORS_RETURNED;
      }
    }
    return hr;
  }
};

// Builds the items the tests export: recipients, file attachments, MIME type registrations and a
// mail with many kinds of envelope data.
class ExportTest : public MailFixture {
 protected:
  // Adds one recipient row of four properties: a wide display name, 8-bit address and address
  // type, and the recipient type.
  void AddRecipient(IMessagePtr& m, const std::string& name, const char* address, LONG type) {
    // v[0] points into this buffer, so it must outlive the ModifyRecipients call below.
    std::u16string wide = Utf8ToUtf16(name);
    SPropValue v[4]{};
    v[0].ulPropTag = PR_DISPLAY_NAME_W;
    v[0].Value.lpszW = wide.data();
    v[1].ulPropTag = PR_EMAIL_ADDRESS;
    v[1].Value.lpszA = const_cast<char*>(address);
    v[2].ulPropTag = PR_ADDRTYPE;
    v[2].Value.lpszA = const_cast<char*>("SMTP");
    v[3].ulPropTag = PR_RECIPIENT_TYPE;
    v[3].Value.l = type;
    // One entry with four properties; the middle field is reserved and stays 0.
    ADRLIST list{1, {{0, 4, v}}};
    // A failed ASSERT here returns only from this helper; the test itself carries on.
    ASSERT_EQ(m->ModifyRecipients(MODRECIP_ADD, &list), S_OK);
  }
  // With mimeTag null, the tests expect the export to take the type from the name's extension,
  // e.g. ".pdf" after RegisterType.
  void AddFile(IMessagePtr& m, const char* name, const std::string& data, const char* mimeTag = nullptr) {
    ASSERT_EQ(m.AddBinaryAttachment(data.data(), static_cast<ULONG>(data.size()), name, nullptr, mimeTag), S_OK);
  }
  // Writes "Content Type" under the extension's key in HKEY_CLASSES_ROOT, the place the export is
  // expected to look up a type for a file name.
  void RegisterType(const char* extension, const char* type) {
    RegKey key;
    ASSERT_EQ(RegCreateKeyExA(HKEY_CLASSES_ROOT, extension, 0, nullptr, 0, KEY_SET_VALUE, nullptr, key.Out(), nullptr),
              ERROR_SUCCESS);
    // REG_SZ data is counted with its terminating NUL, hence strlen + 1.
    ASSERT_EQ(RegSetValueExA(key.get(), "Content Type", 0, REG_SZ, reinterpret_cast<const BYTE*>(type),
                             static_cast<DWORD>(std::strlen(type) + 1)),
              ERROR_SUCCESS);
  }
  // A mail with an envelope in several scripts, a body and attachments of each kind.
  IMessagePtr Mail() {
    // The subject and sender name mix Latin, Polish and Cyrillic characters, so the export must
    // encode the header fields to keep them.
    IMessagePtr m = NewItem("IPM.Note");
    SetWide(m, PR_SUBJECT, "Grüße € Отчёт");
    SetWide(m, PR_SENDER_NAME, "Zdzisław Kowalski");
    m.SetStringProp(PR_SENDER_EMAIL_ADDRESS, "zk@example.pl");
    m.SetBody("Line one\r\nLine two\r\n");
    AddRecipient(m, "Jörg Müller", "joerg@example.org", MAPI_TO);
    AddRecipient(m, "Bob", "bob@example.com", MAPI_CC);
    AddRecipient(m, "Hidden", "hidden@example.net", MAPI_BCC);
    // A recipient of type 0 and one with bits set beyond MAPI_TO: the first test expects neither
    // in To, Cc or Bcc.
    AddRecipient(m, "Nobody", "type0@example.net", 0);
    AddRecipient(m, "Flagged", "flagged@example.net", MAPI_TO | 0x10000000);
    // The delivery time is 12:00 and the submit time 11:59; the expected Date of 12:00 shows the
    // delivery time is the one written.
    SetTime(m, PR_MESSAGE_DELIVERY_TIME, Utc(2024, 3, 1, 12));
    SetTime(m, PR_CLIENT_SUBMIT_TIME, Utc(2024, 3, 1, 11, 59));
    return m;
  }
};

TEST_F(ExportTest, MailReadByPythonsEmailPackage) {
  // Pinning the zone to UTC makes the expected Date end in +0000.
  PinnedZone zone{"UTC"};  // the Date field is written in local time
  RegisterType(".pdf", "application/pdf");
  // "noslash" is no type/subtype pair, so strange.odd is expected as application/octet-stream.
  RegisterType(".odd", "noslash");
  IMessagePtr m = Mail();
  // The explicit length of 16 keeps the embedded NUL and the 0xFF byte; the test expects all 16
  // bytes back.
  AddFile(m, "report.pdf", std::string("%PDF-1.4\0binary\xff", 16));
  // An explicit MIME tag wins over an extension that has no registered type.
  AddFile(m, "photo.unknownext", "PNG", "image/png");
  AddFile(m, "strange.odd", "x");
  // A name without an extension gets its type from the tag alone.
  AddFile(m, "notes", "plain text", "text/plain");
  // An embedded message.
  {
    ComPtr<IAttach> a;
    // Returns the embedded message and, through a, the attachment that holds it.
    IMessagePtr inner = wrapper_test::NewEmbeddedMessage(m, "inner", a);
    ASSERT_TRUE(inner);
    inner.SetStringProp(PR_MESSAGE_CLASS, "IPM.Note");
    SetWide(inner, PR_SUBJECT, "Inner subject");
    inner.SetBody("inner body");
    // The inner message is saved first, then its attachment, then the outer message at the next
    // save; a container saved first would not hold the newer content.
    ASSERT_EQ(inner->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
    ASSERT_EQ(a->SaveChanges(FORCE_SAVE), S_OK);
  }
  ASSERT_EQ(m->SaveChanges(KEEP_OPEN_READWRITE), S_OK);

  // Export's second argument is 0 here, as in every test that expects no TNEF part.
  std::string text = Export(m, 0);
  // The script sees the parsed export as msg; each print gives one line of the expected text.
  std::string seen = Python(text,
                            "print(msg['User-Agent'])\n"
                            "print(msg['From'])\n"
                            "print(msg['To']); print(msg['Cc']); print(msg['Bcc'])\n"
                            "print(msg['Subject'])\n"
                            "print(msg['X-ARVO-ENTRYID'] != '')\n"
                            "print(msg['Date'])\n"
                            "for part in msg.iter_parts():\n"
                            "    print(part.get_content_type(), part.get_filename(), len(part.get_payload(decode=True) or b''))\n"
                            "body = msg.get_body(('plain',))\n"
                            "print(repr(body.get_content()))\n"
                            "inner = [p for p in msg.iter_parts() if p.get_content_type() == 'message/rfc822'][0]\n"
                            "sub = inner.get_content()\n"
                            "print(sub['Subject'], '|', sub['User-Agent'], '|', sub.get_content().strip())\n");
  // The body length of 18 is the two 9-character lines "Line one\n" and "Line two\n". The embedded
  // message shows 0 because the email package decodes no payload for a message/rfc822 part, which
  // yields None and so b''.
  EXPECT_EQ(seen,
            "ZEMTRA Arvolin  1.1.0106\n"
            "Zdzisław Kowalski <zk@example.pl>\n"
            "Jörg Müller <joerg@example.org>\n"
            "Bob <bob@example.com>\n"
            "Hidden <hidden@example.net>\n"
            "Grüße € Отчёт\n"
            "True\n"
            "Fri, 01 Mar 2024 12:00:00 +0000\n"
            "text/plain None 18\n"
            "application/pdf report.pdf 16\n"
            "image/png photo.unknownext 3\n"
            "application/octet-stream strange.odd 1\n"
            "text/plain notes 10\n"
            "message/rfc822 inner 0\n"
            "'Line one\\nLine two\\n'\n"
            "Inner subject | ZEMTRA Arvolin  1.1.0106 | inner body\n")
      << text;
}

// An embedded message is opened read-only and has no entry ID of its own: items of every
// class are kept all the same, groupware items with their document (and TNEF where a
// top-level item has it too), meeting and task requests as TNEF.
TEST_F(ExportTest, EmbeddedItemsOfEveryClassAreKept) {
  // A zone other than UTC shows that the start-date is still written in UTC ("Z"), not shifted to
  // local time.
  PinnedZone zone{"Europe/Berlin"};
  IMessagePtr m = Mail();
  const char* classes[] = {"IPM.Appointment", "IPM.Schedule.Meeting.Request", "IPM.TaskRequest",
                           "IPM.Contact",     "IPM.Task",                     "IPM.Note"};
  for (const char* cls : classes) {
    ComPtr<IAttach> a;
    IMessagePtr inner = wrapper_test::NewEmbeddedMessage(m, cls, a);
    ASSERT_TRUE(inner);
    inner.SetStringProp(PR_MESSAGE_CLASS, cls);
    SetWide(inner, PR_SUBJECT, std::string("about ") + cls);
    // The same 6-byte search key on every inner item.
    ASSERT_EQ(inner.HrSetBinaryProp(PR_SEARCH_KEY, 6, reinterpret_cast<const BYTE*>("uid-in")), S_OK);
    // Tag looks up the field by its name in the field table, so these resolve to the named
    // calendar properties.
    SetTime(inner, Tag("CalStart"), Utc(2024, 5, 6, 8));
    SetTime(inner, Tag("CalEnd"), Utc(2024, 5, 6, 9));
    inner.SetStringProp(PR_SENDER_EMAIL_ADDRESS, "org@example.org");
    inner.SetBody("inner body");
    ASSERT_EQ(inner->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
    ASSERT_EQ(a->SaveChanges(FORCE_SAVE), S_OK);
  }
  ASSERT_EQ(m->SaveChanges(KEEP_OPEN_READWRITE), S_OK);

  std::string text = Export(m, 0);
  std::string seen = Python(text,
                            "for p in msg.iter_parts():\n"
                            "    if p.get_content_type() != 'message/rfc822': continue\n"
                            "    sub = p.get_content()\n"
                            "    parts = [q.get_content_type() for q in sub.walk() if not q.is_multipart()]\n"
                            "    print(p.get_filename(), '|', sub['X-Kolab-Type'], '|', ' '.join(parts))\n"
                            "    for q in sub.walk():\n"
                            "        if q.get_content_type() == 'application/x-vnd.kolab.event':\n"
                            "            print(q.get_payload(decode=True).decode().count('<start-date>2024-05-06T08:00:00Z'))\n");
  // Expected per class: appointments and tasks carry their document and TNEF, contacts only their
  // document, meeting and task requests only TNEF and no groupware type header, and a plain note
  // only text.
  EXPECT_EQ(seen,
            "IPM.Appointment | application/x-vnd.kolab.event | text/plain application/x-vnd.kolab.event "
            "application/ms-tnef\n"
            "1\n"
            "IPM.Schedule.Meeting.Request | None | text/plain application/ms-tnef\n"
            "IPM.TaskRequest | None | text/plain application/ms-tnef\n"
            "IPM.Contact | application/x-vnd.kolab.contact | text/plain application/x-vnd.kolab.contact\n"
            "IPM.Task | application/x-vnd.kolab.task | text/plain application/x-vnd.kolab.task application/ms-tnef\n"
            "IPM.Note | None | text/plain\n")
      << text;
}

TEST_F(ExportTest, TnefForRichRecipientsIsReadByYtnef) {
  IMessagePtr m = Mail();
  ASSERT_EQ(m->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
  // With 1, the export is expected to add "winmail.dat" beside the text.
  std::string text = Export(m, 1);
  // The script writes the TNEF next to the input file named in sys.argv[1], then has ytnefprint
  // read it.
  std::string seen = Python(text,
                            "import os, sys\n"
                            "for part in msg.iter_parts():\n"
                            "    print(part.get_content_type(), part.get_filename())\n"
                            "    if part.get_filename() == 'winmail.dat':\n"
                            "        open(os.path.join(os.path.dirname(sys.argv[1]), 'winmail.dat'), 'wb')"
                            ".write(part.get_payload(decode=True))\n"
                            "print(msg.get_body(('html', 'plain')).get_content_type())\n"
                            "import subprocess\n"
                            "print(subprocess.run(['ytnefprint', '-v', os.path.join(os.path.dirname(sys.argv[1]), "
                            "'winmail.dat')], capture_output=True).stdout.decode('utf-8', 'replace'))\n");
  // The order matters: the plain text part first, then the TNEF; with no HTML in the mail, the
  // body found is the plain one.
  EXPECT_NE(seen.find("text/plain None\napplication/ms-tnef winmail.dat\ntext/plain\n"), std::string::npos) << seen;
  EXPECT_NE(seen.find("Grüße € Отчёт"), std::string::npos) << seen;  // ytnef shows the subject from the stream
}

// A note holding a plain body and HTML, exported once without and once with RTF.
TEST_F(ExportTest, HtmlForPlainRecipientsOnly) {
  IMessagePtr m = NewItem("IPM.Note");
  m.SetBody("plain");
  m.SetHtml("<p>html</p>");
  ASSERT_EQ(m->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
  const char* script =
      "print(msg.get_content_type())\n"
      "for p in msg.iter_parts(): print(p.get_content_type(), p.get_content().strip())\n";
  // Both bodies side by side, the plain one first.
  const char* alternative = "multipart/alternative\ntext/plain plain\ntext/html <p>html</p>\n";
  // The HTML the import wrote, without RTF beside it, is not lost.
  EXPECT_EQ(Python(Export(m, 0), script), alternative);
  // RTF added beside the HTML must not replace the HTML in the plain-recipient export.
  m.WriteRTF("{\\rtf1\\ansi plain}");
  ASSERT_EQ(m->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
  EXPECT_EQ(Python(Export(m, 0), script), alternative);
  // Rich recipients find the HTML in TNEF.
  EXPECT_EQ(Python(Export(m, 1), "print(msg.get_body(('html',)))\n"), "None\n");
}

// The plain body goes out in the charset that holds it: the message's code page, Windows-1252
// without one, UTF-8 where neither holds every character. A body held 8-bit keeps its bytes.
TEST_F(ExportTest, PlainBodyInTheCharsetThatHoldsIt) {
  // One export per case; the bytes are checked in memory and the charsets by one Python run at the
  // end.
  struct Case {
    const char* body;  // UTF-8
    bool wide;         // held wide; else 8-bit, in the code page's charset (or ANSI)
    LONG codePage;     // PR_INTERNET_CPID, 0 for none
    const char* charset;
    const char* bytes;  // as written
  } cases[] = {
      {"Preis: 10 €", true, 0, "windows-1252", "Preis: 10 \x80"},
      {"plain", true, 0, "us-ascii", "plain"},
      {"Привет, Ωμέγα 日本 🎉", true, 0, "utf-8", "Привет, Ωμέγα 日本 🎉"},
      {"Привет", true, 20866, "koi8-r", "\xf0\xd2\xc9\xd7\xc5\xd4"},
      {"Привет 日本", true, 20866, "utf-8", "Привет 日本"},
      {"Zażółć", true, 28592, "iso-8859-2", "Za\xbf\xf3\xb3\xe6"},
      {"Straße 🎉", true, 65001, "utf-8", "Straße 🎉"},
      // As imports before the wide body left it: the bytes in the code page's charset.
      {"Straße 🎉", false, 65001, "utf-8", "Straße 🎉"},
      {"Preis: 10 €", false, 0, "windows-1252", "Preis: 10 \x80"},
  };
  TempDir work;
  std::string files, expected;
  // Each case gets a fresh item, so no code page or body carries over from the case before.
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.body);
    IMessagePtr m = NewItem("IPM.Note");
    // A wide body goes through SetWide; an 8-bit one is stored as bytes.
    if (c.wide) {
      SetWide(m, PR_BODY, c.body);
    } else {
      // With a code page the UTF-8 text is stored as is; without one it is first converted to the
      // ANSI code page, and the test expects that to give the windows-1252 bytes.
      m.SetBody(c.codePage ? c.body : Utf8ToAnsi(c.body).c_str());
    }
    // PR_INTERNET_CPID is set only when the case names one; 0 leaves it absent.
    if (c.codePage) SetLong(m, PR_INTERNET_CPID, c.codePage);
    ASSERT_EQ(m->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
    // In the mixed Cyrillic and Japanese case, koi8-r cannot hold the Japanese characters, so
    // UTF-8 is expected despite the code page.
    std::string text = Export(m, 0);
    mail::Message parsed;
    parsed.parseFrom(text);
    // memoText holds the body bytes as written, before any charset decoding, which is why the
    // cases list raw bytes.
    EXPECT_EQ(parsed.memoText().text(), c.bytes);
    std::string file = work.file(std::to_string(i) + ".eml");
    // Binary mode keeps the line ends and 8-bit bytes exactly as exported.
    std::ofstream(file, std::ios::binary) << text;
    files += " " + file;
    expected += std::string(c.charset) + " " + c.body + "\n";
  }
  // One reader for all of them: the email package's charset and text of each.
  std::ofstream(work.file("read.py")) << "import email, email.policy, sys\n"
                                         "for name in sys.argv[1:]:\n"
                                         "    msg = email.message_from_binary_file(open(name, 'rb'), "
                                         "policy=email.policy.default)\n"
                                         "    print(msg.get_content_charset(), msg.get_content().strip())\n";
  // stderr is merged so that a Python error shows up in the mismatch instead of being lost.
  EXPECT_EQ(RunCommand("python3 " + work.file("read.py") + files + " 2>&1"), expected);
}

// One attachment that cannot be opened is left out, the others stay whole however their
// streams hand out the data.
TEST_F(ExportTest, AnAttachmentThatCannotBeOpenedIsLeftOutAndTheOthersReadWhole) {
  IMessagePtr m = NewItem("IPM.Note");
  // 70000 bytes is far more than a single 100-byte read, so a reader that stops after one short
  // read truncates the data.
  std::string big(70000, 'x');
  // Every seventh byte is a letter, so a 100-byte chunk that is dropped, repeated or misplaced
  // changes the hash.
  for (size_t i = 0; i < big.size(); i += 7) big[i] = static_cast<char>('a' + i % 26);
  AddFile(m, "first.bin", big, "application/octet-stream");
  AddFile(m, "broken.bin", "zzz", "application/octet-stream");
  AddFile(m, "last.bin", "tail", "application/octet-stream");
  ASSERT_EQ(m->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
  // The wrapper takes its own reference to the stored message; the export sees only the wrapper.
  auto awkward = MakeComObject<AwkwardMessage>(ComPtr<IMessage>(static_cast<IMessage*>(m.GetMapiProp())));
  // 1 is the second attachment, broken.bin; the expected output lists only first.bin and last.bin.
  awkward->brokenAttach = 1;
  // The IMessagePtr is built from a raw pointer; the awkward ComPtr keeps the object alive for the
  // call.
  std::string text = Export(IMessagePtr(awkward.get()), 0);
  TempDir files;
  // Reference copies of the data the export should keep, hashed by sha1sum.
  std::ofstream(files.file("first.bin"), std::ios::binary) << big;
  std::ofstream(files.file("last.bin"), std::ios::binary) << "tail";
  // awk swaps sha1sum's "hash name" order into the "name hash" order that the Python print uses.
  EXPECT_EQ(Python(text,
                   "import hashlib\n"
                   "for p in msg.iter_attachments(): print(p.get_filename(), "
                   "hashlib.sha1(p.get_payload(decode=True)).hexdigest())\n"),
            RunCommand("cd " + files.path() + " && sha1sum first.bin last.bin | awk '{print $2, $1}'"));
}

// What would leave an incomplete message fails the export instead.
TEST_F(ExportTest, AnItemThatCannotBeReadWholeFailsTheExport) {
  IMessagePtr m = Mail();
  ASSERT_EQ(m->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
  auto hooked = MakeComObject<AwkwardMessage>(ComPtr<IMessage>(static_cast<IMessage*>(m.GetMapiProp())));
  // The recipient table fails; the export must report exactly that error instead of a message
  // without recipients.
  hooked->recipientTableError = MAPI_E_CALL_FAILED;
  HRESULT hr = S_OK;
  // With a result pointer passed, the failure is expected in hr; the text returned is not used.
  Export(IMessagePtr(hooked.get()), 0, FALSE, &hr);
  EXPECT_EQ(hr, MAPI_E_CALL_FAILED);

  // A body stream that breaks off.
  hooked->recipientTableError = S_OK;
  // Each stream the message opens now fails after 4 reads, and a message with a cut-off body must
  // fail too.
  hooked->streamHook = [](wrapper_test::FaultyStream& s) { s.failReadAfter = 4; };
  Export(IMessagePtr(hooked.get()), 0, FALSE, &hr);
  EXPECT_TRUE(FAILED(hr));

  // A task request travels only as TNEF; without an entry ID it has no body at all.
  IMessagePtr request = NewItem("IPM.TaskRequest");
  request.SetBody("do it");
  ASSERT_EQ(request->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
  auto noId = MakeComObject<AwkwardMessage>(ComPtr<IMessage>(static_cast<IMessage*>(request.GetMapiProp())));
  // The request's properties now report its entry ID as not found.
  noId->hideEntryId = true;
  Export(IMessagePtr(noId.get()), 1, FALSE, &hr);
  // Without an entry ID the export gives MAPI_E_INVALID_ENTRYID rather than a request with no
  // body.
  EXPECT_EQ(hr, MAPI_E_INVALID_ENTRYID);
  // With its entry ID: "winmail.dat" only, no text.
  std::string text = Export(request, 1);
  // The text part stays in the structure, yet the correlator equals the entry ID header, tying the
  // TNEF to the item.
  EXPECT_EQ(Python(text, "for p in msg.walk(): print(p.get_content_type(), p.get_filename())\n"
                         "print(msg['X-MS-TNEF-Correlator'] == msg['X-ARVO-ENTRYID'])\n"),
            "multipart/mixed None\ntext/plain None\napplication/ms-tnef winmail.dat\nTrue\n");
  // The body text appears nowhere in the output, so it was not written out as a text part.
  EXPECT_EQ(text.find("do it"), std::string::npos);
}

TEST_F(ExportTest, DisplayNamesFromAnsiAreSizedForUtf8) {
  std::string out;
  // Each of these bytes becomes three bytes of UTF-8.
  ASSERT_TRUE(DisplayNameToUtf8("\x80\x80\x80\x80", nullptr, out));
  EXPECT_EQ(out, "€€€€");
  // A wide name, when given, wins over the 8-bit one.
  ASSERT_TRUE(DisplayNameToUtf8("ignored", u"Łukasz", out));
  EXPECT_EQ(out, "Łukasz");
  // With neither name the call reports failure.
  EXPECT_FALSE(DisplayNameToUtf8(nullptr, nullptr, out));
}

class GroupwareExportTest : public ExportTest {};

TEST_F(GroupwareExportTest, AContactBecomesAnItemMessageWithItsDocument) {
  // The class is given in lower case, and the test still expects a contact.
  IMessagePtr c = NewItem("ipm.contact");  // the class in any case
  SetWide(c, Tag("GivenName"), "Łukasz");
  SetWide(c, Tag("Surname"), "Ömer");
  // The search key becomes the Subject, "uid-7" in the expected output.
  ASSERT_EQ(c.HrSetBinaryProp(PR_SEARCH_KEY, 5, reinterpret_cast<const BYTE*>("uid-7")), S_OK);
  AddFile(c, "card.txt", "own attachment", "text/plain");
  c.SetStringProp(PR_SENDER_EMAIL_ADDRESS, "someone@example.org");
  ASSERT_EQ(c->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
  // The account as the sender, as other Kolab clients write it, and a line for mail programs.
  CMailMAPI converter(table.get());
  // With an identity set, the From field is the account, not the item's own sender.
  converter.identityAddress = "ann@example.org";
  converter.identityName = "Ann Lée";
  mail::Message out;
  // Exported straight into a mail::Message, then serialized below for the reader.
  ASSERT_EQ(converter.ExportMessage(c, book.get(), out, FALSE), S_OK);
  std::string text;
  out.serializeTo(text);
  std::string seen = Python(text,
                            "print(msg['X-Kolab-Type'], '|', msg['Subject'], '|', msg['X-MS-TNEF-Correlator'])\n"
                            "print(msg['From'])\n"
                            "parts = list(msg.iter_parts())\n"
                            "print(parts[0].get_content_type(), repr(parts[0].get_content()))\n"
                            "for p in parts[1:]: print(p.get_content_type(), p.get_filename(), p['Content-Description'], "
                            "p['Content-Transfer-Encoding'])\n"
                            "open(sys.argv[1] + '.xml', 'wb').write(parts[1].get_payload(decode=True))\n");
  // Expected: no TNEF correlator for a contact, an explanatory text part first, the XML document
  // quoted-printable, and the contact's own attachment after it in base64.
  EXPECT_EQ(seen,
            "application/x-vnd.kolab.contact | uid-7 | None\n"
            "Ann Lée <ann@example.org>\n"
            "text/plain 'This is a Kolab groupware item (a contact); a client that reads Kolab items shows it as "
            "such.\\n'\n"
            "application/x-vnd.kolab.contact contact.xml contact quoted-printable\n"
            "text/plain card.txt None base64\n")
      << text;
  // Without an identity the item's own sender stays.
  EXPECT_EQ(Python(Export(c), "print(msg['From'])\n"), "someone@example.org\n");

  // The identity of a store: its sender address, else its user at its server.
  IMsgStorePtr settings(store);
  // With only a user and a server in the store, the address is built as user@server and the name
  // stays empty.
  settings.SetNamedProp(K_IMAP_USERNAME, PT_STRING8, "alice");
  settings.SetNamedProp(K_IMAP_SERVER, PT_STRING8, "imap.example.org");
  converter.TakeIdentityFrom(store.get());
  EXPECT_EQ(converter.identityAddress + "|" + converter.identityName, "alice@imap.example.org|");
  // Sender address and name, once set, take precedence over user@server.
  settings.SetNamedProp(K_IMAP_SENDEREMAIL, PT_STRING8, "alice@example.org");
  // The 8-bit name comes back as UTF-8, "Alice Müller".
  settings.SetNamedProp(K_IMAP_SENDERNAME, PT_STRING8, "Alice M\xfcller");
  converter.TakeIdentityFrom(store.get());
  EXPECT_EQ(converter.identityAddress + "|" + converter.identityName, "alice@example.org|Alice Müller");
  mail::Message parsed;
  parsed.parseFrom(text);
  // The first attachment of the parsed message is the contact document.
  std::string xml = parsed.attachments().get(0)->content();
  // xmllint must report no errors for the document.
  EXPECT_EQ(kolab_test::XmllintErrors(xml), "");
  EXPECT_NE(xml.find("<given-name>Łukasz</given-name>"), std::string::npos) << xml;
}

TEST_F(GroupwareExportTest, AnAppointmentCarriesItsDocumentAndTnef) {
  IMessagePtr a = NewItem("IPM.Appointment");
  SetWide(a, Tag("Subject"), "Planung");
  SetTime(a, Tag("CalStart"), Utc(2024, 5, 6, 8));
  SetTime(a, Tag("CalEnd"), Utc(2024, 5, 6, 9));
  // A binary key with a byte above 0x7F; the Subject is expected as its upper-case hex, "01FF".
  BYTE key[] = {0x01, 0xFF};
  ASSERT_EQ(a.HrSetBinaryProp(PR_SEARCH_KEY, sizeof key, key), S_OK);
  ASSERT_EQ(a->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
  std::string seen = Python(Export(a),
                            "print(msg['Subject'], msg['X-MS-TNEF-Correlator'] == msg['X-ARVO-ENTRYID'])\n"
                            "for p in msg.iter_attachments(): print(p.get_content_type(), p.get_filename())\n");
  // Both the event document and the TNEF, with the correlator equal to the entry ID header.
  EXPECT_EQ(seen, "01FF True\napplication/x-vnd.kolab.event event.xml\napplication/ms-tnef winmail.dat\n");
}

TEST_F(GroupwareExportTest, MeetingRequestsAsICalendarWhenSentAndAsTnefInAFolder) {
  PinnedZone zone{"Europe/Berlin"};
  IMessagePtr m = NewItem("IPM.Schedule.Meeting.Request");
  SetTime(m, Named(PSETID_Appointment, 0x820D, PT_SYSTIME), Utc(2024, 5, 6, 8));
  SetTime(m, Named(PSETID_Appointment, 0x820E, PT_SYSTIME), Utc(2024, 5, 6, 9));
  m.SetStringProp(PR_SENDER_EMAIL_ADDRESS, "org@example.org");
  SetWide(m, PR_SUBJECT, "Meeting");
  ASSERT_EQ(m->SaveChanges(KEEP_OPEN_READWRITE), S_OK);

  // TRUE marks the export as sent; a sent request is expected as a single text/calendar body.
  std::string sent = Export(m, 0, TRUE);
  std::string seen = Python(sent,
                            "print(msg.get_content_type(), msg.get_param('method'), msg.get_content_charset(), "
                            "msg['Content-Transfer-Encoding'])\n"
                            "open(sys.argv[1] + '.ics', 'wb').write(msg.get_payload(decode=True))\n"
                            "print(open(sys.argv[1] + '.ics').read().count('BEGIN:VEVENT'))\n");
  // One part: method REQUEST, charset utf-8, base64 transfer encoding, and exactly one VEVENT.
  EXPECT_EQ(seen, "text/calendar REQUEST utf-8 base64\n1\n");
  mail::Message parsed;
  parsed.parseFrom(sent);
  // memoText holds the decoded calendar text, which libical parses on its own.
  icalcomponent* calendar = icalparser_parse_string(parsed.memoText().text().c_str());
  ASSERT_TRUE(calendar);
  icalcomponent* event = icalcomponent_get_first_component(calendar, ICAL_VEVENT_COMPONENT);
  ASSERT_TRUE(event);
  EXPECT_EQ(icaltime_as_timet(icalcomponent_get_dtstart(event)), 1714982400);  // 2024-05-06 08:00 UTC
  EXPECT_STREQ(icalcomponent_get_summary(event), "Meeting");
  // The parsed tree is owned by the test and must be freed.
  icalcomponent_free(calendar);

  // The same request exported as stored in a folder is expected to travel as "winmail.dat"
  // instead.
  std::string stored = Export(m, 1, FALSE);
  EXPECT_EQ(Python(stored, "print(msg['X-MS-TNEF-Correlator'] is not None, msg.get_content_type())\n"
                           "for p in msg.iter_attachments(): print(p.get_filename())\n"),
            "True multipart/mixed\nwinmail.dat\n");
}

TEST_F(GroupwareExportTest, OtherClassesTakeTheGenericPath) {
  // A class that merely starts with "IPM.Contact" is expected to take the generic path, like
  // IPM.Post.
  for (const char* cls : {"IPM.Post", "IPM.Contact.Custom"}) {
    IMessagePtr m = NewItem(cls);
    m.SetBody("generic");
    ASSERT_EQ(m->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
    // The generic path writes no groupware type header and keeps the plain body.
    EXPECT_EQ(Python(Export(m, 0), "print(msg['X-Kolab-Type'], msg.get_content().strip())\n"), "None generic\n") << cls;
  }
}

}  // namespace
}  // namespace mailmapi_test

namespace mailmapi_test {
namespace {

TEST(BodyHelpers, HtmlWrappedIntoRtfAndRtfReducedToText) {
  // In the expected RTF, the braces are escaped, the tab becomes \tab, byte 0xE9 becomes \'e9, and
  // each tag sits in its own htmltag group.
  std::string rtf = HtmlToRtf("<p>a{b}\tc\xe9</p>\r\n<br>", 65001);
  EXPECT_EQ(rtf.rfind("{\\rtf1\\ansi\\ansicpg0\\fromhtml1\\deff0{\\fonttbl\r\n{\\f0\\fswiss\\fcharset0 Arial;}", 0), 0u)
      << rtf;
  EXPECT_NE(rtf.find("{\\*\\htmltag0 \\par <p>}a\\{b\\}\\tab c\\'e9{\\*\\htmltag8 </p>} \r\n{\\*\\htmltag0 \\par <br>}}"),
            std::string::npos)
      << rtf;
  // A "<" without its ">" leaves the text as it was given.
  EXPECT_NE(HtmlToRtf("a < b {x}", 1252).find("\\fs24\r\na < b {x}}"), std::string::npos);

  // Group braces and control words are dropped, and an \'00 escape adds no character.
  EXPECT_EQ(RtfToPlainText("{\\rtf1\\ansi {\\b bold} caf\\'e9\\'00 end}"), "bold caf\xe9 end");
  EXPECT_EQ(RtfToPlainText("cut \\'4"), "cut ");  // never past the end

  // Hex digits in either case give their value; any other character gives 0.
  struct Digit {
    char c;
    int value;
  } digits[] = {{'0', 0}, {'9', 9}, {'a', 10}, {'F', 15}, {'G', 0}, {'z', 0}};  // no digit: 0
  for (const Digit& d : digits) EXPECT_EQ(HexDigitValue(d.c), d.value) << d.c;
  // ü and ß lie within Latin-1; € does not, so only the second string reports true.
  EXPECT_FALSE(HasNonLatin1Char(u"Grüße"));
  EXPECT_TRUE(HasNonLatin1Char(u"Grüße €"));
}

}  // namespace
}  // namespace mailmapi_test
