#include "queue/proxy/QueueProxy.h"

#include "platform/com/classtable.h"
#include "platform/com/comobject.h"
#include "platform/com/taskmem.h"
#include "queue/contract/DravixTypeLib.h"
#include "queue/proxy/QueueBus.h"

#include <sdbus-c++/sdbus-c++.h>
#include <systemd/sd-bus.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

using namespace queuebus;

namespace {

// One connection per QueueApp proxy, shared by the IMAPQueue proxies it hands out. A caller
// that keeps a QueueApp per thread thus never waits for another thread's call.
struct BusClient {
  std::string address;
  std::unique_ptr<sdbus::IConnection> connection;
  std::mutex lock;  // sd-bus connections are not thread-safe
};

// sdbus-c++ keeps the sd_bus it made for an address whose bus cannot be reached: each
// failed logon would leak one. The address is therefore tried first on a bus freed either way.
void CheckBusReachable(const std::string& address) {
  sd_bus* bus = nullptr;
  int r = sd_bus_new(&bus);
  if (r >= 0) r = sd_bus_set_address(bus, address.c_str());
  if (r >= 0) r = sd_bus_set_bus_client(bus, 1);
  if (r >= 0) r = sd_bus_start(bus);
  sd_bus_flush_close_unref(bus);
  if (r < 0) throw sdbus::createError(-r, "Failed to open the bus at " + address);
}

std::shared_ptr<BusClient> NewClient(std::string address) {
  if (address.empty()) {
    const char* session = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (session) address = session;
  }
  auto client = std::make_shared<BusClient>();
  client->address = address;
  if (!address.empty()) CheckBusReachable(address);
  client->connection = address.empty() ? sdbus::createSessionBusConnection()
                                       : sdbus::createSessionBusConnectionWithAddress(address);
  return client;
}

// The wait of the calling thread was cut by a signal: the call went out, or part of it, and may
// be carried out.
bool Interrupted(const sdbus::Error& e) { return e.getName() == "System.Error.EINTR"; }

HRESULT MapBusError(BusClient&, const sdbus::Error& e) {
  if (Interrupted(e)) return kQueueCallInterrupted;
  const std::string& n = e.getName();
  auto is = [&](const char* suffix) { return n == std::string("org.freedesktop.DBus.Error.") + suffix; };
  if (is("UnknownObject") || is("UnknownMethod") || is("UnknownInterface")) return RPC_E_DISCONNECTED;
  if (is("InvalidArgs")) return E_INVALIDARG;
  if (is("NoMemory")) return E_OUTOFMEMORY;
  return kQueueServerUnavailable;
}

// An ending instance per attempt: a few in a row would be a program that cannot stay up.
constexpr int kEndingInstanceAttempts = 3;

// The bus's answer for a call whose recipient left the bus without answering it.
bool EndedUnanswered(const sdbus::Error& e) {
  return e.getName() == "org.freedesktop.DBus.Error.NoReply" &&
         e.getMessage().find("disconnected") != std::string::npos;
}

// A call that reached the program, or may have, and came back without an answer: its
// recipient ended, the wait ran out, or this end's connection broke under it. A call to a
// name or object that is not there (ServiceUnknown, UnknownObject) was never run.
bool Unanswered(const sdbus::Error& e) {
  const std::string& n = e.getName();
  return n == "org.freedesktop.DBus.Error.NoReply" || n == "org.freedesktop.DBus.Error.Timeout" ||
         n == "org.freedesktop.DBus.Error.Disconnected";
}

// Every method of the two interfaces, and whether a second run of it is the same as one. A
// queued command counts as its run: the program keeps it in the store file and carries it out
// after a restart, so a second copy is a second command. Sending, appending, popping, the
// use count and every change of the server or of the worker's settings may not go twice.
struct QueueCall {
  std::string_view method;
  bool repeatable;
};
constexpr QueueCall kQueueCalls[] = {
    // IQueueApp
    {"Logon", true},  // a store logged on already is found, not opened twice
    {"LogonRunning", true},
    {"Test", true},
    {"Show", true},
    {"Hide", true},
    {"Ref", false},
    {"Rel", false},
    {"Shutdown", false},
    // IIMAPQueue: reads of the server (their answers come as output entries) and of the queue
    {"SyncInFolder", true},
    {"FetchMessages", true},
    {"GetACL", true},
    {"GetFolderProp", true},
    {"GetACLDirect", true},
    {"GetFolderStatusDirect", true},
    {"GetFolderStatusHierarchicalDirect", true},
    {"GetFolderStatusHierarchical", true},  // a request that waits is not queued again
    {"GetFolderCount", true},
    {"GetConnectionState", true},
    {"GetSmtpWait", true},
    {"GetBytesMoved", true},
    {"GetOutgoingQueueSize", true},
    {"Peek", true},
    {"PeekEntry", true},
    {"PeekEntries", true},  // its acknowledgement of a batch takes out nothing else the second time
    // IIMAPQueue: changes
    {"SendSmtp", false},
    {"Append", false},
    {"Pop", false},
    {"CreateFolder", false},
    {"DeleteFolder", false},
    {"RenameFolder", false},
    {"ExpungeFolder", false},
    {"SetFlag", false},
    {"DeleteUids", false},
    {"Subscribe", false},
    {"Unsubscribe", false},
    {"SubscribeDirect", false},
    {"UnsubscribeDirect", false},
    {"SetACL", false},
    {"SetACLDirect", false},
    {"SetFolderProp", false},
    {"SetCredentials", false},
    // Changes by UID below a folder (the extension beside IQueueAppendFile)
    {"SetFlagUnder", false},
    {"DeleteUidsUnder", false},
};

// Holds the connection and one remote object.
class Remote {
 public:
  Remote(std::shared_ptr<BusClient> client, const std::string& destination, const std::string& path)
      : client_(std::move(client)), byName_(!destination.empty() && destination[0] != ':') {
    std::lock_guard<std::mutex> hold(client_->lock);
    proxy_ = sdbus::createProxy(*client_->connection, destination, path);
  }
  ~Remote() {
    std::lock_guard<std::mutex> hold(client_->lock);
    proxy_.reset();
  }
  Remote(const Remote&) = delete;
  Remote& operator=(const Remote&) = delete;

  const std::shared_ptr<BusClient>& Client() const { return client_; }

  // Reaches the object's peer; the bus starts the program first when it is not running.
  // An instance that is ending still holds the name until its process is gone, and the bus
  // hands it the ping, which it never answers: once it is gone, the ping goes again and the
  // bus starts a new instance.
  HRESULT Ping() {
    std::lock_guard<std::mutex> hold(client_->lock);
    for (int attempt = 1;; ++attempt) {
      try {
        auto call = proxy_->createMethodCall("org.freedesktop.DBus.Peer", "Ping");
        proxy_->callMethod(call, kCallTimeoutUsec);
        return S_OK;
      } catch (const sdbus::Error& e) {
        if (EndedUnanswered(e) && attempt < kEndingInstanceAttempts) continue;
        if (e.getName() == "org.freedesktop.DBus.Error.ServiceUnknown") return kQueueNotRegistered;
        if (Interrupted(e)) return kQueueCallInterrupted;
        return CO_E_SERVER_EXEC_FAILURE;
      }
    }
  }

  // Sends one call and hands the reply to read (under the connection lock). Answers the
  // transport's failure as an HRESULT, else the HRESULT at the head of the reply.
  //
  // A call to the program's name can reach an instance that ends after answering the ping
  // (its last store logged off meanwhile): a read, or a call whose second run is the same as
  // one, goes again to the instance the bus starts next. A call that changes something and
  // came back unanswered may have been carried out: it answers kQueueOutcomeUnknown and goes
  // nowhere else; so does one whose wait a signal cut short here. A call to one instance's own
  // objects is not sent on either way: that instance's state is gone with it.
  template <class Read, class... In>
  HRESULT Call(const char* iface, const char* method, Read&& read, const In&... in) {
    std::lock_guard<std::mutex> hold(client_->lock);
    for (int attempt = 1;; ++attempt) {
      try {
        auto call = proxy_->createMethodCall(iface, method);
        ((call << in), ...);
        auto reply = proxy_->callMethod(call, kCallTimeoutUsec);
        std::int32_t hr = E_FAIL;
        reply >> hr;
        read(reply);
        return hr;
      } catch (const sdbus::Error& e) {
        if ((Unanswered(e) || Interrupted(e)) && !QueueCallRepeatable(method)) return kQueueOutcomeUnknown;
        if (byName_ && EndedUnanswered(e) && attempt < kEndingInstanceAttempts) continue;
        return MapBusError(*client_, e);
      } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
      }
    }
  }

 private:
  std::shared_ptr<BusClient> client_;
  bool byName_;  // a well-known name, not one instance's unique name
  std::unique_ptr<sdbus::IProxy> proxy_;
};

constexpr auto kNoOut = [](sdbus::MethodReply&) {};

char* TaskText(const Bytes& b) { return CoTaskMemStrDup(std::string_view(reinterpret_cast<const char*>(b.data()), b.size())); }

std::string_view View(const Bytes& b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

// An entry as it arrived, with Pop's out-parameters that its code writes (which the bus does
// not carry: the same rule decides them in the program); its body read whole, unless it came
// as a file larger than fileAbove bytes, which is handed on open.
HRESULT FromWire(ReceivedEntry& e, OutEntryData& out, std::uint64_t fileAbove = ~std::uint64_t{0}) {
  out.command = static_cast<QueueOutCommand>(e.command);
  auto text = [](bool& written, CoTaskMemPtr<char>& target, std::string_view value) {
    written = true;
    target.reset(CoTaskMemStrDup(value));
  };
  auto null = [](bool& written) { written = true; };
  auto number = [&] {
    out.uid = true;
    out.uidValue = e.uid;
  };
  switch (e.command) {
    case DX_OUT_UID:
      text(out.entryId, out.entryIdText, e.entryId); text(out.folder, out.folderText, e.folder); number();
      if (!e.val.empty()) text(out.val, out.valText, e.val);
      break;
    case DX_OUT_MESSAGE:
    case DX_OUT_MESSAGE_BY_FILE: {
      text(out.entryId, out.entryIdText, e.entryId); text(out.folder, out.folderText, e.folder); number();
      text(out.misc, out.miscText, e.misc);
      if (e.val.empty()) null(out.val); else text(out.val, out.valText, e.val);
      HRESULT hr = S_OK;
      out.body = true;
      // The program hands out only its own body files and memory files: no need to insist on seals.
      TakeBodyFile(e.body, fileAbove, out.bodyFile, &out.bodySize);
      if (out.bodyFile) break;
      out.bodyText = TakeBody(e.body, false, &out.bodySize, &hr);
      if (FAILED(hr)) return hr;
      break;
    }
    case DX_OUT_FLAGS: text(out.entryId, out.entryIdText, e.entryId); text(out.folder, out.folderText, e.folder); text(out.val, out.valText, e.val); break;
    case DX_OUT_DELETE:
      if (!e.entryId.empty()) {
        text(out.entryId, out.entryIdText, e.entryId); null(out.folder);
      } else {
        null(out.entryId); text(out.folder, out.folderText, e.folder);
      }
      number();
      break;
    case DX_OUT_FOLDER_LASTSEEN:
    case DX_OUT_FOLDER_UIDVALIDITY: text(out.entryId, out.entryIdText, e.entryId); text(out.folder, out.folderText, e.folder); number(); break;
    case DX_OUT_ACLS:
    case DX_OUT_ERROR:
    case DX_OUT_FOLDER_PROP: text(out.val, out.valText, e.val); break;
    case DX_OUT_FOLDER_LIST: number(); text(out.val, out.valText, e.val); break;
    case DX_OUT_MESSAGE_LEFT:
      text(out.entryId, out.entryIdText, e.entryId); text(out.folder, out.folderText, e.folder); number();
      text(out.misc, out.miscText, e.misc); text(out.val, out.valText, e.val);
      break;
    case DX_OUT_DELETION_DONE:
      text(out.entryId, out.entryIdText, e.entryId); text(out.folder, out.folderText, e.folder); number();
      text(out.misc, out.miscText, e.misc);
      break;
    case DX_OUT_GENERAL_ERROR:
      if (e.misc == "22") {
        null(out.entryId);
      } else {
        text(out.entryId, out.entryIdText, e.entryId);
      }
      text(out.folder, out.folderText, e.folder); number(); text(out.misc, out.miscText, e.misc); text(out.val, out.valText, e.val);
      break;
    default: break;
  }
  return S_OK;
}

class ImapQueueProxy : public ComObject<DispatchImpl<IIMAPQueue>, SupportErrorInfoImpl<&IID_IIMAPQueue>,
                                        IQueueEntryFiles, IQueueUidCommands> {
 public:
  ImapQueueProxy(std::shared_ptr<BusClient> client, const std::string& server, const std::string& path)
      : remote_(std::move(client), server, path) {}

  HRESULT DeleteFolder(const char* FolderName, const char* FolderEntryID) override {
    return Queue("DeleteFolder", TextToBytes(FolderName), TextToBytes(FolderEntryID));
  }
  HRESULT RenameFolder(const char* OldFolderName, const char* NewFolderName, const char* FolderEntryID) override {
    return Queue("RenameFolder", TextToBytes(OldFolderName), TextToBytes(NewFolderName), TextToBytes(FolderEntryID));
  }
  HRESULT CreateFolder(const char* FolderName, const char* FolderEntryID) override {
    return Queue("CreateFolder", TextToBytes(FolderName), TextToBytes(FolderEntryID));
  }
  HRESULT SyncInFolder(const char* FolderName, int LastSeen, int UidValidity, VARIANT_BOOL Now,
                       const char* FolderEntryID) override {
    return Queue("SyncInFolder", TextToBytes(FolderName), std::int32_t{LastSeen}, std::int32_t{UidValidity},
                 Now != VARIANT_FALSE, TextToBytes(FolderEntryID));
  }
  HRESULT ExpungeFolder(const char* FolderName, const char* FolderEntryID) override {
    return Queue("ExpungeFolder", TextToBytes(FolderName), TextToBytes(FolderEntryID));
  }
  HRESULT Append(const char* FolderName, const char* EntryID, const char* Contents, unsigned int size,
                 const char* FlagString, const char* FolderEntryID, int appendFlags, const char* submitTime) override {
    if (!Contents && size) return E_POINTER;
    BodyOut contents{Contents, -1, Contents ? size : 0u, size > kInlineBodyLimit};
    return Queue("Append", TextToBytes(FolderName), TextToBytes(EntryID), contents, std::uint32_t{size},
                 TextToBytes(FlagString), TextToBytes(FolderEntryID), std::int32_t{appendFlags},
                 TextToBytes(submitTime));
  }
  // The memory file goes to the program as it is: its bytes never pass through this process.
  HRESULT AppendFile(const char* FolderName, const char* EntryID, int body, unsigned int size, const char* FlagString,
                     const char* FolderEntryID, int appendFlags, const char* submitTime) override {
    if (body < 0) return E_INVALIDARG;
    BodyOut contents{nullptr, body, size, true};
    return Queue("Append", TextToBytes(FolderName), TextToBytes(EntryID), contents, std::uint32_t{size},
                 TextToBytes(FlagString), TextToBytes(FolderEntryID), std::int32_t{appendFlags},
                 TextToBytes(submitTime));
  }
  HRESULT SetFlag(int UID, const char* FolderName, const char* EntryID, const char* Flags, VARIANT_BOOL OnOff,
                  const char* FolderEntryID) override {
    return Queue("SetFlag", std::int32_t{UID}, TextToBytes(FolderName), TextToBytes(EntryID), TextToBytes(Flags),
                 OnOff != VARIANT_FALSE, TextToBytes(FolderEntryID));
  }
  HRESULT SetFlagUnder(int UidValidity, int UID, const char* FolderName, const char* EntryID, const char* Flags,
                       VARIANT_BOOL OnOff, const char* FolderEntryID) override {
    return Queue("SetFlagUnder", std::int32_t{UidValidity}, std::int32_t{UID}, TextToBytes(FolderName),
                 TextToBytes(EntryID), TextToBytes(Flags), OnOff != VARIANT_FALSE, TextToBytes(FolderEntryID));
  }
  HRESULT DeleteUidsUnder(int UidValidity, const char* FolderName, const char* uids, const char* MsgEntryID,
                          const char* FolderEntryID) override {
    return Queue("DeleteUidsUnder", std::int32_t{UidValidity}, TextToBytes(FolderName), TextToBytes(uids),
                 TextToBytes(MsgEntryID), TextToBytes(FolderEntryID));
  }
  // Out-parameters that the entry's code leaves blank stay as the caller set them, as they do
  // in process; which ones those are follows from the code (and, for error entries, from the
  // failed command in misc).
  HRESULT Pop(int Token, QueueOutCommand* Command, char** EntryID, char** FolderName, int* UID, char** misc,
              char** msgBody, char** pVal) override {
    return ReadEntry("Pop", Token, Command, EntryID, FolderName, UID, misc, msgBody, pVal);
  }
  HRESULT PeekEntry(int Token, QueueOutCommand* Command, char** EntryID, char** FolderName, int* UID, char** misc,
                    char** msgBody, char** pVal) override {
    return ReadEntry("PeekEntry", Token, Command, EntryID, FolderName, UID, misc, msgBody, pVal);
  }
  HRESULT ReadEntry(const char* method, int Token, QueueOutCommand* Command, char** EntryID, char** FolderName,
                    int* UID, char** misc, char** msgBody, char** pVal) {
    if (!Command || !EntryID || !FolderName || !UID || !misc || !msgBody || !pVal) return E_POINTER;
    std::int32_t cmd = 0;
    OutEntryData entry;
    HRESULT taken = S_OK;
    HRESULT hr = remote_.Call(
        kImapQueueInterface, method,
        [&](sdbus::MethodReply& r) {
          ReceivedEntry e;
          r >> cmd;
          e.command = cmd;
          Bytes id, folder, miscText, val;
          r >> id >> folder >> e.uid >> miscText >> e.body >> val;
          e.entryId = View(id), e.folder = View(folder), e.misc = View(miscText), e.val = View(val);
          if (cmd != DX_OUT_NOTHING) taken = FromWire(e, entry);
        },
        std::int32_t{Token});
    if (FAILED(hr)) {
      // Some failures still name the entry's code (a message whose body file is gone); the
      // object never answers "nothing" with a failure, so that value means "not written".
      if (cmd != DX_OUT_NOTHING) *Command = static_cast<QueueOutCommand>(cmd);
      return hr;
    }
    if (FAILED(taken)) return taken;
    *Command = static_cast<QueueOutCommand>(cmd);
    HandOutEntry(entry, EntryID, FolderName, UID, misc, msgBody, pVal);
    return hr;
  }
  HRESULT PeekEntries(int Token, unsigned int Handled, int MaxCount, unsigned int MaxBytes, int* Count,
                      QueueOutEntry** Entries) override {
    if (MaxCount > 0 && (!Count || !Entries)) return E_POINTER;
    if (Count) *Count = 0;
    if (Entries) *Entries = nullptr;
    std::vector<OutEntryData> entries;
    HRESULT hr = ReadEntries(OutRead::PeekEntries, Token, Handled, MaxCount, MaxBytes, BodyFileRule{}, entries);
    if (FAILED(hr) || entries.empty() || !Count || !Entries) return hr;
    HRESULT handed = HandOutEntries(entries, Count, Entries);
    return FAILED(handed) ? handed : hr;
  }
  // PeekEntries only. The program decides which bodies travel as files; of those, the ones
  // larger than the rule's size stay files here, for their reader to map rather than copy.
  HRESULT ReadEntries(OutRead how, int token, unsigned int handled, int maxCount, std::uint64_t maxBytes,
                      const BodyFileRule& rule, std::vector<OutEntryData>& out) override {
    out.clear();
    if (how != OutRead::PeekEntries) return E_NOTIMPL;
    HRESULT taken = S_OK;
    HRESULT hr = remote_.Call(
        kImapQueueInterface, "PeekEntries",
        [&](sdbus::MethodReply& r) {
          std::vector<ReceivedEntry> received;
          r >> received;
          out.reserve(received.size());
          for (ReceivedEntry& e : received) {
            if (FAILED(taken = FromWire(e, out.emplace_back(), rule.above))) return;
            out.back().handle = e.handle;
          }
        },
        std::int32_t{token}, std::uint32_t{handled}, std::int32_t{maxCount},
        static_cast<std::uint32_t>(std::min<std::uint64_t>(maxBytes, 0xFFFFFFFFu)));
    // What could not be taken comes again: the program keeps it until it is acknowledged.
    if (SUCCEEDED(hr) && FAILED(taken)) hr = taken;
    if (FAILED(hr)) out.clear();
    return hr;
  }
  HRESULT Unsubscribe(const char* FolderName) override { return Queue("Unsubscribe", TextToBytes(FolderName)); }
  HRESULT SetACLDirect(const char* FolderName, const char* UserName, const char* ACL, VARIANT_BOOL remove) override {
    return Queue("SetACLDirect", TextToBytes(FolderName), TextToBytes(UserName), TextToBytes(ACL),
                 remove != VARIANT_FALSE);
  }
  HRESULT Subscribe(const char* FolderName) override { return Queue("Subscribe", TextToBytes(FolderName)); }
  HRESULT SubscribeDirect(const char* FolderName) override { return Queue("SubscribeDirect", TextToBytes(FolderName)); }
  HRESULT GetFolderStatusHierarchical(int Flags) override {
    return Queue("GetFolderStatusHierarchical", std::int32_t{Flags});
  }
  HRESULT GetFolderCount(const char* FolderEntryID, int* Count) override {
    if (!Count) return E_POINTER;
    std::int32_t n = -1;
    HRESULT hr = remote_.Call(
        kImapQueueInterface, "GetFolderCount", [&](sdbus::MethodReply& r) { r >> n; }, TextToBytes(FolderEntryID));
    if (SUCCEEDED(hr)) *Count = n;
    return hr;
  }
  HRESULT GetConnectionState(int* State, int* OfflineSeconds, int* Unreachable, int* Changes,
                             char** LastError) override {
    if (!State || !OfflineSeconds || !Unreachable || !Changes || !LastError) return E_POINTER;
    std::int32_t state = -1, seconds = 0, unreachable = 0, changes = 0;
    Bytes text;
    HRESULT hr = remote_.Call(kImapQueueInterface, "GetConnectionState", [&](sdbus::MethodReply& r) {
      r >> state >> seconds >> unreachable >> changes >> text;
    });
    if (FAILED(hr)) return hr;
    *State = state;
    *OfflineSeconds = seconds;
    *Unreachable = unreachable;
    *Changes = changes;
    *LastError = TaskText(text);
    return *LastError ? hr : E_OUTOFMEMORY;
  }
  HRESULT GetBytesMoved(unsigned int* Moved) override {
    if (!Moved) return E_POINTER;
    std::uint32_t moved = 0;
    HRESULT hr = remote_.Call(kImapQueueInterface, "GetBytesMoved", [&](sdbus::MethodReply& r) { r >> moved; });
    if (SUCCEEDED(hr)) *Moved = moved;
    return hr;
  }
  HRESULT GetSmtpWait(QueueSmtpStep* Step, int* Seconds, int* Limit, char** Server) override {
    if (!Step || !Seconds || !Limit || !Server) return E_POINTER;
    std::int32_t step = DX_SMTP_NONE, seconds = 0, limit = 0;
    Bytes server;
    HRESULT hr = remote_.Call(kImapQueueInterface, "GetSmtpWait",
                              [&](sdbus::MethodReply& r) { r >> step >> seconds >> limit >> server; });
    if (FAILED(hr)) return hr;
    *Step = static_cast<QueueSmtpStep>(step);
    *Seconds = seconds;
    *Limit = limit;
    *Server = TaskText(server);
    return *Server ? hr : E_OUTOFMEMORY;
  }
  HRESULT GetOutgoingQueueSize(int* pVal) override {
    if (!pVal) return E_POINTER;
    std::int32_t n = 0;
    HRESULT hr = remote_.Call(kImapQueueInterface, "GetOutgoingQueueSize", [&](sdbus::MethodReply& r) { r >> n; });
    if (SUCCEEDED(hr)) *pVal = n;
    return hr;
  }
  // Binds an object to addresses inside the program: not offered on the bus, and refused to
  // every caller as the object itself refuses it.
  HRESULT SetStorage(unsigned int*, unsigned int*) override { return E_NOTIMPL; }
  HRESULT SendSmtp(const char* From, const char* toList, const char* Message, char** errorString,
                   QueueSmtpError* err) override {
    if (!errorString || !err) return E_POINTER;
    Bytes text;
    std::int32_t code = E_SMTP_UNKNOWN_ERROR;
    const std::size_t length = Message ? std::strlen(Message) : 0;
    HRESULT hr = remote_.Call(
        kImapQueueInterface, "SendSmtp", [&](sdbus::MethodReply& r) { r >> text >> code; }, TextToBytes(From),
        TextToBytes(toList), BodyOut{Message, -1, length, length > kInlineBodyLimit});
    if (FAILED(hr)) return hr;
    *err = static_cast<QueueSmtpError>(code);
    // An internal failure of the send comes without any text.
    *errorString = (code == E_SMTP_UNKNOWN_ERROR && text.empty()) ? nullptr : TaskText(text);
    return hr;
  }
  HRESULT UnsubscribeDirect(const char* FolderName) override {
    return Queue("UnsubscribeDirect", TextToBytes(FolderName));
  }
  HRESULT Peek(int Token, QueueOutCommand* Command, char** folder) override {
    if (!Command || !folder) return E_POINTER;
    std::int32_t cmd = 0;
    Bytes f;
    HRESULT hr = remote_.Call(
        kImapQueueInterface, "Peek", [&](sdbus::MethodReply& r) { r >> cmd >> f; }, std::int32_t{Token});
    if (FAILED(hr)) return hr;
    *Command = static_cast<QueueOutCommand>(cmd);
    if (cmd == DX_OUT_MESSAGE || cmd == DX_OUT_MESSAGE_BY_FILE) {
      *folder = TaskText(f);
    } else if (cmd != DX_OUT_NOTHING) {
      *folder = nullptr;
    }
    return hr;
  }
  HRESULT FetchMessages(const char* FolderName, int UidValidity, const char* FolderEntryID, const char* uids) override {
    return Queue("FetchMessages", TextToBytes(FolderName), std::int32_t{UidValidity}, TextToBytes(FolderEntryID),
                 TextToBytes(uids));
  }
  HRESULT SetACL(const char* FolderName, const char* UserName, const char* ACL, VARIANT_BOOL remove,
                 const char* FolderEntryID) override {
    return Queue("SetACL", TextToBytes(FolderName), TextToBytes(UserName), TextToBytes(ACL), remove != VARIANT_FALSE,
                 TextToBytes(FolderEntryID));
  }
  HRESULT GetACL(const char* FolderName, const char* FolderEntryID, int* Token) override {
    return TokenCall("GetACL", Token, TextToBytes(FolderName), TextToBytes(FolderEntryID));
  }
  HRESULT GetFolderProp(const char* FolderName, QueuePropType type, int* Token) override {
    return TokenCall("GetFolderProp", Token, TextToBytes(FolderName), static_cast<std::int32_t>(type));
  }
  HRESULT DeleteUids(const char* FolderName, const char* uids, const char* MsgEntryID,
                     const char* FolderEntryID) override {
    return Queue("DeleteUids", TextToBytes(FolderName), TextToBytes(uids), TextToBytes(MsgEntryID),
                 TextToBytes(FolderEntryID));
  }
  HRESULT SetFolderProp(const char* FolderName, QueuePropType type, const char* propValue) override {
    return Queue("SetFolderProp", TextToBytes(FolderName), static_cast<std::int32_t>(type), TextToBytes(propValue));
  }
  HRESULT SetCredentials(const char* ServerName, const char* UserName, const char* Password, int LogonFlags,
                         int type) override {
    return Queue("SetCredentials", TextToBytes(ServerName), TextToBytes(UserName), TextToBytes(Password),
                 std::int32_t{LogonFlags}, std::int32_t{type});
  }
  HRESULT GetACLDirect(const char* FolderName, char** acls) override {
    return TextCall("GetACLDirect", acls, TextToBytes(FolderName));
  }
  HRESULT GetFolderStatusDirect(char** statusString) override { return TextCall("GetFolderStatusDirect", statusString); }
  HRESULT GetFolderStatusHierarchicalDirect(VARIANT_BOOL quick, char** statusString) override {
    return TextCall("GetFolderStatusHierarchicalDirect", statusString, quick != VARIANT_FALSE);
  }

 private:
  template <class... In>
  HRESULT Queue(const char* method, const In&... in) {
    return remote_.Call(kImapQueueInterface, method, kNoOut, in...);
  }
  template <class... In>
  HRESULT TokenCall(const char* method, int* Token, const In&... in) {
    if (!Token) return E_POINTER;
    std::int32_t t = 0;
    HRESULT hr = remote_.Call(kImapQueueInterface, method, [&](sdbus::MethodReply& r) { r >> t; }, in...);
    if (SUCCEEDED(hr)) *Token = t;
    return hr;
  }
  // A synchronous method's text: empty with a result other than S_OK means none was made.
  template <class... In>
  HRESULT TextCall(const char* method, char** out, const In&... in) {
    if (!out) return E_POINTER;
    Bytes t;
    HRESULT hr = remote_.Call(kImapQueueInterface, method, [&](sdbus::MethodReply& r) { r >> t; }, in...);
    if (FAILED(hr)) return hr;
    *out = (hr != S_OK && t.empty()) ? nullptr : TaskText(t);
    return hr;
  }

  Remote remote_;
};

class QueueAppProxy : public ComObject<DispatchImpl<IQueueApp>, SupportErrorInfoImpl<&IID_IQueueApp>> {
 public:
  explicit QueueAppProxy(std::shared_ptr<BusClient> client) : remote_(std::move(client), kBusName, kQueueAppPath) {}

  // pStatus is never written, as in process.
  HRESULT Logon(BSTR ImapServerName, BSTR ImapUserName, BSTR ImapPassword, int LogonFlags, BSTR StoreID,
                BSTR StorageFileName, BSTR SmtpServerName, int SmtpFlags, BSTR SmtpUserName, BSTR SmtpPassword,
                int* /*pStatus*/, IIMAPQueue** pVal) override {
    if (!pVal) return E_POINTER;
    *pVal = nullptr;
    std::int32_t status = 0;
    sdbus::ObjectPath path;
    std::string sender;
    HRESULT hr = remote_.Call(
        kQueueAppInterface, "Logon",
        [&](sdbus::MethodReply& r) {
          r >> status >> path;
          sender = r.getSender();
        },
        BstrToUtf8(ImapServerName), BstrToUtf8(ImapUserName), BstrToUtf8(ImapPassword), std::int32_t{LogonFlags},
        BstrToUtf8(StoreID), BstrToUtf8(StorageFileName), BstrToUtf8(SmtpServerName), std::int32_t{SmtpFlags},
        BstrToUtf8(SmtpUserName), BstrToUtf8(SmtpPassword));
    return Bind(hr, path, sender, pVal);
  }
  HRESULT Show() override { return Plain("Show"); }
  HRESULT Hide() override { return Plain("Hide"); }
  HRESULT Rel() override { return Plain("Rel"); }
  // pResult and messageString are written for the kinds that answer them, as in process.
  HRESULT Test(DXConnTest testType, BSTR server, BSTR user, BSTR Password, int Flags, QueueImapError* pResult,
               BSTR* messageString) override {
    if (!pResult || !messageString) return E_POINTER;
    std::int32_t result = 0;
    std::string text;
    HRESULT hr = remote_.Call(
        kQueueAppInterface, "Test", [&](sdbus::MethodReply& r) { r >> result >> text; },
        static_cast<std::int32_t>(testType), BstrToUtf8(server), BstrToUtf8(user), BstrToUtf8(Password),
        std::int32_t{Flags});
    if (FAILED(hr)) {
      *pResult = E_IMAP_UNKNOWN_ERROR;  // no answer came
      return hr;
    }
    if (testType == DX_TEST_ONLINE || testType == DX_TEST_IMAP_CRED || testType == DX_TEST_TRY_ONLINE ||
        testType == DX_TEST_SMTP_SERVER)
      *pResult = static_cast<QueueImapError>(result);
    if (testType == DX_TEST_IMAP_CRED || testType == DX_TEST_SMTP_SERVER) *messageString = Utf8ToBstr(text);
    return hr;
  }
  HRESULT LogonRunning(BSTR StoreID, IIMAPQueue** pVal) override {
    if (!pVal) return E_POINTER;
    *pVal = nullptr;
    sdbus::ObjectPath path;
    std::string sender;
    HRESULT hr = remote_.Call(
        kQueueAppInterface, "LogonRunning",
        [&](sdbus::MethodReply& r) {
          r >> path;
          sender = r.getSender();
        },
        BstrToUtf8(StoreID));
    return Bind(hr, path, sender, pVal);
  }
  HRESULT Shutdown() override { return Plain("Shutdown"); }
  HRESULT Ref() override { return Plain("Ref"); }

  HRESULT Start() { return remote_.Ping(); }

 private:
  HRESULT Plain(const char* method) { return remote_.Call(kQueueAppInterface, method, kNoOut); }
  HRESULT Bind(HRESULT hr, const std::string& path, const std::string& sender, IIMAPQueue** pVal) {
    if (FAILED(hr) || path.empty() || path == kNoObjectPath) return hr;
    try {
      // Bound to the instance that answered: its unique name dies with it.
      auto proxy = MakeComObject<ImapQueueProxy>(remote_.Client(), sender, path);
      *pVal = proxy.Detach();
    } catch (const sdbus::Error& e) {
      return MapBusError(*remote_.Client(), e);
    }
    return hr;
  }

  Remote remote_;
};

}  // namespace

HRESULT ConnectQueueAppAt(const std::string& busAddress, REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  std::shared_ptr<BusClient> client;
  try {
    client = NewClient(busAddress);
  } catch (const sdbus::Error&) {
    return kQueueNoSessionBus;
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  try {
    auto proxy = MakeComObject<QueueAppProxy>(std::move(client));
    // As with a local server, creation fails when the program cannot be started.
    HRESULT hr = proxy->Start();
    if (FAILED(hr)) return hr;
    return proxy->QueryInterface(riid, ppv);
  } catch (const sdbus::Error&) {
    return CO_E_SERVER_EXEC_FAILURE;
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}

bool QueueCallRepeatable(std::string_view method) {
  for (const QueueCall& call : kQueueCalls)
    if (call.method == method) return call.repeatable;
  return false;
}

HRESULT ConnectQueueApp(REFIID riid, void** ppv) { return ConnectQueueAppAt(std::string(), riid, ppv); }

bool RegisterQueueProxyClasses() {
  CoRegisterLocalServerConnector(CLSID_QueueApp, [](REFIID riid, void** ppv) { return ConnectQueueApp(riid, ppv); });
  return true;
}
