/*
 * Checks the binary and type-library contract of the queue interfaces, so a change to their
 * headers or data shows up as a failing test. Logon flag words are built from their parts and
 * split back again over a fixed table. Virtual-method slot positions are read out of member
 * pointers. The type-library description is checked for its identifiers and versions, dense dispid
 * numbering, retval placement, method counts and enumeration values.
 */
#include "queue/contract/DravixLib.h"
#include "queue/contract/DravixTypeLib.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

// Each word packs the security value in the low bits, 0x1000 when the certificate is validated,
// and the auth value shifted left by 16; SSL (4) with validation and DX_AUTH_CRAMMD5 (4) gives 0x4
// | 0x1000 | 0x40000 = 0x00041004.
TEST(LogonFlagsWord, BuildsAndSplitsEveryCombination) {
  struct Case {
    DXLogonFlags security;
    bool validate;
    DXAuthFlags auth;
    std::uint32_t word;
  } cases[] = {
      {DX_SECURITY_NONE, false, DX_AUTH_LOGON, 0x00010001},
      {DX_SECURITY_USE_TLS, true, DX_AUTH_LOGON, 0x00011002},
      {DX_SECURITY_TLS_POSSIBLE, false, DX_AUTH_NONE, 0x00000003},
      {DX_SECURITY_SSL, true, DX_AUTH_CRAMMD5, 0x00041004},
      {DX_SECURITY_SSL, false, DX_AUTH_PLAIN, 0x00020004},
      {DX_SECURITY_USE_TLS, false, DX_AUTH_NTLM, 0x00030002},
      {DX_SECURITY_NONE, true, DX_AUTH_NONE, 0x00001001},
  };
  for (const auto& c : cases) {
    // Tags every failure with the row's word, so a broken row can be picked out of the table.
    SCOPED_TRACE(c.word);
    EXPECT_EQ(static_cast<std::uint32_t>(MakeLogonFlags(c.security, c.validate, c.auth)), c.word);
    // Round trip: the split must give back each part exactly, including the validation bit that
    // sits between the two fields.
    LogonFlagsParts parts = SplitLogonFlags(static_cast<int>(c.word));
    EXPECT_EQ(parts.security, c.security);
    EXPECT_EQ(parts.validateCert, c.validate);
    EXPECT_EQ(parts.auth, c.auth);
  }
  // The validation bit is a flag beside the security value, not part of it.
  EXPECT_EQ(LogonSecurity(0x11002), DX_SECURITY_USE_TLS);
  EXPECT_TRUE(LogonValidatesCert(0x11002));
  // 0x10004 is SSL with logon auth and no 0x1000 bit, so it does not validate.
  EXPECT_FALSE(LogonValidatesCert(0x10004));
}

// On this ABI a pointer to a virtual member holds 1 + the byte offset of its vtable slot.
template <class M>
std::ptrdiff_t SlotOf(M member) {
  // The arithmetic below expects a two-word member pointer whose first word holds the slot offset;
  // the assert stops the build when the size differs.
  static_assert(sizeof(M) == 2 * sizeof(std::ptrdiff_t));
  std::ptrdiff_t raw[2];
  std::memcpy(raw, &member, sizeof raw);
  // Example with 8-byte pointers: Invoke in slot 6 is stored as 1 + 48 = 49, and (49 - 1) / 8
  // gives 6.
  return (raw[0] - 1) / static_cast<std::ptrdiff_t>(sizeof(void*));
}

TEST(QueueInterfaces, MethodsSitInTheirSlots) {
  // Invoke is the last of the seven IUnknown and IDispatch methods, so each interface's own
  // methods start at slot 7.
  EXPECT_EQ(SlotOf(&IDispatch::Invoke), 6);
  EXPECT_EQ(SlotOf(&IQueueApp::Logon), 7);
  EXPECT_EQ(SlotOf(&IQueueApp::Test), 11);
  EXPECT_EQ(SlotOf(&IQueueApp::Ref), 14);
  // Where both numbers are shown, an IIMAPQueue slot is its dispid plus 6: DeleteFolder has dispid
  // 1 and slot 7, and GetFolderStatusHierarchicalDirect has dispid 27 and slot 33.
  EXPECT_EQ(SlotOf(&IIMAPQueue::DeleteFolder), 7);
  EXPECT_EQ(SlotOf(&IIMAPQueue::Pop), 14);
  EXPECT_EQ(SlotOf(&IIMAPQueue::SetStorage), 20);
  EXPECT_EQ(SlotOf(&IIMAPQueue::Peek), 23);
  EXPECT_EQ(SlotOf(&IIMAPQueue::GetFolderProp), 27);
  EXPECT_EQ(SlotOf(&IIMAPQueue::GetFolderStatusHierarchicalDirect), 33);
  EXPECT_EQ(SlotOf(&IIMAPQueue::PeekEntry), 34);
  EXPECT_EQ(SlotOf(&IIMAPQueue::PeekEntries), 35);
  EXPECT_EQ(SlotOf(&IIMAPQueue::GetFolderCount), 36);
  EXPECT_EQ(SlotOf(&IIMAPQueue::GetConnectionState), 37);
  EXPECT_EQ(SlotOf(&IIMAPQueue::GetBytesMoved), 40);
}

TEST(DravixTypeLib, DescribesLibraryClassesAndInterfaces) {
  const TypeLibDesc& lib = DravixTypeLib();
  // Identifiers are compared as text, so a change to any GUID in the library data fails here.
  EXPECT_EQ(GuidToString(*lib.libid), "{8054D162-6343-45B2-AAE1-FA39A9BFF03D}");
  EXPECT_EQ(lib.versionMajor, 1);
  EXPECT_EQ(lib.versionMinor, 3);
  EXPECT_EQ(lib.lcid, 1033u);
  EXPECT_STREQ(lib.helpString, "Dravix 1.3 Type Library");
  ASSERT_EQ(lib.coclasses.size(), 2u);
  EXPECT_EQ(GuidToString(*lib.coclasses[0].clsid), "{FF84380A-81EF-43E9-B822-ACBCDEB675D0}");
  EXPECT_STREQ(lib.coclasses[0].helpString, "QueueApp Class");
  EXPECT_EQ(GuidToString(*lib.coclasses[1].clsid), "{F68555D1-9A11-442B-A86B-84F5548F2880}");
  EXPECT_EQ(GuidToString(*lib.FindInterface(IID_IQueueApp)->iid), "{357C8C39-8C72-45E2-96A9-657346800E05}");
  const InterfaceDesc* q = lib.FindInterface(IID_IIMAPQueue);
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(GuidToString(*q->iid), "{F829547F-C2FD-4822-8F60-960F16948D22}");
  EXPECT_EQ(q->versionMajor, 1);
  EXPECT_EQ(q->versionMinor, 3);
  // IQueueApp carries version 0, while IIMAPQueue matches the library's 1.3.
  EXPECT_EQ(lib.FindInterface(IID_IQueueApp)->versionMajor, 0);
  EXPECT_EQ(GuidToString(APPID_Dravix), "{725EA0CF-090F-40A8-B1E4-03167A1B76C0}");
}

TEST(DravixTypeLib, DispidsAreDenseAndBoundOncePerMethod) {
  // Walks every interface the library lists: dispids must run 1, 2, 3 without gaps in table order,
  // and no method name may repeat within one interface.
  for (const InterfaceDesc* itf : DravixTypeLib().interfaces) {
    std::set<std::string> names;
    for (size_t i = 0; i < itf->methods.size(); ++i) {
      const MethodDesc& m = itf->methods[i];
      EXPECT_EQ(m.dispid, static_cast<DISPID>(i + 1)) << m.name;
      EXPECT_TRUE(names.insert(m.name).second) << m.name;
      // At most one retval, and only as the last parameter.
      for (size_t p = 0; p < m.params.size(); ++p) {
        if (m.params[p].flags & PARAM_RETVAL) {
          EXPECT_EQ(p + 1, m.params.size()) << m.name;
        }
      }
    }
  }
  EXPECT_EQ(QueueAppInterfaceDesc().methods.size(), 8u);
  EXPECT_EQ(ImapQueueInterfaceDesc().methods.size(), 34u);
  // The dispatch binding tables must hold exactly as many entries as the description has methods.
  EXPECT_EQ(DispatchTraits<IQueueApp>::Bindings().size(), 8u);
  EXPECT_EQ(DispatchTraits<IIMAPQueue>::Bindings().size(), 34u);
  EXPECT_STREQ(ImapQueueInterfaceDesc().FindMethod(21)->helpString, "method GetFolderType");
  // Lookup by name ignores case: lowercase setstorage finds the SetStorage entry.
  EXPECT_STREQ(ImapQueueInterfaceDesc().FindMethod("setstorage")->helpString, "private");
}

TEST(DravixTypeLib, EnumerationsCarryTheirValues) {
  const TypeLibDesc& lib = DravixTypeLib();
  ASSERT_EQ(lib.enums.size(), 12u);
  // Returns -1000 when the enum or member name is absent, so a missing entry fails the comparison
  // instead of matching a real value.
  auto value = [&](std::string_view e, std::string_view n) -> std::int64_t {
    for (const auto& en : lib.enums) {
      if (e != en.name) continue;
      for (const auto& v : en.values) {
        if (n == v.name) return v.value;
      }
    }
    return -1000;
  };
  EXPECT_EQ(value("QueueInCommand", "DX_IN_SYNC_IN_FOLDER"), 8);
  EXPECT_EQ(value("QueueInCommand", "DX_IN_LOGIN"), 22);
  EXPECT_EQ(value("QueueOutCommand", "DX_OUT_MESSAGE_BY_FILE"), 17);
  EXPECT_EQ(value("QueueImapError", "E_IMAP_TIMEOUT"), 11);
  EXPECT_EQ(value("QueueSmtpError", "E_SMTP_SMTP_FAILED"), 9);
  EXPECT_EQ(value("QueueSmtpError", "E_SMTP_TRY_LATER"), 11);
  EXPECT_EQ(value("QueueSmtpStep", "DX_SMTP_ANSWER"), 3);
  // The validation flag is its own enum member, carrying the 0x1000 used in the logon words above.
  EXPECT_EQ(value("DXLogonFlags", "DX_SECURITY_VALIDATE_CERT"), 4096);
  EXPECT_EQ(value("DXAuthFlags", "DX_AUTH_CRAMMD5"), 4);
  EXPECT_EQ(value("QueueIncident", "DX_INCIDENT_READERS"), 3);
}
