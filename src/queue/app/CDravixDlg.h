// The queue program's main window: a hidden dialog (template 102) with an icon in the
// notification area. The icon shows whether every store's connection is up; its menu opens
// the properties view (the logged-on stores with server, user, state and queue sizes, and
// connect / disconnect / stay online), the about box and the exit command.
//
// Handlers run on the main thread and take the QueueApp lock before a store lock.
// UpdateTrayStatus also runs on worker threads: it only tries the QueueApp lock and skips the
// update when it is taken, so a worker never waits for the main thread.
#pragma once

#include "platform/ui/dialog.h"
#include "platform/ui/ddx.h"
#include "queue/app/CIMAPQueueApp.h"

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

class QueueWorker;

constexpr int IDD_ABOUTBOX = 100;
constexpr int IDD_DRAVIX_DIALOG = 102;
constexpr int IDC_ABOUT_TEXT = 1027;
constexpr int IDC_OK = 1000;
constexpr int IDC_STORE_LIST = 1009;
constexpr int IDC_REFRESH = 1019;
constexpr int IDC_CONNECT = 1028;
constexpr int IDC_DISCONNECT = 1029;
constexpr int IDC_STAY_ONLINE = 1030;
constexpr int IDR_TRAYMENU = 129;
constexpr int IDR_LISTMENU = 141;
constexpr UINT ID_TRAY_EXIT = 32773;
constexpr UINT ID_TRAY_ABOUT = 32775;
constexpr UINT ID_TRAY_PROPERTIES = 32776;
constexpr UINT ID_LIST_UPDATE = 32777;
constexpr UINT ID_LIST_DISCONNECT = 32778;
constexpr UINT ID_LIST_CONNECT = 32779;
constexpr UINT ID_LIST_RESET = 32780;
constexpr int IDI_NORMAL = 137;
constexpr int IDI_OFFLINE = 158;
constexpr UINT WM_TRAYNOTIFY = 0x0400 + 1;  // WM_USER + 1
constexpr UINT WM_RBUTTONUP_MSG = 0x0205;

class CDravixDlg : public CDialog {
 public:
  // postQuit ends the program (the quit message to the main thread).
  explicit CDravixDlg(std::function<void()> postQuit);
  ~CDravixDlg() override;

  // ---- messages and commands ----
  BOOL OnInitDialog() override;
  void OnTrayNotify(UINT mouseMessage);
  void OnSysCommandMinimize() { ShowWindow(SW_HIDE); }
  void OnShowWindow(BOOL show, UINT status) override;
  // Menu commands and buttons (check box 1030 included: its state is already the user's).
  void OnCommand(UINT id);
  // A right click on the list; row -1 when it hit no row.
  void OnListRightClick(int row);
  void OnListSelectionChanged(int row);
  void OnDestroy() override;

  // Refreshes the list of stores (the refresh button).
  void Refresh();
  // The workers' report of a connection change; callable from any thread.
  void UpdateTrayStatus();

  TrayIcon& Tray() { return tray_; }
  const Menu& TrayMenu() const { return trayMenu_; }
  const Menu& ListMenu() const { return listMenu_; }
  const std::vector<StoreKey>& RowStoreIds() const { return rowStores_; }
  bool OfflineShown() const;

 private:
  // Runs fn on the worker of the key under the QueueApp lock; false when there is none.
  bool WithWorker(const std::optional<StoreKey>& key, const std::function<void(QueueWorker&)>& fn);
  void DoDataExchange(CDataExchange* exchange) override;
  void EnableStoreButtons(bool enable);
  void OnListItemChanged(NMHDR* header, LRESULT* result);
  void OnListRClick(NMHDR* header, LRESULT* result);
  void ShowAbout();

  std::function<void()> postQuit_;
  CListCtrl list_;
  TrayIcon tray_;
  Menu trayMenu_;
  Menu listMenu_;
  std::atomic<bool> iconPresent_{false};
  bool firstShow_ = false;
  mutable std::mutex trayLock_;  // offline shown, across worker threads
  bool offlineShown_ = false;
  std::vector<StoreKey> rowStores_;
  std::optional<StoreKey> selected_;
};
