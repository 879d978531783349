// Recipients and attachments of messages in the local store.
#include <string>
#include <vector>

#include "wrapper_test_util.h"

using namespace wrapper_test;


namespace {

// Like real address books, rebuilds the entry's value array when it resolves it, here in
// reverse order.
class ReorderingAddressBook : public OneOffAddressBook {
 public:
  // Every tag of the entry as it was handed to ResolveName, in order, appended on each call.
  std::vector<ULONG> tagsSeen;

  // Handles only the first entry of the list.
  HRESULT ResolveName(ULONG_PTR, ULONG, LPTSTR, LPADRLIST list) override {
    ADRENTRY& e = list->aEntries[0];
    for (ULONG i = 0; i < e.cValues; ++i) tagsSeen.push_back(e.rgPropVals[i].ulPropTag);
    LPSPropValue fresh = nullptr;
    // The fresh array is one MAPI block; each value's own data is chained to it below, so freeing
    // fresh later frees that data too.
    if (HRESULT hr = MAPIAllocateBuffer(e.cValues * sizeof(SPropValue), reinterpret_cast<void**>(&fresh)); FAILED(hr))
      return hr;
    // Slot i takes the source value at cValues-1-i: with three values, slot 0 gets the old third
    // value and slot 2 the old first.
    for (ULONG i = 0; i < e.cValues; ++i) PropCopyMore(&fresh[i], &e.rgPropVals[e.cValues - 1 - i], MAPIAllocateMore, fresh);
    // The old array goes only after every value has been copied out of it.
    MAPIFreeBuffer(e.rgPropVals);
    e.rgPropVals = fresh;
    return S_OK;
  }
};

class Messages : public StoreFixture {
 protected:
  // Each test gets a new message and a fresh address book whose tag log starts empty.
  void SetUp() override {
    StoreFixture::SetUp();
    msg = NewMessage();
    book = MakeComObject<ReorderingAddressBook>();
  }

  // A CC recipient with the fixed flags 3 and track status 2, which the round trip expects back;
  // an empty time means none is set.
  CAttendeeInfo Recipient(const char* name, const char* address, const char* time = "") {
    CAttendeeInfo r;
    r.displayName = name;
    r.address = address;
    r.recipientType = MAPI_CC;
    r.flags = 3;
    r.trackStatus = 2;
    r.responseTime = time;
    return r;
  }

  IMessagePtr msg;
  ComPtr<ReorderingAddressBook> book;
};

}  // namespace

TEST_F(Messages, SmtpRecipientsRoundTrip) {
  // A new message has no recipients, and the call still returns an array.
  std::unique_ptr<CRecipientArray> none = msg.rawGetRecipients();
  EXPECT_EQ(none->GetSize(), 0);

  ASSERT_EQ(msg.AddSmtpRecipient(book.get(), Recipient("Ann Example", "ann@example.org")), S_OK);
  // Nine values reach the address book for a recipient without a response time, and ten for one
  // with a response time.
  EXPECT_EQ(book->tagsSeen.size(), 9u);
  book->tagsSeen.clear();
  ASSERT_EQ(msg.AddSmtpRecipient(book.get(), Recipient("Bob", "bob@example.org", "2006-07-06T10:00:00Z")), S_OK);
  EXPECT_EQ(book->tagsSeen.size(), 10u);

  std::unique_ptr<CRecipientArray> recips = msg.rawGetRecipients();
  ASSERT_EQ(recips->GetSize(), 2);
  const CAttendeeInfo& ann = *recips->GetAt(0);
  EXPECT_EQ(ann.displayName, "Ann Example");
  EXPECT_EQ(ann.addressType, "SMTP");
  EXPECT_EQ(ann.address, "ann@example.org");
  EXPECT_EQ(ann.recipientType, LONG{MAPI_CC});
  EXPECT_EQ(ann.flags, 3);
  EXPECT_EQ(ann.trackStatus, 2);
  EXPECT_EQ(ann.responseTime, "");
  // The entry ID is built from the name, the address type and the address, and it must come back
  // as exactly these bytes.
  const std::string oneOff = "ONEOFF:Ann Example:SMTP:ann@example.org";
  ASSERT_NE(ann.entryIdBytes, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(ann.entryIdBytes.get()), ann.entryIdSize), oneOff);
  EXPECT_EQ(recips->GetAt(1)->responseTime, "2006-07-06T10:00:00Z");

  // After the resolve, rich info is off and the internet encoding 0, wherever the address
  // book put those values, and every other value kept its own.
  IMAPITablePtr table;
  ASSERT_EQ(msg->GetRecipientTable(0, table.Out()), S_OK);
  // The book reversed each value array, so these checks show that the values were set by tag, not
  // by position.
  CMapiRowSet rows(QueryAllRows(table.get(), {PR_SEND_RICH_INFO, PR_SEND_INTERNET_ENCODING, PR_RECIPIENT_TYPE}));
  ASSERT_EQ(rows.Count(), 2u);
  for (ULONG r = 0; r < 2; ++r) {
    EXPECT_EQ(rows.GetCellType(r, 0), PT_BOOLEAN);
    EXPECT_EQ(rows.GetCell(r, 0)->Value.b, 0);
    EXPECT_EQ(rows.GetCell(r, 1).GetLong(), 0);
    EXPECT_EQ(rows.GetCell(r, 2).GetLong(), LONG{MAPI_CC});
  }
  // Without an address book the call returns MAPI_E_NO_SUPPORT instead of throwing.
  EXPECT_EQ(msg.AddSmtpRecipient(nullptr, Recipient("x", "x@y")), MAPI_E_NO_SUPPORT);
}

// Columns missing from a recipient row read as empty or zero.
TEST_F(Messages, RecipientColumnsFromTheTable) {
  char16_t wide[] = u"Zo\u00EB \u03A9";
  LPADRLIST list = nullptr;
  ASSERT_EQ(MAPIAllocateBuffer(static_cast<ULONG>(CbNewADRLIST(1)), reinterpret_cast<void**>(&list)), S_OK);
  list->cEntries = 1;
  ASSERT_EQ(MAPIAllocateBuffer(2 * sizeof(SPropValue), reinterpret_cast<void**>(&list->aEntries[0].rgPropVals)), S_OK);
  list->aEntries[0].cValues = 2;
  list->aEntries[0].rgPropVals[0].ulPropTag = PR_DISPLAY_NAME_W;
  list->aEntries[0].rgPropVals[0].Value.lpszW = wide;
  list->aEntries[0].rgPropVals[1].ulPropTag = PR_RECIPIENT_TYPE;
  list->aEntries[0].rgPropVals[1].Value.l = MAPI_BCC;
  // The list, whose name points at a local array, is freed right after, so whatever is read later
  // comes from the message and not from this list.
  HRESULT hr = msg->ModifyRecipients(MODRECIP_ADD, list);
  FreePadrlist(list);
  ASSERT_EQ(hr, S_OK);

  std::unique_ptr<CRecipientArray> recips = msg.rawGetRecipients();
  ASSERT_EQ(recips->GetSize(), 1);
  const CAttendeeInfo& r = *recips->GetAt(0);
  // The wide name comes back as it was given, also where the ANSI code page has no letter for it.
  EXPECT_EQ(r.displayName, "Zo\u00EB \u03A9");
  EXPECT_EQ(r.recipientType, LONG{MAPI_BCC});
  // Address, flags, response time and entry ID had no column, so they read as empty, zero or null.
  EXPECT_EQ(r.address, "");
  EXPECT_EQ(r.flags, 0);
  EXPECT_EQ(r.responseTime, "");
  EXPECT_EQ(r.entryIdBytes, nullptr);
}

// A row stored 8-bit, as older items hold their recipients, reads with the characters of the
// ANSI code page.
TEST_F(Messages, EightBitRecipientRowsOfOlderItems) {
  // The name holds three bytes above 0x7F, and each must come back as one wide character.
  char name[] = "J\xF6rg M\xFCller \x80", address[] = "joerg@example.de";
  LPADRLIST list = nullptr;
  ASSERT_EQ(MAPIAllocateBuffer(static_cast<ULONG>(CbNewADRLIST(1)), reinterpret_cast<void**>(&list)), S_OK);
  list->cEntries = 1;
  ASSERT_EQ(MAPIAllocateBuffer(3 * sizeof(SPropValue), reinterpret_cast<void**>(&list->aEntries[0].rgPropVals)), S_OK);
  list->aEntries[0].cValues = 3;
  list->aEntries[0].rgPropVals[0].ulPropTag = PR_DISPLAY_NAME;
  list->aEntries[0].rgPropVals[0].Value.lpszA = name;
  list->aEntries[0].rgPropVals[1].ulPropTag = PR_EMAIL_ADDRESS;
  list->aEntries[0].rgPropVals[1].Value.lpszA = address;
  list->aEntries[0].rgPropVals[2].ulPropTag = PR_RECIPIENT_TYPE;
  list->aEntries[0].rgPropVals[2].Value.l = MAPI_TO;
  HRESULT hr = msg->ModifyRecipients(MODRECIP_ADD, list);
  FreePadrlist(list);
  ASSERT_EQ(hr, S_OK);

  std::unique_ptr<CRecipientArray> recips = msg.rawGetRecipients();
  ASSERT_EQ(recips->GetSize(), 1);
  // 0x80 turns into a character far above 0xFF, which shows the text goes through the code page
  // rather than a plain widening of bytes.
  EXPECT_EQ(recips->GetAt(0)->displayName, "J\u00F6rg M\u00FCller \u20AC");
  EXPECT_EQ(recips->GetAt(0)->address, "joerg@example.de");
}

// Every column of a recipient row lands in its field, 8-bit texts as wide ones; the name and
// the entry ID are copies that outlive the rows.
TEST_F(Messages, RecipientRecordsFromRows) {
  auto hooked = MakeComObject<HookedMessage>(ComPtr<IMessage>(msg.get()));
  // The hook replaces the message's recipient table with the one-row table built here.
  hooked->recipientTable = [](LPMAPITABLE* out) -> HRESULT {
    SizedSPropTagArray(1, cols) = {1, {PR_ROWID}};
    ComPtr<ITableData> data;
    HRESULT hr = CreateTable(&IID_IMAPITableData, MAPIAllocateBuffer, MAPIAllocateMore, MAPIFreeBuffer, nullptr,
                             TBLTYPE_SNAPSHOT, PR_ROWID, reinterpret_cast<LPSPropTagArray>(&cols), data.Out());
    if (FAILED(hr)) return hr;
    // These buffers end with the lambda's call, so the table must hold its own copy of the row
    // once HrModifyRow returns.
    char type[] = "SMTP", mail[] = "zoe@example.org";
    char16_t wide[] = u"Zo\u00EB \u03A9";
    BYTE eid[] = {0, 0, 0, 0, 0xAB, 0xCD};
    SPropValue v[9]{};
    // PR_ROWID, the index column, keeps the 0 of the zeroed array.
    v[0].ulPropTag = PR_ROWID;
    v[1].ulPropTag = PR_DISPLAY_NAME_W;
    v[1].Value.lpszW = wide;
    v[2].ulPropTag = PR_ADDRTYPE;
    v[2].Value.lpszA = type;
    v[3].ulPropTag = PR_EMAIL_ADDRESS;
    v[3].Value.lpszA = mail;
    v[4].ulPropTag = PR_ENTRYID;
    v[4].Value.bin = {sizeof eid, eid};
    v[5].ulPropTag = PR_RECIPIENT_TYPE;
    v[5].Value.l = 2;
    v[6].ulPropTag = PR_RECIPIENT_FLAGS;
    v[6].Value.l = 17;
    v[7].ulPropTag = PR_RECIPIENT_TRACKSTATUS;
    v[7].Value.l = 4;
    v[8].ulPropTag = PR_RECIPIENT_TRACKSTATUS_TIME;
    v[8].Value.ft = {0xF16AD000, 0x01C6A0E2};  // 2006-07-06T10:00:00Z
    SRow row{0, 9, v};
    if (FAILED(hr = data->HrModifyRow(&row))) return hr;
    return data->HrGetView(nullptr, nullptr, 0, out);
  };
  // Hooked wraps the hooked message, so rawGetRecipients reads the table built above.
  std::unique_ptr<CRecipientArray> recips = Hooked(hooked).rawGetRecipients();
  ASSERT_EQ(recips->GetSize(), 1);
  const CAttendeeInfo& r = *recips->GetAt(0);
  EXPECT_EQ(r.displayName, "Zo\u00EB \u03A9");
  EXPECT_EQ(r.addressType, "SMTP");
  EXPECT_EQ(r.address, "zoe@example.org");
  EXPECT_EQ(r.recipientType, 2);
  EXPECT_EQ(r.flags, 17);
  EXPECT_EQ(r.trackStatus, 4);
  // The FILETIME is kept as given and is also turned into the ISO time text.
  EXPECT_EQ(r.responseFileTime.dwHighDateTime, 0x01C6A0E2u);
  EXPECT_EQ(r.responseTime, "2006-07-06T10:00:00Z");
  // Six bytes ending in 0xCD show that the whole entry ID was copied.
  ASSERT_EQ(r.entryIdSize, 6u);
  EXPECT_EQ(r.entryIdBytes[5], 0xCD);
}

// A recipient table that cannot be opened is reported, not queried.
TEST_F(Messages, FailingRecipientTableThrows) {
  auto hooked = MakeComObject<HookedMessage>(ComPtr<IMessage>(msg.get()));
  // Opening the recipient table fails with this code, and the wrapper throws it under its own
  // operation name.
  hooked->recipientTableError = MAPI_E_NO_ACCESS;
  try {
    Hooked(hooked).rawGetRecipients();
    FAIL() << "no exception";
  } catch (const CMAPIException& e) {
    EXPECT_EQ(e.hr, MAPI_E_NO_ACCESS);
    EXPECT_EQ(e.operation, "IMessagePtr::rawGetRecipients");
  }
}

TEST_F(Messages, AttachmentNames) {
  struct Case {
    const char* fileName;
    const char* mimeType;
    const char* name;
    const char* extension;
    const char* contentLocation;
    const char* mimeTag;  // null: none set
  } const cases[] = {
      {"C:\\temp\\photograph.jpg", nullptr, "photograph.jpg", ".jpg", "photogr.jpg", "image/jpg"},
      {"report.doc", nullptr, "report.doc", ".doc", "report.doc", nullptr},
      {"report.doc", "application/msword", "report.doc", ".doc", "report.doc", "application/msword"},
      {"C:\\a\\archive.tar.gz", nullptr, "archive.tar.gz", ".gz", "archive.tar.gz", nullptr},
      {"/home/u/Picture.GIF", nullptr, "Picture.GIF", ".GIF", "Picture.GIF", "image/gif"},
      {"C:\\x\\abcdefgh.txt", nullptr, "abcdefgh.txt", ".txt", "abcdefg.txt", nullptr},
      {".profile", nullptr, ".profile", "", ".profile", nullptr},
      {"photo.jpg", "image/jpeg", "photo.jpg", ".jpg", "photo.jpg", "image/jpeg"},
  };
  // Each case adds a new attachment to the same message, and only that attachment's properties are
  // compared.
  for (const Case& c : cases) {
    ComPtr<IAttach> att;
    // A given MIME type is stored as it is; otherwise the tag follows the extension where one is
    // known, in either letter case (.jpg, .GIF), and it is absent for .doc, .gz and .txt.
    ASSERT_EQ(msg.AddAttachment(c.fileName, ATTACH_BY_VALUE, att.Out(), c.mimeType), S_OK) << c.fileName;
    IMAPIPropPtr a(att.get());
    // The path is cut to its last component after either kind of slash, and that name goes alike
    // into all three name properties.
    EXPECT_EQ(a.GetStringProp(PR_ATTACH_FILENAME), c.name) << c.fileName;
    EXPECT_EQ(a.GetStringProp(PR_ATTACH_LONG_FILENAME), c.name) << c.fileName;
    EXPECT_EQ(a.GetStringProp(PR_DISPLAY_NAME), c.name) << c.fileName;
    // The extension is the part from the last dot, so archive.tar.gz gives .gz, and a name that
    // begins with its only dot has none.
    EXPECT_EQ(a.GetStringProp(PR_ATTACH_EXTENSION), c.extension) << c.fileName;
    // In these cases base names of 8 and 10 letters are cut to 7, while archive.tar.gz and the
    // shorter names stay whole.
    EXPECT_EQ(a.GetStringProp(PR_ATTACH_CONTENT_LOCATION), c.contentLocation) << c.fileName;
    EXPECT_EQ(a.GetStringPropNoThrow(PR_ATTACH_MIME_TAG), c.mimeTag ? c.mimeTag : "") << c.fileName;
    // Every attachment gets rendering position -1, flags 1 and the fixed tag checked below.
    EXPECT_EQ(a.GetLongProp(PR_RENDERING_POSITION), -1);
    EXPECT_EQ(a.GetLongProp(PR_ATTACH_METHOD), LONG{ATTACH_BY_VALUE});
    EXPECT_EQ(a.GetLongProp(PR_ATTACH_FLAGS), 1);
    CMapiBinary tag;
    a.GetBinaryProp(tag, PR_ATTACH_TAG);
    EXPECT_EQ(tag.ToHexString(), "2A864886F714030A04");
  }
}

TEST_F(Messages, BinaryAttachmentsSavedOrHandedBack) {
  std::string data(70000, '\0');
  // i*7 modulo 256 runs through all 256 byte values before repeating, so a shifted or dropped
  // block would show in the comparison.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  // With no out pointer, the call saves the attachment itself.
  ASSERT_EQ(msg.AddBinaryAttachment(data.data(), static_cast<ULONG>(data.size()), "blob.bin", nullptr, nullptr), S_OK);
  ComPtr<IAttach> pending;
  // With an out pointer, the attachment is handed back and is saved only by the caller's
  // SaveChanges.
  ASSERT_EQ(msg.AddBinaryAttachment("later", 5, "later.txt", pending.Out(), "text/plain"), S_OK);
  ASSERT_TRUE(pending);

  auto count = [&] {
    IMAPITablePtr t;
    EXPECT_EQ(msg->GetAttachmentTable(0, t.Out()), S_OK);
    CMapiRowSet rows(QueryAllRows(t.get(), {PR_ATTACH_NUM, PR_ATTACH_LONG_FILENAME}));
    return rows.Count();
  };
  EXPECT_EQ(count(), 1u);  // the second waits for its own save
  ASSERT_EQ(pending->SaveChanges(0), S_OK);
  EXPECT_EQ(count(), 2u);

  ComPtr<IAttach> first;
  // The first attachment has number 0, and all 70000 of its bytes must read back unchanged.
  ASSERT_EQ(msg->OpenAttach(0, nullptr, 0, first.Out()), S_OK);
  CMapiBinary bytes;
  IMAPIPropPtr(first.get()).GetBinaryProp(bytes, PR_ATTACH_DATA_BIN);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes.lpb), bytes.cb), data);
}

// A write that fails or falls short is the attachment's failure, and nothing is saved.
TEST_F(Messages, FailingAttachmentWritesAreReported) {
  auto hooked = MakeComObject<HookedMessage>(ComPtr<IMessage>(msg.get()));
  // m writes through the hooked message, whose streams fail as each case sets them to.
  IMessagePtr m = Hooked(hooked);
  struct Case {
    StreamHook hook;
    HRESULT expected;
  } const cases[] = {
      {[](FaultyStream& s) { s.writeError = STG_E_MEDIUMFULL; }, STG_E_MEDIUMFULL},
      {[](FaultyStream& s) { s.shortWrite = true; }, MAPI_E_CALL_FAILED},
      {[](FaultyStream& s) { s.commitError = STG_E_ACCESSDENIED; }, STG_E_ACCESSDENIED},
  };
  for (const Case& c : cases) {
    // Each hook is set before its own call, so only one fault is in force per write.
    hooked->streamHook = c.hook;
    // A short write comes back as MAPI_E_CALL_FAILED, while the other faults return their own
    // codes.
    EXPECT_EQ(m.AddBinaryAttachment("0123456789", 10, "data.bin", nullptr, nullptr), c.expected);
  }
  IMAPITablePtr t;
  // The table is read from the plain message, and none of the three failed attachments may have
  // reached it.
  ASSERT_EQ(msg->GetAttachmentTable(0, t.Out()), S_OK);
  CMapiRowSet rows(QueryAllRows(t.get(), {PR_ATTACH_NUM}));
  EXPECT_EQ(rows.Count(), 0u);
}
