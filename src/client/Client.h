// arvolin-client: a thin mail client over the MAPI runtime. It parses a command, makes the
// calls a mail client makes, and prints what comes back; all MAPI behaviour is the runtime's
// and the providers'.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "client/ClientSupport.h"
#include "client/Listings.h"
#include "client/Spooler.h"
#include "platform/com/comptr.h"
#include "platform/mapi/mapidefs.h"
#include "platform/mapi/mapix.h"

class CopyDataWindow;
class ExtensionHost;

namespace client {

class ItemFields;
class PropValues;
class AccountChanges;

// Where a secret typed as NAME=@stdin comes from.
using SecretSource = std::function<std::optional<std::string>(const std::string& prompt)>;

class Client {
 public:
  Client(Output& out, SecretSource readStdin, std::function<bool()> interrupted);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Runs one command; ClientError when it cannot be done (UsageError when it is written
  // wrong). False for "quit".
  bool Run(const std::vector<std::string>& words);
  // Ends the session (watch, trace, spooler, logoff).
  void Close();

  void SetProfile(const std::string& profile) { profile_ = profile; }
  void SetClientVersion(const std::string& version) { clientVersion_ = version; }

  static const char* Usage();

 private:
  using Args = std::vector<std::string>;

  // Commands
  void Help(const Args& a);
  // The field names of fields.ini by the kind of item, for "help fields".
  std::string FieldsOfEachKind();
  void Setup(const Args& a);
  void Setting(const Args& a);
  void Profile(const Args& a);
  void Service(const Args& a);
  void Logon(const Args& a);
  void Logoff();
  // Says how many changes of the store wait in the queue program for a server it cannot reach.
  void TellWhatWaits(const std::string& storeId);
  void Folders();
  void List(const Args& a);
  void Show(const Args& a);
  // Writes an attachment's bytes to a file.
  void Save(const Args& a);
  void Put(const Args& a);
  // Adds a contact's e-mail address as a recipient of a mail.
  void Address(const Args& a);
  void New(const Args& a);
  void Set(const Args& a);
  void MarkRead(const Args& a);
  void Remove(const Args& a);
  void MakeFolder(const Args& a);
  void RenameFolder(const Args& a);
  void RemoveFolder(const Args& a);
  void CopyOrMove(const Args& a, bool move);
  void Submit(const Args& a);
  void Spool(const Args& a);
  // The spooler's pass; with own (the entry ID of the message just submitted) only its
  // failure fails the command.
  void SendNow(const std::optional<std::string>& own);
  void SpoolerProcess(const Args& a);
  void Sync(const Args& a);
  void WaitIdleCommand(const Args& a);
  void Watch(const Args& a);
  void Trace(const Args& a);
  void Wait(const Args& a);
  void Ext(const Args& a);

  // Client extensions of the registry, loaded for the session at logon.
  void LoadExtensions();

  // Profiles and services
  std::string CurrentProfile();
  // Every profile's name and whether it is the default.
  std::vector<std::pair<std::string, bool>> ProfileRows();
  // ClientError in words when the profile does not exist or its name cannot be one.
  void NeedProfile(const std::string& name);
  ComPtr<IMsgServiceAdmin> ServiceAdmin(const std::string& profile);
  struct ServiceRow {
    MAPIUID uid{};
    std::string name, display;
  };
  std::vector<ServiceRow> ServiceRows(IMsgServiceAdmin* admin);
  ServiceRow FindService(IMsgServiceAdmin* admin, const std::string& nameOrUid);
  // The store file of a service of the profile (serviceUid: its MAPIUID's bytes); empty when
  // it names none.
  std::string StoreFileOfService(const std::string& profile, const std::string& serviceUid);
  // NAME=VALUE words as property values; secrets of the service only from @stdin, @fd:N, @env:VAR.
  void ParseServiceValues(const std::string& service, const Args& words, PropValues& values);
  std::string ReadSecret(const std::string& name, const std::string& source);
  void AddService(IMsgServiceAdmin* admin, const std::string& profile, const std::string& target,
                  const std::optional<std::string>& display, bool ui, const AccountChanges& changes, const Args& rest);
  void ConfigureService(IMsgServiceAdmin* admin, const std::string& target, bool ui, const AccountChanges& changes,
                        const Args& rest);
  // Why a provider refused a configuration, in its own words when it gave some.
  std::string ConfigurationRefusal(IMsgServiceAdmin* admin, const std::string& service, HRESULT hr);
  void RegisterClientVersion(const std::string& version);
  // For a failure that says a disk had no room: ClientError("<what> failed: ...") naming the
  // disk of the store file's folder, the room free there and the room needed (bytes); other
  // results pass.
  void CheckRoom(HRESULT hr, const std::string& what, unsigned long long needed);

  // The store and its folders and items
  IMsgStore* Store();
  ComPtr<IMAPIFolder> OpenFolder(const std::string& path, std::string* entryId = nullptr);
  ComPtr<IMAPIFolder> OpenFolderById(const std::string& entryId);
  // The folder of a path found before, if it still has that name under that parent.
  ComPtr<IMAPIFolder> KnownFolder(const std::vector<std::string>& names, std::string* entryId);
  // The folder of the path as the store holds it now; none, with the path as far as it was
  // found in missing, when a name has no folder.
  ComPtr<IMAPIFolder> WalkToFolder(const std::vector<std::string>& names, std::string* entryId, std::string* missing);
  ComPtr<IMAPIFolder> OpenSpecialFolder(ULONG tag, const char* what);
  // ClientError when the folder is one the store needs (Inbox, Calendar, Sent Items, ...):
  // those are not renamed, moved or removed, as the mail client does not let a person do so.
  void RefuseDefaultFolder(const std::string& entryId, const std::string& path, const char* change);
  using Item = ListedItem;
  // An item by the number ls showed for it, its subject, or id:HEX.
  Item FindItem(IMAPIFolder* folder, const std::string& path, const std::string& ref);
  ComPtr<IMessage> OpenItem(IMAPIFolder* folder, const Item& item);
  // Opens the item, lets change() write on it and saves it; the synchronisation saves items too
  // (their UIDs, their state on the server), so a save it overtook is made again on the item as
  // it is now. Returns the item as saved.
  ComPtr<IMessage> ChangeItem(IMAPIFolder* folder, const Item& item, const std::string& saving,
                              const std::function<void(IMessage*)>& change);
  std::string FolderName(const std::string& entryId);
  static std::string PathOf(const std::string& parentPath, const std::string& name);
  // Waits a short while for the server's answer to a folder's creation or new name; its
  // refusal stands on the folder in the property refusal.
  enum class FolderAnswer {
    None,      // nothing asks the server, or nothing here can say what it answered
    Answered,  // a refusal, if any, stands on the folder
    Late,      // no answer came in time
  };
  FolderAnswer AwaitFolderAnswer(IMAPIFolder* folder, ULONG refusal);
  // key=value words onto obj's values: field names of fields.ini, PR_ names, hexadecimal tags.
  // A recurrence (Recurrence=FREQ=...) is not a property: its text is returned for
  // ApplyRecurrence once the item's times are set.
  std::optional<std::string> ParseItemValues(IMAPIProp* obj, const Args& words, size_t from, PropValues& values);
  void ApplyRecurrence(IMessage* msg, const std::string& rule);
  const ItemFields& Fields();

  // Synchronisation
  struct SyncFolder {
    std::string path, entryId;
  };
  // The folders whose contents come from the server, in the order of the folder tree.
  std::vector<SyncFolder> SynchronisedFolders();
  // Opens each folder's contents as a click on it does and waits until what the server has
  // for it has arrived; reports progress, ClientError when the queue stalls for stallSeconds.
  void SyncFolders(const std::vector<SyncFolder>& folders, unsigned stallSeconds, bool quiet);
  // ClientError naming the failures of the store's synchronisation that stand, if any.
  void ThrowStandingFailures();
  // The folder list that the logon asked of the server, while it has not been applied: waited
  // for (ClientError when the server cannot be reached or does not answer, or on Ctrl-C).
  void AwaitFolderList(bool quiet);
  // The provider's standing notices, a line each: they fail nothing, and each is told once a
  // logon, however often the waits that end with them come.
  void TellNotices();

  // Notifications
  static LONG OnNotification(LPVOID self, ULONG count, LPNOTIFICATION notifications);
  void Notified(const NOTIFICATION& n);
  void StopWatch();
  // False when interrupted (Ctrl-C) before the time was up.
  bool Sleep(unsigned ms);

  Output& out_;
  SecretSource readStdin_;
  std::function<bool()> interrupted_;
  std::string profile_;
  std::string clientVersion_;
  bool initialized_ = false;

  ComPtr<IMAPISession> session_;
  ComPtr<IMsgStore> store_;
  std::string storeEntryId_;
  std::string storeService_;  // the MAPIUID bytes of the logged-on store's service
  // Folders found by path in this logon, an entry ID for each level: as a person's client
  // keeps the folders it shows, so that a command on one does not read the tree again.
  std::string rootId_;
  std::map<std::string, std::vector<std::string>> folderPaths_;
  std::set<std::string> toldNotices_;  // the standing notices told since the logon
  // The items of each folder's last ls, kept with the store: a number from a listing names that
  // item in later commands and command lines, whatever moves in the folder meanwhile.
  std::unique_ptr<Listings> listings_;
  std::unique_ptr<Spooler> spooler_;
  std::unique_ptr<ItemFields> fields_;
  unsigned long long mailLimit_ = 0;  // read once: every put asks

  ComPtr<IMAPIAdviseSink> sink_;
  ULONG connection_ = 0;
  std::mutex watchLock_;
  std::condition_variable watchSignal_;
  unsigned notified_ = 0;

  std::unique_ptr<CopyDataWindow> trace_;
  std::unique_ptr<ExtensionHost> extensions_;
};

}  // namespace client
