// A person's gestures while the server hangs: Cyrus stopped where it is (what the queue program
// sends waits unread in the connection, and is read and answered once the server goes on, also
// when the program that sent it has ended), and the queue program killed right after each
// gesture, as a flaky machine would. Once the server is back, each mail is where the last
// gesture put it, once, as changed: on the server (read by road_peer.py, Python's imaplib),
// here and on a second machine.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "RoadWorld.h"
#include "platform/mapi/mapiutil.h"

namespace client_test {
namespace {

// One mail's road: the gestures typed one after another, and where it ends (no folder: nowhere)
// with which subject and flags.
struct Chain {
  std::string subject;
  bool put;  // made here by the first gesture, else on the server before
  Lines gestures;
  std::map<std::string, std::string> ends;  // folder -> "SUBJECT FLAGS"
};

// Each gesture is followed by the same pause, in which the queue program is killed.
constexpr const char* kPause = "wait 1";

class StalledRoadTest : public RoadWorld {
 protected:
  void TearDown() override {
    // A failed check must not leave the server of the other tests stopped or down.
    if (stalled_) cyrus_->unstall();
    if (halted_) cyrus_->resume();
    RoadWorld::TearDown();
  }

  // A message's flags as both sides know them: \Flagged (importance high here), \Seen (read).
  static std::string Flags(bool flagged, bool seen) {
    std::string out;
    if (flagged) out += " \\Flagged";
    if (seen) out += " \\Seen";
    return out;
  }
  // "SUBJECT FLAGS" of each mail of a server folder, counted.
  std::map<std::string, int> OnServer(const CyrusAccount& account, const std::string& folder) {
    std::map<std::string, int> out;
    for (const std::string& line : SplitLines(Peer(account, {"flags", folder}))) {
      const size_t bar = line.find(" | "), last = line.rfind(" | ");
      if (bar == std::string::npos || last == bar) {
        ADD_FAILURE() << line;
        continue;
      }
      const std::string flags = " " + line.substr(last + 3) + " ";
      ++out[line.substr(bar + 3, last - bar - 3) + Flags(Has(flags, " \\Flagged "), Has(flags, " \\Seen "))];
    }
    return out;
  }
  // The same of a folder of a profile's store file.
  std::map<std::string, int> Here(const std::string& profile, const std::string& folder) {
    std::map<std::string, int> out;
    StoreFile file(StoreFileOf(profile));
    ComPtr<IMAPIFolder> f = file.Folder(folder);
    if (!f) return out;
    for (ComPtr<IMessage>& m : file.Messages(f.get())) {
      LPSPropValue subject = nullptr, importance = nullptr, flags = nullptr;
      std::string text;
      if (SUCCEEDED(HrGetOneProp(m.get(), PR_SUBJECT_W, &subject))) text = Utf16ToUtf8(subject->Value.lpszW);
      const bool high = SUCCEEDED(HrGetOneProp(m.get(), PR_IMPORTANCE, &importance)) && importance->Value.l == 2;
      const bool read = SUCCEEDED(HrGetOneProp(m.get(), PR_MESSAGE_FLAGS, &flags)) && (flags->Value.l & MSGFLAG_READ);
      for (LPSPropValue v : {subject, importance, flags}) MAPIFreeBuffer(v);
      ++out[text + Flags(high, read)];
    }
    return out;
  }

  int PausesBegun(const Started& client) {
    const std::string out = Read(client.base + ".out"), pause = std::string("> ") + kPause;
    int count = 0;
    for (size_t at = out.find(pause); at != std::string::npos; at = out.find(pause, at + 1)) ++count;
    return count;
  }
  std::string WriteScriptFile(const Lines& lines) {
    static int scripts = 0;
    const std::string path = File("gestures-" + std::to_string(++scripts) + ".txt");
    std::ofstream s(path);
    for (const std::string& line : lines) s << line << "\n";
    return path;
  }

  // The chains one after another in one session: the server stalls once the session has
  // logged on, and the queue program is killed 0.3 s after each gesture. After the last, the
  // server goes on for a moment and is then down while the client starts again and asks for
  // its folders; it is back once the client has asked. Then the machine synchronises, again,
  // and each mail is where its chain ended, once, with its flags: on the server, here and on a
  // second machine that logs on new.
  void RunChains(const CyrusAccount& alice, const std::vector<Chain>& chains) {
    std::map<std::string, std::map<std::string, int>> wanted = {{"Work", {}}, {"Filed", {}}, {"Later", {}}};
    Lines script = {"logon Desk", "ls Work", "ls Filed", "ls Later", "wait-idle 120", "wait 2"};
    int gestures = 0;
    for (const Chain& chain : chains) {
      if (!chain.put) {
        const std::string file = WriteMail(File(chain.subject + ".eml"), chain.subject, "bob@example.org");
        ASSERT_EQ(SplitLines(Peer(alice, {"append", "INBOX.Work", file})).size(), 1u) << chain.subject;
      }
      for (const std::string& gesture : chain.gestures) {
        script.push_back(gesture);
        script.push_back(kPause);
        ++gestures;
      }
      for (const auto& [folder, mail] : chain.ends) ++wanted[folder][mail];
    }
    Started client = Start(ClientProgram(), {"-f", WriteScriptFile(script)});
    ASSERT_TRUE(WaitForOutput(client, "> wait 2", 120000)) << Read(client.base + ".out") << Read(client.base + ".err");
    std::string error;
    ASSERT_TRUE(cyrus_->stall(&error)) << error;
    stalled_ = true;
    for (int done = 0; done < gestures; ++done) {
      for (int i = 0; i < 3000 && PausesBegun(client) <= done; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      ASSERT_GT(PausesBegun(client), done) << Read(client.base + ".out") << Read(client.base + ".err");
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      if (const pid_t program = bus_->ownerPid(); program > 0) ::kill(program, SIGKILL);
    }
    const Result typed = Finish(client, 120);
    EXPECT_EQ(typed.status, 0) << typed.all();

    // Going on, the server stores what waited in the connections of the programs killed.
    ASSERT_TRUE(cyrus_->unstall(&error)) << error;
    stalled_ = false;
    std::this_thread::sleep_for(std::chrono::seconds(1));
    ASSERT_TRUE(cyrus_->halt(&error)) << error;
    halted_ = true;
    Started next = Start(ClientProgram(),
                         {"-f", WriteScriptFile({"logon Desk", "ls Work", "ls Filed", "ls Later", "wait 6", "sync"})});
    ASSERT_TRUE(WaitForOutput(next, "> wait 6", 120000)) << Read(next.base + ".out") << Read(next.base + ".err");
    ASSERT_TRUE(cyrus_->resume(&error)) << error;
    halted_ = false;
    // Its queue program, which found the server down, would try again only in a minute.
    if (const pid_t program = bus_->ownerPid(); program > 0) ::kill(program, SIGKILL);
    const Result synced = Finish(next, 300);
    EXPECT_EQ(synced.status, 0) << synced.all();
    const Result again = Session("Desk", {"sync"});
    EXPECT_EQ(again.status, 0) << again.all();
    AddAccount("Laptop", alice);
    const Result fresh = Session("Laptop", {"sync"});
    EXPECT_EQ(fresh.status, 0) << fresh.all();

    for (const auto& [folder, mails] : wanted) {
      SCOPED_TRACE(folder);
      EXPECT_EQ(OnServer(alice, "INBOX." + folder), mails) << "on the server";
      EXPECT_EQ(Here("Desk", folder), mails) << "on the machine of the gestures";
      EXPECT_EQ(Here("Laptop", folder), mails) << "on a second machine";
    }
  }

  bool stalled_ = false, halted_ = false;
};

// Thirteen chains of flag, retitle, read, move, move again, move back, delete, put and copy.
// A change's upload answered after the mail went on (here, after a restart of the client and a
// listing of the folder) takes its copy along, and a mail moved away and back is once where it
// came back.
TEST_F(StalledRoadTest, GesturesTypedWhileTheServerHangsAndTheQueueProgramIsKilledHoldEverywhere) {
  CyrusAccount alice = cyrus_->addUser("alice");
  AddAccount("Desk", alice);
  ASSERT_EQ(Session("Desk", {"mkdir Work", "mkdir Filed", "mkdir Later"}).status, 0);
  const std::string high = Flags(true, false), seen = Flags(false, true);
  auto put = [&](const std::string& subject) {
    return "put Work \"" + WriteMail(File(subject + ".eml"), subject, "bob@example.org") + "\"";
  };
  auto q = [](const std::string& text) { return "\"" + text + "\""; };
  RunChains(
      alice,
      {
          {"flag move",
           false,
           {"set Work " + q("flag move") + " PR_IMPORTANCE=2", "move Work " + q("flag move") + " Filed"},
           {{"Filed", "flag move" + high}}},
          {"retitle move",
           false,
           {"set Work " + q("retitle move") + " " + q("PR_SUBJECT=retitled, moved"),
            "move Work " + q("retitled, moved") + " Filed"},
           {{"Filed", "retitled, moved"}}},
          {"read move",
           false,
           {"mark-read Work " + q("read move"), "move Work " + q("read move") + " Filed"},
           {{"Filed", "read move" + seen}}},
          {"move again",
           false,
           {"move Work " + q("move again") + " Filed", "move Filed " + q("move again") + " Later"},
           {{"Later", "move again"}}},
          {"flag move back",
           false,
           {"set Work " + q("flag move back") + " PR_IMPORTANCE=2", "move Work " + q("flag move back") + " Filed",
            "move Filed " + q("flag move back") + " Work"},
           {{"Work", "flag move back" + high}}},
          {"retitle move retitle",
           false,
           {"set Work " + q("retitle move retitle") + " " + q("PR_SUBJECT=retitled once"),
            "move Work " + q("retitled once") + " Filed",
            "set Filed " + q("retitled once") + " " + q("PR_SUBJECT=retitled twice")},
           {{"Filed", "retitled twice"}}},
          {"put flag move",
           true,
           {put("put flag move"), "set Work " + q("put flag move") + " PR_IMPORTANCE=2",
            "move Work " + q("put flag move") + " Filed"},
           {{"Filed", "put flag move" + high}}},
          {"retitle delete",
           false,
           {"set Work " + q("retitle delete") + " " + q("PR_SUBJECT=retitled, deleted"),
            "rm Work " + q("retitled, deleted")},
           {}},
          {"flag delete",
           false,
           {"set Work " + q("flag delete") + " PR_IMPORTANCE=2", "rm Work " + q("flag delete")},
           {}},
          {"put delete", true, {put("put delete"), "rm Work " + q("put delete")}, {}},
          {"copy flag",
           false,
           {"copy Work " + q("copy flag") + " Filed", "set Filed " + q("copy flag") + " PR_IMPORTANCE=2"},
           {{"Work", "copy flag"}, {"Filed", "copy flag" + high}}},
          {"move delete", false, {"move Work " + q("move delete") + " Filed", "rm Filed " + q("move delete")}, {}},
          {"put move back",
           true,
           {put("put move back"), "move Work " + q("put move back") + " Filed",
            "move Filed " + q("put move back") + " Work"},
           {{"Work", "put move back"}}},
      });
}

}  // namespace
}  // namespace client_test
