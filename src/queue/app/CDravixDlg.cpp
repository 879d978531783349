#include "queue/app/CDravixDlg.h"

#include "platform/win/folders.h"
#include "queue/app/DravixStrings.h"
#include "queue/worker/QueueWorker.h"

#include <cstdio>

namespace {

bool GermanUser() { return PRIMARYLANGID(GetUserDefaultLangID()) == LANG_GERMAN; }

Menu MakeTrayMenu() {
  bool de = GermanUser();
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
  if (state == -1 || state == 0) return DravixString(IDS_NOT_CONNECTED);
  return DravixString(IDS_UNKNOWN);
}

}  // namespace

CDravixDlg::CDravixDlg(std::function<void()> postQuit)
    : DialogModel(IDD_DRAVIX_DIALOG), postQuit_(std::move(postQuit)), trayMenu_(MakeTrayMenu()),
      listMenu_(MakeListMenu()) {
  // The template's controls; their texts are replaced at initialisation.
  AddControl(IDC_STORE_LIST, ControlKind::ListView);
  AddControl(IDC_OK, ControlKind::Button, "Ok");
  AddControl(IDC_REFRESH, ControlKind::Button, "Aktualisieren");
  AddControl(IDC_CONNECT, ControlKind::Button, "Verbinden");
  AddControl(IDC_DISCONNECT, ControlKind::Button, "Trennen");
  AddControl(IDC_STAY_ONLINE, ControlKind::CheckBox, "Online bleiben");
}

CDravixDlg::~CDravixDlg() { OnDestroy(); }

void CDravixDlg::OnInitDialog() {
  iconPresent_ = tray_.Add(IDI_NORMAL, "ZEMTRA Arvolin Queue");
  if (iconPresent_) tray_.SetVersion(0x500);
  trayMenu_.SetItemText(ID_TRAY_PROPERTIES, DravixString(IDS_MENU_PROPERTIES));
  trayMenu_.SetItemText(ID_TRAY_ABOUT, DravixString(IDS_MENU_ABOUT));
  trayMenu_.SetItemText(ID_TRAY_EXIT, DravixString(IDS_MENU_EXIT));
  SetItemText(IDC_REFRESH, DravixString(IDS_REFRESH));
  SetItemText(IDC_CONNECT, DravixString(IDS_CONNECT));
  SetItemText(IDC_DISCONNECT, DravixString(IDS_DISCONNECT));
  SetItemText(IDC_STAY_ONLINE, DravixString(IDS_STAY_ONLINE));
  for (int id : {IDC_CONNECT, IDC_DISCONNECT, IDC_STAY_ONLINE}) EnableItem(id, false);
  firstShow_ = true;
  ShowWindow(false);
  Item(IDC_STORE_LIST).columns = {DravixString(IDS_COL_SERVER), DravixString(IDS_COL_USER),
                                  DravixString(IDS_COL_STATUS), DravixString(IDS_COL_QUEUE)};
  SetCaption(DravixString(IDS_PROPERTIES_CAPTION));
}

void CDravixDlg::OnTrayNotify(UINT mouseMessage) {
  if (mouseMessage != WM_RBUTTONUP_MSG) return;
  if (UINT command = trayMenu_.TrackPopup()) OnCommand(command);
}

void CDravixDlg::OnShowWindow() {
  if (firstShow_) {
    firstShow_ = false;
    ShowWindow(false);
  }
}

void CDravixDlg::OnListRightClick(int row) {
  Control& list = Item(IDC_STORE_LIST);
  if (row < 0 || row >= static_cast<int>(list.rows.size())) return;
  OnListSelectionChanged(row);
  if (UINT command = listMenu_.TrackPopup()) OnCommand(command);
}

void CDravixDlg::OnListSelectionChanged(int row) {
  Control& list = Item(IDC_STORE_LIST);
  bool valid = row >= 0 && row < static_cast<int>(rowStores_.size());
  list.selected = valid ? row : -1;
  for (int id : {IDC_CONNECT, IDC_DISCONNECT, IDC_STAY_ONLINE}) EnableItem(id, valid);
  selected_.reset();
  if (!valid) return;
  StoreKey key = rowStores_[row];
  if (WithWorker(key, [&](QueueWorker& w) { SetCheck(IDC_STAY_ONLINE, w.StayOnline()); })) selected_ = key;
}

bool CDravixDlg::WithWorker(const std::optional<StoreKey>& key, const std::function<void(QueueWorker&)>& fn) {
  CIMAPQueueApp* app = CIMAPQueueApp::Instance();
  if (!app || !key) return false;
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
  int row = Item(IDC_STORE_LIST).selected;
  if (row >= 0 && row < static_cast<int>(rowStores_.size())) rowKey = rowStores_[row];
  switch (id) {
    case ID_TRAY_PROPERTIES:
      Refresh();
      ShowWindow(true);
      break;
    case ID_TRAY_ABOUT: ShowAbout(); break;
    case ID_TRAY_EXIT:
      if (CIMAPQueueApp* app = CIMAPQueueApp::Instance()) app->Shutdown();
      if (postQuit_) postQuit_();
      break;
    case IDC_OK: ShowWindow(false); break;
    case IDC_REFRESH:
    case ID_LIST_UPDATE: Refresh(); break;
    case ID_LIST_CONNECT:
    case IDC_CONNECT: {
      int code = 0;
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
      WithWorker(selected_, [&](QueueWorker& w) { w.SetStayOnline(IsChecked(IDC_STAY_ONLINE)); });
      Refresh();
      break;
    case ID_LIST_RESET:
    default: break;
  }
}

void CDravixDlg::Refresh() {
  Control& list = Item(IDC_STORE_LIST);
  list.rows.clear();
  list.selected = -1;
  rowStores_.clear();
  if (CIMAPQueueApp* app = CIMAPQueueApp::Instance()) {
    CriticalSectionLock hold(app->Lock());
    try {
      for (const auto& [key, entry] : app->WorkersMap()) {
        QueueWorker& w = *entry;
        list.rows.push_back({w.ServerName(0), w.UserName(0), StateText(w.IsOnline()), ""});
        rowStores_.push_back(key);
        if (CDXMMapstore* store = w.Store()) {
          std::lock_guard<std::recursive_mutex> storeLock(store->Lock());
          char sizes[32];
          std::snprintf(sizes, sizeof sizes, "%d/%d", static_cast<int>(store->InQueue().Count()),
                        static_cast<int>(store->OutQueue().Count()));
          list.rows.back()[3] = sizes;
        }
      }
    } catch (...) {
      // The rows filled so far stay.
    }
  }
  for (int id : {IDC_CONNECT, IDC_DISCONNECT, IDC_STAY_ONLINE}) EnableItem(id, false);
  selected_.reset();
  UpdateTrayStatus();
}

void CDravixDlg::UpdateTrayStatus() {
  if (!iconPresent_) return;
  CIMAPQueueApp* app = CIMAPQueueApp::Instance();
  if (!app || !app->Lock().TryEnter()) return;
  bool offline = false;
  try {
    for (const auto& [key, entry] : app->WorkersMap()) {
      if (entry->IsOnline() == 0) offline = true;
    }
  } catch (...) {
  }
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
  std::lock_guard<std::mutex> hold(trayLock_);
  return offlineShown_;
}

void CDravixDlg::ShowAbout() {
  DialogModel about(IDD_ABOUTBOX);
  about.AddControl(1, ControlKind::Button, "OK");
  about.AddControl(IDC_ABOUT_TEXT, ControlKind::Static);
  about.SetCaption(DravixString(IDS_ABOUTBOX));
  char version[128];
  std::snprintf(version, sizeof version, "%s %s", "ZEMTRA", "1.1.0106, Build: Jul  6 2006");
  std::string text = DravixString(IDS_ABOUT_TEXT);
  std::string line(text.size() + sizeof version + 8, '\0');
  int n = std::snprintf(line.data(), line.size(), "%s \r\n%s", text.c_str(), version);
  line.resize(n > 0 ? static_cast<size_t>(n) : 0);
  about.SetItemText(IDC_ABOUT_TEXT, line);
  about.DoModal();
}

void CDravixDlg::OnDestroy() {
  if (iconPresent_) tray_.Remove();
  iconPresent_ = false;
}
