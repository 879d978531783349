// dravix-demo: a small client of the queue program. Reaches QueueApp over the session bus
// (the bus starts dravix), logs one store on, queues a few commands and prints the output
// entries as they arrive.
//
//   ARVOLIN_DEMO_PASSWORD=... dravix-demo --server ADDRESS --user USER --store-file PATH
// The password comes from the environment so that it never shows in the process list.
//               [--security none|starttls|tls] [--wait SECONDS]
#include "platform/com/bstr.h"
#include "platform/com/classtable.h"
#include "platform/com/taskmem.h"
#include "queue/proxy/QueueProxy.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>

namespace {

// Only the output codes listed here get their names printed; any other code prints as "output
// entry".
const char* OutName(int code) {
  switch (code) {
    case DX_OUT_UID: return "DX_OUT_UID";
    case DX_OUT_MESSAGE: return "DX_OUT_MESSAGE";
    case DX_OUT_FLAGS: return "DX_OUT_FLAGS";
    case DX_OUT_FOLDER_UIDVALIDITY: return "DX_OUT_FOLDER_UIDVALIDITY";
    case DX_OUT_ERROR: return "DX_OUT_ERROR";
    case DX_OUT_GENERAL_ERROR: return "DX_OUT_GENERAL_ERROR";
    case DX_OUT_MESSAGE_BY_FILE: return "DX_OUT_MESSAGE_BY_FILE";
    case DX_OUT_MESSAGE_LEFT: return "DX_OUT_MESSAGE_LEFT";
    case DX_OUT_FOLDER_LIST: return "DX_OUT_FOLDER_LIST";
    case DX_OUT_DELETION_DONE: return "DX_OUT_DELETION_DONE";
    default: return "output entry";
  }
}

// The usage text goes to stderr, and main returns 2 when a required option or the password is
// missing.
int Usage() {
  std::fprintf(stderr,
               "usage: ARVOLIN_DEMO_PASSWORD=... dravix-demo --server ADDRESS --user USER --store-file PATH\n"
               "                   [--security none|starttls|tls] [--wait SECONDS]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> opt{{"--security", "none"}, {"--wait", "30"}};
  // Arguments are read in pairs, name then value, so a trailing unpaired argument is dropped and a
  // repeated option keeps its last value; given values overwrite the defaults for --security and
  // --wait.
  for (int i = 1; i + 1 < argc; i += 2) opt[argv[i]] = argv[i + 1];
  for (const char* required : {"--server", "--user", "--store-file"})
    if (!opt.count(required)) return Usage();
  const char* secret = std::getenv("ARVOLIN_DEMO_PASSWORD");
  if (secret == nullptr) return Usage();
  // Any --security value other than "tls" or "starttls", a misspelling included, falls back to
  // DX_SECURITY_NONE.
  DXLogonFlags security = opt["--security"] == "tls"        ? DX_SECURITY_SSL
                          : opt["--security"] == "starttls" ? DX_SECURITY_USE_TLS
                                                            : DX_SECURITY_NONE;
  int flags = MakeLogonFlags(security, security != DX_SECURITY_NONE, DX_AUTH_LOGON);

  ComPtr<IQueueApp> app;
  HRESULT hr = CoCreateInstance(CLSID_QueueApp, nullptr, CLSCTX_ALL, IID_IQueueApp, app.OutVoid());
  if (FAILED(hr) || FAILED(OleRun(app.get()))) {
    std::fprintf(stderr, "dravix-demo: cannot reach the queue program (0x%08X)\n", static_cast<unsigned>(hr));
    return 1;
  }
  // This Ref raises the program's use count for this bus client, so every return after it calls
  // Rel first: the Logon failure path and the normal end.
  app->Ref();
  Bstr server = Bstr::FromAnsi(opt["--server"]), user = Bstr::FromAnsi(opt["--user"]),
       password = Bstr::FromAnsi(secret), file = Bstr::FromAnsi(opt["--store-file"]);
  Bstr storeId = Bstr::FromAnsi(opt["--store-file"] + ".pst");

  Bstr text;
  // result starts as E_IMAP_UNKNOWN_ERROR so the printed value is defined even if Test writes
  // nothing; Test's own HRESULT is ignored and Logon runs whatever it reports.
  QueueImapError result = E_IMAP_UNKNOWN_ERROR;
  app->Test(DX_TEST_IMAP_CRED, server, user, password, flags, &result, text.Out());
  std::printf("Test(DX_TEST_IMAP_CRED): result %d, text \"%s\"\n", result, text.Ansi().c_str());

  ComPtr<IIMAPQueue> queue;
  hr = app->Logon(server, user, password, flags, storeId, file, server, 0, user, password, nullptr, queue.Out());
  // Any HRESULT other than S_OK counts as failure here, even another success code, as does a null
  // queue.
  if (hr != S_OK || !queue) {
    std::fprintf(stderr, "dravix-demo: Logon failed (0x%08X)\n", static_cast<unsigned>(hr));
    app->Rel();
    return 1;
  }
  std::printf("Logon: store queue ready\n");

  const std::string message =
      "From: demo@example.org\r\nTo: demo@example.org\r\nSubject: Hello from dravix-demo\r\n"
      "X-ARVO-ENTRYID: 00DEMO01\r\n\r\nThis message went through the queue.\r\n";
  auto size = static_cast<unsigned>(message.size());
  // The entry ID passed here matches the message's X-ARVO-ENTRYID header; the command results are
  // not checked, so the "queued" lines print either way.
  queue->Append("INBOX", "00DEMO01", message.c_str(), size, "\\Seen", "00INBOX", 0, nullptr);
  std::printf("queued: Append INBOX\n");
  queue->CreateFolder("INBOX.Demo", "00FOLDER");
  std::printf("queued: CreateFolder INBOX.Demo\n");
  queue->Append("INBOX.Demo", "00DEMO02", message.c_str(), size, "", "00FOLDER", 0, nullptr);
  std::printf("queued: Append INBOX.Demo\n");
  std::fflush(stdout);

  // Only DX_OUT_UID entries lower this count; CreateFolder's output is printed but not counted.
  int expected = 2;  // the two UIDs
  // std::stoi throws on a non-numeric --wait, which ends the program.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(std::stoi(opt["--wait"]));
  while (expected > 0 && std::chrono::steady_clock::now() < deadline) {
    QueueOutCommand cmd = DX_OUT_NOTHING;
    char *entry = nullptr, *folder = nullptr, *misc = nullptr, *body = nullptr, *val = nullptr;
    int uid = 0;
    if (FAILED(queue->Pop(0, &cmd, &entry, &folder, &uid, &misc, &body, &val))) break;
    if (cmd == DX_OUT_NOTHING) {
      // An empty poll sleeps 50 ms, so the default 30 seconds allows about 600 polls.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    std::printf("output: %s entry=%s folder=%s uid=%d misc=%s text=%s\n", OutName(cmd), entry ? entry : "-",
                folder ? folder : "-", uid, misc ? misc : "-", val ? val : "-");
    std::fflush(stdout);
    if (cmd == DX_OUT_UID) --expected;
    // The body string is never printed but is freed along with the others.
    for (char* p : {entry, folder, misc, body, val}) CoTaskMemFree(p);
  }
  // left stays -1 if GetOutgoingQueueSize does not write it.
  int left = -1;
  queue->GetOutgoingQueueSize(&left);
  std::printf("commands still queued: %d\n", left);
  // The queue reference is dropped before the final Rel, so no IMAPQueue is still held when this
  // client's count falls to zero.
  queue.Reset();
  app->Rel();  // the last user: the program shuts its queues down and ends
  // Exit status 3 means the deadline passed or Pop failed before both UIDs arrived.
  return expected == 0 ? 0 : 3;
}
