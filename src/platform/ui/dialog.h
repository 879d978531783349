// Headless dialogs, menus and the notification-area icon. Nothing is drawn: a dialog is a
// model whose controls keep their text, enabled state, check state and items; the program's
// handlers change the model, and tests (or a command-line host) read it and call the
// handlers as a user's clicks would. Modal dialogs and pop-up menus are answered by the
// process's UI host (msgbox.h).
#pragma once

#include "platform/ui/msgbox.h"

#include <mutex>
#include <string>
#include <vector>

enum class ControlKind { Static, Edit, Button, CheckBox, ListView };

struct Control {
  int id = 0;
  ControlKind kind = ControlKind::Static;
  std::string text;
  bool enabled = true;
  bool checked = false;
  // List views: column headers, rows of cells, the selected row (-1: none).
  std::vector<std::string> columns;
  std::vector<std::vector<std::string>> rows;
  int selected = -1;
};

class DialogModel {
 public:
  explicit DialogModel(int templateId) : templateId_(templateId) {}
  virtual ~DialogModel() = default;

  int TemplateId() const { return templateId_; }
  Control& AddControl(int id, ControlKind kind, std::string text = {});
  // The control of the id; throws std::out_of_range for an unknown id.
  Control& Item(int id);
  const Control& Item(int id) const;

  void SetItemText(int id, std::string text) { Item(id).text = std::move(text); }
  const std::string& ItemText(int id) const { return Item(id).text; }
  void EnableItem(int id, bool enable) { Item(id).enabled = enable; }
  bool IsItemEnabled(int id) const { return Item(id).enabled; }
  void SetCheck(int id, bool checked) { Item(id).checked = checked; }
  bool IsChecked(int id) const { return Item(id).checked; }

  void SetCaption(std::string caption) { caption_ = std::move(caption); }
  const std::string& Caption() const { return caption_; }
  // SW_SHOW / SW_HIDE.
  void ShowWindow(bool show) { visible_ = show; }
  bool IsVisible() const { return visible_; }

  // Runs the dialog modally through the UI host; its answer (IDOK, IDCANCEL, ...).
  int DoModal();

 private:
  int templateId_;
  std::string caption_;
  bool visible_ = false;
  std::vector<Control> controls_;
};

struct MenuItem {
  UINT id = 0;  // 0 for a separator
  std::string text;
};

class Menu {
 public:
  Menu(int resourceId, std::vector<MenuItem> items) : resourceId_(resourceId), items_(std::move(items)) {}
  int ResourceId() const { return resourceId_; }
  const std::vector<MenuItem>& Items() const { return items_; }
  bool SetItemText(UINT id, std::string text);
  const MenuItem* Find(UINT id) const;
  // Shows the menu at the cursor through the UI host; the command chosen, 0 for none.
  UINT TrackPopup() const;

 private:
  int resourceId_;
  std::vector<MenuItem> items_;
};

constexpr UINT NIIF_NONE = 0;
constexpr UINT NIIF_INFO = 1;
constexpr UINT NIIF_WARNING = 2;
constexpr UINT NIIF_ERROR = 3;

// The icon in the notification area: records what the program shows in it. Thread-safe
// (worker threads update it).
class TrayIcon {
 public:
  struct Balloon {
    std::string title;
    std::string text;
    UINT infoFlags = NIIF_NONE;
    UINT timeoutMs = 0;
  };

  // Adds the icon; false when the host has no notification area.
  bool Add(int iconId, std::string tip);
  void Remove();
  void SetVersion(UINT version);
  void SetIcon(int iconId);
  void ShowBalloon(std::string title, std::string text, UINT infoFlags, UINT timeoutMs);

  bool Present() const;
  int Icon() const;
  std::string Tip() const;
  UINT Version() const;
  std::vector<Balloon> Balloons() const;

 private:
  mutable std::mutex lock_;
  bool present_ = false;
  int icon_ = 0;
  std::string tip_;
  UINT version_ = 0;
  std::vector<Balloon> balloons_;
};
