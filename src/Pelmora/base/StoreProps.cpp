#include "Pelmora/base/StoreProps.h"

#include <array>
#include <cstring>

#include "MapiWrapper/MapiException.h"
#include "MapiWrapper/MapiNames.h"
#include "MapiWrapper/MapiPtrs.h"
#include "platform/mapi/mapiguid.h"
#include "platform/win/secret.h"

namespace {

constexpr std::array<StoreNamedProp, 27> kNamedProps{{
    {K_IMAP_SERVER, PT_STRING8, PropOwner::Store},
    {K_IMAP_USERNAME, PT_STRING8, PropOwner::Store},
    {K_IMAP_PASSWORD, PT_STRING8, PropOwner::Store},
    {K_IMAP_SMTP_SERVER, PT_STRING8, PropOwner::Store},
    {K_IMAP_SECURITY, PT_LONG, PropOwner::Store},
    {K_IMAP_SMTP_SECURITY, PT_LONG, PropOwner::Store},
    {K_IMAP_SENDERNAME, PT_STRING8, PropOwner::Store},
    {K_IMAP_SENDEREMAIL, PT_STRING8, PropOwner::Store},
    {K_IMAP_USE_IMAP, PT_LONG, PropOwner::Store},
    {K_IMAP_DELIMITER, PT_LONG, PropOwner::Store},
    {K_SHOW_INBOX, PT_LONG, PropOwner::Store},
    {K_DEFAULT_ANNOTATION_SET, PT_LONG, PropOwner::Store},
    {K_LAST_SYNCXML, PT_STRING8, PropOwner::Store},
    {K_IMAP_SUBSCRIBED, PT_LONG, PropOwner::Folder},
    {K_NEVER_SYNC, PT_LONG, PropOwner::Folder},
    {K_UIDVALIDITY, PT_LONG, PropOwner::Folder},
    {K_UID_LASTUID, PT_LONG, PropOwner::Folder},
    {K_IMAP_FOLDER_PREFIXED, PT_LONG, PropOwner::Folder},
    {K_FOLDER_NOSELECT, PT_LONG, PropOwner::Folder},
    {K_IMAP_FOLDER_TYPE_SET, PT_LONG, PropOwner::Folder},
    {K_IMAP_FOLDERCLASS_UID, PT_LONG, PropOwner::Folder},
    {K_ACCESS, PT_LONG, PropOwner::Folder},
    {K_SHOW_USER, PT_LONG, PropOwner::Folder},
    {K_USER_POSTFIX, PT_STRING8, PropOwner::Folder},
    {K_DUMMY, PT_LONG, PropOwner::FolderOrMessage},
    {KTAGUID, PT_LONG, PropOwner::Message},
    {K_KOLAB_TYPE, PT_STRING8, PropOwner::Message},
}};

// Binds a sealed password to the property it is kept in.
constexpr std::string_view kPasswordEntropy = "K_IMAP_PASSWORD";

}  // namespace

std::span<const StoreNamedProp> StoreNamedProps() { return kNamedProps; }

ULONG NamedPropTag(IMAPIProp* obj, LPCWSTR name, ULONG type) {
  return IMAPIPropPtr(obj).GetIDFromName(&PS_PUBLIC_STRINGS, name, type, MAPI_CREATE);
}

void SetStorePassword(IMAPIProp* store, const std::string& password) {
  auto sealed = ProtectSecret(password, kPasswordEntropy);
  if (!sealed) throw CMAPIException(E_FAIL, "SetStorePassword");
  IMAPIPropPtr(store).SetNamedProp(
      K_IMAP_PASSWORD, PT_STRING8,
      BinToHexString(static_cast<ULONG>(sealed->size()), reinterpret_cast<const BYTE*>(sealed->data())).c_str());
}

std::string GetStorePassword(IMAPIProp* store) {
  std::string text = IMAPIPropPtr(store).GetNamedStringPropNoThrow(K_IMAP_PASSWORD);
  if (text.empty()) return {};
  CMapiBinary blob;
  blob.FromHexString(text.c_str());
  auto plain = UnprotectSecret(std::string_view(reinterpret_cast<const char*>(blob.lpb), blob.cb), kPasswordEntropy);
  return plain ? *plain : std::string();
}

LONG ImapRightsToAccess(const char* rights) {
  LONG access = MAPI_ACCESS_CREATE_ASSOCIATED;
  if (!rights) return access;
  auto has = [rights](char letter) { return std::strchr(rights, letter) != nullptr; };
  // A message goes from the server only once it is expunged: marking it deleted ("t") alone
  // leaves it there. A server of today's letters reports the legacy "d" beside any one of them,
  // so "d" counts only where none of them is reported.
  const bool todays = has('t') || has('e') || has('k') || has('x');
  const bool deletes = todays ? has('t') && has('e') : has('d');
  if (has('r')) access |= MAPI_ACCESS_READ;
  // A changed message is a new copy in place of the old one.
  if (has('w') && has('i') && deletes) access |= MAPI_ACCESS_MODIFY;
  if (has('i')) access |= MAPI_ACCESS_CREATE_CONTENTS;
  if (deletes) access |= MAPI_ACCESS_DELETE;
  if (has('c')) access |= MAPI_ACCESS_CREATE_HIERARCHY;
  return access;
}
