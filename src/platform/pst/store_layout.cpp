// The folders of a new store and where the store and its root name them.
#include "platform/mapi/mapitags.h"
#include "platform/pst/local_store.h"
#include "platform/pst/mapi_convert.h"

namespace pst {

// Builds the standard folder tree of a new store inside one transaction that is committed only
// after every step has run. Four system folders go under the root, the mail folders under "Top of
// Personal Folders", and three folders under Sync Issues. The store, the root and the Inbox then
// get entry IDs that point at these folders, and receive folders are set.
void LocalStore::createDefaultFolders(const std::string& displayName) {
  Transaction t(core_.db());
  // Makes one generic folder (FOLDER_GENERIC) under parent and gives it a name and, when cls is
  // given, a container class, both as ANSI string properties. It returns the new object id so that
  // later folders can be placed under it.
  auto folder = [this](ObjectId parent, const std::string& name, const char* cls) {
    ObjectId id = core_.insertObject(Kind::Folder, parent, 0, FOLDER_GENERIC);
    PropMap props;
    props[PROP_ID(PR_DISPLAY_NAME_A)] = makeString8(PR_DISPLAY_NAME_A, name);
    if (cls) props[PROP_ID(PR_CONTAINER_CLASS_A)] = makeString8(PR_CONTAINER_CLASS_A, cls);
    core_.replaceProps(id, props);
    return id;
  };
  // The root is the fixed object kRootFolder; the four folders made directly under it sit beside
  // the IPM subtree, not inside it.
  ObjectId root = kRootFolder;
  ObjectId ipm = folder(root, "Top of Personal Folders", nullptr);
  ObjectId finder = folder(root, "Search Root", nullptr);
  ObjectId commonViews = folder(root, "IPM_COMMON_VIEWS", nullptr);
  ObjectId views = folder(root, "IPM_VIEWS", nullptr);
  ObjectId deleted = folder(ipm, "Deleted Items", "IPF.Note");
  ObjectId inbox = folder(ipm, "Inbox", "IPF.Note");
  ObjectId outbox = folder(ipm, "Outbox", "IPF.Note");
  ObjectId sent = folder(ipm, "Sent Items", "IPF.Note");
  ObjectId calendar = folder(ipm, "Calendar", "IPF.Appointment");
  ObjectId contacts = folder(ipm, "Contacts", "IPF.Contact");
  ObjectId drafts = folder(ipm, "Drafts", "IPF.Note");
  ObjectId journal = folder(ipm, "Journal", "IPF.Journal");
  ObjectId notes = folder(ipm, "Notes", "IPF.StickyNote");
  ObjectId tasks = folder(ipm, "Tasks", "IPF.Task");
  ObjectId junk = folder(ipm, "Junk E-mail", "IPF.Note");
  ObjectId syncIssues = folder(ipm, "Sync Issues", "IPF.Note");
  ObjectId conflicts = folder(syncIssues, "Conflicts", "IPF.Note");
  ObjectId localFailures = folder(syncIssues, "Local Failures", "IPF.Note");
  ObjectId serverFailures = folder(syncIssues, "Server Failures", "IPF.Note");

  // The store object carries the display name, plus entry IDs built by entryIdOf from the object
  // ids of the IPM subtree and the outbox, wastebasket, sent, finder and views folders.
  core_.setProp(kStoreObject, makeString8(PR_DISPLAY_NAME_A, displayName));
  const std::pair<ULONG, ObjectId> onStore[] = {
      {PR_IPM_SUBTREE_ENTRYID, ipm},   {PR_IPM_OUTBOX_ENTRYID, outbox},     {PR_IPM_WASTEBASKET_ENTRYID, deleted},
      {PR_IPM_SENTMAIL_ENTRYID, sent}, {PR_FINDER_ENTRYID, finder},         {PR_COMMON_VIEWS_ENTRYID, commonViews},
      {PR_VIEWS_ENTRYID, views}};
  for (const auto& [tag, id] : onStore) core_.setProp(kStoreObject, makeBinary(tag, entryIdOf(id)));

  // Clients look for the special folders on the root and on the Inbox.
  const std::pair<ULONG, ObjectId> special[] = {
      {PR_IPM_APPOINTMENT_ENTRYID, calendar}, {PR_IPM_CONTACT_ENTRYID, contacts}, {PR_IPM_JOURNAL_ENTRYID, journal},
      {PR_IPM_NOTE_ENTRYID, notes},           {PR_IPM_TASK_ENTRYID, tasks},       {PR_IPM_DRAFTS_ENTRYID, drafts}};
  // Each of the six special-folder tags is written on both the root and the Inbox, so twelve
  // properties are set here.
  for (ObjectId holder : {root, inbox})
    for (const auto& [tag, id] : special) core_.setProp(holder, makeBinary(tag, entryIdOf(id)));
  // A multi-valued entry-ID property; readers find the five IDs in the order given in mv.
  Prop ren;
  ren.tag = PR_ADDITIONAL_REN_ENTRYIDS;
  ren.mv = {entryIdOf(conflicts), entryIdOf(syncIssues), entryIdOf(localFailures), entryIdOf(serverFailures),
            entryIdOf(junk)};
  core_.setProp(root, ren);

  // The empty class is the default receive folder; the IPM and REPORT.IPM classes also go to the
  // Inbox, and IPC goes to the root.
  core_.setReceiveFolder("", inbox);
  core_.setReceiveFolder("IPM", inbox);
  core_.setReceiveFolder("REPORT.IPM", inbox);
  core_.setReceiveFolder("IPC", root);
  t.commit();
}

}  // namespace pst
