/*
 * Shows the IMAP server's folders as a check-box tree and writes subscriptions back.
 * InitDialogSteps opens the inner store, reads the server, user, delimiter and inbox setting from
 * it, and attaches to the store's running queue. LoadFolders tests the connection and asks the
 * queue for the folder hierarchy as XML, which ParseFolderXml and AddFolderItems turn into tree
 * items. Each folder item's data points at its full name, owned by names_. OK runs
 * ApplySubscriptions only when a list was loaded.
 */
#include "addin/FolderSubscribeDialog.h"

#include "Pelmora/base/StoreProps.h"
#include "addin/AddinErrors.h"
#include "addin/QueueLink.h"
#include "addin/res/CorvalisStrings.h"
#include "platform/com/comerror.h"
#include "platform/mapi/mapitags.h"
#include "platform/ui/ddx.h"
#include "platform/win/ascii.h"
#include "platform/win/codepage.h"
#include "queue/contract/FolderNames.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <deque>
#include <strings.h>

namespace {

DialogTemplate SubscribeTemplate() {
  DialogTemplate t;
  t.id = IDD_FOLDER_SUBSCRIBE;
  t.caption = "IMAP Ordner";
  t.controls = {
      ctl::Tree(IDC_SUBSCRIBE_TREE, "folders", TVS_HASBUTTONS | TVS_HASLINES | TVS_LINESATROOT | TVS_CHECKBOXES),
      ctl::Button(IDOK, "", "OK", BS_DEFPUSHBUTTON),
      ctl::Button(IDCANCEL, "", "Abbrechen"),
  };
  return t;
}

// Element names compare without case; text, comment and other nodes never match.
bool NameIs(xmlNodePtr node, const char* name) {
  return node->type == XML_ELEMENT_NODE && AsciiEqualNoCase(reinterpret_cast<const char*>(node->name), name);
}

// A missing attribute counts as different; the value compares exactly, so "YES" does not match
// "yes".
bool AttributeIs(xmlNodePtr node, const char* name, const char* value) {
  xmlChar* text = xmlGetProp(node, reinterpret_cast<const xmlChar*>(name));
  bool same = text && std::string(reinterpret_cast<const char*>(text)) == value;
  xmlFree(text);
  return same;
}

// State image indices of a check-box tree: 0 shows no box, 1 an empty box, 2 a checked one.
constexpr UINT kStateNone = 0, kStateUnchecked = 1, kStateChecked = 2;

}  // namespace

CFolderSubscribeDialog::CFolderSubscribeDialog(CWnd* parent) : CDialog(SubscribeTemplate(), parent) {
  // Clicks and selection changes are answered with 0 and do nothing more; check states are read
  // from the tree only at OK.
  MapNotify(NM_CLICK, IDC_SUBSCRIBE_TREE, [](NMHDR*, LRESULT* result) { *result = 0; });
  MapNotify(TVN_SELCHANGED, IDC_SUBSCRIBE_TREE, [](NMHDR*, LRESULT* result) { *result = 0; });
}

CFolderSubscribeDialog::~CFolderSubscribeDialog() = default;

void CFolderSubscribeDialog::DoDataExchange(CDataExchange* dx) { DDX_Control(dx, IDC_SUBSCRIBE_TREE, tree_); }

BOOL CFolderSubscribeDialog::OnInitDialog() {
  CDialog::OnInitDialog();
  try {
    InitDialogSteps();
  } catch (...) {
    // The dialog stays open with what it has loaded.
    ShowCaughtError(this);
  }
  return TRUE;
}

// False when the dialog has ended.
bool CFolderSubscribeDialog::InitDialogSteps() {
  ComPtr<IMsgStore> inner;
  HRESULT hr = OpenInnerStore(store.get(), inner);
  if (FAILED(hr) || !inner) {
    // Without the inner store nothing below can work.
    MessageBoxA(nullptr, "Can not connect to original Message Store, aborting", "ZEMTRA Arvolin", MB_OK);
    EndDialog(0);
    return false;
  }
  inner_ = inner.get();
  // The control makes its check-box images when the style is set anew.
  tree_.ModifyStyle(TVS_CHECKBOXES, 0);
  tree_.ModifyStyle(0, TVS_CHECKBOXES);
  SetWindowText(CorvalisString(IDS_IMAP_FOLDERS));
  SetDlgItemText(IDCANCEL, CorvalisString(IDS_CANCEL));
  app_ = CreateQueueApp();
  server_ = inner_.GetNamedStringPropNoThrow(K_IMAP_SERVER);
  user_ = inner_.GetNamedStringPropNoThrow(K_IMAP_USERNAME);
  // The delimiter is the low byte of the stored value. 0 means none, and AddFolderItems then shows
  // whole paths as labels.
  delimiter_ = static_cast<char>(inner_.GetNamedLongProp(K_IMAP_DELIMITER, PT_LONG, 0) & 0xFF);
  showInbox_ = inner_.GetNamedLongProp(K_SHOW_INBOX, PT_LONG, 0) != 0;
  storeId_ = StoreIdOf(inner_.get());
  queue_ = AttachRunningQueue(app_.get(), storeId_);
  // Only a failed connection test ends the dialog; other failures inside LoadFolders still return
  // 0 and leave it open.
  if (LoadFolders() == 1) {
    MessageBox(CorvalisString(IDS_CANNOT_CONNECT).c_str(), "ZEMTRA Arvolin", MB_TASKMODAL | MB_ICONWARNING);
    GetDlgItem(IDOK)->EnableWindow(FALSE);
    EndDialog(0);
    return false;
  }
  return true;
}

int CFolderSubscribeDialog::LoadFolders() {
  try {
    if (!app_) _com_issue_error(E_POINTER);
    // Both the try-online and the online test must pass before the list is asked for.
    if (TestStore(app_.get(), storeId_, DX_TEST_TRY_ONLINE) != E_IMAP_NO_ERROR) return 1;
    if (TestStore(app_.get(), storeId_, DX_TEST_ONLINE) != E_IMAP_NO_ERROR) return 1;
    // Set before the request, so OK applies the tree even when the request below fails.
    loaded_ = true;
    if (!queue_) _com_issue_error(E_POINTER);
    char* text = nullptr;
    HRESULT hr = queue_->GetFolderStatusHierarchicalDirect(VARIANT_TRUE, &text);
    std::string list = TakeQueueText(text);
    if (FAILED(hr)) _com_issue_error(hr);
    tree_.DeleteAllItems();
    names_.clear();
    // The root stands for the account and has no check box and no item data, so ApplySubscriptions
    // skips it.
    HTREEITEM root = tree_.InsertItem(user_ + "@" + server_);
    tree_.SetItemState(root, INDEXTOSTATEIMAGEMASK(kStateNone), TVIS_STATEIMAGEMASK);
    ParseFolderXml(root, list);
    tree_.Expand(root, TVE_EXPAND);
  } catch (const std::exception& e) {
    MessageBox(e.what(), "", MB_OK);
  }
  return 0;
}

void CFolderSubscribeDialog::ParseFolderXml(HTREEITEM parent, const std::string& text) {
  // The queue program's "error" is no XML and adds nothing. No network, no entities.
  xmlDocPtr doc = xmlReadMemory(text.data(), static_cast<int>(text.size()), nullptr, "UTF-8",
                                XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  // Text that is not XML, such as the queue's "error", leaves the tree with only the root.
  if (!doc) return;
  if (xmlNodePtr root = xmlDocGetRootElement(doc))
    for (xmlNodePtr child = root->children; child; child = child->next)
      if (NameIs(child, "folder")) AddFolderItems(parent, child);
  xmlFreeDoc(doc);
}

void CFolderSubscribeDialog::AddFolderItems(HTREEITEM parent, _xmlNode* folder) {
  std::string path;  // UTF-8, as the list has it
  std::vector<xmlNodePtr> subfolders;
  for (xmlNodePtr child = folder->children; child; child = child->next) {
    if (NameIs(child, "name")) {
      xmlChar* content = xmlNodeGetContent(child);
      path = content ? reinterpret_cast<const char*>(content) : "";
      xmlFree(content);
    } else if (NameIs(child, "folder")) {
      subfolders.push_back(child);
    }
  }
  // A folder without a name element is skipped together with its subfolders.
  if (path.empty()) return;
  std::string name = QueueFolderName(path);
  bool selectable = AttributeIs(folder, "selectable", "yes");
  bool subscribed = AttributeIs(folder, "subscribed", "yes");
  bool defaultInbox = AttributeIs(folder, "default", "yes") && path.find("INBOX") != std::string::npos;
  bool children = AttributeIs(folder, "children", "yes");
  // A folder that is not selectable, not marked as having children and has no subfolder elements
  // has nothing to show.
  if (!selectable && !children && subfolders.empty()) return;

  // The label is the part after the last delimiter: "INBOX/Projekte/Alt" with '/' shows "Alt".
  size_t last = delimiter_ ? path.rfind(delimiter_) : std::string::npos;
  HTREEITEM item = tree_.InsertItem(Utf8ToUtf16(last == std::string::npos ? path : path.substr(last + 1)), parent,
                                    TVI_LAST);
  tree_.Expand(parent, TVE_EXPAND);
  UINT state = kStateNone;
  // Only selectable folders get a box, and never the default inbox; a folder named exactly "INBOX"
  // gets one only when showInbox_ is set.
  if (selectable && !defaultInbox && (showInbox_ || path != "INBOX"))
    state = subscribed ? kStateChecked : kStateUnchecked;
  tree_.SetItemState(item, INDEXTOSTATEIMAGEMASK(state), TVIS_STATEIMAGEMASK);
  // unique_ptr keeps each string at one address while names_ grows, so the pointer stored in the
  // item stays valid until the tree is refilled or the dialog goes away.
  names_.push_back(std::make_unique<std::string>(std::move(name)));
  tree_.SetItemData(item, reinterpret_cast<DWORD_PTR>(names_.back().get()));
  for (xmlNodePtr sub : subfolders) AddFolderItems(item, sub);
}

void CFolderSubscribeDialog::OnOK() {
  if (loaded_) ApplySubscriptions();
  EndDialog(IDOK);
}

void CFolderSubscribeDialog::ApplySubscriptions() {
  // Walks the tree breadth first from the root, queueing each item's children before handling the
  // item itself.
  std::deque<HTREEITEM> pending;
  if (HTREEITEM root = tree_.GetRootItem()) pending.push_back(root);
  while (!pending.empty()) {
    HTREEITEM item = pending.front();
    pending.pop_front();
    for (HTREEITEM child = tree_.GetChildItem(item); child; child = tree_.GetNextSiblingItem(child))
      pending.push_back(child);
    auto* name = reinterpret_cast<const std::string*>(tree_.GetItemData(item));
    if (!name) continue;
    UINT state = tree_.GetItemState(item, TVIS_STATEIMAGEMASK) >> 12;
    // Only an empty box unsubscribes: checked items and items shown without a box (state 0) are
    // subscribed.
    bool checked = state != kStateUnchecked;
    try {
      if (queue_) {
        if (checked)
          queue_->SubscribeDirect(name->c_str());
        else
          queue_->UnsubscribeDirect(name->c_str());
      }
    } catch (...) {
      // Subscription failures are not reported.
    }
  }
  // After the calls, asks the store given by the creator to synchronise its folder list.
  if (store) store->SaveChanges(IMAPSTORE_SAVE_SYNC_FOLDERS);
}

void CFolderSubscribeDialog::OnCancel() {
  EndDialog(IDCANCEL);
}
