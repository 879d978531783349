// The queued folder, access-right and folder-property commands against Cyrus.
#include "FolderTestSupport.h"

#include "queue/IMAPQueue.h"
#include "queue/QueueEntries.h"
#include "queue/contract/FolderNames.h"

using namespace folderstest;
using workertest::OutputsOfCode;

namespace {

// These are the annotation entries that the probe reads back to see where the worker stored a
// folder's kind and its incidences-for value.
constexpr const char* kFolderType = "/vendor/kolab/folder-type";
constexpr const char* kIncidencesFor = "/vendor/kolab/incidences-for";

// The general errors written so far: (command code, error code) pairs.
std::vector<std::pair<int, int>> Errors(CDXMMapstore& store) {
  std::vector<std::pair<int, int>> errors;
  // Fields are read by position: field 5 holds the failed command's code and field 3 the error
  // code. OutputsOfCode returns every output so far, so the list keeps growing across Run calls
  // within one test.
  for (const auto& e : OutputsOfCode(store, DX_OUT_GENERAL_ERROR)) errors.emplace_back(e.Int(5), e.Int(3));
  return errors;
}

}  // namespace

TEST_F(CyrusFolderTest, CreateDeleteSubscribeAndRefusals) {
  // The worker processes queued entries against the account, while the probe is a separate
  // connection used only to check what the server holds.
  auto worker = Worker(account_);
  Queue(*worker, MakeCreateFolderEntry("INBOX.Projects", "F1"));
  Queue(*worker, MakeCreateFolderEntry("INBOX.Projects", "F1"));  // exists already: still done
  Queue(*worker, MakeSubscribeEntry("INBOX.Projects"));
  // Run works through everything queued so far in queue order, so a subscribe sees the folder that
  // the create before it made.
  Run(*worker);
  EXPECT_TRUE(Errors(worker->store()).empty());
  auto probe = Probe(account_);
  EXPECT_EQ(Folders(*probe, "INBOX.Projects").count("INBOX.Projects"), 1u);
  EXPECT_EQ(Subscribed(*probe, "INBOX.*").count("INBOX.Projects"), 1u);

  // The folder is unsubscribed before it is deleted; afterwards neither the folder list nor the
  // subscription list mentions it.
  Queue(*worker, MakeUnsubscribeEntry("INBOX.Projects"));
  Queue(*worker, MakeDeleteFolderEntry("INBOX.Projects", "F1"));
  Run(*worker);
  EXPECT_TRUE(Errors(worker->store()).empty());
  EXPECT_TRUE(Folders(*probe, "INBOX.Projects").empty());
  EXPECT_TRUE(Subscribed(*probe, "INBOX.*").empty());

  // A refused DELETE is a failure the store hears of, not a success.
  Queue(*worker, MakeDeleteFolderEntry("INBOX.Projects", "F1"));
  // Subscribing to the folder that was just deleted is refused by the server too, and it is
  // reported with the same folder-missing code as the DELETE.
  Queue(*worker, MakeSubscribeEntry("INBOX.Projects"));
  // Caller text that would break the command line is refused before anything is sent.
  Queue(*worker, MakeCreateFolderEntry("INBOX.Bad\r\nDELETE INBOX", "F2"));
  Run(*worker);
  auto errors = Errors(worker->store());
  // Errors arrive in queue order. The DELETE and SUBSCRIBE are refused by the server and reported
  // as folder missing, while the create is refused locally and reported as a general error.
  ASSERT_EQ(errors.size(), 3u);
  EXPECT_EQ(errors[0], std::make_pair(int(DX_IN_DELETE_FOLDER), int(E_IMAP_FOLDER_MISSING)));
  EXPECT_EQ(errors[1], std::make_pair(int(DX_IN_SUBSCRIBE), int(E_IMAP_FOLDER_MISSING)));
  EXPECT_EQ(errors[2], std::make_pair(int(DX_IN_CREATE_FOLDER), int(E_IMAP_GENERAL_ERROR)));
  // The pattern INBOX* matches INBOX and everything starting with it, so a size of 1 shows that
  // the refused create left no folder behind.
  EXPECT_EQ(Folders(*probe, "INBOX*").size(), 1u) << "only INBOX is left";
  EXPECT_EQ(worker->worker().IsOnline(), 1) << "a refused argument does not take the worker offline";
}

// Folder names of every script: a name of the ANSI code page, as entries queued before hold it,
// and any other in the queue's UTF-8 form reach the server under their own names; what the
// worker reports about a folder names it as it was queued.
TEST_F(CyrusFolderTest, FolderNamesOfEveryScriptReachTheServerAsTheirOwn) {
  // legacy is a code-page name held as raw bytes with no mark, while wide is the marked UTF-8 form
  // produced by QueueFolderName for a name outside the code page.
  const std::string legacy = "INBOX.Entw\xFCrfe";
  const std::string wide = QueueFolderName("INBOX.Проекты 日本 🎉");
  auto worker = Worker(account_);
  // Both forms go through the same entry makers unchanged, and the worker itself tells them apart
  // by the mark.
  for (const std::string& name : {legacy, wide}) {
    Queue(*worker, MakeCreateFolderEntry(name.c_str(), "F1"));
    Queue(*worker, MakeSubscribeEntry(name.c_str()));
  }
  Queue(*worker, MakeSyncInFolderEntry(wide.c_str(), 0, -1, VARIANT_TRUE, "F1"));
  Run(*worker);
  EXPECT_TRUE(Errors(worker->store()).empty());
  auto probe = Probe(account_);
  // The probe reads names back as UTF-8, so the code-page byte of legacy arrives on the server as
  // its own character, not as a raw byte.
  EXPECT_EQ(Subscribed(*probe, "INBOX.*"), (std::set<std::string>{"INBOX.Entwürfe", "INBOX.Проекты 日本 🎉"}));
  auto validity = OutputsOfCode(worker->store(), DX_OUT_FOLDER_UIDVALIDITY);
  ASSERT_EQ(validity.size(), 1u);
  // The UIDVALIDITY report names the folder in its queued form, mark included, so the caller can
  // match it to the entry it queued.
  EXPECT_EQ(validity[0].Text(2), wide);

  // Bound to the worker's store and worker, the queue object runs direct calls at once, and those
  // calls accept the marked form as well.
  ComPtr<CIMAPQueue> queue = CIMAPQueue::Create();
  ASSERT_TRUE(queue->Bind(&worker->store(), &worker->worker()));
  EXPECT_EQ(queue->UnsubscribeDirect(wide.c_str()), S_OK);
  EXPECT_EQ(Subscribed(*probe, "INBOX.*"), std::set<std::string>{"INBOX.Entwürfe"});
}

TEST_F(CyrusFolderTest, RenameCarriesSubscriptionsBelowTheOldName) {
  auto probe = Probe(account_);
  Create(*probe, "INBOX.Old Name", true);
  Create(*probe, "INBOX.Old Name.x", true);
  Create(*probe, "INBOX.Old Name.y z", true);
  Create(*probe, "INBOX.Old Name.y z.deep", true);
  Create(*probe, "INBOX.Old Name.unsubscribed");
  Create(*probe, "INBOX.Old Namesake", true);  // shares the prefix, not the hierarchy

  auto worker = Worker(account_);
  // One RENAME moves the whole hierarchy below the old name. The worker must carry the
  // subscriptions across, at every depth, to the new names.
  Queue(*worker, MakeRenameFolderEntry("INBOX.Old Name", "INBOX.New Name", "F1"));
  Run(*worker);
  EXPECT_TRUE(Errors(worker->store()).empty());

  // Only the folders that were subscribed before become subscribed under the new name. The
  // unsubscribed child is still moved, as the next line shows, but it stays unsubscribed.
  std::set<std::string> subscribed = Subscribed(*probe, "INBOX.New*");
  EXPECT_EQ(subscribed, (std::set<std::string>{"INBOX.New Name", "INBOX.New Name.x", "INBOX.New Name.y z",
                                               "INBOX.New Name.y z.deep"}));
  EXPECT_EQ(Folders(*probe, "INBOX.New Name.*").count("INBOX.New Name.unsubscribed"), 1u);
  // Old Namesake still exists under its old name, because the rename follows the hierarchy below
  // INBOX.Old Name, not every name that begins with the same text.
  EXPECT_EQ(Folders(*probe, "INBOX.Old Namesake").size(), 1u);

  // A refused RENAME is reported and subscribes nothing.
  Queue(*worker, MakeRenameFolderEntry("INBOX.Missing", "INBOX.Other", "F2"));
  Run(*worker);
  // Exactly one error is reported, for the rename of a missing folder; the following check
  // confirms that it left no subscription under the target name.
  ASSERT_EQ(Errors(worker->store()).size(), 1u);
  EXPECT_TRUE(Subscribed(*probe, "INBOX.Other*").empty());
}

TEST_F(CyrusFolderTest, AccessRightsSetReadAndRemoved) {
  // addUser creates a second account on the test server, whose login in peer.user serves as the
  // identifier in the ACL entries.
  CyrusAccount peer = server_->addUser("peer");
  auto probe = Probe(account_);
  Create(*probe, "INBOX.Shared");
  auto worker = Worker(account_);
  // The flag before the folder argument is VARIANT_FALSE here, to grant rights. The later call
  // with VARIANT_TRUE and empty rights removes the peer's entry, as the second answer shows.
  Queue(*worker, MakeSetAclEntry("INBOX.Shared", peer.user.c_str(), "lrs", VARIANT_FALSE, "F1"));
  // The number 7 is a token that the worker echoes in field 1 of the answer, so each answer can be
  // matched to its request.
  Queue(*worker, MakeGetAclEntry("INBOX.Shared", 7, "F1"));
  Queue(*worker, MakeSetAclEntry("INBOX.Shared", peer.user.c_str(), "", VARIANT_TRUE, "F1"));
  Queue(*worker, MakeGetAclEntry("INBOX.Shared", 8, "F1"));
  Run(*worker);
  EXPECT_TRUE(Errors(worker->store()).empty());
  auto answers = OutputsOfCode(worker->store(), DX_OUT_ACLS);
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0].Int(1), 7);
  // The ACL text lists each entry as the identifier, then CRLF, then the rights, then CRLF, in the
  // order the server sends them; the owner's entry comes first here.
  EXPECT_EQ(answers[0].Text(2), account_.user + "\r\nlrswipkxtecdan\r\n" + peer.user + "\r\nlrs\r\n");
  EXPECT_EQ(answers[1].Int(1), 8);
  EXPECT_EQ(answers[1].Text(2), account_.user + "\r\nlrswipkxtecdan\r\n");

  // Bad arguments are reported, never sent; a refused GETACL answers its token with an error.
  Queue(*worker, MakeSetAclEntry("INBOX.Shared", peer.user.c_str(), "lrs\r\nx", VARIANT_FALSE, "F1"));
  Queue(*worker, MakeSetAclEntry("INBOX.Shared", "anyone\r\nx", "lrs", VARIANT_FALSE, "F1"));
  // Rights given in upper case are refused locally as well, just like text containing CRLF.
  Queue(*worker, MakeSetAclEntry("INBOX.Shared", peer.user.c_str(), "LRS", VARIANT_FALSE, "F1"));
  Queue(*worker, MakeGetAclEntry("INBOX.Missing", 9, "F1"));
  Run(*worker);
  auto errors = OutputsOfCode(worker->store(), DX_OUT_GENERAL_ERROR);
  ASSERT_EQ(errors.size(), 4u);
  // The first three errors are local refusals with the general code. The fourth is the server's
  // refusal, mapped to folder missing, and it still carries its token 9.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(errors[i].Int(3), E_IMAP_GENERAL_ERROR) << i;
  EXPECT_EQ(errors[3].Int(1), 9) << "the failure carries the token";
  EXPECT_EQ(errors[3].Int(3), E_IMAP_FOLDER_MISSING);
  // The owner's entry is the only one left, which shows that none of the three refused SETACL
  // entries reached the server.
  EXPECT_EQ(Acl(*probe, "INBOX.Shared").size(), 1u);
}

TEST_F(CyrusFolderTest, AnotherUsersFolderSharedThroughAcl) {
  CyrusAccount peer = server_->addUser("peer");
  auto probe = Probe(account_);
  Create(*probe, "INBOX.Team");
  auto owner = Worker(account_);
  Queue(*owner, MakeSetAclEntry("INBOX.Team", peer.user.c_str(), "lr", VARIANT_FALSE, "F1"));
  Run(*owner);

  // The guest sees the owner's folder under the other-user path built from the owner's login, not
  // under INBOX.
  std::string shared = "user." + account_.user + ".Team";
  auto guest = Worker(peer);
  // Reading the list needs the admin right, which the guest lacks: an error under the token.
  Queue(*guest, MakeGetAclEntry(shared.c_str(), 5, "F1"));
  Run(*guest);
  auto errors = OutputsOfCode(guest->store(), DX_OUT_GENERAL_ERROR);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].Int(1), 5);
  // Read directly, the refusal is an answer: the guest's own rights alone.
  std::string text;
  // Through the direct call, the refusal of the full list still returns S_OK, with text holding
  // only a myright entry for the caller's own rights.
  EXPECT_EQ(guest->worker().GetAclDirect(shared.c_str(), text), S_OK);
  EXPECT_EQ(text, "myright\r\nlr\r\n");

  // Adding the right given by the letter a lets the guest read the full list; after the guest's
  // own myright entry, the reply then holds every entry.
  Queue(*owner, MakeSetAclEntry("INBOX.Team", peer.user.c_str(), "lra", VARIANT_FALSE, "F1"));
  Run(*owner);
  EXPECT_EQ(guest->worker().GetAclDirect(shared.c_str(), text), S_OK);
  EXPECT_EQ(text, "myright\r\nlra\r\n" + account_.user + "\r\nlrswipkxtecdan\r\n" + peer.user + "\r\nlra\r\n");
  // The boolean chooses between subscribing (true) and unsubscribing (false) on the guest's own
  // connection.
  EXPECT_EQ(guest->worker().SubscribeDirect(shared.c_str(), true), S_OK);
  auto peerProbe = Probe(peer);
  EXPECT_EQ(Subscribed(*peerProbe, "user.*").count(shared), 1u);
  EXPECT_EQ(guest->worker().SubscribeDirect(shared.c_str(), false), S_OK);
  EXPECT_TRUE(Subscribed(*peerProbe, "user.*").empty());
}

TEST_F(CyrusFolderTest, DirectOperationsThroughTheQueueObject) {
  auto probe = Probe(account_);
  Create(*probe, "INBOX.Direct");
  CyrusAccount peer = server_->addUser("peer");
  auto worker = Worker(account_);
  ComPtr<CIMAPQueue> queue = CIMAPQueue::Create();
  ASSERT_TRUE(queue->Bind(&worker->store(), &worker->worker()));

  EXPECT_EQ(queue->SetACLDirect("INBOX.Direct", peer.user.c_str(), "lr", VARIANT_FALSE), S_OK);
  // On the direct path, CRLF in the rights is refused as E_INVALIDARG, whereas the queued path
  // reports it as a general error.
  EXPECT_EQ(queue->SetACLDirect("INBOX.Direct", peer.user.c_str(), "l\r\nr", VARIANT_FALSE), E_INVALIDARG);
  char* acls = nullptr;
  // The text returned by GetACLDirect is allocated for the caller, who frees it with CoTaskMemFree
  // once it has been read.
  EXPECT_EQ(queue->GetACLDirect("INBOX.Direct", &acls), S_OK);
  ASSERT_NE(acls, nullptr);
  // Even for the owner, the direct answer starts with the myright entry before the list itself.
  EXPECT_EQ(std::string(acls), "myright\r\nlrswipkxtecdan\r\n" + account_.user + "\r\nlrswipkxtecdan\r\n" + peer.user +
                                   "\r\nlr\r\n");
  CoTaskMemFree(acls);
  EXPECT_EQ(queue->SetACLDirect("INBOX.Direct", peer.user.c_str(), "", VARIANT_TRUE), S_OK);
  EXPECT_EQ(Acl(*probe, "INBOX.Direct").size(), 1u);
  EXPECT_EQ(queue->SubscribeDirect("INBOX.Direct"), S_OK);
  EXPECT_EQ(Subscribed(*probe, "INBOX.*").count("INBOX.Direct"), 1u);
  EXPECT_EQ(queue->UnsubscribeDirect("INBOX.Direct"), S_OK);
  EXPECT_TRUE(Subscribed(*probe, "INBOX.*").empty());
  // Direct calls go straight to the server, so the worker's store holds no input entry afterwards.
  EXPECT_EQ(workertest::InputCount(worker->store()), 0u) << "nothing is queued";

  // Wrong credentials: every operation answers S_FALSE, the texts "error".
  auto wrong = std::make_unique<workertest::Harness>(server_->host(true), account_.user, "wrong", DX_SECURITY_NONE);
  ComPtr<CIMAPQueue> denied = CIMAPQueue::Create();
  ASSERT_TRUE(denied->Bind(&wrong->store(), &wrong->worker()));
  EXPECT_EQ(denied->SubscribeDirect("INBOX.Direct"), S_FALSE);
  EXPECT_EQ(denied->UnsubscribeDirect("INBOX.Direct"), S_FALSE);
  EXPECT_EQ(denied->SetACLDirect("INBOX.Direct", peer.user.c_str(), "lr", VARIANT_FALSE), S_FALSE);
  // Each of the three text-returning methods still hands back an allocated string reading "error"
  // on failure, so the caller must free the text in either case.
  for (int method = 0; method < 3; ++method) {
    char* text = nullptr;
    HRESULT hr = method == 0   ? denied->GetACLDirect("INBOX.Direct", &text)
                 : method == 1 ? denied->GetFolderStatusDirect(&text)
                               : denied->GetFolderStatusHierarchicalDirect(VARIANT_FALSE, &text);
    EXPECT_EQ(hr, S_FALSE) << method;
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, "error") << method;
    CoTaskMemFree(text);
  }
}

TEST_F(CyrusFolderTest, FolderKindsThroughAnnotations) {
  const char* classes[] = {"IPF.Note", "IPF.Appointment", "IPF.Journal", "IPF.Task", "IPF.StickyNote", "IPF.Contact"};
  const char* kinds[] = {"mail", "event", "journal", "task", "note", "contact"};
  auto probe = Probe(account_);
  auto worker = Worker(account_);
  std::vector<std::string> folders;
  // Twelve folders cover the six classes twice: i/2 picks the class, and odd i adds ".default".
  // For example, i=5 sends IPF.Journal.default, which the probe should read as journal.default
  // while the answer gives IPF.Journal.
  for (int i = 0; i < 12; ++i) {
    folders.push_back("INBOX.Kind" + std::to_string(i));
    Create(*probe, folders.back());
    std::string folderClass = std::string(classes[i / 2]) + (i % 2 ? ".default" : "");
    Queue(*worker, MakeSetFolderPropEntry(folders.back().c_str(), DX_FP_FOLDERTYPE, folderClass.c_str()));
    // The tokens 100+i let each answer be checked against its own folder, since the answers come
    // back in queue order.
    Queue(*worker, MakeGetFolderPropEntry(folders.back().c_str(), 100 + i, DX_FP_FOLDERTYPE));
  }
  Run(*worker);
  EXPECT_TRUE(Errors(worker->store()).empty());
  auto answers = OutputsOfCode(worker->store(), DX_OUT_FOLDER_PROP);
  ASSERT_EQ(answers.size(), 12u);
  for (int i = 0; i < 12; ++i) {
    EXPECT_EQ(answers[i].Int(1), 100 + i);
    EXPECT_EQ(answers[i].Text(2), classes[i / 2]) << "the class never carries .default";
    EXPECT_EQ(Annotation(*probe, folders[i], kFolderType), std::string(kinds[i / 2]) + (i % 2 ? ".default" : ""));
    // Where the server accepts annotations, the kind is stored only there and no configuration
    // message is written into the folder.
    EXPECT_TRUE(ConfigurationMessages(*probe, folders[i]).empty()) << "no configuration message where annotations work";
  }
}

// An unknown class is refused before anything is sent: the folder keeps the kind it has.
TEST_F(CyrusFolderTest, UnknownFolderClassIsRefusedAndTheKindStays) {
  auto probe = Probe(account_);
  auto worker = Worker(account_);
  Create(*probe, "INBOX.Calendar");
  // The first entry sets the kind to event; the second is refused locally, so the annotation still
  // reads event afterwards.
  Queue(*worker, MakeSetFolderPropEntry("INBOX.Calendar", DX_FP_FOLDERTYPE, "IPF.Appointment"));
  Queue(*worker, MakeSetFolderPropEntry("INBOX.Calendar", DX_FP_FOLDERTYPE, "IPF.NoSuchClass"));
  Run(*worker);
  EXPECT_EQ(Errors(worker->store()),
            (std::vector<std::pair<int, int>>{{DX_IN_SET_FOLDER_PROP, E_IMAP_GENERAL_ERROR}}));
  EXPECT_EQ(Annotation(*probe, "INBOX.Calendar", kFolderType), "event");
  EXPECT_EQ(worker->worker().IsOnline(), 1);
}

TEST_F(CyrusFolderTest, IncidencesFor) {
  auto probe = Probe(account_);
  auto worker = Worker(account_);
  Create(*probe, "INBOX.Cal");
  Create(*probe, "INBOX.Plain");
  struct Case {
    char code;
    const char* stored;
    char answered;
  } cases[] = {{1, "nobody", 1}, {3, "readers", 3}, {2, "admins", 2}, {7, "admins", 2}};
  int token = 1;
  for (const Case& c : cases) {
    // The value travels as a one-character string holding the code byte itself, not its digit.
    Queue(*worker, MakeSetFolderPropEntry("INBOX.Cal", DX_FP_INCIDENCE_FOR, std::string(1, c.code).c_str()));
    Queue(*worker, MakeGetFolderPropEntry("INBOX.Cal", token++, DX_FP_INCIDENCE_FOR));
    // Running after each pair lets the stored annotation be checked before the next case
    // overwrites it.
    Run(*worker);
    EXPECT_EQ(Annotation(*probe, "INBOX.Cal", kIncidencesFor), c.stored);
    auto answers = OutputsOfCode(worker->store(), DX_OUT_FOLDER_PROP);
    ASSERT_FALSE(answers.empty());
    // Outputs accumulate across runs, so the last answer is the one for this case's GET.
    EXPECT_EQ(answers.back().Text(2), std::string(1, c.answered)) << int(c.code);
  }
  // Values are read without regard to case; a folder without the annotation reads as admins.
  ASSERT_EQ(probe->setAnnotation("INBOX.Cal", kIncidencesFor, "value.shared", "READERS"), 0);
  Queue(*worker, MakeGetFolderPropEntry("INBOX.Cal", 50, DX_FP_INCIDENCE_FOR));
  Queue(*worker, MakeGetFolderPropEntry("INBOX.Plain", 51, DX_FP_INCIDENCE_FOR));
  Run(*worker);
  auto answers = OutputsOfCode(worker->store(), DX_OUT_FOLDER_PROP);
  ASSERT_GE(answers.size(), 2u);
  // The annotation was written as READERS in upper case, and it is read as code 3.
  EXPECT_EQ(answers[answers.size() - 2].Text(2), std::string(1, '\3'));
  EXPECT_EQ(answers.back().Text(2), std::string(1, '\2'));
  EXPECT_TRUE(Errors(worker->store()).empty());
}

TEST_F(CyrusFolderTest, FolderKindThroughConfigurationMessage) {
  auto probe = Probe(account_, false);
  Create(*probe, "INBOX.Cal");
  auto worker = Worker(account_, false);
  Queue(*worker, MakeSetFolderPropEntry("INBOX.Cal", DX_FP_FOLDERTYPE, "IPF.Note"));
  Queue(*worker, MakeGetFolderPropEntry("INBOX.Cal", 1, DX_FP_FOLDERTYPE));
  Run(*worker);
  // ConfigurationMessages gives (UID, class) pairs for the folder. With this probe and worker
  // setting, the kind lands in such a message, as these checks show.
  auto first = ConfigurationMessages(*probe, "INBOX.Cal");
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].second, "IPF.Note");
  ASSERT_EQ(probe->uidFetchUid(first[0].first, "(FLAGS RFC822)"), 0);
  auto* fetch = static_cast<Imap4FetchResponse*>(probe->findResponse("FETCH"));
  ASSERT_NE(fetch, nullptr);
  ASSERT_NE(fetch->rfc822(), nullptr);
  // The message body must match exactly: the class travels in the X-Folderclass header line.
  EXPECT_EQ(*fetch->rfc822(),
            "Subject: IMAP Folder configuration\r\nMIME-Version: 1.0\r\nX-Folderclass: IPF.Note\r\n\r\n"
            "Plase do not delete this message, it is used by ZEMTRA Arvolin");
  ASSERT_NE(fetch->flags(), nullptr);
  // The configuration message is stored with both the \Seen and \Flagged flags.
  EXPECT_TRUE(fetch->flags()->has("\\Seen") && fetch->flags()->has("\\Flagged"));

  // Replaced: the new one first, then the old one goes; ".default" is not kept here.
  Queue(*worker, MakeSetFolderPropEntry("INBOX.Cal", DX_FP_FOLDERTYPE, "IPF.Contact.default"));
  Queue(*worker, MakeGetFolderPropEntry("INBOX.Cal", 2, DX_FP_FOLDERTYPE));
  Run(*worker);
  auto second = ConfigurationMessages(*probe, "INBOX.Cal");
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].second, "IPF.Contact");
  // A larger UID shows that the new message was appended before the old one was removed, so the
  // folder never lacks a kind.
  EXPECT_GT(second[0].first, first[0].first);

  // The same class again changes nothing.
  Queue(*worker, MakeSetFolderPropEntry("INBOX.Cal", DX_FP_FOLDERTYPE, "IPF.Contact"));
  Run(*worker);
  // Setting the same class again leaves the same single message with the same UID in place.
  EXPECT_EQ(ConfigurationMessages(*probe, "INBOX.Cal"), second);

  auto answers = OutputsOfCode(worker->store(), DX_OUT_FOLDER_PROP);
  // There are only two answers, for tokens 1 and 2. The class is answered without ".default" even
  // when it was set with it.
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0].Text(2), "IPF.Note");
  EXPECT_EQ(answers[1].Text(2), "IPF.Contact");
  EXPECT_TRUE(Errors(worker->store()).empty());
}

TEST_F(CyrusFolderTest, RefusedAppendKeepsTheFolderKind) {
  auto probe = Probe(account_, false);
  Create(*probe, "INBOX.Cal");
  auto worker = Worker(account_, false);
  Queue(*worker, MakeSetFolderPropEntry("INBOX.Cal", DX_FP_FOLDERTYPE, "IPF.Appointment"));
  Run(*worker);
  auto before = ConfigurationMessages(*probe, "INBOX.Cal");
  ASSERT_EQ(before.size(), 1u);

  // Without the insert right the server refuses the new message.
  ASSERT_EQ(probe->setAcl("INBOX.Cal", account_.user.c_str(), "lrswkxtecdan"), 0);
  // The ACL change must be confirmed by the server before the worker's append is tried under the
  // reduced rights.
  ASSERT_EQ(probe->taggedStatus(), IMAP4_TAGGED_OK);
  Queue(*worker, MakeSetFolderPropEntry("INBOX.Cal", DX_FP_FOLDERTYPE, "IPF.Task"));
  // A class that would add header lines is refused before anything is sent.
  Queue(*worker, MakeSetFolderPropEntry("INBOX.Cal", DX_FP_FOLDERTYPE, "IPF.Note\r\nBcc: x@example.org"));
  // A property type outside the named constants is also refused locally with a general error.
  Queue(*worker, MakeSetFolderPropEntry("INBOX.Cal", static_cast<QueuePropType>(9), "x"));
  Run(*worker);
  auto errors = Errors(worker->store());
  ASSERT_EQ(errors.size(), 3u);
  EXPECT_EQ(errors[0].first, DX_IN_SET_FOLDER_PROP);
  // The server's refusal of the append is reported as a rights error, while the next two are local
  // refusals.
  EXPECT_EQ(errors[0].second, E_IMAP_RIGHTS);
  EXPECT_EQ(errors[1].second, E_IMAP_GENERAL_ERROR);
  EXPECT_EQ(errors[2].second, E_IMAP_GENERAL_ERROR);
  EXPECT_EQ(ConfigurationMessages(*probe, "INBOX.Cal"), before) << "the old kind stays in place";
}

TEST_F(CyrusFolderTest, ReconnectCommand) {
  auto worker = Worker(account_);
  Queue(*worker, MakeCreateFolderEntry("INBOX.A", "F1"));
  // The reconnect sits between two creates; INBOX.B exists afterwards, which shows that the queue
  // continues on the new connection.
  Queue(*worker, MakeReconnectEntry());
  Queue(*worker, MakeCreateFolderEntry("INBOX.B", "F1"));
  Run(*worker);
  auto probe = Probe(account_);
  EXPECT_EQ(Folders(*probe, "INBOX.%"), (std::set<std::string>{"INBOX.A", "INBOX.B"}));
  // DX_OUT_ERROR is a separate output from the general errors, and the first reconnect writes
  // none.
  EXPECT_TRUE(OutputsOfCode(worker->store(), DX_OUT_ERROR).empty());

  // Settings that no longer log in: the reconnect is reported as an unknown error.
  worker->worker().SetServer(server_->host(true).c_str(), account_.user.c_str(), "wrong", DX_SECURITY_NONE, 0);
  Queue(*worker, MakeReconnectEntry());
  worker->RunUntilEmpty(5);
  auto errors = OutputsOfCode(worker->store(), DX_OUT_ERROR);
  ASSERT_EQ(errors.size(), 1u);
  // The failed reconnect writes one error output, whose field 2 reads "Unknown".
  EXPECT_EQ(errors[0].Text(2), "Unknown");
}
