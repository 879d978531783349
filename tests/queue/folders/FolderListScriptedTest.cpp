// Against a scripted IMAP peer, for what Cyrus never sends or sends only in a race: folder
// names, identifiers and rights holding characters XML cannot carry in the FolderList
// documents, and subscription changes refused for a passing reason.
#include "ScriptedImapServer.h"
#include "imapclient/Imap4Client.h"
#include "queue/commands/CKSubscribeCmd.h"
#include "queue/commands/CKUnsubscribeCmd.h"
#include "queue/worker/FolderList.h"
#include "queue/worker/QueueWorker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>
#include <libxml/parser.h>

#include <string>

namespace {

// Answers every command by its name until the client logs out.
void OddServer(ScriptedImapServer::Peer& peer) {
  peer.send("* OK scripted\r\n");
  for (;;) {
    std::string line = peer.readLine();
    if (line.empty()) return;
    std::string tag = line.substr(0, line.find(' '));
    std::string rest = line.substr(tag.size() + 1);
    std::string command = rest.substr(0, rest.find_first_of(" \r\n"));
    std::string answer;
    if (command == "LIST" && rest.find("INBOX") == std::string::npos) {
      // "&AAE-" is U+0001 in modified UTF-7.
      answer = "* LIST (\\HasNoChildren) \"/\" \"a&AAE-b\"\r\n"
               "* LIST (\\HasNoChildren) \"/\" Good\r\n";
    } else if (command == "MYRIGHTS") {
      answer = rest.find("Good") != std::string::npos ? "* MYRIGHTS Good \"l\x02r\"\r\n" : "";
    } else if (command == "GETACL") {
      answer = "* ACL Good fred lr \"x\x01y\" lr anna \"l\x01\"\r\n";
    } else if (command == "LOGOUT") {
      peer.send("* BYE\r\n" + tag + " OK done\r\n");
      return;
    }
    peer.send(answer + tag + (command == "GETANNOTATION" ? " BAD unknown\r\n" : " OK done\r\n"));
  }
}

bool Parses(const std::string& text) {
  xmlDoc* doc = xmlReadMemory(text.data(), static_cast<int>(text.size()), nullptr, nullptr,
                              XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  xmlFreeDoc(doc);
  return doc != nullptr;
}

TEST(FolderListScripted, ServerTextXmlCannotCarryIsLeftOut) {
  for (bool hierarchical : {false, true}) {
    ScriptedImapServer server(OddServer);
    Imap4Client client;
    ASSERT_EQ(client.connect(server.host(), server.port()), 0);
    std::string text = hierarchical ? HierarchicalFolderList(client, true) : FlatFolderList(client);
    client.logout();
    client.disconnect();
    EXPECT_TRUE(Parses(text)) << text;
    // The good folder and its good pair stay; the name, pairs and rights that cannot be
    // written are left out.
    EXPECT_NE(text.find("<name>Good</name>"), std::string::npos) << text;
    EXPECT_NE(text.find("fred"), std::string::npos) << text;
    EXPECT_EQ(text.find("<name>a"), std::string::npos) << text;
    EXPECT_EQ(text.find("x\x01y"), std::string::npos) << text;
    EXPECT_EQ(text.find("anna"), std::string::npos) << text;
    EXPECT_EQ(text.find("myrights"), std::string::npos) << text;
  }
}

// A far server: what it answers comes after a long wait, so the client asks for each folder's
// rights, access list and class together, not one after another. The server counts its turns:
// it reads what the client has sent by the time it looks, then answers all of it.
TEST(FolderListScripted, TheFoldersOfALevelAreDescribedInOneTurn) {
  std::atomic<int> describingTurns{0};
  ScriptedImapServer server([&](ScriptedImapServer::Peer& peer) {
    peer.send("* OK scripted\r\n");
    for (;;) {
      std::vector<std::string> lines;
      for (std::string line = peer.readLine(); !line.empty();) {
        lines.push_back(line);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (!peer.hasPending()) break;
        line = peer.readLine();
      }
      if (lines.empty()) return;
      std::string answers;
      bool describing = false;
      for (const std::string& line : lines) {
        const std::string tag = line.substr(0, line.find(' '));
        const std::string rest = line.substr(tag.size() + 1);
        const std::string command = rest.substr(0, rest.find(' '));
        const char folder = rest.find(" a") != std::string::npos   ? 'a'
                            : rest.find(" b") != std::string::npos ? 'b'
                                                                   : 'c';
        std::string status = " OK done\r\n";
        if (command == "LIST" && rest.find("INBOX") == std::string::npos) {
          answers += "* LIST (\\HasNoChildren) \"/\" a\r\n* LIST (\\HasNoChildren) \"/\" b\r\n"
                     "* LIST (\\HasNoChildren) \"/\" c\r\n";
        } else if (command == "MYRIGHTS") {
          describing = true;
          answers += std::string("* MYRIGHTS ") + folder + (folder == 'a' ? " lr" : folder == 'b' ? " lrs" : " lrsw") + "\r\n";
        } else if (command == "GETACL") {
          answers += std::string("* ACL ") + folder + " user" + folder + " lr\r\n";
        } else if (command == "GETANNOTATION") {
          if (folder == 'c')
            status = " NO none\r\n";
          else
            answers += std::string("* ANNOTATION ") + folder + " \"/vendor/kolab/folder-type\" (\"value.shared\" \"" +
                       (folder == 'a' ? "event" : "contact.default") + "\")\r\n";
        } else if (command == "LOGOUT") {
          peer.send(answers + "* BYE\r\n" + tag + " OK done\r\n");
          return;
        }
        answers += tag + status;
      }
      if (describing) ++describingTurns;
      peer.send(answers);
    }
  });
  Imap4Client client;
  ASSERT_EQ(client.connect(server.host(), server.port()), 0);
  const std::string text = HierarchicalFolderList(client, true);
  client.logout();
  client.disconnect();
  EXPECT_EQ(describingTurns, 1) << text;
  // Each answer reached its own folder.
  auto element = [&](const std::string& name) {
    const size_t at = text.find("<name>" + name + "</name>");
    if (at == std::string::npos) return std::string();
    const size_t from = text.rfind("<folder ", at), to = text.find("</folder>", at);
    return text.substr(from, to - from);
  };
  const std::vector<std::pair<std::string, std::vector<std::string>>> expected = {
      {"a", {"type=\"IPF.Appointment\"", "myrights=\"lr\"", ">usera<"}},
      {"b", {"type=\"IPF.Contact\" default=\"yes\"", "myrights=\"lrs\"", ">userb<"}},
      {"c", {"myrights=\"lrsw\"", ">userc<"}},
  };
  for (const auto& [name, parts] : expected) {
    const std::string folder = element(name);
    for (const std::string& part : parts) EXPECT_NE(folder.find(part), std::string::npos) << part << "\n" << text;
  }
  EXPECT_EQ(element("c").find("type="), std::string::npos) << "c has no class\n" << text;
}

// Answers every command with reply(line) after its tag, LOGOUT aside.
void Serve(ScriptedImapServer::Peer& peer, const std::function<std::string(const std::string&)>& reply) {
  peer.send("* OK scripted\r\n");
  for (std::string line; !(line = peer.readLine()).empty();) {
    std::string tag = line.substr(0, line.find(' '));
    if (line.find(" LOGOUT") != std::string::npos) {
      peer.send("* BYE\r\n" + tag + " OK done\r\n");
      return;
    }
    peer.send(tag + reply(line));
  }
}

// A subscription change the server refuses the first times, as Cyrus does while another
// connection reads a new account's subscription list; a refusal that stays ends the command.
TEST(SubscriptionScripted, ARefusedChangeIsSentAgainAFewTimes) {
  // Cyrus's passing refusal is tried for longer than any other (the pauses shortened here).
  constexpr const char* kPassing = "System I/O error";
  struct Row {
    bool subscribe;
    int refusals;
    const char* why;
    bool agreed;
    std::size_t sent;
  } rows[] = {{true, 1, kPassing, true, 2},   {false, 2, kPassing, true, 3},    {true, 10, kPassing, true, 11},
              {true, 100, kPassing, false, 11}, {true, 100, "Permission denied", false, 3}};
  for (const Row& row : rows) {
    const std::string verb = row.subscribe ? "SUBSCRIBE" : "UNSUBSCRIBE";
    SCOPED_TRACE(verb + " refused " + std::to_string(row.refusals) + " times: " + row.why);
    int refused = 0;
    ScriptedImapServer server([&](ScriptedImapServer::Peer& peer) {
      Serve(peer, [&](const std::string& line) {
        bool refuse = line.find(" " + verb + " ") != std::string::npos && refused < row.refusals;
        if (refuse) ++refused;
        return refuse ? " NO " + verb + ": " + row.why + "\r\n" : std::string(" OK Completed\r\n");
      });
    });
    Imap4Client client;
    ASSERT_EQ(client.connect(server.host(), server.port()), 0);
    EXPECT_EQ(ChangeSubscription(client, "INBOX.Inbox", row.subscribe, std::chrono::milliseconds(1)), 0);
    EXPECT_EQ(client.taggedStatus(), row.agreed ? IMAP4_TAGGED_OK : IMAP4_TAGGED_NO);
    client.logout();
    client.disconnect();
    server.join();
    std::string text = server.received();
    std::size_t sent = 0;
    for (std::size_t at = text.find(" " + verb + " "); at != std::string::npos; at = text.find(" " + verb + " ", at + 1))
      ++sent;
    EXPECT_EQ(sent, row.sent) << text;
  }
  // The commands end with the answer of the last try.
  for (bool subscribe : {true, false}) {
    ScriptedImapServer server([&](ScriptedImapServer::Peer& peer) {
      Serve(peer, [](const std::string& line) {
        return std::string(line.find("SUBSCRIBE") != std::string::npos ? " NO refused\r\n" : " OK Completed\r\n");
      });
    });
    Imap4Client client;
    ASSERT_EQ(client.connect(server.host(), server.port()), 0);
    QueueWorker worker;
    std::unique_ptr<CKmailppCommand> command;
    if (subscribe)
      command = std::make_unique<CKSubscribeCmd>("INBOX.Inbox");
    else
      command = std::make_unique<CKUnsubscribeCmd>("INBOX.Inbox");
    command->Bind(&worker, &client);
    EXPECT_EQ(command->Execute(), -1);
    client.logout();
    client.disconnect();
    server.join();
  }
}

}  // namespace
