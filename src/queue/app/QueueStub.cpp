/*
 * Puts the queue application object and every queue object it hands out on the session bus through
 * sdbus-c++. Each bus method unpacks its arguments, calls the matching object method and returns
 * the HRESULT and out-values as its reply. The application object sits at a fixed path; each queue
 * returned by Logon or LogonRunning is exported once per object identity, at a numbered path, and
 * kept in queues_. Calls that may block (the Direct ones, Test and SendSmtp) run on a thread of
 * their own and are answered later through the message loop, while the rest run on the loop's
 * thread. Per-client Ref counts and the NameOwnerChanged signal let the references of a client
 * that leaves without releasing be dropped, and lastClientGone_ is called once no client and no
 * queue is left.
 */
#include "queue/app/QueueStub.h"

#include "platform/com/taskmem.h"
#include "queue/app/MessageLoop.h"
#include "queue/contract/QueueEntryFiles.h"
#include "queue/contract/QueueUidCommands.h"
#include "queue/proxy/QueueBus.h"

#include <sdbus-c++/sdbus-c++.h>

#include <cstring>
#include <exception>
#include <new>
#include <tuple>
#include <vector>
#include <utility>

using namespace queuebus;

namespace {

// Narrow text from the bus, kept for the call.
struct Text {
  std::string s;
  explicit Text(const Bytes& b) : s(b.begin(), b.end()) {}
  // This conversion lets a Text stand wherever the object wants narrow text. A temporary Text
  // lives until the end of the full call expression, so the pointer stays valid for the whole
  // call.
  operator const char*() const { return s.c_str(); }
};

// A text out-parameter handed back by the object: its bytes, and the task memory freed.
Bytes Take(char* text) {
  // A null out-parameter gives an empty byte array, so the reply field is always present.
  if (!text) return {};
  const auto* p = reinterpret_cast<const std::uint8_t*>(text);
  Bytes b(p, p + std::strlen(text));
  // The bytes are copied first, without the terminator, and then the object's allocation is freed
  // exactly once.
  CoTaskMemFree(text);
  return b;
}

// A BSTR argument for the call.
Bstr In(const std::string& utf8) { return Bstr::Attach(Utf8ToBstr(utf8)); }

VARIANT_BOOL Vb(bool b) { return b ? VARIANT_TRUE : VARIANT_FALSE; }

// A handler's own failure becomes the call's error answer. Thrown on into the bus library it
// would leave the caller without an answer and end the program.
template <class F, class R, class... A>
auto ServedAs(F f, R (F::*)(A...) const) {
  // The lambda is rebuilt with the exact parameter and result types read from its call operator,
  // so sdbus-c++ can still deduce the bus signature from the wrapper.
  return [f = std::move(f)](A... args) -> R {
    try {
      return f(std::forward<A>(args)...);
    } catch (const sdbus::Error&) {
      // A bus error passes on unchanged, so the client receives its own error name.
      throw;
    } catch (const std::bad_alloc&) {
      throw sdbus::Error("org.freedesktop.DBus.Error.NoMemory", "Out of memory");
    } catch (const std::exception& e) {
      // Any other standard exception becomes a Failed error that carries its what() text.
      throw sdbus::Error("org.freedesktop.DBus.Error.Failed", e.what());
    }
  };
}
template <class F>
auto Served(F f) {
  // This works only for lambdas with one non-template const call operator, which every Served
  // handler here has.
  return ServedAs(std::move(f), &F::operator());
}

// The answer of a call that is worked off the loop's thread, kept until it is sent.
template <class... R>
using Answer = std::shared_ptr<sdbus::Result<R...>>;

// Runs work (returning the call's results as a tuple) and gives back what sends its answer:
// the results, or the error a handler's own failure becomes.
template <class... R>
std::function<void()> Answering(const Answer<R...>& answer, const std::function<std::tuple<R...>()>& work) {
  // This runs on the worker thread. The function it returns runs later on the loop's thread, where
  // the reply is actually sent.
  try {
    std::tuple<R...> results = work();
    // The results are copied into the closure so that they outlive this thread's stack frame.
    return [answer, results] { std::apply([&](const R&... r) { answer->returnResults(r...); }, results); };
  } catch (const std::bad_alloc&) {
    return [answer] { answer->returnError(sdbus::Error("org.freedesktop.DBus.Error.NoMemory", "Out of memory")); };
  } catch (const std::exception& e) {
    // The message is copied now because the exception object is gone by the time the closure runs.
    std::string what = e.what();
    return [answer, what] { answer->returnError(sdbus::Error("org.freedesktop.DBus.Error.Failed", what)); };
  }
}

// Answers the call from a thread of its own once work has run (see QueueStub::Offload).
template <class... R, class F>
void Offloaded(QueueStub& stub, sdbus::Result<R...>&& result, F work) {
  try {
    // The pending reply is shared, since both the job's closure and the closure later posted to
    // the loop hold it.
    auto answer = std::make_shared<sdbus::Result<R...>>(std::move(result));
    std::function<std::tuple<R...>()> results = std::move(work);
    stub.Offload([answer, results] { return Answering<R...>(answer, results); });
  } catch (const std::bad_alloc&) {
    // These are thrown on the loop's thread inside the handler, so, as in ServedAs, they become
    // the call's error answer.
    throw sdbus::Error("org.freedesktop.DBus.Error.NoMemory", "Out of memory");
  } catch (const std::exception& e) {
    throw sdbus::Error("org.freedesktop.DBus.Error.Failed", e.what());
  }
}

// Pop or PeekEntry for the bus: a body kept in a body file goes as that file when it is large.
auto ReadOneForBus(IIMAPQueue* q, IQueueEntryFiles* files, OutRead how, std::int32_t token) {
  // There are two paths. With IQueueEntryFiles the object reads the entry and may keep its body in
  // a body file; without it the plain Pop or PeekEntry is called and each text comes back as task
  // memory.
  OutEntryData e;
  HRESULT hr;
  if (files != nullptr) {
    std::vector<OutEntryData> read;
    // This reads one entry at most: handled 0, maxCount 1, maxBytes 0 and at most one body file.
    hr = files->ReadEntries(how, token, 0, 1, 0, BodyFileRule{kInlineBodyLimit, 1, kInlineCallLimit}, read);
    // An empty read leaves e at its defaults, so the reply carries the HRESULT with empty fields.
    if (!read.empty()) e = std::move(read.front());
  } else {
    QueueOutCommand cmd = DX_OUT_NOTHING;
    char *entry = nullptr, *folder = nullptr, *misc = nullptr, *body = nullptr, *val = nullptr;
    int uid = 0;
    hr = how == OutRead::Pop ? q->Pop(token, &cmd, &entry, &folder, &uid, &misc, &body, &val)
                             : q->PeekEntry(token, &cmd, &entry, &folder, &uid, &misc, &body, &val);
    e.command = cmd;
    // Each returned pointer is taken into e's owners and later released into Take, so every text
    // is freed once.
    e.entryIdText.reset(entry), e.folderText.reset(folder), e.miscText.reset(misc), e.valText.reset(val);
    e.bodyText.reset(body);
    // The plain calls hand back a zero-terminated body, so its length is the size.
    e.bodySize = body ? std::strlen(body) : 0;
    e.uidValue = uid;
  }
  SentBody body{std::move(e.bodyText), std::move(e.bodyFile), e.bodySize, false};
  // A body goes as a file when it already is one or when its size is over kInlineBodyLimit;
  // otherwise it goes inline in the message.
  body.asFile = body.file || body.size > kInlineBodyLimit;
  // The reply order is HRESULT, command, entry id, folder, UID, misc, body, val.
  return std::make_tuple(std::int32_t{hr}, std::int32_t{e.command}, Take(e.entryIdText.release()),
                         Take(e.folderText.release()), std::int32_t{e.uidValue}, Take(e.miscText.release()),
                         std::move(body), Take(e.valText.release()));
}

// PeekEntries for the bus: bodies in body files go as those files when they are large, and an
// answer holds no more than one message may carry.
auto ReadEntriesForBus(IIMAPQueue* q, IQueueEntryFiles* files, std::int32_t token, std::uint32_t handled,
                       std::int32_t maxCount, std::uint32_t maxBytes) {
  std::vector<OutEntryData> read;
  HRESULT hr;
  if (files != nullptr) {
    // At most kBodyFilesPerCall bodies per answer may go as files; the others stay inline under
    // the same limits as ReadOneForBus.
    hr = files->ReadEntries(OutRead::PeekEntries, token, handled, maxCount, maxBytes,
                            BodyFileRule{kInlineBodyLimit, kBodyFilesPerCall, kInlineCallLimit}, read);
  } else {
    int count = 0;
    QueueOutEntry* entries = nullptr;
    hr = q->PeekEntries(token, handled, maxCount, maxBytes, &count, &entries);
    // The returned array is taken over whatever hr is, so it is freed even when the call failed.
    TakeOutEntries(entries, count, read);
    if (FAILED(hr)) read.clear();
  }
  if (FAILED(hr)) read.clear();
  // A failed read sends only its HRESULT, with no entries.
  return std::make_tuple(std::int32_t{hr}, SentEntries(std::move(read)));
}

}  // namespace

// Owns one exported queue. Destroying it, through WithdrawQueues or the stub's end, removes its
// bus object and drops the references to the queue and its extra interfaces.
struct QueueStub::ExportedQueue {
  ComPtr<IIMAPQueue> queue;
  // These keep the extra interfaces alive for the raw pointers that the handlers capture.
  ComPtr<IQueueEntryFiles> files;  // the program's own queue objects offer it
  ComPtr<IQueueUidCommands> uidCommands;  // and this
  std::string path;
  // It is declared last so that it is destroyed first: the bus object and its handlers go before
  // the interfaces those handlers point into.
  std::unique_ptr<sdbus::IObject> object;
};

QueueStub::QueueStub(sdbus::IConnection& bus, ComPtr<IQueueApp> app, MessageLoop* loop,
                     std::function<void()> lastClientGone)
    : bus_(bus), app_(std::move(app)), loop_(loop), lastClientGone_(std::move(lastClientGone)) {
  ExportQueueApp();
  // Every bus name that loses its owner is seen here, but only names in clients_ count; see
  // ClientLeft.
  bus_.addMatch(
      "type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',member='NameOwnerChanged'",
      [this](sdbus::Message& msg) {
        std::string name, oldOwner, newOwner;
        msg >> name >> oldOwner >> newOwner;
        // An empty new owner after a non-empty old one means the name was released, for example
        // because the client exited.
        if (newOwner.empty() && !oldOwner.empty()) ClientLeft(name);
      },
      sdbus::floating_slot);
}

// Joining makes the destructor wait for any job still running, so no worker thread outlives the
// objects it calls.
QueueStub::~QueueStub() {
  // The jobs use the objects; their answers, posted to the loop, are never sent now.
  for (Job& job : jobs_)
    if (job.thread.joinable()) job.thread.join();
}

// Without a loop, the work and the sending of its answer both run at once on the calling thread.
// Otherwise finished jobs are joined and erased first, then a new thread runs the work and posts
// the answer-sending function to the loop.
void QueueStub::Offload(std::function<std::function<void()>()> work) {
  if (loop_ == nullptr) {
    work()();
    return;
  }
  for (auto it = jobs_.begin(); it != jobs_.end();) {
    if (it->done.load()) {
      // done is set as the thread's last step, so this join returns promptly.
      it->thread.join();
      it = jobs_.erase(it);
    } else {
      ++it;
    }
  }
  // The thread refers to its Job through &job, so that Job must stay where it is until done is
  // set; only jobs already done are erased above.
  Job& job = jobs_.emplace_back();
  MessageLoop* loop = loop_;
  try {
    job.thread = std::thread([&job, loop, work = std::move(work)]() mutable {
      loop->Post(work());
      // What the work holds (the call's answer among it) goes before the job counts as done:
      // the loop's thread joins done jobs while it dispatches a call, holding the connection's
      // lock, and letting go of a bus message takes that lock.
      work = nullptr;
      job.done.store(true);
    });
  } catch (...) {
    // If the thread cannot start, the empty Job is dropped and the error goes back to Offloaded,
    // which turns it into a bus error.
    jobs_.pop_back();
    throw;
  }
}

int QueueStub::RefsOf(const std::string& client) const {
  auto it = refs_.find(client);
  return it == refs_.end() ? 0 : it->second;
}

// Every exported queue and its bus object go; clients_ and refs_ are left as they are.
void QueueStub::WithdrawQueues() { queues_.clear(); }

std::string QueueStub::Sender() const {
  // When no message is being processed, an empty name is answered.
  const sdbus::Message* m = appObject_->getCurrentlyProcessedMessage();
  return m ? m->getSender() : std::string();
}

void QueueStub::Seen(const std::string& client) {
  // An empty sender is never recorded, so it cannot count as a client.
  if (!client.empty()) clients_.insert(client);
}

void QueueStub::ClientLeft(const std::string& client) {
  // Names that never called the application object are ignored, so other bus traffic cannot
  // release references or start the idle end.
  if (!clients_.erase(client)) return;
  auto it = refs_.find(client);
  int held = it == refs_.end() ? 0 : it->second;
  if (it != refs_.end()) refs_.erase(it);
  // Each Ref the client took and did not release is released once on its behalf; for example,
  // three Refs and one Rel give two Rel calls here.
  for (int i = 0; i < held; ++i) app_->Rel();
  // This fires only when no client is left and no queue is exported.
  if (clients_.empty() && queues_.empty() && lastClientGone_) lastClientGone_();
}

// The queue reference handed out by Logon or LogonRunning is taken over with Attach. The answer is
// the queue's path, or kNoObjectPath for a null queue or one without IUnknown.
std::string QueueStub::Export(IIMAPQueue* queue) {
  if (!queue) return kNoObjectPath;
  ComPtr<IIMAPQueue> held = ComPtr<IIMAPQueue>::Attach(queue);
  ComPtr<IUnknown> identity;
  if (FAILED(held.As(IID_IUnknown, &identity))) return kNoObjectPath;
  // Identity is the IUnknown pointer, so the same queue handed out again keeps its path and
  // handlers, and held then drops the extra reference when it goes out of scope.
  auto found = queues_.find(identity.get());
  if (found != queues_.end()) return found->second->path;

  auto e = std::make_unique<ExportedQueue>();
  e->queue = held;
  // nextQueue_ only grows, so a path is never used twice within this stub.
  e->path = kImapQueuePathPrefix + std::to_string(nextQueue_++);
  e->object = sdbus::createObject(bus_, e->path);
  // A queue without IQueueEntryFiles leaves files null, and the Append, Pop and Peek handlers then
  // take the plain calls.
  held.As(IID_IQueueEntryFiles, &e->files);
  // Handlers on the loop's thread capture raw pointers; e owns the objects for as long as those
  // handlers exist.
  IIMAPQueue* q = e->queue.get();
  IQueueEntryFiles* files = e->files.get();
  // The calls run elsewhere hold the queue (held) while they run: it may be withdrawn meanwhile.
  sdbus::IObject& o = *e->object;
  const char* I = kImapQueueInterface;

  // Most methods are plain: the byte arguments become narrow text for the call and the HRESULT is
  // the whole reply.
  o.registerMethod("DeleteFolder").onInterface(I).implementedAs(Served([q](const Bytes& f, const Bytes& fe) -> std::int32_t {
    return q->DeleteFolder(Text(f), Text(fe));
  }));
  o.registerMethod("RenameFolder").onInterface(I).implementedAs(Served(
      [q](const Bytes& a, const Bytes& b, const Bytes& fe) -> std::int32_t {
        return q->RenameFolder(Text(a), Text(b), Text(fe));
      }));
  o.registerMethod("CreateFolder").onInterface(I).implementedAs(Served([q](const Bytes& f, const Bytes& fe) -> std::int32_t {
    return q->CreateFolder(Text(f), Text(fe));
  }));
  o.registerMethod("SyncInFolder").onInterface(I).implementedAs(Served(
      [q](const Bytes& f, std::int32_t last, std::int32_t validity, bool now, const Bytes& fe) -> std::int32_t {
        return q->SyncInFolder(Text(f), last, validity, Vb(now), Text(fe));
      }));
  o.registerMethod("ExpungeFolder").onInterface(I).implementedAs(Served([q](const Bytes& f, const Bytes& fe) -> std::int32_t {
    return q->ExpungeFolder(Text(f), Text(fe));
  }));
  o.registerMethod("Append").onInterface(I).implementedAs(Served(
      [q, files](const Bytes& f, const Bytes& entry, const BodyIn& contents, std::uint32_t size, const Bytes& flags,
                 const Bytes& fe, std::int32_t appendFlags, const Bytes& submit) -> std::int32_t {
        // The object takes exactly size bytes: a size that the body does not back would make
        // it read beyond what the client sent. A large body goes from the client's memory file
        // to the body file as it is, or else is read in place.
        if (contents.file && files != nullptr) {
          if (HRESULT hr = CheckBody(contents, size); FAILED(hr)) return hr;
          return files->AppendFile(Text(f), Text(entry), contents.file.get(), size, Text(flags), Text(fe), appendFlags,
                                   Text(submit));
        }
        // body must stay in scope through the Append call, because body.data() points into it.
        MappedBody body;
        if (HRESULT hr = body.Map(contents, size); FAILED(hr)) return hr;
        return q->Append(Text(f), Text(entry), body.data(), size, Text(flags), Text(fe), appendFlags, Text(submit));
      }));
  o.registerMethod("SetFlag").onInterface(I).implementedAs(Served(
      [q](std::int32_t uid, const Bytes& f, const Bytes& entry, const Bytes& flags, bool on, const Bytes& fe)
          -> std::int32_t { return q->SetFlag(uid, Text(f), Text(entry), Text(flags), Vb(on), Text(fe)); }));
  o.registerMethod("Pop").onInterface(I).implementedAs(
      Served([q, files](std::int32_t token) { return ReadOneForBus(q, files, OutRead::Pop, token); }));
  o.registerMethod("Unsubscribe").onInterface(I).implementedAs(Served([q](const Bytes& f) -> std::int32_t {
    return q->Unsubscribe(Text(f));
  }));
  // Direct calls are offloaded, so the loop keeps serving other clients while the server answers.
  // held is a ComPtr, so the queue stays alive even if it is withdrawn during the call.
  o.registerMethod("SetACLDirect").onInterface(I).implementedAs(
      [this, held](sdbus::Result<std::int32_t>&& result, const Bytes& f, const Bytes& user, const Bytes& acl,
                   bool remove) {
        // [=] copies the byte arguments into the job, because the handler's references end when it
        // returns.
        Offloaded(*this, std::move(result), [=] {
          return std::make_tuple(std::int32_t{held->SetACLDirect(Text(f), Text(user), Text(acl), Vb(remove))});
        });
      });
  o.registerMethod("Subscribe").onInterface(I).implementedAs(Served([q](const Bytes& f) -> std::int32_t {
    return q->Subscribe(Text(f));
  }));
  o.registerMethod("SubscribeDirect").onInterface(I).implementedAs(
      [this, held](sdbus::Result<std::int32_t>&& result, const Bytes& f) {
        Offloaded(*this, std::move(result),
                  [=] { return std::make_tuple(std::int32_t{held->SubscribeDirect(Text(f))}); });
      });
  o.registerMethod("GetFolderStatusHierarchical").onInterface(I).implementedAs(
      Served([q](std::int32_t flags) -> std::int32_t { return q->GetFolderStatusHierarchical(flags); }));
  o.registerMethod("GetFolderCount").onInterface(I).implementedAs(Served([q](const Bytes& folder) {
    // n starts at -1, so a count the object did not write reads as -1, not as an empty folder.
    int n = -1;
    HRESULT hr = q->GetFolderCount(Text(folder), &n);
    return std::make_tuple(std::int32_t{hr}, std::int32_t{n});
  }));
  o.registerMethod("GetConnectionState").onInterface(I).implementedAs(Served([q]() {
    int state = -1, seconds = 0, unreachable = 0, changes = 0;
    char* text = nullptr;
    HRESULT hr = q->GetConnectionState(&state, &seconds, &unreachable, &changes, &text);
    return std::make_tuple(std::int32_t{hr}, std::int32_t{state}, std::int32_t{seconds}, std::int32_t{unreachable},
                           std::int32_t{changes}, Take(text));
  }));
  o.registerMethod("GetBytesMoved").onInterface(I).implementedAs(Served([q]() {
    unsigned int moved = 0;
    HRESULT hr = q->GetBytesMoved(&moved);
    return std::make_tuple(std::int32_t{hr}, std::uint32_t{moved});
  }));
  o.registerMethod("GetSmtpWait").onInterface(I).implementedAs(Served([q]() {
    QueueSmtpStep step = DX_SMTP_NONE;
    int seconds = 0, limit = 0;
    char* server = nullptr;
    HRESULT hr = q->GetSmtpWait(&step, &seconds, &limit, &server);
    return std::make_tuple(std::int32_t{hr}, std::int32_t{step}, std::int32_t{seconds}, std::int32_t{limit},
                           Take(server));
  }));
  o.registerMethod("GetOutgoingQueueSize").onInterface(I).implementedAs(Served([q]() {
    int n = 0;
    HRESULT hr = q->GetOutgoingQueueSize(&n);
    return std::make_tuple(std::int32_t{hr}, std::int32_t{n});
  }));
  o.registerMethod("SendSmtp").onInterface(I).implementedAs(
      [this, held](sdbus::Result<std::int32_t, Bytes, std::int32_t>&& result, const Bytes& from, const Bytes& to,
                   BodyIn msg) {
        HRESULT taken = S_OK;
        std::uint64_t size = 0;
        // The body is taken out of the message on the loop's thread before the job starts. The
        // shared_ptr with CoTaskMemDeleter frees it once the last copy of the job's closure is
        // gone.
        std::shared_ptr<char> message(TakeBody(msg, true, &size, &taken).release(), CoTaskMemDeleter());
        if (FAILED(taken)) {
          // A body that could not be taken is answered at once, with its HRESULT and the unknown
          // SMTP error, and no job is started.
          result.returnResults(std::int32_t{taken}, Bytes(), std::int32_t{E_SMTP_UNKNOWN_ERROR});
          return;
        }
        Offloaded(*this, std::move(result), [=] {
          char* text = nullptr;
          // err starts as the unknown error, so a value the object did not write is never read as
          // success.
          QueueSmtpError err = E_SMTP_UNKNOWN_ERROR;
          HRESULT hr = held->SendSmtp(Text(from), Text(to), message.get(), &text, &err);
          return std::make_tuple(std::int32_t{hr}, Take(text), std::int32_t{err});
        });
      });
  o.registerMethod("UnsubscribeDirect").onInterface(I).implementedAs(
      [this, held](sdbus::Result<std::int32_t>&& result, const Bytes& f) {
        Offloaded(*this, std::move(result),
                  [=] { return std::make_tuple(std::int32_t{held->UnsubscribeDirect(Text(f))}); });
      });
  o.registerMethod("Peek").onInterface(I).implementedAs(Served([q](std::int32_t token) {
    QueueOutCommand cmd = DX_OUT_NOTHING;
    char* folder = nullptr;
    HRESULT hr = q->Peek(token, &cmd, &folder);
    return std::make_tuple(std::int32_t{hr}, std::int32_t{cmd}, Take(folder));
  }));
  o.registerMethod("FetchMessages").onInterface(I).implementedAs(Served(
      [q](const Bytes& f, std::int32_t validity, const Bytes& fe, const Bytes& uids) -> std::int32_t {
        return q->FetchMessages(Text(f), validity, Text(fe), Text(uids));
      }));
  o.registerMethod("SetACL").onInterface(I).implementedAs(Served(
      [q](const Bytes& f, const Bytes& user, const Bytes& acl, bool remove, const Bytes& fe) -> std::int32_t {
        return q->SetACL(Text(f), Text(user), Text(acl), Vb(remove), Text(fe));
      }));
  o.registerMethod("GetACL").onInterface(I).implementedAs(Served([q](const Bytes& f, const Bytes& fe) {
    int token = 0;
    HRESULT hr = q->GetACL(Text(f), Text(fe), &token);
    return std::make_tuple(std::int32_t{hr}, std::int32_t{token});
  }));
  o.registerMethod("GetFolderProp").onInterface(I).implementedAs(Served([q](const Bytes& f, std::int32_t type) {
    int token = 0;
    HRESULT hr = q->GetFolderProp(Text(f), static_cast<QueuePropType>(type), &token);
    return std::make_tuple(std::int32_t{hr}, std::int32_t{token});
  }));
  o.registerMethod("DeleteUids").onInterface(I).implementedAs(Served(
      [q](const Bytes& f, const Bytes& uids, const Bytes& msg, const Bytes& fe) -> std::int32_t {
        return q->DeleteUids(Text(f), Text(uids), Text(msg), Text(fe));
      }));
  // The UID commands with the validity their UIDs were learnt under; a queue object without
  // them takes the plain ones, which carry what the program last heard of the folder.
  ComPtr<IQueueUidCommands> uidCommands;
  // A queue without IQueueUidCommands leaves byUid null, and the two handlers below fall back to
  // the plain calls, which drop the validity.
  held.As(IID_IQueueUidCommands, &uidCommands);
  IQueueUidCommands* byUid = uidCommands.get();
  // It is stored in e so that byUid stays valid as long as the handlers do.
  e->uidCommands = std::move(uidCommands);
  o.registerMethod("SetFlagUnder").onInterface(I).implementedAs(Served(
      [q, byUid](std::int32_t validity, std::int32_t uid, const Bytes& f, const Bytes& entry, const Bytes& flags,
                 bool on, const Bytes& fe) -> std::int32_t {
        if (byUid) return byUid->SetFlagUnder(validity, uid, Text(f), Text(entry), Text(flags), Vb(on), Text(fe));
        return q->SetFlag(uid, Text(f), Text(entry), Text(flags), Vb(on), Text(fe));
      }));
  o.registerMethod("DeleteUidsUnder").onInterface(I).implementedAs(Served(
      [q, byUid](std::int32_t validity, const Bytes& f, const Bytes& uids, const Bytes& msg,
                 const Bytes& fe) -> std::int32_t {
        if (byUid) return byUid->DeleteUidsUnder(validity, Text(f), Text(uids), Text(msg), Text(fe));
        return q->DeleteUids(Text(f), Text(uids), Text(msg), Text(fe));
      }));
  o.registerMethod("SetFolderProp").onInterface(I).implementedAs(Served(
      [q](const Bytes& f, std::int32_t type, const Bytes& value) -> std::int32_t {
        return q->SetFolderProp(Text(f), static_cast<QueuePropType>(type), Text(value));
      }));
  o.registerMethod("SetCredentials").onInterface(I).implementedAs(Served(
      [q](const Bytes& server, const Bytes& user, const Bytes& password, std::int32_t flags, std::int32_t type)
          -> std::int32_t { return q->SetCredentials(Text(server), Text(user), Text(password), flags, type); }));
  o.registerMethod("GetACLDirect").onInterface(I).implementedAs(
      [this, held](sdbus::Result<std::int32_t, Bytes>&& result, const Bytes& f) {
        Offloaded(*this, std::move(result), [=] {
          char* acls = nullptr;
          HRESULT hr = held->GetACLDirect(Text(f), &acls);
          return std::make_tuple(std::int32_t{hr}, Take(acls));
        });
      });
  o.registerMethod("GetFolderStatusDirect").onInterface(I).implementedAs(
      [this, held](sdbus::Result<std::int32_t, Bytes>&& result) {
        Offloaded(*this, std::move(result), [=] {
          char* status = nullptr;
          HRESULT hr = held->GetFolderStatusDirect(&status);
          return std::make_tuple(std::int32_t{hr}, Take(status));
        });
      });
  o.registerMethod("GetFolderStatusHierarchicalDirect").onInterface(I).implementedAs(
      [this, held](sdbus::Result<std::int32_t, Bytes>&& result, bool quick) {
        Offloaded(*this, std::move(result), [=] {
          char* status = nullptr;
          HRESULT hr = held->GetFolderStatusHierarchicalDirect(Vb(quick), &status);
          return std::make_tuple(std::int32_t{hr}, Take(status));
        });
      });
  o.registerMethod("PeekEntry").onInterface(I).implementedAs(
      Served([q, files](std::int32_t token) { return ReadOneForBus(q, files, OutRead::PeekEntry, token); }));
  o.registerMethod("PeekEntries").onInterface(I).implementedAs(
      Served([q, files](std::int32_t token, std::uint32_t handled, std::int32_t maxCount, std::uint32_t maxBytes) {
        return ReadEntriesForBus(q, files, token, handled, maxCount, maxBytes);
      }));
  // The methods are published from here on, and the queue can be reached at path.
  o.finishRegistration();
  std::string path = e->path;
  // The key is the identity pointer, which stays valid because e->queue holds the object.
  queues_.emplace(identity.get(), std::move(e));
  return path;
}

// The application object is published at kQueueAppPath. Each handler records its caller through
// Seen so that ClientLeft can clean up after that caller.
void QueueStub::ExportQueueApp() {
  appObject_ = sdbus::createObject(bus_, kQueueAppPath);
  sdbus::IObject& o = *appObject_;
  const char* I = kQueueAppInterface;
  o.registerMethod("Logon").onInterface(I).implementedAs(Served(
      [this](const std::string& imapServer, const std::string& imapUser, const std::string& imapPassword,
             std::int32_t logonFlags, const std::string& storeId, const std::string& storageFile,
             const std::string& smtpServer, std::int32_t smtpFlags, const std::string& smtpUser,
             const std::string& smtpPassword) {
        Seen(Sender());
        int status = 0;
        IIMAPQueue* queue = nullptr;
        // The bus strings become BSTRs for the call, and the queue it hands out passes, with its
        // reference, to Export.
        HRESULT hr = app_->Logon(In(imapServer), In(imapUser), In(imapPassword), logonFlags, In(storeId),
                                 In(storageFile), In(smtpServer), smtpFlags, In(smtpUser), In(smtpPassword), &status,
                                 &queue);
        return std::make_tuple(std::int32_t{hr}, std::int32_t{status}, sdbus::ObjectPath(Export(queue)));
      }));
  o.registerMethod("Show").onInterface(I).implementedAs(Served([this]() -> std::int32_t {
    Seen(Sender());
    return app_->Show();
  }));
  o.registerMethod("Hide").onInterface(I).implementedAs(Served([this]() -> std::int32_t {
    Seen(Sender());
    return app_->Hide();
  }));
  o.registerMethod("Rel").onInterface(I).implementedAs(Served([this]() -> std::int32_t {
    std::string client = Sender();
    Seen(client);
    auto it = refs_.find(client);
    // A client cannot release more than it took itself, so one client never drops another's
    // references.
    if (it == refs_.end() || it->second <= 0) return S_OK;  // released no more than it took
    // The entry is erased at zero so that no client with a zero count stays in refs_.
    if (--it->second == 0) refs_.erase(it);
    return app_->Rel();
  }));
  o.registerMethod("Test").onInterface(I).implementedAs(
      [this](sdbus::Result<std::int32_t, std::int32_t, std::string>&& result, std::int32_t type,
             const std::string& server, const std::string& user, const std::string& password, std::int32_t flags) {
        Seen(Sender());
        // This copy of the ComPtr keeps the application object alive inside the job.
        ComPtr<IQueueApp> app = app_;
        Offloaded(*this, std::move(result), [=] {
          // The reply always carries a result: one the object did not write must not read as success.
          QueueImapError code = E_IMAP_UNKNOWN_ERROR;
          BSTR text = nullptr;
          HRESULT hr =
              app->Test(static_cast<DXConnTest>(type), In(server), In(user), In(password), flags, &code, &text);
          // Attach takes over the returned text, so it is freed after conversion.
          Bstr owned = Bstr::Attach(text);
          return std::make_tuple(std::int32_t{hr}, std::int32_t{code}, BstrToUtf8(owned));
        });
      });
  o.registerMethod("LogonRunning").onInterface(I).implementedAs(Served([this](const std::string& storeId) {
    Seen(Sender());
    IIMAPQueue* queue = nullptr;
    HRESULT hr = app_->LogonRunning(In(storeId), &queue);
    // The queue takes the same export path as with Logon, so a queue already exported answers its
    // existing path.
    return std::make_tuple(std::int32_t{hr}, sdbus::ObjectPath(Export(queue)));
  }));
  o.registerMethod("Shutdown").onInterface(I).implementedAs(Served([this]() -> std::int32_t {
    Seen(Sender());
    return app_->Shutdown();
  }));
  o.registerMethod("Ref").onInterface(I).implementedAs(Served([this]() -> std::int32_t {
    std::string client = Sender();
    Seen(client);
    // The count is kept per sender next to the object's Ref, so the stub knows how many to release
    // if that client leaves.
    ++refs_[client];
    return app_->Ref();
  }));
  o.finishRegistration();
}
