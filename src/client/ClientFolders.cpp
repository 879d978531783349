// The store's folder tree: opening folders by path, listing the tree, making, renaming and
// removing folders.
#include <algorithm>

#include "MapiWrapper/MapiPtrs.h"
#include "Pelmora/base/StoreProps.h"
#include "client/Client.h"
#include "client/CommandWords.h"
#include "client/PropText.h"
#include "client/QueueWait.h"
#include "platform/mapi/mapicom.h"
#include "platform/mapi/mapitags.h"
#include "platform/mapi/mapiutil.h"
#include "platform/win/ascii.h"
#include "platform/win/codepage.h"

namespace client {

// Opened for change, since callers set properties and make, rename and remove folders through it.
// An entry that is not a folder is refused rather than cast. The reference the open handed out
// passes to the result through Detach and Attach, so no second count is taken.
ComPtr<IMAPIFolder> Client::OpenFolderById(const std::string& entryId) {
  ComPtr<IUnknown> unk;
  ULONG type = 0;
  Check(Store()->OpenEntry(SizeOf(entryId), AsEntryId(entryId), nullptr, MAPI_MODIFY, &type, unk.Out()),
        "opening a folder");
  if (type != MAPI_FOLDER) throw ClientError("the entry is not a folder");
  return ComPtr<IMAPIFolder>::Attach(static_cast<IMAPIFolder*>(static_cast<IUnknown*>(unk.Detach())));
}

// The tag names a binary property of the store that holds a folder's entry ID. A store without it,
// or with it empty, is refused by the name given in what, before any open is tried.
ComPtr<IMAPIFolder> Client::OpenSpecialFolder(ULONG tag, const char* what) {
  std::string id = GetBinary(Store(), tag);
  if (id.empty()) throw ClientError(std::string("the store has no ") + what);
  return OpenFolderById(id);
}

namespace {

// How long a command that makes or names a folder waits for the server's answer: most come in
// a moment, and one that is late is told as a notice instead.
constexpr unsigned kFolderAnswerSeconds = 10;

// Gives zero when the property is missing, cannot be read or is not PT_LONG, so callers can treat
// an absent flag as one that is off.
LONG LongProp(IMAPIProp* object, ULONG tag) {
  MapiMem<SPropValue> v;
  if (FAILED(HrGetOneProp(object, tag, v.Out())) || PROP_TYPE(v->ulPropTag) != PT_LONG) return 0;
  return v->Value.l;
}

// The folder's name as the person gave it: the store shows a folder that stays on this computer
// with a mark behind its name.
std::string NameOf(IMAPIFolder* folder) {
  std::string name = GetText(folder, PR_DISPLAY_NAME);
  static const std::string kMark = " [Offline]";
  // Only a folder flagged offline loses the mark, and only when its name is longer than the mark
  // and ends with it: "Work [Offline]" gives "Work". A name that is the mark alone, or the name of
  // a folder not flagged, stays whole.
  if (LongProp(folder, PR_IMAPSTORE_OFFLINE) != 0 && name.size() > kMark.size() &&
      name.compare(name.size() - kMark.size(), kMark.size(), kMark) == 0)
    name.erase(name.size() - kMark.size());
  return name;
}

// Each name with its length in front: no name can run into the next.
std::string PathKey(const std::vector<std::string>& names) {
  std::string key;
  // For instance {"ab", "c"} gives "2:ab1:c" and {"a", "bc"} gives "1:a2:bc", two keys that plain
  // joining would make one.
  for (const std::string& name : names) key += std::to_string(name.size()) + ':' + name;
  return key;
}

}  // namespace

// Answers from folderPaths_ without walking hierarchy tables; WalkToFolder fills it with one entry
// ID per level of a path. Each level is opened again and must still have the name asked for and
// the previous level as its parent, starting from rootId_, so OpenFolder sets rootId_ first. Any
// miss returns an empty pointer and drops the stale entry, and the caller then walks the tree. A
// miss is a folder that no longer opens or a level that has changed.
ComPtr<IMAPIFolder> Client::KnownFolder(const std::vector<std::string>& names, std::string* entryId) {
  auto known = folderPaths_.find(PathKey(names));
  // A kept list whose length differs from the path's is no answer for it.
  if (known == folderPaths_.end() || known->second.size() != names.size()) return {};
  ComPtr<IMAPIFolder> folder;
  std::string parent = rootId_;
  for (size_t i = 0; i < names.size(); ++i) {
    const std::string& id = known->second[i];
    ComPtr<IUnknown> unk;
    ULONG type = 0;
    if (FAILED(Store()->OpenEntry(SizeOf(id), AsEntryId(id), nullptr, MAPI_MODIFY, &type, unk.Out())) ||
        type != MAPI_FOLDER) {
      folderPaths_.erase(known);
      return {};
    }
    folder = ComPtr<IMAPIFolder>::Attach(static_cast<IMAPIFolder*>(static_cast<IUnknown*>(unk.Detach())));
    // Renamed or moved since: the tree is read again. Both read at once: every put asks.
    TagArray tags{WideTag(PR_DISPLAY_NAME), PR_PARENT_ENTRYID};
    ULONG count = 0;
    MapiMem<SPropValue> values;
    // The read counts only when both values came back. A value that came back as an error carries
    // another tag, so the name is then read on its own and the parent is left empty, which fails
    // the check below.
    const bool read = SUCCEEDED(folder->GetProps(tags.get(), 0, &count, values.Out())) && values && count == 2;
    const SPropValue* v = values.get();
    const std::string name = read && v[0].ulPropTag == WideTag(PR_DISPLAY_NAME) ? TextOf(v[0])
                                                                                : GetText(folder.get(), PR_DISPLAY_NAME);
    const std::string parentId = read && v[1].ulPropTag == PR_PARENT_ENTRYID ? BinaryOf(v[1]) : std::string();
    if (name != names[i] || parentId != parent) {
      folderPaths_.erase(known);
      return {};
    }
    // The next level must have this one as its parent.
    parent = id;
  }
  // The ID written out is the last level's, the folder's own.
  if (entryId) *entryId = parent;
  return folder;
}

// rootId_ is read from the store once and kept for every later path. The kept path is tried first,
// then the tree is walked. A failure names the part of the path that was found missing.
ComPtr<IMAPIFolder> Client::OpenFolder(const std::string& path, std::string* entryId) {
  if (rootId_.empty()) {
    rootId_ = GetBinary(Store(), PR_IPM_SUBTREE_ENTRYID);
    if (rootId_.empty()) throw ClientError("the store has no top of its folder tree");
  }
  const std::vector<std::string> names = SplitPath(path);
  if (ComPtr<IMAPIFolder> known = KnownFolder(names, entryId)) return known;
  std::string missing;
  ComPtr<IMAPIFolder> folder = WalkToFolder(names, entryId, &missing);
  // One the server's folder list may still bring: the logon asked for it, and it has not come.
  if (!folder && FolderListWaiting(Store())) {
    // After the wait the tree is walked again from the top; a second miss is the error below.
    AwaitFolderList(false);
    folder = WalkToFolder(names, entryId, &missing);
  }
  if (!folder) throw ClientError("there is no folder " + Quoted(missing));
  return folder;
}

// Walks down from rootId_, reading one hierarchy table per name. A name matches a child of exactly
// that name; failing that, it matches a child whose name differs only in ASCII case, but only when
// there is exactly one such child. With children "Inbox" and "INBOX" the name "inbox" finds
// neither, while with "Inbox" alone it finds it. Among several exact matches the last row read
// wins. A miss writes missing and returns an empty pointer; the walk throws only when a table
// cannot be read or a found folder cannot be opened.
ComPtr<IMAPIFolder> Client::WalkToFolder(const std::vector<std::string>& names, std::string* entryId,
                                         std::string* missing) {
  std::string id = rootId_;
  ComPtr<IMAPIFolder> folder = OpenFolderById(id);
  std::string walked;
  std::vector<std::string> ids;
  bool exactly = true;
  for (const std::string& name : names) {
    ComPtr<IMAPITable> table;
    Check(folder->GetHierarchyTable(0, table.Out()), "reading the folders of " + Quoted(walked));
    TagArray cols{PR_ENTRYID, WideTag(PR_DISPLAY_NAME)};
    Rows rows;
    Check(HrQueryAllRows(table.get(), cols.get(), nullptr, nullptr, 0, rows.Out()), "reading the folders");
    std::string exact, loose;
    int looseCount = 0;
    for (ULONG i = 0; i < rows.Count(); ++i) {
      std::string shown = TextOf(rows[i].lpProps[1]);
      if (shown == name) exact = BinaryOf(rows[i].lpProps[0]);
      if (AsciiEqualNoCase(shown, name)) {
        loose = BinaryOf(rows[i].lpProps[0]);
        ++looseCount;
      }
    }
    // walked holds the path so far, so a miss of "Old" under "Work" reports "Work/Old".
    walked += (walked.empty() ? "" : "/") + name;
    // Any level found only by a loose match keeps the path out of folderPaths_.
    if (exact.empty()) exactly = false;
    if (exact.empty() && looseCount == 1) exact = loose;
    if (exact.empty()) {
      *missing = walked;
      return {};
    }
    folder = OpenFolderById(exact);
    id = exact;
    ids.push_back(id);
  }
  // Only names as the folders have them: a folder of the exact name made later wins over a
  // name that matched another folder's loosely.
  if (exactly && !names.empty()) folderPaths_[PathKey(names)] = std::move(ids);
  // An empty path stops at the top itself and writes out rootId_.
  if (entryId) *entryId = id;
  return folder;
}

// An empty parent path is the top of the tree: ("", "Work") gives "Work", and ("Inbox", "Work")
// gives "Inbox/Work".
std::string Client::PathOf(const std::string& parentPath, const std::string& name) {
  return parentPath.empty() ? name : parentPath + "/" + name;
}

// Gives the name in quotes for use in messages. A folder that will not open is named by the first
// 16 hex digits of its entry ID, eight bytes, followed by dots. Only ClientError is caught here.
std::string Client::FolderName(const std::string& entryId) {
  try {
    ComPtr<IMAPIFolder> f = OpenFolderById(entryId);
    return "\"" + GetText(f.get(), PR_DISPLAY_NAME) + "\"";
  } catch (const ClientError&) {
    return "a folder " + ToHex(entryId).substr(0, 16) + "...";
  }
}

// Gathers every entry ID that the store, its root folder and its Inbox give for a default folder,
// then throws when any of them names the same folder as entryId. A missing property gives an empty
// ID, which is skipped. A root or Inbox that cannot be opened only leaves fewer IDs to compare.
// change goes into the message, as in "not renamed".
void Client::RefuseDefaultFolder(const std::string& entryId, const std::string& path, const char* change) {
  // The store names its default folders on itself, on its root and on the Inbox.
  std::vector<std::string> ids;
  for (ULONG tag : {PR_IPM_SUBTREE_ENTRYID, PR_IPM_OUTBOX_ENTRYID, PR_IPM_WASTEBASKET_ENTRYID, PR_IPM_SENTMAIL_ENTRYID,
                    PR_VIEWS_ENTRYID, PR_COMMON_VIEWS_ENTRYID, PR_FINDER_ENTRYID})
    ids.push_back(GetBinary(Store(), tag));
  std::vector<ComPtr<IMAPIProp>> holders;
  ComPtr<IUnknown> root;
  ULONG type = 0;
  // An OpenEntry without an entry ID opens the store's root folder, which holds some of the
  // default folders' IDs.
  if (SUCCEEDED(Store()->OpenEntry(0, nullptr, nullptr, 0, &type, root.Out())) && root)
    holders.push_back(ComPtr<IMAPIProp>::Attach(static_cast<IMAPIProp*>(static_cast<IUnknown*>(root.Detach()))));
  ULONG cb = 0;
  MapiMem<ENTRYID> inbox;
  // The receive folder for the message class IPM is the Inbox; the call takes a non-const string,
  // hence the cast. The Inbox's own ID counts even when the folder cannot be opened below.
  if (SUCCEEDED(Store()->GetReceiveFolder(const_cast<char*>("IPM"), 0, &cb, inbox.Out(), nullptr)) && inbox) {
    std::string id(reinterpret_cast<const char*>(inbox.get()), cb);
    ids.push_back(id);
    try {
      ComPtr<IMAPIFolder> f = OpenFolderById(id);
      holders.push_back(ComPtr<IMAPIProp>::Attach(f.Detach()));
    } catch (const ClientError&) {
    }
  }
  for (const ComPtr<IMAPIProp>& holder : holders) {
    for (ULONG tag : {PR_IPM_APPOINTMENT_ENTRYID, PR_IPM_CONTACT_ENTRYID, PR_IPM_JOURNAL_ENTRYID, PR_IPM_NOTE_ENTRYID,
                      PR_IPM_TASK_ENTRYID, PR_IPM_DRAFTS_ENTRYID})
      ids.push_back(GetBinary(holder.get(), tag));
    MapiMem<SPropValue> more;
    // This property holds several binary values, each an entry ID; empty ones are skipped along
    // with the rest.
    if (SUCCEEDED(HrGetOneProp(holder.get(), PR_ADDITIONAL_REN_ENTRYIDS, more.Out())))
      for (ULONG i = 0; i < more->Value.MVbin.cValues; ++i) {
        const SBinary& b = more->Value.MVbin.lpbin[i];
        ids.emplace_back(reinterpret_cast<const char*>(b.lpb), b.cb);
      }
  }
  for (const std::string& id : ids) {
    if (id.empty()) continue;
    ULONG same = 0;
    // The store compares the IDs rather than their bytes, since one folder may have entry IDs
    // whose bytes differ.
    if (SUCCEEDED(Store()->CompareEntryIDs(SizeOf(id), AsEntryId(id), SizeOf(entryId), AsEntryId(entryId), 0, &same)) &&
        same)
      throw ClientError(Quoted(path) + " is one of the store's default folders, which are not " + change +
                        " (their contents can be)");
  }
}

// Reads the top from the store afresh rather than from rootId_. CONVENIENT_DEPTH gives the whole
// tree in one table, with each row's depth, in the table's own order. Each folder gets one line,
// indented by its depth.
void Client::Folders() {
  std::string id = GetBinary(Store(), PR_IPM_SUBTREE_ENTRYID);
  if (id.empty()) throw ClientError("the store has no top of its folder tree");
  ComPtr<IMAPIFolder> root = OpenFolderById(id);
  ComPtr<IMAPITable> table;
  Check(root->GetHierarchyTable(CONVENIENT_DEPTH, table.Out()), "reading the folder tree");
  TagArray cols{WideTag(PR_DISPLAY_NAME), WideTag(PR_CONTAINER_CLASS), PR_CONTENT_COUNT, PR_CONTENT_UNREAD, PR_DEPTH};
  Rows rows;
  Check(HrQueryAllRows(table.get(), cols.get(), nullptr, nullptr, 0, rows.Out()), "reading the folder tree");
  for (ULONG i = 0; i < rows.Count(); ++i) {
    const SPropValue* p = rows[i].lpProps;
    // A child of the top has depth 1 and no indent, and each deeper level adds two spaces, so
    // depth 3 gives four. The floor of 1 keeps a missing or zero depth from making a negative
    // width.
    LONG depth = std::max<LONG>(1, LongOf(p[4]));
    std::string line = std::string(static_cast<size_t>(depth - 1) * 2, ' ') + TextOf(p[0]);
    std::string cls = TextOf(p[1]);
    if (!cls.empty()) line += "  [" + cls + "]";
    line += "  " + Counted(static_cast<ULONG>(LongOf(p[2])), "item", "items") + ", " +
            std::to_string(LongOf(p[3])) + " unread";
    out_.Line(line);
  }
}

// Returns None when no server was asked, Answered when the wait reports true, and Late otherwise,
// after up to kFolderAnswerSeconds. The condition waited on is that the folder's refusal property,
// the tag given in refusal, has text; callers read that property themselves afterwards.
Client::FolderAnswer Client::AwaitFolderAnswer(IMAPIFolder* folder, ULONG refusal) {
  // Nothing went to a server: a folder below one that stays here, or one that stays here itself.
  if (LongProp(folder, PR_IMAPSTORE_NOT_ON_SERVER) != 0 || LongProp(folder, PR_IMAPSTORE_OFFLINE) != 0)
    return FolderAnswer::None;
  try {
    QueueWatch queue(StoreIdOf(Store()));
    queue.WatchFailures(Store());  // for the polling thread's passes; the refusal is read from the folder
    const bool answered = WaitForAnswer(
        queue, kFolderAnswerSeconds, [&] { return !GetText(folder, refusal).empty(); },
        interrupted_);
    return answered ? FolderAnswer::Answered : FolderAnswer::Late;
  } catch (const ClientError&) {
    // An interruption during the wait is passed on; any other ClientError is taken to mean there
    // is no queue to wait on.
    if (interrupted_()) throw;
    return FolderAnswer::None;  // a store without a queue program to ask
  }
}

// The option is taken before the words are counted. The last part of the path is the new name and
// the rest names the parent: "Inbox/Work/Old" makes "Old" in "Inbox/Work", and a one-part path
// makes the folder under the top.
void Client::MakeFolder(const Args& args) {
  Args a = args;
  std::optional<std::string> cls = TakeOption(a, "--class");
  NeedArgs(a, 1, 1, "mkdir FOLDER [--class IPF.Contact]");
  std::vector<std::string> parts = SplitPath(a[0]);
  if (parts.empty()) throw UsageError("a folder name is needed: mkdir FOLDER (for instance mkdir Inbox/Work)");
  std::string name = parts.back();
  parts.pop_back();
  std::string parentPath;
  for (const std::string& p : parts) parentPath += (parentPath.empty() ? "" : "/") + p;
  ComPtr<IMAPIFolder> parent = OpenFolder(parentPath);
  ComPtr<IMAPIFolder> folder;
  // A folder of that name already there is reported as such rather than by its code.
  HRESULT hr = IMAPIFolderPtr(parent.get()).HrCreateFolder(FOLDER_GENERIC, name, nullptr, 0, folder.Out());
  if (hr == MAPI_E_COLLISION) throw ClientError("a folder " + Quoted(a[0]) + " exists already");
  Check(hr, "creating the folder " + Quoted(a[0]));
  if (cls) {
    PropValues v;
    v.AddString(PR_CONTAINER_CLASS, *cls);
    Check(folder->SetProps(v.Count(), v.Data(), nullptr), "setting the folder's class");
    Check(folder->SaveChanges(0), "saving the folder's class");
  }
  // The store may have asked for another name than the one given (one the server takes).
  auto named = [&] {
    const std::string made = NameOf(folder.get());
    const bool other = !made.empty() && made != name;
    return "folder \"" + (other ? PathOf(parentPath, made) : a[0]) + "\" created" +
           (other ? " (asked for as \"" + a[0] + "\")" : "");
  };
  // The server's answer, while it comes in time: a name it refuses may be given again, as
  // often as the person likes; a refusal kept is this command's failure.
  FolderAnswer answer = FolderAnswer::None;
  // While the server refuses, the store is asked to save under a name again, and S_OK means a new
  // name went out and its answer is awaited. Any other result leaves the folder on this computer
  // only. That is reported first, and then the refusal is thrown. For a failure that is not a
  // cancel by the person, the code's text is added.
  for (;;) {
    answer = AwaitFolderAnswer(folder.get(), PR_IMAPSTORE_FOLDER_REFUSED);
    const std::string refused = GetText(folder.get(), PR_IMAPSTORE_FOLDER_REFUSED);
    if (refused.empty()) break;
    const HRESULT asked = folder->SaveChanges(IMAPSTORE_SAVE_NAME_AGAIN);
    if (asked == S_OK) continue;
    out_.Line(named() + " on this computer only");
    if (FAILED(asked) && asked != MAPI_E_USER_CANCEL)
      throw ClientError(refused + " The name given instead could not be taken: " + HrText(asked));
    throw ClientError(refused);
  }
  std::string line = named();
  if (LongProp(folder.get(), PR_IMAPSTORE_OFFLINE) != 0) line += " on this computer only";
  if (answer == FolderAnswer::Late)
    line += "; the server has not answered yet (should it refuse the folder, a notice says so)";
  out_.Line(line);
}

// The folder is opened before the top is refused, so an unknown path is reported as missing first.
void Client::RenameFolder(const Args& a) {
  NeedArgs(a, 2, 2, "rename FOLDER NEWNAME");
  std::string id;
  ComPtr<IMAPIFolder> folder = OpenFolder(a[0], &id);
  if (SplitPath(a[0]).empty()) throw ClientError("the top of the folder tree cannot be renamed");
  RefuseDefaultFolder(id, a[0], "renamed");
  // A name the ANSI code page cannot hold goes wide.
  std::string ansi;
  PropValues v;
  v.AddString(Utf8ToAnsiExact(a[1], ansi) ? PR_DISPLAY_NAME : WideTag(PR_DISPLAY_NAME), a[1]);
  HRESULT hr = folder->SetProps(v.Count(), v.Data(), nullptr);
  // A name collision can surface when the name is set or only when it is saved, so both are
  // reported the same way.
  if (hr == MAPI_E_COLLISION) throw ClientError("a folder " + Quoted(a[1]) + " exists already there");
  Check(hr, "renaming the folder " + Quoted(a[0]));
  hr = folder->SaveChanges(0);
  if (hr == MAPI_E_COLLISION) throw ClientError("a folder " + Quoted(a[1]) + " exists already there");
  Check(hr, "renaming the folder " + Quoted(a[0]));
  // The wait and the refusal use the rename refusal property, not the one MakeFolder reads.
  const FolderAnswer answer = AwaitFolderAnswer(folder.get(), PR_IMAPSTORE_RENAME_REFUSED);
  if (std::string refused = GetText(folder.get(), PR_IMAPSTORE_RENAME_REFUSED); !refused.empty()) {
    // Told here, so not again as a notice; the folder has its old name back.
    SPropTagArray told{1, {PR_IMAPSTORE_RENAME_REFUSED}};
    folder->DeleteProps(&told, nullptr);
    throw ClientError(refused);
  }
  out_.Line("folder \"" + a[0] + "\" renamed to \"" + a[1] + "\"" +
            (answer == FolderAnswer::Late ? "; the server has not answered yet (should it refuse the name, a notice "
                                            "says so)"
                                          : ""));
}

// The top is refused from the path alone, before anything is opened. Without -r, any item or
// subfolder refuses the removal, and the message gives their counts. With -r the parent deletes
// the folders and messages beneath it too.
void Client::RemoveFolder(const Args& args) {
  Args a = args;
  bool recursive = TakeFlag(a, "-r");
  NeedArgs(a, 1, 1, "rmdir FOLDER [-r]");
  std::vector<std::string> parts = SplitPath(a[0]);
  if (parts.empty()) throw ClientError("the top of the folder tree cannot be removed");
  std::string id;
  ComPtr<IMAPIFolder> folder = OpenFolder(a[0], &id);
  RefuseDefaultFolder(id, a[0], "removed");
  if (!recursive) {
    ULONG items = 0, folders = 0;
    ComPtr<IMAPITable> t;
    Check(folder->GetContentsTable(0, t.Out()), "reading the folder");
    Check(t->GetRowCount(0, &items), "counting the folder's items");
    Check(folder->GetHierarchyTable(0, t.Out()), "reading the folder");
    Check(t->GetRowCount(0, &folders), "counting the folder's folders");
    if (items || folders)
      throw ClientError("the folder " + Quoted(a[0]) + " is not empty (" + Counted(items, "item", "items") + ", " +
                        Counted(folders, "folder", "folders") + "): use rmdir -r");
  }
  // Removal goes through the parent, found by its entry ID. The folder's own reference is released
  // before the parent deletes it.
  std::string parentId = GetBinary(folder.get(), PR_PARENT_ENTRYID);
  folder.Reset();
  ComPtr<IMAPIFolder> parent = OpenFolderById(parentId);
  Check(parent->DeleteFolder(SizeOf(id), AsEntryId(id), 0, nullptr, recursive ? DEL_FOLDERS | DEL_MESSAGES : 0),
        "removing the folder " + Quoted(a[0]));
  out_.Line("folder \"" + a[0] + "\" removed");
}

}  // namespace client
