// Administration of one MAPI profile: open or create it, read its provider table, find a
// provider by service or display name, and add a local store service that points at a data
// file (the runtime creates the file). The provider uses it for its hidden profile, through
// which new local store files are created.
#pragma once

#include <string>

#include "MapiWrapper/MapiHolders.h"
#include "MapiWrapper/MapiPtrs.h"
#include "platform/com/comptr.h"
#include "platform/mapi/mapix.h"

class CMAPIProfileHelper {
 public:
  CMAPIProfileHelper() = default;
  virtual ~CMAPIProfileHelper();
  CMAPIProfileHelper(const CMAPIProfileHelper&) = delete;
  CMAPIProfileHelper& operator=(const CMAPIProfileHelper&) = delete;

  // Opens an existing profile; the result of AdminServices (wrapper exceptions become their
  // HRESULTs).
  HRESULT OpenProfile(const std::string& profileName);
  // Opens the profile, creating it when it cannot be opened.
  HRESULT CreateProfile(const std::string& profileName);
  // Reads the provider rows again. Throws CMAPIException.
  void RefreshProviders();
  // The first provider row whose service name or display name (whichever is given) matches,
  // case-sensitively: its service UID and 0; MAPI_E_NOT_FOUND when none does.
  HRESULT FindProvider(const char* displayName, const char* serviceName, MAPIUID* serviceUid);
  // Adds a local store service ("MSPST MS") for path under displayName and configures it (the
  // runtime makes the file); the new service's UID goes to *added. A service that cannot be
  // configured is taken out again and the failure returned; the other services of the profile
  // are left alone. Throws CMAPIException when the provider table cannot be read or the service
  // cannot be created. unused: always empty.
  HRESULT AddPstService(const std::string& path, const std::string& unused, const std::string& profileName,
                        const std::string& displayName, MAPIUID* added = nullptr);
  // Deletes one message service of the open profile.
  HRESULT RemoveService(const MAPIUID& serviceUid);

  bool Opened() const { return opened_; }
  bool Created() const { return created_; }
  const std::string& ProfileName() const { return profileName_; }

 private:
  HRESULT Open(const std::string& profileName, bool create);

  ComPtr<IProfAdmin> profAdmin_;
  ComPtr<IMsgServiceAdmin> serviceAdmin_;
  IMAPITablePtr providerTable_;
  CMapiRowSet providerRows_;  // PR_SERVICE_UID, PR_DISPLAY_NAME, PR_PROVIDER_DISPLAY, PR_SERVICE_NAME
  std::string profileName_;
  bool opened_ = false;
  bool created_ = false;
};

// Deletes a MAPI profile; the result of the last call made.
HRESULT DeleteMapiProfile(const std::string& profileName);
