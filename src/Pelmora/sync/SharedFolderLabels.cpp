// Labels of other users' folders. The server keeps them below the top-level folder "user", one
// folder per owner (user/jane/Calendar); so that many folders called Calendar can be told apart,
// "user" shows a localised name and the folders below an owner's folder may show the owner's
// name after their own ("Calendar (jane)"), as each folder's K_SHOW_USER asks.
//
// A label is local only: while it is on, the folder's own name is kept in
// PR_IMAPSTORE_ORIGINAL_NAME, which the IMAP name and the folder lookup use, and the label text
// in K_USER_POSTFIX. Everything here writes to the local store directly, so no label ever
// becomes a server rename.
#include "MapiWrapper/MapiException.h"
#include "MapiWrapper/MapiPtrs.h"
#include "Pelmora/base/StoreProps.h"
#include "Pelmora/res/PelmoraStrings.h"
#include "Pelmora/sync/SyncEngine.h"
#include "platform/mapi/mapicode.h"
#include "platform/mapi/mapitags.h"
#include "platform/win/codepage.h"

namespace {

constexpr const char* kUserFolder = "user";
// A local tree deeper than this is not labelled further (each level is a recursion).
constexpr int kMaxLabelDepth = 256;

// The subfolders of folder, each opened in store; one that cannot be opened is left out.
std::vector<ComPtr<IMAPIFolder>> Children(IMsgStore* store, IMAPIFolder* folder) {
  std::vector<ComPtr<IMAPIFolder>> out;
  try {
    CMapiRowSet rows;
    IMAPIFolderPtr(folder).HierarchyRows(rows, {PR_ENTRYID});
    for (ULONG r = 0; r < rows.Count(); ++r) {
      CMapiBuffer id = rows.GetCell(r, 0);
      if (id.type() != PT_BINARY) continue;
      ComPtr<IMAPIFolder> child;
      ULONG type = 0;
      if (SUCCEEDED(store->OpenEntry(id->Value.bin.cb, reinterpret_cast<LPENTRYID>(id->Value.bin.lpb), nullptr,
                                     MAPI_BEST_ACCESS, &type, reinterpret_cast<LPUNKNOWN*>(child.Out()))) &&
          child)
        out.push_back(std::move(child));
    }
  } catch (const CMAPIException&) {
    // An unreadable table leaves this part of the tree as it is.
  }
  return out;
}

// Puts the saved name back as the display name and drops both saved properties.
void RemoveLabel(IMAPIFolderPtr& folder, const std::string& saved) {
  folder.HrSetTextUtf8(PR_DISPLAY_NAME, saved);
  folder.DeleteProp(PR_IMAPSTORE_ORIGINAL_NAME);
  folder.DeleteNamedProp(K_USER_POSTFIX, PT_STRING8);
  folder.GetMapiProp()->SaveChanges(KEEP_OPEN_READWRITE);
}

void ApplyLabels(IMsgStore* store, IMAPIFolder* folder, const std::string& owner, int depth) {
  if (depth > kMaxLabelDepth) return;
  for (ComPtr<IMAPIFolder>& child : Children(store, folder)) {
    try {
      IMAPIFolderPtr sub(child.get());
      LONG show = sub.GetNamedLongProp(K_SHOW_USER, PT_LONG, -1);
      if (show == -1) {
        sub.SetNamedProp(K_SHOW_USER, PT_LONG, 0);
        show = 0;
      }
      const std::string saved = sub.GetTextUtf8NoThrow(PR_IMAPSTORE_ORIGINAL_NAME);
      if (show != 0 && saved.empty()) {
        const std::string display = sub.GetTextUtf8NoThrow(PR_DISPLAY_NAME);
        const std::string label = " (" + owner + ")";
        sub.HrSetTextUtf8(PR_IMAPSTORE_ORIGINAL_NAME, display);
        sub.HrSetTextUtf8(PR_DISPLAY_NAME, display + label);
        sub.SetNamedProp(K_USER_POSTFIX, PT_STRING8, Utf8ToAnsi(label).c_str());
        child->SaveChanges(KEEP_OPEN_READWRITE);
      } else if (show == 0 && !saved.empty()) {
        RemoveLabel(sub, saved);
      }
    } catch (const CMAPIException&) {
      // This folder keeps what it has; its subfolders are still visited.
    }
    ApplyLabels(store, child.get(), owner, depth + 1);
  }
}

void ClearLabels(IMsgStore* store, IMAPIFolder* folder, int depth) {
  if (depth > kMaxLabelDepth) return;
  for (ComPtr<IMAPIFolder>& child : Children(store, folder)) {
    try {
      IMAPIFolderPtr sub(child.get());
      const std::string saved = sub.GetTextUtf8NoThrow(PR_IMAPSTORE_ORIGINAL_NAME);
      if (sub.GetNamedLongProp(K_SHOW_USER, PT_LONG, -1) == 1 && !saved.empty()) RemoveLabel(sub, saved);
    } catch (const CMAPIException&) {
    }
    ClearLabels(store, child.get(), depth + 1);
  }
}

}  // namespace

HRESULT CSyncEngine::LocalizeUserFolder() {
  IMsgStore* store = host_.InnerStore();
  ComPtr<IMAPIFolder> root;
  if (HRESULT hr = OpenIpmRoot(store, root.Out()); FAILED(hr)) return hr;

  ComPtr<IMAPIFolder> userFolder;
  for (ComPtr<IMAPIFolder>& top : Children(store, root.get())) {
    try {
      IMAPIFolderPtr folder(top.get());
      const std::string display = folder.GetTextUtf8NoThrow(PR_DISPLAY_NAME);
      const std::string saved = folder.GetTextUtf8NoThrow(PR_IMAPSTORE_ORIGINAL_NAME);
      if (display != kUserFolder && saved != kUserFolder) continue;
      if (saved.empty()) {
        const std::string localised = PelmoraString(IDS_SHARED_FOLDERS);
        if (!localised.empty()) {
          folder.HrSetProp(PR_IMAPSTORE_ORIGINAL_NAME, display.c_str());
          folder.HrSetProp(PR_DISPLAY_NAME, localised.c_str());
          top->SaveChanges(KEEP_OPEN_READWRITE);
        }
      }
      userFolder = top;  // the last of several counts
    } catch (const CMAPIException&) {
    }
  }
  if (!userFolder) return S_OK;
  for (ComPtr<IMAPIFolder>& ownerFolder : Children(store, userFolder.get())) {
    const std::string owner = IMAPIFolderPtr(ownerFolder.get()).GetTextUtf8NoThrow(PR_DISPLAY_NAME);
    ApplyUserPostfix(store, ownerFolder.get(), owner);
  }
  return S_OK;
}

void CSyncEngine::ApplyUserPostfix(IMsgStore* store, IMAPIFolder* folder, const std::string& owner) {
  if (store && folder) ApplyLabels(store, folder, owner, 0);
}

void CSyncEngine::ClearUserPostfix(IMsgStore* store, IMAPIFolder* folder) {
  if (store && folder) ClearLabels(store, folder, 0);
}
