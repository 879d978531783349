// Sessions: the state behind an IMAPISession (the profile, the stores logged on through it,
// which provider UIDs route to which logon, the status table, the address book) and the
// logon of one store provider.
#pragma once

#include <map>
#include <memory>
#include <mutex>

#include "platform/mapi/mapix.h"
#include "platform/mapiruntime/common.h"
#include "platform/mapiruntime/providers.h"

namespace mapirt {

class SessionCore;

// One logon of a store provider in a session.
struct StoreLogon {
  std::shared_ptr<ProviderLibrary> library;
  std::shared_ptr<ProviderInstance> provider;
  ComPtr<IMAPISupport> support;
  ComPtr<IMSLogon> logon;  // null when the provider handed out none
  ComPtr<IMsgStore> store;
  Uid section{};  // the provider's profile section
  Uid service{};
  std::vector<std::string> entryIds;  // what the store is known by in this session
  bool spooler = false;
  std::string spoolSecurity;
};

class SessionCore : public std::enable_shared_from_this<SessionCore> {
 public:
  SessionCore(std::string profile, ULONG flags) : profile_(std::move(profile)), flags_(flags) {}
  ~SessionCore();

  const std::string& Profile() const { return profile_; }
  ULONG Flags() const { return flags_; }
  bool LoggedOff() const;

  HRESULT OpenMsgStore(ULONG_PTR uiParam, std::string_view entryId, LPCIID iid, ULONG flags, LPMDB* out);
  HRESULT OpenEntry(std::string_view entryId, LPCIID iid, ULONG flags, ULONG* objType, LPUNKNOWN* out);
  HRESULT CompareEntryIDs(std::string_view a, std::string_view b, ULONG flags, ULONG* result);
  HRESULT GetMsgStoresTable(LPMAPITABLE* out);
  HRESULT GetStatusTable(LPMAPITABLE* out);
  HRESULT OpenAddressBook(LPCIID iid, LPADRBOOK* out);
  HRESULT SetDefaultStore(std::string_view entryId);

  // From the support objects of this session's logons.
  void RegisterProviderUid(const Uid& uid, const std::shared_ptr<StoreLogon>& logon);
  HRESULT ModifyStatusRow(const std::shared_ptr<StoreLogon>& logon, ULONG count, const SPropValue* values, ULONG flags);

  // The session objects handed out for this session; the last one to go logs it off.
  void AddHolder();
  void ReleaseHolder();

  // Logs every store off (StoreLogoff, IMSLogon::Logoff, the releases; providers without
  // other users are shut down) and refuses further work.
  void Logoff();

 private:
  HRESULT EnsureStatusTable();
  std::shared_ptr<StoreLogon> RouteLocked(const Uid& uid);

  std::string profile_;
  ULONG flags_;
  mutable std::recursive_mutex mutex_;
  bool loggedOff_ = false;
  int holders_ = 0;
  std::vector<std::shared_ptr<StoreLogon>> logons_;
  std::map<Uid, std::weak_ptr<StoreLogon>> routes_;
  ComPtr<ITableData> status_;
  ComPtr<IAddrBook> addressBook_;
};

// Support objects (support.cpp). A logon's support object belongs to the session; a
// configuration support object (for ServiceEntry) has no session and reaches only the profile.
ComPtr<IMAPISupport> MakeLogonSupport(const std::shared_ptr<SessionCore>& core, const Uid& section, const Uid& service,
                                      std::string library);
ComPtr<IMAPISupport> MakeConfigSupport(const std::string& profile, const Uid& service, std::string library);
// Lets a logon's support object find its logon once the provider has logged on.
void BindSupport(IMAPISupport* support, const std::shared_ptr<StoreLogon>& logon);

// Profile administration objects (admin.cpp).
ComPtr<IMsgServiceAdmin> MakeServiceAdmin(const std::string& profile);

// The address book of a profile (addrbook.cpp).
ComPtr<IAddrBook> MakeAddressBook(const std::string& profile);

// Whether MAPIInitialize is in force.
bool MapiInitialized();

}  // namespace mapirt
