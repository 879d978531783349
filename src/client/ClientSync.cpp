// Bringing the store up to date with the server as a person does by clicking through the
// folders (all of them at once), and waiting until the queue program has done what was asked
// of it.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>

#include "Pelmora/base/StoreProps.h"
#include "client/Client.h"
#include "client/CommandWords.h"
#include "client/QueueWait.h"
#include "platform/mapi/mapicom.h"
#include "platform/mapi/mapiguid.h"
#include "platform/mapi/mapitags.h"
#include "platform/mapi/mapiutil.h"

namespace client {

namespace {

using Clock = std::chrono::steady_clock;

// A folder's synchronisation state, as the provider keeps it in named properties of its own.
struct SyncTags {
  ULONG subscribed = 0, neverSync = 0, noSelect = 0;
};

SyncTags ResolveSyncTags(IMAPIProp* obj) {
  LPCWSTR names[] = {K_IMAP_SUBSCRIBED, K_NEVER_SYNC, K_FOLDER_NOSELECT};
  MAPINAMEID ids[3]{};
  LPMAPINAMEID pointers[3];
  GUID guid = PS_PUBLIC_STRINGS;
  for (int i = 0; i < 3; ++i) {
    ids[i].lpguid = &guid;
    ids[i].ulKind = MNID_STRING;
    ids[i].Kind.lpwstrName = const_cast<LPWSTR>(names[i]);
    pointers[i] = &ids[i];
  }
  SyncTags tags;
  MapiMem<SPropTagArray> found;
  if (FAILED(obj->GetIDsFromNames(3, pointers, 0, found.Out())) || !found || found->cValues != 3) return tags;
  auto tag = [&](int i) {
    ULONG t = found->aulPropTag[i];
    return PROP_TYPE(t) == PT_ERROR || PROP_ID(t) == 0 ? 0 : CHANGE_PROP_TYPE(t, PT_LONG);
  };
  tags.subscribed = tag(0);
  tags.neverSync = tag(1);
  tags.noSelect = tag(2);
  return tags;
}

std::optional<LONG> LongProp(IMAPIProp* obj, ULONG tag) {
  if (!tag) return std::nullopt;
  MapiMem<SPropValue> v;
  if (FAILED(HrGetOneProp(obj, tag, v.Out())) || PROP_TYPE(v->ulPropTag) != PT_LONG) return std::nullopt;
  return v->Value.l;
}

LONG ItemCount(IMAPIFolder* folder) { return LongProp(folder, PR_CONTENT_COUNT).value_or(0); }

std::string Seconds1(Clock::duration d) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f s", std::chrono::duration<double>(d).count());
  return buf;
}

std::string Rate(long count, Clock::duration d) {
  double seconds = std::chrono::duration<double>(d).count();
  if (count <= 0 || seconds < 0.5) return {};
  char buf[32];
  std::snprintf(buf, sizeof buf, ", %.0f/s", count / seconds);
  return buf;
}

// "Inbox: 350 of 2000 items, 250 of 1900 arrived": what the folder holds, and what has come of
// what the server holds beyond what it held before; without the server's count, the first
// numbers alone.
std::string FolderText(const std::string& path, LONG count, LONG before, std::optional<long> server) {
  long arrived = std::max(0L, static_cast<long>(count) - before);
  std::string text = path + ": " + std::to_string(count);
  if (server) text += " of " + std::to_string(*server);
  text += " items, " + std::to_string(arrived);
  if (server) text += " of " + std::to_string(std::max(0L, *server - before));
  return text + " arrived";
}

std::string QueueText(const QueueState& s) {
  if (s.Idle()) return "";
  return ", queue: " + Counted(static_cast<unsigned>(s.queued), "command", "commands") + (s.output ? ", output waiting" : "");
}

}  // namespace

std::vector<Client::SyncFolder> Client::SynchronisedFolders() {
  std::string rootId = GetBinary(Store(), PR_IPM_SUBTREE_ENTRYID);
  if (rootId.empty()) throw ClientError("the store has no top of its folder tree");
  ComPtr<IMAPIFolder> root = OpenFolderById(rootId);
  SyncTags tags = ResolveSyncTags(root.get());
  if (!tags.subscribed) return {};  // a store no server feeds
  ComPtr<IMAPITable> table;
  Check(root->GetHierarchyTable(CONVENIENT_DEPTH, table.Out()), "reading the folder tree");
  TagArray cols{PR_ENTRYID, WideTag(PR_DISPLAY_NAME), PR_DEPTH};
  Rows rows;
  Check(HrQueryAllRows(table.get(), cols.get(), nullptr, nullptr, 0, rows.Out()), "reading the folder tree");
  std::vector<SyncFolder> out;
  std::vector<std::string> stack;
  for (ULONG i = 0; i < rows.Count(); ++i) {
    std::string id = BinaryOf(rows[i].lpProps[0]);
    std::string name = TextOf(rows[i].lpProps[1]);
    size_t depth = static_cast<size_t>(std::max<LONG>(1, LongOf(rows[i].lpProps[2])));
    stack.resize(depth - 1);
    std::string escaped;
    for (char c : name) escaped += c == '/' ? std::string("\\/") : std::string(1, c);
    stack.push_back(escaped);
    ComPtr<IMAPIFolder> folder;
    try {
      folder = OpenFolderById(id);
    } catch (const ClientError&) {
      continue;
    }
    auto subscribed = LongProp(folder.get(), tags.subscribed);
    if (!subscribed || *subscribed == -1) continue;
    if (LongProp(folder.get(), tags.neverSync).value_or(0) || LongProp(folder.get(), tags.noSelect).value_or(0) ||
        LongProp(folder.get(), PR_IMAPSTORE_OFFLINE).value_or(0))
      continue;
    std::string path;
    for (const std::string& part : stack) path += (path.empty() ? "" : "/") + part;
    out.push_back({path, id});
  }
  return out;
}

void Client::AwaitFolderList(bool quiet) {
  if (!FolderListWaiting(Store())) return;
  QueueWatch queue(StoreIdOf(Store()));
  queue.WatchFailures(Store());
  ProgressLine progress(out_, quiet);
  WaitUntil(
      queue, [&] { return !FolderListWaiting(Store()); },
      [&](const QueueState& s) {
        progress.Update("waiting for the server's folder list" + QueueText(s));
      },
      interrupted_);
}

void Client::ThrowStandingFailures() {
  std::vector<std::string> failures = StandingFailures(Store());
  if (!failures.empty()) throw ClientError(FailuresText(failures));
}

void Client::SyncFolders(const std::vector<SyncFolder>& folders, unsigned stallSeconds, bool quiet) {
  ThrowStandingFailures();
  QueueWatch queue(StoreIdOf(Store()));
  queue.WatchFailures(Store());
  ProgressLine progress(out_, quiet);
  auto began = Clock::now();
  struct Watched {
    const SyncFolder* folder;
    ComPtr<IMAPIFolder> opened;
    LONG before = 0, count = 0;
    std::optional<long> server;
    Clock::time_point lastChange;
  };
  // Every folder is asked for before the first wait, so that the queue program goes through
  // them back to back instead of resting between them.
  std::vector<Watched> watched;
  watched.reserve(folders.size());
  for (const SyncFolder& f : folders) {
    Watched& w = watched.emplace_back(Watched{&f, OpenFolderById(f.entryId), 0, 0, std::nullopt, began});
    w.before = w.count = ItemCount(w.opened.get());
    // Opening the contents is what a click on the folder does; the provider's own flag asks for
    // the folder even when it was the last one asked for.
    ComPtr<IMAPITable> contents;
    HRESULT hr = w.opened->GetContentsTable(IMAPSTORE_FORCE_SYNC, contents.Out());
    if (FAILED(hr)) hr = w.opened->GetContentsTable(0, contents.Out());
    Check(hr, "opening the contents of " + Quoted(f.path));
  }
  auto changed = began;
  std::optional<QueueState> lastState;
  // A mail that comes over a slow link changes no count for a long time: the bytes the queue
  // program moves tell that it comes. Looked at now and then, not at every poll.
  std::optional<std::uint32_t> moved = queue.BytesMoved();
  auto movedLook = began;
  size_t shown = 0;  // the folder the progress line follows: the one that moved last
  long arrivedAll = 0;
  WaitIdle(
      queue, std::nullopt,
      [&](const QueueState& state) {
        auto now = Clock::now();
        if (!lastState || state != *lastState) changed = now;
        lastState = state;
        if (now - movedLook >= std::chrono::seconds(1)) {
          movedLook = now;
          if (auto m = queue.BytesMoved(); m != moved) {
            moved = m;
            changed = now;
          }
        }
        arrivedAll = 0;
        for (size_t i = 0; i < watched.size(); ++i) {
          Watched& w = watched[i];
          LONG count = ItemCount(w.opened.get());
          if (count != w.count) {
            w.count = count;
            w.lastChange = changed = now;
            shown = i;
          }
          arrivedAll += std::max(0L, static_cast<long>(w.count) - w.before);
        }
        Watched& w = watched[shown];
        if (auto known = queue.ServerCount(w.folder->entryId)) w.server = known;
        std::string text = FolderText(w.folder->path, w.count, w.before, w.server);
        if (watched.size() > 1) text += " (folder " + std::to_string(shown + 1) + " of " + std::to_string(watched.size()) + ")";
        progress.Update(text + Rate(arrivedAll, now - began) + QueueText(state));
        if (now - changed >= std::chrono::seconds(stallSeconds)) {
          std::string why = queue.WaitingOn();
          throw ClientError("synchronising " + (watched.size() == 1 ? Quoted(w.folder->path) : std::to_string(watched.size()) + " folders") +
                            ": nothing changed for " + std::to_string(stallSeconds) + " s (" +
                            Counted(static_cast<unsigned>(state.queued), "command", "commands") + " waiting" + (state.output ? ", output waiting" : "") +
                            "); " + (why.empty() ? "the server may be unreachable" : why));
        }
      },
      interrupted_);
  arrivedAll = 0;
  for (Watched& w : watched) {
    w.count = ItemCount(w.opened.get());
    if (auto known = queue.ServerCount(w.folder->entryId)) w.server = known;
    long arrived = static_cast<long>(w.count) - w.before;
    if (arrived > 0) arrivedAll += arrived;
    // A folder's time: until its last item came.
    progress.Done(FolderText(w.folder->path, w.count, w.before, w.server) + " in " + Seconds1(w.lastChange - began) +
                  Rate(arrived, w.lastChange - began));
  }
  out_.Line("synchronised " + std::to_string(folders.size()) + (folders.size() == 1 ? " folder" : " folders") + ": " +
            std::to_string(arrivedAll) + " items arrived in " + Seconds1(Clock::now() - began));
  TellNotices();
}

void Client::TellNotices() {
  for (const std::string& notice : StandingNotices(Store()))
    if (toldNotices_.insert(notice).second) out_.Line("notice: " + notice);
}

void Client::Sync(const Args& args) {
  Args a = args;
  bool quiet = TakeFlag(a, "--quiet");
  std::optional<std::string> chosen = TakeOption(a, "--folders");
  std::optional<std::string> stall = TakeOption(a, "--stall");
  NeedArgs(a, 0, 0, "sync [--folders FOLDER,FOLDER...] [--quiet] [--stall SECONDS]");
  std::vector<SyncFolder> folders;
  if (chosen) {
    for (const std::string& path : SplitPathList(*chosen)) {
      std::string id;
      OpenFolder(path, &id);
      folders.push_back({path, id});
    }
    if (folders.empty()) throw UsageError("--folders names no folder");
  } else {
    // The folders that the server's list brings are synchronised too.
    AwaitFolderList(quiet);
    folders = SynchronisedFolders();
    if (folders.empty()) {
      out_.Line("no folder of the store is synchronised with a server");
      return;
    }
  }
  SyncFolders(folders, stall ? Seconds(*stall) : 120, quiet);
}

void Client::WaitIdleCommand(const Args& args) {
  Args a = args;
  bool quiet = TakeFlag(a, "--quiet");
  NeedArgs(a, 0, 1, "wait-idle [SECONDS] [--quiet]");
  unsigned timeout = a.empty() ? 600 : Seconds(a[0]);
  ThrowStandingFailures();
  QueueWatch queue(StoreIdOf(Store()));
  queue.WatchFailures(Store());
  ProgressLine progress(out_, quiet);
  auto start = Clock::now();
  WaitIdle(
      queue, timeout,
      [&](const QueueState& s) {
        std::string text = "queue: " + Counted(static_cast<unsigned>(s.queued), "command", "commands") + " waiting" +
                           (s.output ? ", output waiting" : "");
        // On a terminal the line says how long it has been going on.
        progress.Update(out_.Terminal() ? text + " (" + Seconds1(Clock::now() - start) + ")" : text);
      },
      interrupted_);
  // The queue is done; a send that was cut short still waits for the person.
  if (std::vector<std::string> cutShort = SendsCutShort(Store()); !cutShort.empty())
    throw ClientError(FailuresText(cutShort));
  out_.Line("idle");
  TellNotices();
}

}  // namespace client
