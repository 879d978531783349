// The address book: one-off addresses, SMTP names, the contacts container and the search path.
#include "platform/mapiruntime/entryid.h"
#include "platform/win/codepage.h"
#include "runtime_fixture.h"

using namespace rt_test;

namespace {

// Each test starts from a freshly created profile named Mail, a session logged on to it and that
// session's address book. TearDown releases them in the reverse of the order they were opened, and
// does so before the runtime fixture tears down.
class AddrBookTest : public RuntimeTest {
 protected:
  void SetUp() override {
    RuntimeTest::SetUp();
    ASSERT_EQ(ProfAdmin()->CreateProfile(const_cast<char*>("Mail"), nullptr, 0, 0), S_OK);
    session_ = Logon("Mail");
    ASSERT_EQ(session_->OpenAddressBook(0, nullptr, 0, ab_.Out()), S_OK);
  }
  void TearDown() override {
    ab_.Reset();
    session_.Reset();
    RuntimeTest::TearDown();
  }
  ComPtr<IMAPISession> session_;
  ComPtr<IAddrBook> ab_;
};

TEST_F(AddrBookTest, OneOffEntriesKeepAddressAndRichInfo) {
  // Runs every check twice: once with MAPI_SEND_NO_RICH_INFO and once without it, so both the flag
  // word in the id and PR_SEND_RICH_INFO are checked each way.
  for (bool rich : {false, true}) {
    ULONG cb = 0;
    MapiBuf<ENTRYID> eid;
    ASSERT_EQ(ab_->CreateOneOff(const_cast<char*>("Ann Example"), const_cast<char*>("SMTP"),
                                const_cast<char*>("ann@example.org"), rich ? 0 : MAPI_SEND_NO_RICH_INFO, &cb, &eid.p),
              S_OK);
    std::string id(reinterpret_cast<char*>(eid.p), cb);
    // The published layout: the one-off UID after the flags, version 0, then the flags word.
    EXPECT_EQ(id.substr(4, 16), std::string("\x81\x2B\x1F\xA4\xBE\xA3\x10\x19\x9D\x6E\x00\xDD\x01\x0F\x54\x02", 16));
    // The version takes two zero bytes and the flag word takes the next two, little-endian. With
    // rich info off the flag word is 0x0001, which gives the bytes 00 00 01 00; with it on, all
    // four bytes are zero.
    EXPECT_EQ(id.substr(20, 4), rich ? std::string("\0\0\0\0", 4) : std::string("\0\0\x01\0", 4));
    // Each text is ANSI and ends in its own zero: 11+1 for the name, 4+1 for the type and 15+1 for
    // the address, 33 bytes in all. The length is given explicitly because a plain literal would
    // stop at the first zero.
    EXPECT_EQ(id.substr(24), std::string("Ann Example\0SMTP\0ann@example.org\0", 33));

    ComPtr<IMailUser> user;
    ULONG type = 0;
    ASSERT_EQ(ab_->OpenEntry(cb, eid.p, nullptr, MAPI_BEST_ACCESS, &type, reinterpret_cast<LPUNKNOWN*>(user.Out())), S_OK);
    EXPECT_EQ(type, MAPI_MAILUSER);
    // KEEP_OPEN_READONLY keeps the user open, so its properties can still be read after the save.
    EXPECT_EQ(user->SaveChanges(KEEP_OPEN_READONLY), S_OK);
    EXPECT_EQ(getString(user.get(), PR_EMAIL_ADDRESS), "ann@example.org");
    EXPECT_EQ(getString(user.get(), PR_DISPLAY_NAME), "Ann Example");
    EXPECT_EQ(getBinary(user.get(), PR_SEARCH_KEY), std::string("SMTP:ANN@EXAMPLE.ORG\0", 21));
    MapiBuf<SPropValue> v;
    ASSERT_EQ(HrGetOneProp(user.get(), PR_SEND_RICH_INFO, &v.p), S_OK);
    EXPECT_EQ(v->Value.b != 0, rich);
    // Through the session the same entry opens the same way.
    ComPtr<IMailUser> again;
    // Flags are 0 here rather than MAPI_BEST_ACCESS, and the session still opens the one-off id.
    ASSERT_EQ(session_->OpenEntry(cb, eid.p, nullptr, 0, &type, reinterpret_cast<LPUNKNOWN*>(again.Out())), S_OK);
    EXPECT_EQ(getString(again.get(), PR_EMAIL_ADDRESS), "ann@example.org");
  }
  ULONG cb = 0;
  MapiBuf<ENTRYID> eid;
  // With a null display name and a null address, CreateOneOff refuses the call with
  // MAPI_E_INVALID_PARAMETER.
  EXPECT_EQ(ab_->CreateOneOff(nullptr, const_cast<char*>("SMTP"), nullptr, 0, &cb, &eid.p), MAPI_E_INVALID_PARAMETER);
}

// A one-off made of wide texts (MAPI_UNICODE) holds them in UTF-16, and names its address as
// given wherever it is opened or resolved, also in a script the ANSI code page has no letter for.
TEST_F(AddrBookTest, UnicodeOneOffsKeepEveryCharacter) {
  std::u16string name = u"Борис Петров", type = u"SMTP", address = u"борис@пример.рф";
  ULONG cb = 0;
  MapiBuf<ENTRYID> eid;
  // The wide buffers pass through the LPTSTR parameters; MAPI_UNICODE makes CreateOneOff read them
  // as UTF-16.
  ASSERT_EQ(ab_->CreateOneOff(reinterpret_cast<LPTSTR>(name.data()), reinterpret_cast<LPTSTR>(type.data()),
                              reinterpret_cast<LPTSTR>(address.data()), MAPI_UNICODE | MAPI_SEND_NO_RICH_INFO, &cb,
                              &eid.p),
            S_OK);
  std::string id(reinterpret_cast<char*>(eid.p), cb);
  // The published layout: flags 0x8001, then each text in UTF-16LE ending in a zero unit.
  EXPECT_EQ(id.substr(20, 4), std::string("\0\0\x01\x80", 4));
  auto utf16le = [](const std::u16string& s) {
    std::string out;
    // Splits each UTF-16 unit into its low byte then its high byte, so u'Б' (0x0411) becomes 0x11
    // 0x04. The two zero bytes added at the end make the terminating zero unit.
    for (char16_t c : s) out += {static_cast<char>(c & 0xFF), static_cast<char>(c >> 8)};
    return out + std::string(2, '\0');
  };
  EXPECT_EQ(id.substr(24), utf16le(name) + utf16le(type) + utf16le(address));

  auto wide = [](const SPropValue* v) {
    // Gives the UTF-8 of a PT_UNICODE value. A missing property or one returned in another type
    // yields a marker string instead, so the failure shows in the test message rather than
    // crashing.
    return v && PROP_TYPE(v->ulPropTag) == PT_UNICODE ? Utf16ToUtf8(v->Value.lpszW) : std::string("<not wide>");
  };
  ComPtr<IMailUser> user;
  ULONG objectType = 0;
  ASSERT_EQ(ab_->OpenEntry(cb, eid.p, nullptr, 0, &objectType, reinterpret_cast<LPUNKNOWN*>(user.Out())), S_OK);
  MapiBuf<SPropValue> shown, mailed;
  ASSERT_EQ(HrGetOneProp(user.get(), PR_DISPLAY_NAME_W, &shown.p), S_OK);
  EXPECT_EQ(wide(shown.p), "Борис Петров");
  ASSERT_EQ(HrGetOneProp(user.get(), PR_EMAIL_ADDRESS_W, &mailed.p), S_OK);
  EXPECT_EQ(wide(mailed.p), "борис@пример.рф");

  // A recipient that carries only the entry takes its name and address from it.
  SPropValue entry{};
  entry.ulPropTag = PR_ENTRYID;
  entry.Value.bin = {cb, reinterpret_cast<LPBYTE>(eid.p)};
  MapiBuf<ADRLIST> list;
  list.p = AdrList({{entry, Long(PR_RECIPIENT_TYPE, MAPI_TO)}});
  ASSERT_EQ(ab_->ResolveName(0, 0, nullptr, list.p), S_OK);
  const ADRENTRY& e = list->aEntries[0];
  EXPECT_EQ(wide(PpropFindProp(e.rgPropVals, e.cValues, PR_DISPLAY_NAME_W)), "Борис Петров");
  EXPECT_EQ(wide(PpropFindProp(e.rgPropVals, e.cValues, PR_EMAIL_ADDRESS_W)), "борис@пример.рф");
  // No rich info was asked for at creation, so resolving the entry yields PR_SEND_RICH_INFO false.
  EXPECT_EQ(PpropFindProp(e.rgPropVals, e.cValues, PR_SEND_RICH_INFO)->Value.b, 0);
  // FreePadrlist frees each entry's property array as well as the list itself. list.p is then
  // cleared so its holder has nothing left to free.
  FreePadrlist(list.p);
  list.p = nullptr;
}

TEST_F(AddrBookTest, SmtpNamesResolveToOneOffsWithoutRichInfo) {
  // The fourth already carries a one-off that allows rich information: it keeps it.
  ULONG cb = 0;
  MapiBuf<ENTRYID> rich;
  ASSERT_EQ(ab_->CreateOneOff(const_cast<char*>("Carl"), const_cast<char*>("SMTP"), const_cast<char*>("carl@example.org"),
                              0, &cb, &rich.p),
            S_OK);
  SPropValue richId{};
  richId.ulPropTag = PR_ENTRYID;
  richId.Value.bin = {cb, reinterpret_cast<LPBYTE>(rich.p)};
  SPropValue to = Long(PR_RECIPIENT_TYPE, MAPI_TO);
  MapiBuf<ADRLIST> list;
  list.p = AdrList({{Text(PR_DISPLAY_NAME, "Ann <ann@example.org>"), to},
                    {Text(PR_DISPLAY_NAME, "bob@example.org"), to},
                    {Text(PR_DISPLAY_NAME, "nobody"), to},
                    {richId, to}});
  // One name stays unresolved, so ResolveName reports MAPI_E_NOT_FOUND for the call. It still
  // resolves the other entries, which the loop checks one by one.
  EXPECT_EQ(ab_->ResolveName(0, 0, nullptr, list.p), MAPI_E_NOT_FOUND) << "one name is no address";
  struct Want {
    const char* name;
    const char* address;
    bool rich;
  } want[] = {{"Ann", "ann@example.org", false}, {"bob@example.org", "bob@example.org", false},
              {nullptr, nullptr, false}, {"Carl", "carl@example.org", true}};
  for (ULONG i = 0; i < 4; ++i) {
    const auto& e = list->aEntries[i];
    const SPropValue* id = PpropFindProp(e.rgPropVals, e.cValues, PR_ENTRYID);
    if (!want[i].name) {
      EXPECT_EQ(id, nullptr) << "left unresolved";
      continue;
    }
    ASSERT_NE(id, nullptr) << i;
    // The resolved id must parse as a one-off; the address is taken from the parsed id, not from
    // the display text.
    auto oneOff = mapirt::ParseOneOffId(bin(*id));
    ASSERT_TRUE(oneOff) << i;
    EXPECT_EQ(oneOff->address, want[i].address);
    EXPECT_STREQ(PpropFindProp(e.rgPropVals, e.cValues, PR_DISPLAY_NAME)->Value.lpszA, want[i].name);
    EXPECT_STREQ(PpropFindProp(e.rgPropVals, e.cValues, PR_ADDRTYPE)->Value.lpszA, "SMTP");
    // The names typed as text come out with rich info off, while Carl's id, made with rich info
    // allowed, keeps it on.
    EXPECT_EQ(PpropFindProp(e.rgPropVals, e.cValues, PR_SEND_RICH_INFO)->Value.b != 0, want[i].rich) << i;
    EXPECT_EQ(PpropFindProp(e.rgPropVals, e.cValues, PR_RECIPIENT_TYPE)->Value.l, static_cast<LONG>(MAPI_TO));
  }
  FreePadrlist(list.p);
  list.p = nullptr;
}

// What the store provider does for a new contacts folder and when it deletes one.
TEST_F(AddrBookTest, ContactsContainerTakesAndDeletesFolderEntries) {
  const std::array<BYTE, 16> contactsUid = {0xFD, 0x42, 0xAA, 0x0A, 0x18, 0xC7, 0x1A, 0x10,
                                            0xE8, 0x85, 0x0B, 0x65, 0x1C, 0x24, 0x00, 0x00};
  // Opens the root container through the empty entry id, walks its hierarchy and opens each row
  // whose provider id matches contactsUid. If no row matches, it returns an empty pointer, which
  // ASSERT_TRUE catches; if several match, the last one opened is kept.
  auto findContacts = [&](IAddrBook* ab) {
    ComPtr<IABContainer> root, contacts;
    ULONG type = 0;
    EXPECT_EQ(ab->OpenEntry(0, nullptr, nullptr, MAPI_BEST_ACCESS, &type, reinterpret_cast<LPUNKNOWN*>(root.Out())), S_OK);
    ComPtr<IMAPITable> h;
    EXPECT_EQ(root->GetHierarchyTable(0, h.Out()), S_OK);
    RowSet keep;
    for (auto& row : Rows(h.get(), {PR_ENTRYID, PR_AB_PROVIDER_ID}, keep)) {
      // A row lacking the property comes back with another tag, so the tag is checked before the
      // bytes are compared.
      if (row[1].ulPropTag != PR_AB_PROVIDER_ID || std::memcmp(row[1].Value.bin.lpb, contactsUid.data(), 16) != 0)
        continue;
      EXPECT_EQ(ab->OpenEntry(row[0].Value.bin.cb, reinterpret_cast<LPENTRYID>(row[0].Value.bin.lpb), nullptr,
                                MAPI_BEST_ACCESS, &type, reinterpret_cast<LPUNKNOWN*>(contacts.Out())),
                S_OK);
    }
    return contacts;
  };
  auto contacts = findContacts(ab_.get());
  ASSERT_TRUE(contacts);
  ComPtr<IMAPIProp> entry;
  ASSERT_EQ(contacts->CreateEntry(0, nullptr, 0, entry.Out()), S_OK);
  // Any bytes can serve as the folder id: the container stores them and hands them back unchanged
  // in its hierarchy, as checked below.
  std::string folderId = "folder entry id of a contacts folder";
  SPropValue props[3]{};
  props[0].ulPropTag = PROP_TAG(PT_BINARY, 0x6610);
  props[0].Value.bin = sbin(folderId);
  props[1].ulPropTag = PR_DISPLAY_NAME;
  props[1].Value.lpszA = const_cast<char*>("Contacts (Mail)");
  props[2].ulPropTag = PROP_TAG(PT_BOOLEAN, 0x6614);
  props[2].Value.b = TRUE;
  ASSERT_EQ(entry->SetProps(3, props, nullptr), S_OK);
  ASSERT_EQ(entry->SaveChanges(0), S_OK);
  entry.Reset();

  // A new session's address book finds the entry in the container's hierarchy.
  ab_.Reset();
  session_.Reset();
  session_ = Logon("Mail");
  ASSERT_EQ(session_->OpenAddressBook(0, nullptr, 0, ab_.Out()), S_OK);
  contacts = findContacts(ab_.get());
  ComPtr<IMAPITable> h;
  ASSERT_EQ(contacts->GetHierarchyTable(0, h.Out()), S_OK);
  RowSet keep;
  auto rows = Rows(h.get(), {PR_ENTRYID, PROP_TAG(PT_BINARY, 0x6610), PR_DISPLAY_NAME}, keep);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(bin(rows[0][1]), folderId);
  EXPECT_STREQ(rows[0][2].Value.lpszA, "Contacts (Mail)");
  std::string containerId = bin(rows[0][0]);
  ComPtr<IABContainer> folder;
  ULONG type = 0;
  ASSERT_EQ(ab_->OpenEntry(Cb(containerId), Eid(containerId), nullptr, MAPI_BEST_ACCESS, &type,
                           reinterpret_cast<LPUNKNOWN*>(folder.Out())),
            S_OK);
  EXPECT_EQ(type, MAPI_ABCONT);

  // The search path takes the container at its end.
  RowSet path;
  ASSERT_EQ(ab_->GetSearchPath(0, &path.p), S_OK);
  ULONG before = path->cRows;
  // The new set borrows the old rows' values: one buffer, freed as one.
  MapiBuf<BYTE> longerBuf;
  // CbNewSRowSet(before + 1) leaves room for the count and before + 1 rows. The rows are copied by
  // value, so their lpProps still point into path's buffers.
  ASSERT_EQ(MAPIAllocateBuffer(static_cast<ULONG>(CbNewSRowSet(before + 1)), reinterpret_cast<void**>(&longerBuf.p)),
            S_OK);
  auto* longer = reinterpret_cast<LPSRowSet>(longerBuf.p);
  longer->cRows = before + 1;
  for (ULONG i = 0; i < before; ++i) longer->aRow[i] = path->aRow[i];
  SPropValue idValue{};
  idValue.ulPropTag = PR_ENTRYID;
  idValue.Value.bin = sbin(containerId);
  // The appended row holds only PR_ENTRYID, and it is read back below at index before, the end of
  // the path.
  longer->aRow[before] = SRow{0, 1, &idValue};
  ASSERT_EQ(ab_->SetSearchPath(0, longer), S_OK);
  // path is freed only after SetSearchPath, because longer's copied rows point at its property
  // arrays. longer is released as one buffer and never passed to FreeProws, since its rows own
  // nothing of their own.
  FreeProws(path.p);
  path.p = nullptr;
  ASSERT_EQ(ab_->GetSearchPath(0, &path.p), S_OK);
  ASSERT_EQ(path->cRows, before + 1);
  const SPropValue* last = PpropFindProp(path->aRow[before].lpProps, path->aRow[before].cValues, PR_ENTRYID);
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(bin(*last), containerId);
  FreeProws(path.p);
  path.p = nullptr;

  SBinary bin = sbin(containerId);
  ENTRYLIST del{1, &bin};
  // Deleting by the container's entry id removes both the hierarchy row and the container itself,
  // as the checks below show.
  ASSERT_EQ(contacts->DeleteEntries(&del, 0), S_OK);
  ASSERT_EQ(contacts->GetHierarchyTable(0, h.Out()), S_OK);
  // Starts at 99 so that a GetRowCount that writes nothing cannot pass the zero check.
  ULONG n = 99;
  h->GetRowCount(0, &n);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(ab_->OpenEntry(Cb(containerId), Eid(containerId), nullptr, 0, &type,
                           reinterpret_cast<LPUNKNOWN*>(folder.Out())),
            MAPI_E_NOT_FOUND);
  // Deleting the same id a second time, once it is gone, reports MAPI_W_PARTIAL_COMPLETION rather
  // than S_OK.
  EXPECT_EQ(contacts->DeleteEntries(&del, 0), MAPI_W_PARTIAL_COMPLETION);
}

}  // namespace
