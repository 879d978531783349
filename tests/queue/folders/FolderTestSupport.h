// A worker per test against the process's private Cyrus instance (with or without
// ANNOTATEMORE), a probe client to look at what the server holds, and a registry of the
// test's own.
#pragma once

#include "WorkerTestSupport.h"
#include "imapclient/Imap4Client.h"
#include "queue/CDXMMapstore.h"
#include "servers/cyrus/CyrusServer.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

namespace folderstest {

using arvolin::testing::CyrusAccount;
using arvolin::testing::CyrusServer;

class CyrusFolderTest : public ::testing::Test {
 protected:
  void SetUp() override;

  // A worker logged on as the account (plain IMAP, LOGIN).
  std::unique_ptr<workertest::Harness> Worker(const CyrusAccount& account, bool annotateMore = true);
  static void Queue(workertest::Harness& worker, const CDXlist& entry);
  // Runs the queue; fails the test when entries are left.
  static void Run(workertest::Harness& worker);

  // A client logged in as the account; the test fails when it cannot log in.
  std::unique_ptr<Imap4Client> Probe(const CyrusAccount& account, bool annotateMore = true);
  // Probe helpers: each runs one command and reads its answer.
  static std::set<std::string> Subscribed(Imap4Client& probe, const std::string& pattern);
  static std::set<std::string> Folders(Imap4Client& probe, const std::string& pattern);
  static std::string Annotation(Imap4Client& probe, const std::string& folder, const char* entry);
  // identifier -> rights
  static std::vector<std::pair<std::string, std::string>> Acl(Imap4Client& probe, const std::string& folder);
  // The UIDs and X-Folderclass values of the folder's configuration messages.
  static std::vector<std::pair<std::uint32_t, std::string>> ConfigurationMessages(Imap4Client& probe,
                                                                                  const std::string& folder);
  static void Create(Imap4Client& probe, const std::string& folder, bool subscribe = false);

  void SetRegistryFlag(const char* name, DWORD value);

  CyrusServer* server_ = nullptr;
  CyrusAccount account_;
  arvolin::testing::TempFolder registry_{"arvolin-folders-reg"};
};

}  // namespace folderstest
