#include "platform/ui/dialog.h"

#include <stdexcept>

Control& DialogModel::AddControl(int id, ControlKind kind, std::string text) {
  Control c;
  c.id = id;
  c.kind = kind;
  c.text = std::move(text);
  controls_.push_back(std::move(c));
  return controls_.back();
}

Control& DialogModel::Item(int id) {
  for (auto& c : controls_)
    if (c.id == id) return c;
  throw std::out_of_range("no control " + std::to_string(id));
}

const Control& DialogModel::Item(int id) const { return const_cast<DialogModel*>(this)->Item(id); }

int DialogModel::DoModal() {
  visible_ = true;
  int answer = GetUiHost()->RunModalDialog(*this);
  visible_ = false;
  return answer;
}

bool Menu::SetItemText(UINT id, std::string text) {
  for (auto& item : items_) {
    if (item.id == id && id != 0) {
      item.text = std::move(text);
      return true;
    }
  }
  return false;
}

const MenuItem* Menu::Find(UINT id) const {
  for (const auto& item : items_)
    if (item.id == id && id != 0) return &item;
  return nullptr;
}

UINT Menu::TrackPopup() const { return GetUiHost()->TrackPopupMenu(*this); }

bool TrayIcon::Add(int iconId, std::string tip) {
  if (!GetUiHost()->HasNotificationArea()) return false;
  std::lock_guard<std::mutex> hold(lock_);
  present_ = true;
  icon_ = iconId;
  tip_ = std::move(tip);
  return true;
}

void TrayIcon::Remove() {
  std::lock_guard<std::mutex> hold(lock_);
  present_ = false;
}

void TrayIcon::SetVersion(UINT version) {
  std::lock_guard<std::mutex> hold(lock_);
  version_ = version;
}

void TrayIcon::SetIcon(int iconId) {
  std::lock_guard<std::mutex> hold(lock_);
  if (present_) icon_ = iconId;
}

void TrayIcon::ShowBalloon(std::string title, std::string text, UINT infoFlags, UINT timeoutMs) {
  std::lock_guard<std::mutex> hold(lock_);
  if (present_) balloons_.push_back({std::move(title), std::move(text), infoFlags, timeoutMs});
}

bool TrayIcon::Present() const {
  std::lock_guard<std::mutex> hold(lock_);
  return present_;
}
int TrayIcon::Icon() const {
  std::lock_guard<std::mutex> hold(lock_);
  return icon_;
}
std::string TrayIcon::Tip() const {
  std::lock_guard<std::mutex> hold(lock_);
  return tip_;
}
UINT TrayIcon::Version() const {
  std::lock_guard<std::mutex> hold(lock_);
  return version_;
}
std::vector<TrayIcon::Balloon> TrayIcon::Balloons() const {
  std::lock_guard<std::mutex> hold(lock_);
  return balloons_;
}
