// Profiles, message services, MAPISVC.INF and the local store service.
#include <sys/stat.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <sstream>

#include "platform/mapiruntime/entryid.h"
#include "platform/mapiruntime/mapisvc.h"
#include "platform/mapiruntime/model.h"
#include "platform/pst/store_format.h"
#include "runtime_fixture.h"

using namespace rt_test;

namespace {

// Runs the command through a shell and gathers everything it writes to standard output in 256-byte
// reads until a read returns nothing. It records a test failure, without stopping the test, unless
// the child exited normally with status 0, and the failure message shows the command and its
// output. The output is returned either way, and it is empty if popen fails. Running the write
// step and the read step as two separate processes means the read can only see what was kept in
// storage.
std::string RunProgram(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return out;
  std::array<char, 256> buf;
  while (size_t n = std::fread(buf.data(), 1, buf.size(), p)) out.append(buf.data(), n);
  int status = ::pclose(p);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << command << "\n" << out;
  return out;
}

// Spells each byte as two lowercase hex digits followed by a comma, then drops the last comma; for
// example "AB" becomes "41,42". The buffer holds two digits, the comma and the terminator. Empty
// input gives an empty string because pop_back runs only when something was written. The test uses
// this form to search the registry files for the password written as comma-separated hex, as well
// as in plain text.
std::string HexCommas(const std::string& bytes) {
  std::string out;
  char b[4];
  for (unsigned char c : bytes) {
    std::snprintf(b, sizeof b, "%02x,", c);
    out += b;
  }
  if (!out.empty()) out.pop_back();
  return out;
}

// Joins the bytes of every regular file below the folder, in whatever order the recursive iterator
// visits them. A missing folder makes the iterator throw. Tests search this blob to prove that a
// value is absent everywhere in the registry tree, whichever file it might have landed in.
std::string Everything(const std::string& folder) {
  std::string all;
  for (auto& e : std::filesystem::recursive_directory_iterator(folder)) {
    if (!e.is_regular_file()) continue;
    std::ifstream in(e.path(), std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    all += s.str();
  }
  return all;
}

// Adds nothing of its own: RuntimeTest supplies the temporary registry, the system folder, the
// catalogue and MAPI initialisation for each test.
class ProfileTest : public RuntimeTest {};

TEST_F(ProfileTest, ProfilesAndSectionsSurviveARestartAndPasswordsAreSealed) {
  const std::string password = "s3cret-Passw0rd";
  // PROFILE_PROBE is run twice. The "write" run stores the path and the password in a new profile.
  // The "read" run is a new process, so its output must come from what was persisted.
  RunProgram(std::string(PROFILE_PROBE) + " write Survivor " + File("mail.pst") + " " + password);
  std::string read = RunProgram(std::string(PROFILE_PROBE) + " read Survivor");
  EXPECT_NE(read.find("path=" + File("mail.pst")), std::string::npos) << read;
  EXPECT_NE(read.find("password=" + password), std::string::npos) << read;
  // The password has to read back in clear under both the "password=" and "vault=" keys of the
  // probe's output, even though it is stored sealed.
  EXPECT_NE(read.find("vault=" + password), std::string::npos) << read;
  EXPECT_NE(read.find("profile=Survivor"), std::string::npos) << read;

  std::string registry = Everything(File("registry"));
  ASSERT_FALSE(registry.empty());
  // Profiles live under a "Windows Messaging Subsystem\Profiles\<name>\" key in the registry
  // files.
  EXPECT_NE(registry.find("Windows Messaging Subsystem\\Profiles\\Survivor\\"), std::string::npos);
  EXPECT_NE(registry.find(File("mail.pst")), std::string::npos) << "the path is no secret";
  // Widens each char to a char16_t, which is exact only for an ASCII password. The next line then
  // takes the raw bytes in the platform's byte order.
  std::u16string wide(password.begin(), password.end());
  std::string utf16(reinterpret_cast<const char*>(wide.data()), wide.size() * 2);
  // None of the three spellings may appear in the registry: plain bytes, hex of those bytes, or
  // hex of the UTF-16 bytes.
  for (const std::string& form : {password, HexCommas(password), HexCommas(utf16)})
    EXPECT_EQ(registry.find(form), std::string::npos) << "the password is in the registry as " << form;
}

// A section learns which service it belongs to in the same call as its password, or after it:
// either way the password ends up sealed, and reads back in clear.
TEST_F(ProfileTest, PasswordsAreSealedWhicheverWayTheServiceBecomesKnown) {
  ASSERT_EQ(ProfAdmin()->CreateProfile(const_cast<char*>("P"), nullptr, 0, 0), S_OK);
  auto session = Logon("P");
  // On the first pass, one SetProps call sets both the password and the service name. On the
  // second pass, a count of 1 sets only the password, and the service name follows in a separate
  // call.
  for (bool later : {false, true}) {
    std::string password = later ? "Later-Passw0rd" : "Same-Passw0rd";
    MAPIUID uid;
    // A different UID on each pass (all bytes 0x24, then all bytes 0x42) gives each pass its own
    // profile section.
    std::memset(uid.ab, later ? 0x42 : 0x24, 16);
    ComPtr<IProfSect> section;
    ASSERT_EQ(session->OpenProfileSection(&uid, nullptr, MAPI_MODIFY, section.Out()), S_OK);
    // MSARV is the service defined by the fixture's MAPISVC.INF.
    SPropValue values[2] = {Text(PR_PASSTHRU_PASSWORD, password.c_str()), Text(PR_SERVICE_NAME, "MSARV")};
    ASSERT_EQ(section->SetProps(later ? 1 : 2, values, nullptr), S_OK);
    if (later) {
      ASSERT_EQ(section->SetProps(1, &values[1], nullptr), S_OK);
    }
    EXPECT_EQ(Everything(File("registry")).find(password), std::string::npos) << password;
    // The section is reopened without MAPI_MODIFY, so the clear password is read through a newly
    // opened section rather than the one that wrote it.
    section.Reset();
    ASSERT_EQ(session->OpenProfileSection(&uid, nullptr, 0, section.Out()), S_OK);
    EXPECT_EQ(getString(section.get(), PR_PASSTHRU_PASSWORD), password);
  }
}

// A section's value written again as it is leaves the profile's file alone (a logon writes its
// values each time); written as another type it replaces the old form, which is never missing
// in between.
TEST_F(ProfileTest, AValueWrittenAgainLeavesTheFileAloneAndAnotherTypeReplacesIt) {
  ASSERT_EQ(ProfAdmin()->CreateProfile(const_cast<char*>("P"), nullptr, 0, 0), S_OK);
  auto session = Logon("P");
  MAPIUID uid;
  std::memset(uid.ab, 0x37, 16);
  ComPtr<IProfSect> section;
  ASSERT_EQ(session->OpenProfileSection(&uid, nullptr, MAPI_MODIFY, section.Out()), S_OK);
  // Profile sections are kept in this hive file inside the registry folder.
  const std::string hive = File("registry/HKEY_CURRENT_USER.reg");
  // Identifies the file's current state by its inode number and the nanosecond part of its
  // modification time. Replacing the file or rewriting it changes this pair.
  auto fileId = [&] {
    struct stat st {};
    EXPECT_EQ(::stat(hive.c_str(), &st), 0);
    return std::make_pair(st.st_ino, st.st_mtim.tv_nsec);
  };
  SPropValue name = Text(PR_DISPLAY_NAME, "Mail");
  ASSERT_EQ(section->SetProps(1, &name, nullptr), S_OK);
  const auto written = fileId();
  // The same value written a second time must leave the pair unchanged, meaning the file was not
  // written.
  ASSERT_EQ(section->SetProps(1, &name, nullptr), S_OK);
  EXPECT_EQ(fileId(), written);

  // The non-ASCII character means the value cannot be held as an 8-bit string.
  std::u16string wide = u"Mail \u00e9";
  // Same property ID as PR_DISPLAY_NAME, but with the Unicode type.
  SPropValue w{PR_DISPLAY_NAME_W, 0, {}};
  w.Value.lpszW = reinterpret_cast<LPWSTR>(wide.data());
  ASSERT_EQ(section->SetProps(1, &w, nullptr), S_OK);
  EXPECT_NE(fileId(), written);
  const std::string text = Everything(File("registry"));
  // The registry text names property tags in hex: 001e3001 is the 8-bit display name and 001f3001
  // is the wide one. Only the wide form may remain.
  EXPECT_EQ(text.find("001e3001"), std::string::npos) << text;
  EXPECT_NE(text.find("001f3001"), std::string::npos) << text;
  section.Reset();
  ASSERT_EQ(session->OpenProfileSection(&uid, nullptr, 0, section.Out()), S_OK);
  LPSPropValue read = nullptr;
  ASSERT_EQ(HrGetOneProp(section.get(), PR_DISPLAY_NAME_W, &read), S_OK);
  // Compared as UTF-16 code units, because LPWSTR and char16_t can differ in type.
  EXPECT_TRUE(std::u16string(reinterpret_cast<const char16_t*>(read->Value.lpszW)) == wide);
  // HrGetOneProp allocates the value with MAPIAllocateBuffer, so it is freed here.
  MAPIFreeBuffer(read);
}

TEST_F(ProfileTest, ProfileTableDefaultAndDeletion) {
  auto admin = ProfAdmin();
  ASSERT_EQ(admin->CreateProfile(const_cast<char*>("First"), nullptr, 0, 0), S_OK);
  ASSERT_EQ(admin->CreateProfile(const_cast<char*>("Second"), nullptr, 0, 0), S_OK);
  // "first" clashes with "First", and the clash is reported as MAPI_E_NO_ACCESS.
  EXPECT_EQ(admin->CreateProfile(const_cast<char*>("first"), nullptr, 0, 0), MAPI_E_NO_ACCESS) << "names ignore case";
  // A name containing a backslash is refused as an invalid parameter.
  EXPECT_EQ(admin->CreateProfile(const_cast<char*>("a\\b"), nullptr, 0, 0), MAPI_E_INVALID_PARAMETER);
  // Lists the profiles as names followed by a space, with a star after the default; for example
  // "First* Second ".
  auto defaults = [&] {
    ComPtr<IMAPITable> t;
    EXPECT_EQ(admin->GetProfileTable(0, t.Out()), S_OK);
    RowSet keep;
    std::string out;
    for (auto& row : Rows(t.get(), {PR_DISPLAY_NAME, PR_DEFAULT_PROFILE}, keep))
      out += std::string(row[0].Value.lpszA) + (row[1].Value.b ? "*" : "") + " ";
    return out;
  };
  EXPECT_EQ(defaults(), "First* Second ") << "the first profile becomes the default";
  ASSERT_EQ(admin->SetDefaultProfile(const_cast<char*>("Second"), 0), S_OK);
  EXPECT_EQ(defaults(), "First Second* ");
  ComPtr<IMAPISession> s;
  // With a null name and MAPI_USE_DEFAULT, the logon goes to the current default profile, which is
  // "Second".
  EXPECT_EQ(MAPILogonEx(0, nullptr, nullptr, MAPI_USE_DEFAULT, s.Out()), S_OK) << "no name: the default profile";
  s.Reset();
  EXPECT_EQ(admin->DeleteProfile(const_cast<char*>("Second"), 0), S_OK);
  // Deleting the same profile a second time reports MAPI_E_NOT_FOUND.
  EXPECT_EQ(admin->DeleteProfile(const_cast<char*>("Second"), 0), MAPI_E_NOT_FOUND);
  // After the default profile is deleted, no star is shown: the remaining profile does not become
  // the default by itself.
  EXPECT_EQ(defaults(), "First ");
  EXPECT_EQ(MAPILogonEx(0, const_cast<char*>("Second"), nullptr, 0, s.Out()), MAPI_E_LOGON_FAILED);
  ComPtr<IMsgServiceAdmin> gone;
  EXPECT_EQ(admin->AdminServices(const_cast<char*>("Second"), nullptr, 0, 0, gone.Out()), MAPI_E_NOT_FOUND);
}

TEST_F(ProfileTest, NothingWorksWithoutMapiInitialize) {
  // SetUp already initialised MAPI, so it is uninitialised here to test the calls without it.
  MAPIUninitialize();
  ComPtr<IProfAdmin> admin;
  EXPECT_EQ(MAPIAdminProfiles(0, admin.Out()), MAPI_E_NOT_INITIALIZED);
  ComPtr<IMAPISession> s;
  EXPECT_EQ(MAPILogonEx(0, const_cast<char*>("x"), nullptr, 0, s.Out()), MAPI_E_NOT_INITIALIZED);
  // Any 28 bytes stand in as a store entry ID to wrap.
  std::string original(28, '\x01');
  ULONG cb = 0;
  LPENTRYID wrapped = nullptr;
  EXPECT_EQ(WrapStoreEntryID(0, const_cast<char*>("PELMORA.DLL"), Cb(original), Eid(original), &cb, &wrapped),
            MAPI_E_NOT_INITIALIZED);
  // Initialising again lets the wrap succeed and keeps the MAPIUninitialize in TearDown balanced.
  ASSERT_EQ(MAPIInitialize(nullptr), S_OK);
  ASSERT_EQ(WrapStoreEntryID(0, const_cast<char*>("PELMORA.DLL"), Cb(original), Eid(original), &cb, &wrapped), S_OK);
  // The wrapped ID decodes back to the library name and the original bytes, unchanged.
  auto unwrapped = mapirt::UnwrapStoreId(std::string(reinterpret_cast<char*>(wrapped), cb));
  ASSERT_TRUE(unwrapped);
  EXPECT_EQ(unwrapped->library, "PELMORA.DLL");
  EXPECT_EQ(unwrapped->original, original);
  // Bytes 4 to 19 of the wrapped ID, just after the entry ID's four flag bytes, must equal
  // kStoreWrapUid.
  EXPECT_EQ(std::memcmp(reinterpret_cast<BYTE*>(wrapped) + 4, pst::kStoreWrapUid, 16), 0);
  MAPIFreeBuffer(wrapped);
}

TEST_F(ProfileTest, CatalogueReadsBothEncodingsConstantsAndTags) {
  // The catalogue covers several cases. It has a comment line and a resource-flags value given as
  // constant names joined by "|". It has a comma-separated support-file list, which becomes a
  // multi-valued property. It has a property named by hex tag, whose value is hex bytes, and a tag
  // written with a "0x" prefix whose value TRUE reads as 1. It also has an unknown property name,
  // which is dropped.
  std::string text = "; comment\r\n[Services]\r\nMSX=Example\r\n[MSX]\r\nProviders=MSX_P\r\n"
                     "PR_RESOURCE_FLAGS=SERVICE_SINGLE_COPY|SERVICE_NO_PRIMARY_IDENTITY\r\n"
                     "PR_SERVICE_SUPPORT_FILES=a.dll, b.dll\r\n[MSX_P]\r\n34140102=0102ff\r\n"
                     "PR_RESOURCE_TYPE=MAPI_STORE_PROVIDER\r\n0x6601000B=TRUE\r\nPR_UNKNOWN_NAME=x\r\n";
  // The same catalogue as UTF-16LE: a byte-order mark, then a zero byte after each char. This is
  // exact only because the text is ASCII.
  std::string utf16 = "\xFF\xFE";
  for (char c : text) utf16 += std::string{c, '\0'};
  for (const std::string& bytes : {text, utf16}) {
    auto inf = mapirt::MapiSvcInf::Parse(bytes);
    auto s = inf.Service("msx");
    ASSERT_TRUE(s) << "service names compare without case";
    EXPECT_EQ(s->displayName, "Example");
    EXPECT_EQ(mapirt::LongOf(s->props, PR_RESOURCE_FLAGS), SERVICE_SINGLE_COPY | SERVICE_NO_PRIMARY_IDENTITY);
    const auto* files = mapirt::Find(s->props, PR_SERVICE_SUPPORT_FILES);
    ASSERT_TRUE(files);
    EXPECT_EQ(files->mv, (std::vector<std::string>{"a.dll", "b.dll"}));
    ASSERT_EQ(s->providers.size(), 1u);
    EXPECT_EQ(mapirt::BinaryOf(s->providers[0].props, PR_MDB_PROVIDER), std::string("\x01\x02\xff"));
    EXPECT_EQ(mapirt::LongOf(s->providers[0].props, PR_RESOURCE_TYPE), MAPI_STORE_PROVIDER);
    EXPECT_EQ(mapirt::LongOf(s->providers[0].props, PROP_TAG(PT_BOOLEAN, 0x6601)), 1);
    // Exactly three properties are kept: the hex-tagged binary, the resource type and the boolean.
    EXPECT_EQ(s->providers[0].props.size(), 3u) << "unknown names are left out";
  }
  // Even an empty catalogue offers "MSPST MS".
  EXPECT_TRUE(mapirt::MapiSvcInf::Parse("").Service("MSPST MS")) << "the local store service is built in";
  EXPECT_FALSE(mapirt::MapiSvcInf::Parse(text).Service("NOSUCH"));
}

TEST_F(ProfileTest, ServiceTablesTellTheDefaultStoreAndProviderUidsTruthfully) {
  ASSERT_EQ(ProfAdmin()->CreateProfile(const_cast<char*>("P"), nullptr, 0, 0), S_OK);
  auto admin = Services("P");
  EXPECT_EQ(admin->CreateMsgService(const_cast<char*>("NOSUCH"), nullptr, 0, 0), MAPI_E_NOT_FOUND);
  // AddPassthru creates MSARV and configures it with a.pst before the "Archive" service is added,
  // so MSARV takes the first row.
  AddPassthru("P", "a.pst");
  ASSERT_EQ(admin->CreateMsgService(const_cast<char*>("MSPST MS"), const_cast<char*>("Archive"), 0, 0), S_OK);

  ComPtr<IMAPITable> services;
  ASSERT_EQ(admin->GetMsgServiceTable(0, services.Out()), S_OK);
  RowSet keep;
  auto rows = Rows(services.get(), {PR_SERVICE_NAME, PR_DISPLAY_NAME, PR_RESOURCE_FLAGS}, keep);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_STREQ(rows[0][0].Value.lpszA, "MSARV");
  EXPECT_EQ(rows[0][2].Value.l & SERVICE_DEFAULT_STORE, SERVICE_DEFAULT_STORE) << "the first store is the default";
  EXPECT_STREQ(rows[1][1].Value.lpszA, "Archive");
  EXPECT_EQ(rows[1][2].Value.l & SERVICE_DEFAULT_STORE, 0);

  // The provider section's UID, as the service entry looks for it with one column.
  ComPtr<IMAPITable> providers;
  ASSERT_EQ(admin->GetProviderTable(0, providers.Out()), S_OK);
  // A single-column SetColumns followed by QueryRows of one row is a different path from
  // HrQueryAllRows, and it must still return the 16-byte UID.
  SizedSPropTagArray(1, one) = {1, {PR_PROVIDER_UID}};
  ASSERT_EQ(providers->SetColumns(reinterpret_cast<LPSPropTagArray>(&one), 0), S_OK);
  RowSet first;
  ASSERT_EQ(providers->QueryRows(1, 0, &first.p), S_OK);
  ASSERT_EQ(first->cRows, 1u);
  EXPECT_EQ(first->aRow[0].lpProps[0].ulPropTag, PR_PROVIDER_UID);
  EXPECT_EQ(first->aRow[0].lpProps[0].Value.bin.cb, 16u);
  RowSet all;
  auto provRows = Rows(providers.get(), {PR_PROVIDER_UID, PR_SERVICE_UID, PR_PROVIDER_DLL_NAME, PR_RESOURCE_TYPE}, all);
  // There is one provider row for each service, and no column in either row may come back as
  // PT_ERROR.
  ASSERT_EQ(provRows.size(), 2u);
  for (auto& r : provRows)
    for (auto& v : r) EXPECT_NE(PROP_TYPE(v.ulPropTag), PT_ERROR) << std::hex << v.ulPropTag;
  EXPECT_STREQ(provRows[1][2].Value.lpszA, "mspst.dll");

  // The section of a provider answers what it lacks as errors, beside what it has.
  ComPtr<IProfSect> section;
  // The first provider's UID opens that provider's profile section. Flags of 0 open it read-only.
  ASSERT_EQ(admin->OpenProfileSection(reinterpret_cast<LPMAPIUID>(first->aRow[0].lpProps[0].Value.bin.lpb), nullptr,
                                      0, section.Out()),
            S_OK);
  // The section holds PR_PASSTHRU_PATH, which AddPassthru set, and answers PR_PROFILE_NAME with
  // "P". The string with ID 0x6604 was never set, so it comes back as an error, and the whole call
  // returns MAPI_W_ERRORS_RETURNED.
  SizedSPropTagArray(3, want) = {3, {PR_PASSTHRU_PATH, PROP_TAG(PT_STRING8, 0x6604), PR_PROFILE_NAME}};
  ULONG n = 0;
  MapiBuf<SPropValue> got;
  EXPECT_EQ(section->GetProps(reinterpret_cast<LPSPropTagArray>(&want), 0, &n, &got.p), MAPI_W_ERRORS_RETURNED);
  ASSERT_EQ(n, 3u);
  EXPECT_EQ(got[0].ulPropTag, PR_PASSTHRU_PATH);
  EXPECT_EQ(got[1].ulPropTag, PROP_TAG(PT_ERROR, 0x6604));
  EXPECT_EQ(got[1].Value.err, MAPI_E_NOT_FOUND);
  EXPECT_STREQ(got[2].Value.lpszA, "P");
  EXPECT_EQ(setString(section.get(), PR_COMMENT, "x"), MAPI_E_NO_ACCESS) << "opened without MAPI_MODIFY";

  MAPIUID pst = ServiceUid(admin.get(), "MSPST MS");
  // LoadServices reads the profile's services directly, so the count shows the deletion was
  // persisted.
  size_t before = mapirt::LoadServices("P").size();
  ASSERT_EQ(admin->DeleteMsgService(&pst), S_OK);
  EXPECT_EQ(mapirt::LoadServices("P").size(), before - 1);
  EXPECT_EQ(admin->DeleteMsgService(&pst), MAPI_E_NOT_FOUND);
}

TEST_F(ProfileTest, LocalStoreServiceMakesTheFileThatOpenMsgStoreOpens) {
  ASSERT_EQ(ProfAdmin()->CreateProfile(const_cast<char*>("P"), nullptr, 0, 0), S_OK);
  auto admin = Services("P");
  ASSERT_EQ(admin->CreateMsgService(const_cast<char*>("MSPST MS"), nullptr, 0, 0), S_OK);
  MAPIUID uid = ServiceUid(admin.get(), "MSPST MS");
  // Going through "data/.." requires the data folder to exist, which the next line ensures. The
  // store ID must then carry the resolved path.
  std::string path = File("data/../archive.pst");
  std::filesystem::create_directories(File("data"));
  SPropValue props[3]{};
  props[0].ulPropTag = PR_PST_PATH;
  props[0].Value.lpszA = path.data();
  props[1].ulPropTag = PR_DISPLAY_NAME;
  props[1].Value.lpszA = const_cast<char*>("Archive");
  props[2].ulPropTag = PR_PST_ENCRYPTION;
  props[2].Value.l = static_cast<LONG>(0x80000000u);
  // Configuring with no properties leaves the service without a path, so it reports
  // MAPI_E_UNCONFIGURED.
  EXPECT_EQ(admin->ConfigureMsgService(&uid, 0, 0, 0, nullptr), MAPI_E_UNCONFIGURED) << "no path yet";
  ASSERT_EQ(admin->ConfigureMsgService(&uid, 0, 0, 3, props), S_OK);
  // Configuring with a path creates the store file.
  EXPECT_TRUE(std::filesystem::exists(File("archive.pst")));

  auto session = Logon("P");
  std::string eid = DefaultStoreId(session.get());
  ASSERT_FALSE(eid.empty());
  // The path starts at kStorePathOffset and runs to the byte before the last one.
  EXPECT_EQ(eid.substr(pst::kStorePathOffset, eid.size() - pst::kStorePathOffset - 1), File("archive.pst"))
      << "the store ID is the file's absolute path";
  auto store = OpenStore(session.get(), eid);
  ASSERT_TRUE(store);
  EXPECT_EQ(getString(store.get(), PR_DISPLAY_NAME), "Archive");
  ComPtr<IMsgStore> again = OpenStore(session.get(), eid);
  // Opening the same entry ID again in the same session returns the same store object.
  EXPECT_EQ(again.get(), store.get()) << "a store is logged on once per session";
  ULONG equal = FALSE;
  std::string stored = getBinary(store.get(), PR_STORE_ENTRYID);
  // The session's store ID and the store's own PR_STORE_ENTRYID must compare as equal.
  EXPECT_EQ(session->CompareEntryIDs(Cb(eid), Eid(eid), Cb(stored), Eid(stored), 0, &equal), S_OK);
  EXPECT_TRUE(equal);
}

TEST_F(ProfileTest, DefaultServicesOfTheCatalogue) {
  // Only the service listed under [Default Services] is added when the profile is created with
  // MAPI_DEFAULT_SERVICES. MSARV is not listed, so the profile gets exactly one service.
  WriteInf(std::string(kMapiSvcInf) + "\r\n[Default Services]\r\nMSPST MS=Personal Folders\r\n");
  ASSERT_EQ(ProfAdmin()->CreateProfile(const_cast<char*>("D"), nullptr, 0, MAPI_DEFAULT_SERVICES), S_OK);
  auto services = mapirt::LoadServices("D");
  ASSERT_EQ(services.size(), 1u);
  EXPECT_EQ(services[0].name(), "MSPST MS");
}

}  // namespace
