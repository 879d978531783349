// The FolderList documents against a scripted IMAP peer, for server text that Cyrus never
// sends: folder names, identifiers and rights holding characters XML cannot carry.
#include "ScriptedImapServer.h"
#include "imapclient/Imap4Client.h"
#include "queue/worker/FolderList.h"

#include <gtest/gtest.h>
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

}  // namespace
