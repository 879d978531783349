/*
 * Sets up each Cyrus-backed folder test and gives it helpers to drive the worker's queue and to
 * read back what the server holds. SetUp points the registry at a folder belonging to the test,
 * skips the test when the server cannot run, and creates a new account. Workers and probe clients
 * log on to server_->host(annotateMore), so one account can be seen with or without annotations.
 * The probe helpers run one command and then read the responses it left on the client, so nothing
 * may run on that probe between the command and the read.
 */
#include "FolderTestSupport.h"

#include "platform/win/registry.h"
#include "settings/Settings.h"

#include <cstdlib>

namespace folderstest {

void CyrusFolderTest::SetUp() {
  ::setenv("ARVOLIN_REGISTRY", (registry_.path() + "/registry").c_str(), 1);
  std::string why;
  // GTEST_SKIP in SetUp skips the test body as well.
  if (!CyrusServer::available(&why)) GTEST_SKIP() << why;
  server_ = &CyrusServer::shared();
  ASSERT_TRUE(server_->running()) << server_->startError();
  account_ = server_->addUser("fold");
  ASSERT_FALSE(account_.user.empty());
}

std::unique_ptr<workertest::Harness> CyrusFolderTest::Worker(const CyrusAccount& account, bool annotateMore) {
  return std::make_unique<workertest::Harness>(server_->host(annotateMore), account.user, account.password,
                                               DX_SECURITY_NONE);
}

void CyrusFolderTest::Queue(workertest::Harness& worker, const CDXlist& entry) {
  // The store lock is held only while the entry is added and is released when lock leaves scope.
  StoreLock lock(worker.store().Lock());
  worker.store().InQueue().Add(entry);
}

void CyrusFolderTest::Run(workertest::Harness& worker) {
  EXPECT_TRUE(worker.RunUntilEmpty()) << workertest::InputCount(worker.store()) << " entries left";
}

std::unique_ptr<Imap4Client> CyrusFolderTest::Probe(const CyrusAccount& account, bool annotateMore) {
  auto client = std::make_unique<Imap4Client>();
  // Probes always use port 143 and a plain LOGIN. Failures are recorded but the client is still
  // returned.
  EXPECT_EQ(client->connect(server_->host(annotateMore).c_str(), 143), 0);
  EXPECT_EQ(client->login(account.user.c_str(), account.password.c_str()), 0);
  EXPECT_EQ(client->taggedStatus(), IMAP4_TAGGED_OK);
  return client;
}

namespace {

// The static_cast relies on every response named LIST or LSUB being a list response. Because the
// result is a set, duplicate names collapse.
std::set<std::string> Names(Imap4Client& probe, const char* kind) {
  std::set<std::string> names;
  for (int i = 0; i < probe.numResponses(); ++i)
    if (probe.response(i)->isNamed(kind)) names.insert(static_cast<Imap4ListResponse*>(probe.response(i))->mailbox());
  return names;
}

}  // namespace

std::set<std::string> CyrusFolderTest::Subscribed(Imap4Client& probe, const std::string& pattern) {
  EXPECT_EQ(probe.lsub("", pattern.c_str()), 0);
  return Names(probe, "LSUB");
}

std::set<std::string> CyrusFolderTest::Folders(Imap4Client& probe, const std::string& pattern) {
  EXPECT_EQ(probe.list("", pattern.c_str()), 0);
  return Names(probe, "LIST");
}

std::string CyrusFolderTest::Annotation(Imap4Client& probe, const std::string& folder, const char* entry) {
  EXPECT_EQ(probe.getAnnotation(folder.c_str(), entry, "value.shared"), 0);
  Imap4Response* r = probe.findResponse("annotate");
  if (r == nullptr) return "<none>";
  const Imap4AnnotationEntry* found = static_cast<Imap4AnnotationResponse*>(r)->findEntry(entry);
  return found != nullptr ? found->value("value.shared") : "<none>";
}

std::vector<std::pair<std::string, std::string>> CyrusFolderTest::Acl(Imap4Client& probe, const std::string& folder) {
  std::vector<std::pair<std::string, std::string>> pairs;
  EXPECT_EQ(probe.getAcl(folder.c_str()), 0);
  for (int i = 0; i < probe.numResponses(); ++i) {
    if (!probe.response(i)->isNamed("acl")) continue;
    auto* acl = static_cast<Imap4AclResponse*>(probe.response(i));
    for (int p = 0; p < acl->count(); ++p) pairs.emplace_back(acl->identifier(p), acl->rights(p));
  }
  return pairs;
}

std::vector<std::pair<std::uint32_t, std::string>> CyrusFolderTest::ConfigurationMessages(Imap4Client& probe,
                                                                                       const std::string& folder) {
  std::vector<std::pair<std::uint32_t, std::string>> found;
  EXPECT_EQ(probe.select(folder.c_str()), 0);
  // An empty search string with HEADER matches every message that has the header at all.
  EXPECT_EQ(probe.uidSearch(nullptr, "HEADER \"X-FOLDERCLASS\" \"\""), 0);
  auto* search = static_cast<Imap4SearchResponse*>(probe.findResponse("SEARCH"));
  std::vector<std::uint32_t> uids;
  for (int i = 0; search != nullptr && i < search->count(); ++i) uids.push_back(search->item(i));
  for (std::uint32_t uid : uids) {
    EXPECT_EQ(probe.uidFetchUid(uid, "RFC822.HEADER"), 0);
    auto* fetch = static_cast<Imap4FetchResponse*>(probe.findResponse("FETCH"));
    std::string header = fetch != nullptr && fetch->rfc822Header() != nullptr ? *fetch->rfc822Header() : "";
    // 15 is the length of "X-Folderclass: ". The value runs up to the next CRLF, and a message
    // without that exact text yields "".
    std::size_t at = header.find("X-Folderclass: ");
    std::string value = at == std::string::npos ? "" : header.substr(at + 15, header.find("\r\n", at) - at - 15);
    found.emplace_back(uid, value);
  }
  return found;
}

void CyrusFolderTest::Create(Imap4Client& probe, const std::string& folder, bool subscribe) {
  ASSERT_EQ(probe.create(folder.c_str()), 0);
  ASSERT_EQ(probe.taggedStatus(), IMAP4_TAGGED_OK) << folder << ": " << probe.taggedText();
  if (subscribe) {
    ASSERT_EQ(probe.subscribe(folder.c_str()), 0);
    ASSERT_EQ(probe.taggedStatus(), IMAP4_TAGGED_OK);
  }
}

void CyrusFolderTest::SetRegistryFlag(const char* name, DWORD value) {
  RegKey key;
  // The key goes under HKEY_LOCAL_MACHINE, into the file that SetUp pointed ARVOLIN_REGISTRY at.
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, kSettingsKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, key.Out(), nullptr),
            ERROR_SUCCESS);
  ASSERT_EQ(RegSetValueExA(key.get(), name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value),
            ERROR_SUCCESS);
}

}  // namespace folderstest
