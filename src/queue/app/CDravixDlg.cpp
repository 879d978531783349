/*
 * Runs the application's tray icon and its properties dialog, which lists one row per queue worker
 * with server, user, connection state and input/output queue counts. Refresh rebuilds the rows and
 * rowStores_ together, so row i belongs to the store key rowStores_[i]. Selection sets selected_.
 * Buttons and menu commands look their worker up again by key through WithWorker under the
 * application lock. UpdateTrayStatus switches the tray icon to offline and shows a balloon once
 * per offline stretch.
 */
#include "queue/app/CDravixDlg.h"

#include "platform/win/folders.h"
#include "queue/app/DravixStrings.h"
#include "queue/worker/QueueWorker.h"

#include <cstdio>

namespace {

// Decided by the primary language of the user's default language ID.
bool GermanUser() { return PRIMARYLANGID(GetUserDefaultLangID()) == LANG_GERMAN; }

Menu MakeTrayMenu() {
  bool de = GermanUser();
  // OnInitDialog later replaces the three tray item texts with string resources; the list menu
  // keeps these texts.
  return Menu(IDR_TRAYMENU, {{ID_TRAY_PROPERTIES, de ? "Eigenschaften" : "Properties"},
                             {ID_TRAY_ABOUT, de ? "Info" : "About"},
                             {0, ""},
                             {ID_TRAY_EXIT, de ? "Beenden" : "Exit"}});
}

Menu MakeListMenu() {
  bool de = GermanUser();
  return Menu(IDR_LISTMENU, {{ID_LIST_UPDATE, de ? "Aktualisieren" : "Update"},
                             {ID_LIST_CONNECT, de ? "Verbinden" : "Connect"},
                             {ID_LIST_DISCONNECT, de ? "Verbindung trennen" : "Disconnect"},
                             {ID_LIST_RESET, de ? "Queue zur\xfc" "cksetzen" : "Reset Queue"}});
}

std::string StateText(int state) {
  if (state == 1) return DravixString(IDS_CONNECTED);
  // 1 is shown as connected, -1 and 0 as not connected, and anything else as unknown.
  if (state == -1 || state == 0) return DravixString(IDS_NOT_CONNECTED);
  return DravixString(IDS_UNKNOWN);
}

DialogTemplate DravixTemplate() {
  // The template's texts are German; OnInitDialog replaces them.
  DialogTemplate t;
  t.id = IDD_DRAVIX_DIALOG;
  t.caption = "Dravix";
  t.controls = {
      ctl::ListView(IDC_STORE_LIST, "stores", LVS_REPORT | LVS_SINGLESEL | LVS_SHOWSELALWAYS),
      ctl::Button(IDC_OK, "ok", "Ok", BS_DEFPUSHBUTTON),
      ctl::Button(IDC_REFRESH, "refresh", "Aktualisieren"),
      ctl::Button(IDC_CONNECT, "connect", "Verbinden"),
      ctl::Button(IDC_DISCONNECT, "disconnect", "Trennen"),
      ctl::CheckBox(IDC_STAY_ONLINE, "stay-online", "Online bleiben"),
  };
  return t;
}

// The about box: dialog 100.
class CAboutDlg : public CDialog {
 public:
  CAboutDlg() : CDialog(AboutTemplate()) {}

  BOOL OnInitDialog() override {
    CDialog::OnInitDialog();
    SetWindowText(DravixString(IDS_ABOUTBOX));
    char version[128];
    // The version line is limited to the 128-byte buffer.
    std::snprintf(version, sizeof version, "%s %s", "ZEMTRA", "1.1.0106, Build: Jul  6 2006");
    std::string text = DravixString(IDS_ABOUT_TEXT);
    // The buffer holds the text, the longest version line, the " \r\n" separator and the
    // terminator.
    std::string line(text.size() + sizeof version + 8, '\0');
    int n = std::snprintf(line.data(), line.size(), "%s \r\n%s", text.c_str(), version);
    // Trims the string to the length snprintf reports; a negative result leaves it empty.
    line.resize(n > 0 ? static_cast<size_t>(n) : 0);
    SetDlgItemText(IDC_ABOUT_TEXT, line);
    return TRUE;
  }

 private:
  static DialogTemplate AboutTemplate() {
    DialogTemplate t;
    t.id = IDD_ABOUTBOX;
    t.caption = "Info";
    t.controls = {
        ctl::Picture(155),
        ctl::Label(IDC_ABOUT_TEXT, "", "text"),
        ctl::Button(IDOK, "ok", "OK", BS_DEFPUSHBUTTON),
    };
    return t;
  }
};

}  // namespace

CDravixDlg::CDravixDlg(std::function<void()> postQuit)
    : CDialog(DravixTemplate()), postQuit_(std::move(postQuit)), trayMenu_(MakeTrayMenu()), listMenu_(MakeListMenu()) {
  // Each button's ID is captured and passed to the shared OnCommand.
  for (UINT id : {IDC_OK, IDC_REFRESH, IDC_CONNECT, IDC_DISCONNECT, IDC_STAY_ONLINE})
    MapCommand(BN_CLICKED, static_cast<int>(id), [this, id] { OnCommand(id); });
  // Menu commands in this ID range go to OnCommand too.
  MapCommandRange(BN_CLICKED, static_cast<int>(ID_TRAY_EXIT), static_cast<int>(ID_LIST_RESET), &CDravixDlg::OnCommand);
  MapNotify(LVN_ITEMCHANGED, IDC_STORE_LIST, &CDravixDlg::OnListItemChanged);
  MapNotify(NM_RCLICK, IDC_STORE_LIST, &CDravixDlg::OnListRClick);
}

CDravixDlg::~CDravixDlg() { DestroyWindow(); }

void CDravixDlg::DoDataExchange(CDataExchange* exchange) { DDX_Control(exchange, IDC_STORE_LIST, list_); }

BOOL CDravixDlg::OnInitDialog() {
  CDialog::OnInitDialog();
  iconPresent_ = tray_.Add(IDI_NORMAL, "ZEMTRA Arvolin Queue");
  // The tray version is set only when the icon was actually added.
  if (iconPresent_) tray_.SetVersion(0x500);
  trayMenu_.SetItemText(ID_TRAY_PROPERTIES, DravixString(IDS_MENU_PROPERTIES));
  trayMenu_.SetItemText(ID_TRAY_ABOUT, DravixString(IDS_MENU_ABOUT));
  trayMenu_.SetItemText(ID_TRAY_EXIT, DravixString(IDS_MENU_EXIT));
  SetDlgItemText(IDC_REFRESH, DravixString(IDS_REFRESH));
  SetDlgItemText(IDC_CONNECT, DravixString(IDS_CONNECT));
  SetDlgItemText(IDC_DISCONNECT, DravixString(IDS_DISCONNECT));
  SetDlgItemText(IDC_STAY_ONLINE, DravixString(IDS_STAY_ONLINE));
  // No row is selected yet, so the store buttons start disabled.
  EnableStoreButtons(false);
  // With firstShow_ set, OnShowWindow hides the dialog at its first show, so it starts out in the
  // tray only.
  firstShow_ = true;
  ShowWindow(SW_HIDE);
  int column = 0;
  // Column order 0 to 3 matches the SetItemText indices used in Refresh.
  for (unsigned heading : {IDS_COL_SERVER, IDS_COL_USER, IDS_COL_STATUS, IDS_COL_QUEUE})
    list_.InsertColumn(column++, DravixString(heading), LVCFMT_LEFT);
  SetWindowText(DravixString(IDS_PROPERTIES_CAPTION));
  return TRUE;
}

void CDravixDlg::OnTrayNotify(UINT mouseMessage) {
  if (mouseMessage != WM_RBUTTONUP_MSG) return;
  // TrackPopup gives 0 when the menu is dismissed, and then nothing is sent.
  if (UINT command = trayMenu_.TrackPopup()) SendCommand(static_cast<int>(command));
}

void CDravixDlg::OnShowWindow(BOOL, UINT) {
  if (firstShow_) {
    firstShow_ = false;
    ShowWindow(SW_HIDE);
  }
}

void CDravixDlg::EnableStoreButtons(bool enable) {
  for (int id : {IDC_CONNECT, IDC_DISCONNECT, IDC_STAY_ONLINE})
    if (CWnd* button = GetDlgItem(id)) button->EnableWindow(enable);
}

void CDravixDlg::OnListItemChanged(NMHDR* header, LRESULT*) {
  auto* change = reinterpret_cast<NMLISTVIEW*>(header);
  // Reacts only when the selected bit changed, passing the first selected row or -1 when none is
  // selected.
  if ((change->uChanged & LVIF_STATE) && ((change->uOldState ^ change->uNewState) & LVIS_SELECTED))
    OnListSelectionChanged(list_.GetNextItem(-1, LVNI_SELECTED));
}

void CDravixDlg::OnListRClick(NMHDR* header, LRESULT* result) {
  OnListRightClick(reinterpret_cast<NMITEMACTIVATE*>(header)->iItem);
  *result = 0;
}

void CDravixDlg::OnListRightClick(int row) {
  // Clicks outside any row have an index below 0 and are ignored.
  if (row < 0 || row >= list_.GetItemCount()) return;
  OnListSelectionChanged(row);
  if (UINT command = listMenu_.TrackPopup()) SendCommand(static_cast<int>(command));
}

void CDravixDlg::OnListSelectionChanged(int row) {
  bool valid = row >= 0 && row < static_cast<int>(rowStores_.size());
  // Index -1 clears the selection of every row before the chosen one is selected again.
  list_.SetItemState(-1, 0, LVIS_SELECTED);
  if (valid) list_.SetItemState(row, LVIS_SELECTED, LVIS_SELECTED);
  EnableStoreButtons(valid);
  selected_.reset();
  if (!valid) return;
  StoreKey key = rowStores_[row];
  // selected_ is set only if the worker is still in the map.
  if (WithWorker(key, [&](QueueWorker& w) { CheckDlgButton(IDC_STAY_ONLINE, w.StayOnline() ? BST_CHECKED : BST_UNCHECKED); }))
    selected_ = key;
}

bool CDravixDlg::WithWorker(const std::optional<StoreKey>& key, const std::function<void(QueueWorker&)>& fn) {
  CIMAPQueueApp* app = CIMAPQueueApp::Instance();
  if (!app || !key) return false;
  // fn runs while the application lock is held, so the worker cannot leave the map during the
  // call.
  CriticalSectionLock hold(app->Lock());
  auto found = app->WorkersMap().find(*key);
  if (found == app->WorkersMap().end()) return false;
  fn(*found->second);
  return true;
}

void CDravixDlg::OnCommand(UINT id) {
  // The menu acts on the selected row's store, the buttons on the selected worker; both are
  // found again by store ID, so a worker that has gone meanwhile is never touched.
  std::optional<StoreKey> rowKey;
  int row = list_.GetNextItem(-1, LVNI_SELECTED);
  // The row is valid only within rowStores_, because Refresh can stop partway and leave fewer keys
  // than list rows.
  if (row >= 0 && row < static_cast<int>(rowStores_.size())) rowKey = rowStores_[row];
  switch (id) {
    case ID_TRAY_PROPERTIES:
      Refresh();
      ShowWindow(SW_SHOW);
      break;
    case ID_TRAY_ABOUT: ShowAbout(); break;
    case ID_TRAY_EXIT:
      // The application shuts down before the quit callback runs.
      if (CIMAPQueueApp* app = CIMAPQueueApp::Instance()) app->Shutdown();
      if (postQuit_) postQuit_();
      break;
    case IDC_OK: ShowWindow(SW_HIDE); break;
    case IDC_REFRESH:
    case ID_LIST_UPDATE: Refresh(); break;
    case ID_LIST_CONNECT:
    case IDC_CONNECT: {
      int code = 0;
      // The menu item acts on the clicked row's store and the button on the selected worker; the
      // result code is not used.
      WithWorker(id == ID_LIST_CONNECT ? rowKey : selected_, [&](QueueWorker& w) { w.ConnectNow(true, &code); });
      Refresh();
      break;
    }
    case IDC_DISCONNECT:
      WithWorker(selected_, [](QueueWorker& w) { w.GoOffline(true); });
      Refresh();
      break;
    case ID_LIST_DISCONNECT:
      WithWorker(rowKey, [](QueueWorker& w) { w.GoOffline(false); });
      Refresh();
      break;
    case IDC_STAY_ONLINE:
      WithWorker(selected_, [&](QueueWorker& w) { w.SetStayOnline(IsDlgButtonChecked(IDC_STAY_ONLINE) == BST_CHECKED); });
      Refresh();
      break;
    case ID_LIST_RESET:
    // The reset command does nothing.
    default: break;
  }
}

void CDravixDlg::Refresh() {
  list_.DeleteAllItems();
  // Rows and keys are cleared together so their indices stay paired.
  rowStores_.clear();
  if (CIMAPQueueApp* app = CIMAPQueueApp::Instance()) {
    CriticalSectionLock hold(app->Lock());
    try {
      for (const auto& [key, entry] : app->WorkersMap()) {
        QueueWorker& w = *entry;
        int row = list_.InsertItem(list_.GetItemCount(), w.ServerName(0));
        list_.SetItemText(row, 1, w.UserName(0));
        list_.SetItemText(row, 2, StateText(w.IsOnline()));
        // The key is pushed right after its row is inserted, keeping row i paired with
        // rowStores_[i].
        rowStores_.push_back(key);
        if (CDXMMapstore* store = w.Store()) {
          // The store lock is taken inside the application lock, so the order is always
          // application lock first.
          std::lock_guard<std::recursive_mutex> storeLock(store->Lock());
          char sizes[32];
          // Shows the input and output counts, for example "3/0".
          std::snprintf(sizes, sizeof sizes, "%d/%d", static_cast<int>(store->InQueue().Count()),
                        static_cast<int>(store->OutQueue().Count()));
          list_.SetItemText(row, 3, sizes);
        }
      }
    } catch (...) {
      // The rows filled so far stay.
    }
  }
  for (int column = 0; column < 4; ++column) list_.SetColumnWidth(column, LVSCW_AUTOSIZE_USEHEADER);
  // The rebuilt list has no selection, so the buttons and selected_ are reset.
  EnableStoreButtons(false);
  selected_.reset();
  UpdateTrayStatus();
}

void CDravixDlg::UpdateTrayStatus() {
  if (!iconPresent_) return;
  CIMAPQueueApp* app = CIMAPQueueApp::Instance();
  // TryEnter means a busy application lock skips this update instead of waiting for it.
  if (!app || !app->Lock().TryEnter()) return;
  bool offline = false;
  try {
    for (const auto& [key, entry] : app->WorkersMap()) {
      // Only state 0 counts as offline; -1, never tried, does not.
      if (entry->IsOnline() == 0) offline = true;
    }
  } catch (...) {
    // The status is shown again at the next tick.
  }
  // Always reached, since every exception inside the loop is caught.
  app->Lock().Leave();

  std::lock_guard<std::mutex> hold(trayLock_);
  if (!offline) {
    tray_.SetIcon(IDI_NORMAL);
    offlineShown_ = false;
  } else if (!offlineShown_) {
    offlineShown_ = true;
    tray_.ShowBalloon("ZEMTRA Arvolin", DravixString(IDS_OFFLINE_BALLOON), NIIF_INFO, 5000);
    tray_.SetIcon(IDI_OFFLINE);
  }
}

bool CDravixDlg::OfflineShown() const {
  // Takes trayLock_, the same lock UpdateTrayStatus holds while it changes offlineShown_.
  std::lock_guard<std::mutex> hold(trayLock_);
  return offlineShown_;
}

void CDravixDlg::ShowAbout() {
  CAboutDlg about;
  about.DoModal();
}

void CDravixDlg::OnDestroy() {
  if (iconPresent_) tray_.Remove();
  // With iconPresent_ cleared, UpdateTrayStatus does nothing from now on.
  iconPresent_ = false;
}
