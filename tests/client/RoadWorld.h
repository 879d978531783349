// The whole road's world: arvolin-client with the system's provider, dravix on a private bus
// and Cyrus; profiles added as a person adds them, client sessions run as scripts, and what
// the server holds read by another IMAP client (road_peer.py, Python's imaplib).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "ProviderWorld.h"
#include "StoreFile.h"
#include "client/ItemFields.h"
#include "client/PropText.h"
#include "platform/win/error.h"
#include "platform/win/library.h"
#include "platform/win/registry.h"
#include "queue/app/PrivateBus.h"
#include "servers/cyrus/CyrusServer.h"

namespace client_test {

using arvolin::testing::CyrusAccount;
using arvolin::testing::CyrusServer;
using Lines = std::vector<std::string>;
using SubjectSet = std::multiset<std::string>;

inline Lines SplitLines(const std::string& text) {
  Lines out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(line);
  return out;
}

inline bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The folder paths that the client's "folders" shows, "Parent/Child", with the class in
// brackets when the folder has one.
inline std::map<std::string, std::string> LocalTree(const std::string& foldersOutput) {
  std::map<std::string, std::string> out;
  std::vector<std::string> stack;
  for (const std::string& line : SplitLines(foldersOutput)) {
    size_t items = line.rfind(" item");  // "1 item, ", "2 items, "
    if (items == std::string::npos || line.rfind("> ", 0) == 0) continue;
    size_t indent = line.find_first_not_of(' ');
    std::string rest = line.substr(indent, line.rfind("  ", items) - indent);
    std::string cls;
    if (size_t open = rest.find("  ["); open != std::string::npos) {
      cls = rest.substr(open + 3, rest.size() - open - 4);
      rest.resize(open);
    }
    stack.resize(indent / 2);
    stack.push_back(rest);
    std::string path;
    for (const std::string& p : stack) path += (path.empty() ? "" : "/") + p;
    out[path] = cls;
  }
  return out;
}

// Folders of a new store that stay on this machine.
inline const std::set<std::string> kLocalOnly = {"Outbox",        "Deleted Items",           "Junk E-mail",
                                          "Sync Issues",   "Sync Issues/Conflicts",   "Sync Issues/Local Failures",
                                          "Sync Issues/Server Failures"};

// A mail as another program writes it.
inline std::string WriteMail(const std::string& path, const std::string& subject, const std::string& to) {
  std::ofstream(path, std::ios::binary) << "From: Ann Lee <ann@example.org>\r\nTo: " << to << "\r\nSubject: " << subject
                                        << "\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nSee you at noon.\r\n";
  return path;
}

class RoadWorld : public ProviderWorld {
 protected:
  void SetUp() override {
    ProviderWorld::SetUp();
    env_["TZ"] = "Europe/Berlin";
  }

  // The server as the account's profile names it: with or without the annotation commands.
  const std::string& Host() const { return cyrus_->host(annotations_); }
  bool Annotations() const { return annotations_; }

  // A profile with the account, as a person adds it (the password on standard input).
  void AddAccount(const std::string& profile, const CyrusAccount& account, const std::vector<std::string>& more = {}) {
    ASSERT_EQ(Run({"profile", "create", profile}).status, 0);
    std::vector<std::string> args = {"-p", profile, "service", "add", "MSARV", "PR_DISPLAY_NAME=" + profile,
                                     "0x6701001E=" + Host(), "0x6604001E=" + account.user, "0x6602001E=@stdin"};
    args.insert(args.end(), more.begin(), more.end());
    Result added = Run(args, account.password + "\n");
    ASSERT_EQ(added.status, 0) << added.all();
  }

  // alice and her profile "Desk", sending through the SMTP server at smtpHost as
  // alice@example.org; the test server offers neither TLS nor a login, so it sends in the clear.
  CyrusAccount AddSendingAccount(const std::string& smtpHost) {
    CyrusAccount alice = cyrus_->addUser("alice");
    AddAccount("Desk", alice, {"0x6706001E=" + smtpHost, "0x67070003=1", "0x6611001E=alice@example.org",
                               "0x6610001E=Alice"});
    return alice;
  }

  // The client on a profile: logon, the commands, then until the queue program is done.
  Result Session(const std::string& profile, const Lines& commands, bool waitIdle = true) {
    Lines script = {"logon " + profile};
    script.insert(script.end(), commands.begin(), commands.end());
    if (waitIdle) script.push_back("wait-idle 120");
    return Script(script);
  }
  // The client's "folders" after a logon (and after the queue program is done).
  std::map<std::string, std::string> Folders(const std::string& profile) {
    Result r = Session(profile, {"wait-idle 120", "folders"}, false);
    last_ = r;
    EXPECT_EQ(r.status, 0) << r.all();
    return LocalTree(r.out.substr(r.out.rfind("> folders")));
  }

  std::string Peer(const CyrusAccount& account, const Lines& args) {
    Lines all = {SourceFile("tests/client/road_peer.py"), Host(), account.user};
    all.insert(all.end(), args.begin(), args.end());
    env_["IMAP_PASSWORD"] = account.password;
    Result r = RunProgram("/usr/bin/python3", all);
    env_.erase("IMAP_PASSWORD");
    EXPECT_EQ(r.status, 0) << r.all();
    return r.out;
  }
  // The server's messages of a folder: subject -> UIDs.
  std::multimap<std::string, std::string> OnServer(const CyrusAccount& account, const std::string& folder) {
    std::multimap<std::string, std::string> out;
    for (const std::string& line : SplitLines(Peer(account, {"messages", folder}))) {
      const size_t a = line.find(" | "), b = line.find(" | ", a + 3);
      out.emplace(line.substr(a + 3, b - a - 3), line.substr(0, a));
    }
    return out;
  }
  std::multiset<std::string> Subjects(const std::multimap<std::string, std::string>& messages) {
    std::multiset<std::string> out;
    for (const auto& [subject, uid] : messages) out.insert(subject);
    return out;
  }
  std::string UidOf(const CyrusAccount& account, const std::string& folder, const std::string& subject) {
    auto messages = OnServer(account, folder);
    auto found = messages.find(subject);
    EXPECT_NE(found, messages.end()) << subject << " is not in " << folder;
    return found == messages.end() ? "" : found->second;
  }
  // What "ls FOLDER" shows of the folder's items in a session's output: their subjects.
  std::multiset<std::string> Listed(const Result& r, const std::string& folder) {
    std::multiset<std::string> out;
    const std::string command = "> ls " + folder;
    size_t at = r.out.rfind(command);
    if (at == std::string::npos) {
      ADD_FAILURE() << "no " << command << "\n" << r.out;
      return out;
    }
    const size_t end = r.out.find("\n> ", at + command.size());
    for (const std::string& line : SplitLines(r.out.substr(at, end == std::string::npos ? end : end - at))) {
      // A notice that came while the listing was made names items too, but is none of its rows.
      if (line.rfind("[ZEMTRA ", 0) == 0) continue;
      const size_t open = line.find('"'), close = line.find('"', open + 1);
      if (open != std::string::npos && close != std::string::npos) out.insert(line.substr(open + 1, close - open - 1));
    }
    return out;
  }
  // A folder below the Inbox that the server has, subscribed, with mails of these subjects.
  void ServerFolder(const CyrusAccount& account, const std::string& name, const Lines& subjects) {
    Peer(account, {"create", name});
    Peer(account, {"subscribe", name});
    for (const std::string& subject : subjects)
      Peer(account, {"append", name, WriteMail(File(subject + ".eml"), subject, "alice@example.org")});
  }
  // Every folder of the account that holds messages, their subjects by folder.
  std::map<std::string, std::multiset<std::string>> Everything(const CyrusAccount& account) {
    std::map<std::string, std::multiset<std::string>> out;
    for (const auto& [name, kind] : ServerFolders(account)) {
      std::multiset<std::string> subjects = Subjects(OnServer(account, name));
      if (!subjects.empty()) out[name] = std::move(subjects);
    }
    return out;
  }
  // The server's folders: name -> "KIND[ subscribed]".
  std::map<std::string, std::string> ServerFolders(const CyrusAccount& account) {
    std::map<std::string, std::string> out;
    for (const std::string& line : SplitLines(Peer(account, {"folders"}))) {
      size_t tab = line.find('\t');
      out[line.substr(0, tab)] = line.substr(tab + 1);
    }
    return out;
  }
  // A folder kind as this server keeps it: the annotation's kind, or the configuration
  // message's class.
  std::string Kind(const char* annotation, const char* folderClass) const {
    return Annotations() ? annotation : folderClass;
  }

  // The local store file of a profile (named after it by the provider).
  std::string StoreFileOf(const std::string& profile) {
    std::error_code ec;
    for (const auto& e : std::filesystem::recursive_directory_iterator(File("appdata"), ec))
      if (e.path().extension() == ".pst" && e.path().filename().string().rfind(profile + "_", 0) == 0)
        return e.path().string();
    ADD_FAILURE() << "no store file of " << profile;
    return {};
  }
  // The values of the named fields (fields.ini) of each item of a folder, by the first field's
  // value (a contact has no subject of its own on the server).
  std::map<std::string, std::map<std::string, std::string>> Items(const std::string& profile, const std::string& folder,
                                                                  const std::vector<std::string>& names) {
    client::ItemFields table = client::ItemFields::Load(SourceFile("data/fields.ini"));
    StoreFile file(StoreFileOf(profile));
    std::map<std::string, std::map<std::string, std::string>> out;
    ComPtr<IMAPIFolder> f = file.Folder(folder);
    if (!f) return out;
    for (ComPtr<IMessage>& m : file.Messages(f.get())) {
      std::map<std::string, std::string> values;
      for (const std::string& name : names) {
        const client::ItemField* field = table.Find(name);
        if (!field) ADD_FAILURE() << name;
        LPSPropValue v = nullptr;
        if (!field || FAILED(HrGetOneProp(m.get(), table.Resolve(m.get(), *field), &v))) continue;
        values[name] = client::FormatPropValue(*v, 256);
        MAPIFreeBuffer(v);
      }
      out[values[names.front()]] = values;
    }
    return out;
  }

  // bob's calendar shared with alice, each with a profile that has logged on once; the path of
  // the calendar in alice's tree after her next logon.
  std::string ShareCalendar(const CyrusAccount& bob, const CyrusAccount& alice) {
    AddAccount("Bob", bob);
    AddAccount("Alice", alice);
    EXPECT_EQ(Session("Bob", {}).status, 0);
    EXPECT_EQ(Session("Alice", {}).status, 0);
    Peer(bob, {"setacl", "INBOX.Calendar", alice.user, "lrswipkxtecda"});
    std::map<std::string, std::string> local = Folders("Alice");
    const std::string owner = "Shared Folders/" + bob.user;
    EXPECT_TRUE(local.count(owner)) << "the server's \"user\" folder shows as Shared Folders\n" << last_.out;
    for (const auto& [path, cls] : local)
      if (path.rfind(owner + "/Calendar", 0) == 0) {
        if (Annotations()) {
          EXPECT_EQ(cls, "IPF.Appointment");
        }
        return path;
      }
    ADD_FAILURE() << "bob's calendar is not in alice's tree\n" << last_.out;
    return {};
  }

  Result last_;
  bool annotations_ = true;
};

}  // namespace client_test
