// Takes or sends notifications through a support object in a process of its own, for the
// tests of notifications between the processes of a user:
//   notify_probe listen KEY COUNT   prints "listening", then a line per notification of KEY,
//                                   and ends after COUNT (status 0) or 20 s (status 1)
//   notify_probe send KEY HEX       sends one extended notification (event 1) of those bytes
// A line reads "extended EVENT HEX" or "newmail ENTRYID PARENT FLAGS CLASS MESSAGEFLAGS"
// (binary in hexadecimal, FLAGS in hexadecimal, the class in UTF-8).
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>

#include "platform/mapi/mapiutil.h"
#include "platform/mapiruntime/session.h"
#include "platform/win/codepage.h"

namespace {

std::string Hex(const void* p, ULONG cb) {
  std::string out;
  char two[3];
  for (ULONG i = 0; i < cb; ++i) {
    std::snprintf(two, sizeof two, "%02x", static_cast<const unsigned char*>(p)[i]);
    out += two;
  }
  return out;
}

std::string Line(const NOTIFICATION& n) {
  if (n.ulEventType == fnevExtended)
    return "extended " + std::to_string(n.info.ext.ulEvent) + " " + Hex(n.info.ext.pbEventParameters, n.info.ext.cb);
  if (n.ulEventType == fnevNewMail) {
    const NEWMAIL_NOTIFICATION& m = n.info.newmail;
    std::string cls = (m.ulFlags & MAPI_UNICODE) ? Utf16ToUtf8(reinterpret_cast<LPCWSTR>(m.lpszMessageClass))
                                                  : std::string(m.lpszMessageClass);
    char flags[16];
    std::snprintf(flags, sizeof flags, "%lx", static_cast<unsigned long>(m.ulFlags));
    return "newmail " + Hex(m.lpEntryID, m.cbEntryID) + " " + Hex(m.lpParentID, m.cbParentID) + " " + flags + " " +
           cls + " " + std::to_string(m.ulMessageFlags);
  }
  return "event " + std::to_string(n.ulEventType);
}

struct Taken {
  std::mutex lock;
  std::condition_variable cv;
  unsigned count = 0;
  static LONG Call(LPVOID self, ULONG n, LPNOTIFICATION notes) {
    auto* t = static_cast<Taken*>(self);
    std::lock_guard hold(t->lock);
    for (ULONG i = 0; i < n; ++i) std::printf("%s\n", Line(notes[i]).c_str());
    std::fflush(stdout);
    t->count += n;
    t->cv.notify_all();
    return 0;
  }
};

std::vector<BYTE> Key(const std::string& text) {
  std::vector<BYTE> k(sizeof(ULONG) + text.size());
  reinterpret_cast<LPNOTIFKEY>(k.data())->cb = static_cast<ULONG>(text.size());
  std::copy(text.begin(), text.end(), k.begin() + sizeof(ULONG));
  return k;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  std::string mode = argv[1];
  std::vector<BYTE> key = Key(argv[2]);
  ComPtr<IMAPISupport> support = mapirt::MakeConfigSupport("probe", mapirt::Uid{}, "");
  if (mode == "listen") {
    Taken taken;
    ComPtr<IMAPIAdviseSink> sink;
    ULONG connection = 0;
    if (FAILED(HrAllocAdviseSink(&Taken::Call, &taken, sink.Out())) ||
        FAILED(support->Subscribe(reinterpret_cast<LPNOTIFKEY>(key.data()), fnevExtended | fnevNewMail, 0, sink.get(),
                                  &connection)))
      return 1;
    std::printf("listening\n");
    std::fflush(stdout);
    unsigned want = static_cast<unsigned>(std::stoul(argv[3]));
    std::unique_lock hold(taken.lock);
    bool done = taken.cv.wait_for(hold, std::chrono::seconds(20), [&] { return taken.count >= want; });
    hold.unlock();
    support->Unsubscribe(connection);
    return done ? 0 : 1;
  }
  if (mode == "send") {
    std::string hex = argv[3], bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    NOTIFICATION n{};
    n.ulEventType = fnevExtended;
    n.info.ext = {1, static_cast<ULONG>(bytes.size()), reinterpret_cast<LPBYTE>(bytes.data())};
    return FAILED(support->Notify(reinterpret_cast<LPNOTIFKEY>(key.data()), 1, &n, nullptr)) ? 1 : 0;
  }
  return 2;
}
