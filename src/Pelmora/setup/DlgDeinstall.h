// The removal dialog (dialog 1023), shown when the provider is uninstalled: lists the
// provider's services in all MAPI profiles, removes them on request, and opens the folder of
// the data files. Only this provider's services are removed; a profile goes only when it is
// the hidden profile and holds nothing else.
#pragma once

#include <string>

#include "platform/mapi/mapix.h"
#include "platform/ui/dialog.h"

class CDlgDeinstall : public CDialog {
 public:
  enum { IDD = 1023 };
  enum ControlId : int {
    IDC_INTRO = 1054,
    IDC_SERVICES = 1019,
    IDC_NOTE = 1055,
    IDC_DELETE = 1052,
    IDC_DATAFILES = 1049,
  };
  // The provider's library name as the services name it (compared without case).
  static constexpr const char* kProviderDll = "Pelmora.dll";

  explicit CDlgDeinstall(HWND parent = nullptr);
  // MAPI is shut down here when the person left without deleting.
  ~CDlgDeinstall() override;

  // Lists the services; with none, MAPI is shut down, done is set and the dialog ends at once.
  BOOL OnInitDialog() override;
  // Removes the listed services; MAPI is shut down and done set.
  void OnDelete();
  // Opens the data files' folder.
  void OnDataFiles();

  // List mode adds "profile:service" lines; delete mode removes the services.
  void ScanProfiles(IProfAdmin* profAdmin, const char* dllName, bool deleteMode);
  void ScanServices(IProfAdmin* profAdmin, const std::string& profileName, const char* dllName, bool deleteMode);

  // Set when MAPI was shut down by the dialog: nothing was left to remove, or the removal ran.
  bool done = false;

 private:
  void ShutDownMapi();
  // The hidden profile goes when only local store services (which the provider put there) are
  // left in it.
  void RemoveHiddenProfileIfUnused(IProfAdmin* profAdmin);

  bool mapiInitialized_ = false;
};
