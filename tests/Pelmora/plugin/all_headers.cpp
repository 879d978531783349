// Every header of the provider compiles on its own and together, and the classes have the
// shape their callers rely on: every property wrapper hands out its interface through the one
// face of the property wrapper base, and the abstract bases stay abstract.
#include "Pelmora/base/FileNames.h"
#include "Pelmora/base/ProfileProps.h"
#include "Pelmora/base/ProviderModule.h"
#include "Pelmora/base/StoreProps.h"
#include "Pelmora/base/Trace.h"
#include "Pelmora/provider/ClientProvider.h"
#include "Pelmora/provider/PelmoraExports.h"
#include "Pelmora/provider/ServiceEntry.h"
#include "Pelmora/setup/AccountSettings.h"
#include "Pelmora/setup/DlgConnect.h"
#include "Pelmora/setup/DlgDeinstall.h"
#include "Pelmora/setup/DlgPstMissing.h"
#include "Pelmora/setup/ErrorRename.h"
#include "Pelmora/setup/ImportedAccount.h"
#include "Pelmora/setup/MAPIProfileHelper.h"
#include "Pelmora/setup/MapiSvcInf.h"
#include "Pelmora/setup/PasswordDialog.h"
#include "Pelmora/setup/SyncPrompts.h"
#include "Pelmora/store/ClientAdviseSink.h"
#include "Pelmora/store/ClientLogon.h"
#include "Pelmora/store/ClientMapiAttach.h"
#include "Pelmora/store/ClientMapiContainer.h"
#include "Pelmora/store/ClientMapiFolder.h"
#include "Pelmora/store/ClientMapiMessage.h"
#include "Pelmora/store/ClientMapiProp.h"
#include "Pelmora/store/ClientMapiStorage.h"
#include "Pelmora/store/ClientMapiStream.h"
#include "Pelmora/store/ClientMapiTable.h"
#include "Pelmora/store/ClientMsgStore.h"
#include "Pelmora/store/EntryIDTranslation.h"
#include "Pelmora/store/LogonProvider.h"
#include "Pelmora/store/MsgStoreProxy.h"
#include "Pelmora/store/PelmoraInterfaces.h"
#include "Pelmora/store/StoreEntryID.h"
#include "Pelmora/sync/EntryIDForm.h"
#include "Pelmora/sync/HelpFunctions.h"
#include "Pelmora/sync/OutputReader.h"
#include "Pelmora/sync/SyncEngine.h"
#include "Pelmora/sync/SyncHost.h"

#include <type_traits>

namespace {

// Both faces of a wrapper share one object and one reference count.
template <class Interface, class Wrapper>
constexpr bool FaceIs() {
  return std::is_base_of_v<CMapiPropFace<Interface>, Wrapper>;
}

static_assert(std::is_abstract_v<CClientMapiProp>);
static_assert(std::is_abstract_v<CClientMapiContainer>);
static_assert(FaceIs<IMAPIFolder, CClientMapiFolder>());
static_assert(std::is_base_of_v<CClientMapiContainer, CClientMapiFolder>);
static_assert(FaceIs<IMessage, CClientMapiMessage>());
static_assert(std::is_base_of_v<ISmtpSubmit, CClientMapiMessage>);
static_assert(FaceIs<IAttach, CClientMapiAttach>());
static_assert(FaceIs<IMsgStore, CClientMsgStore>());
static_assert(std::is_base_of_v<IMSProvider, CClientProvider>);
static_assert(std::is_base_of_v<IMSLogon, CClientLogon>);
static_assert(std::is_base_of_v<IMAPIAdviseSink, CClientAdviseSink>);
static_assert(std::is_base_of_v<IMAPITable, CClientMapiTable>);
static_assert(std::is_base_of_v<IStream, CClientMapiStream>);
static_assert(std::is_base_of_v<IStorage, CClientMapiStorage>);
static_assert(std::is_base_of_v<IMsgStore, CMsgStoreProxy>);
// Every interface method of the objects handed out is declared.
static_assert(!std::is_abstract_v<CClientMapiFolder> && !std::is_abstract_v<CClientMapiMessage> &&
              !std::is_abstract_v<CClientMapiAttach> && !std::is_abstract_v<CClientMsgStore> &&
              !std::is_abstract_v<CClientProvider> && !std::is_abstract_v<CClientLogon> &&
              !std::is_abstract_v<CClientAdviseSink> && !std::is_abstract_v<CClientMapiTable> &&
              !std::is_abstract_v<CClientMapiStream> && !std::is_abstract_v<CClientMapiStorage> &&
              !std::is_abstract_v<CMsgStoreProxy>);
// The flag words read and written with the profile.
static_assert(kProfileReadSet.size() == 18 && kProfileWriteSet.size() == 16);
// Private flags share no bit with the MAPI flags they travel with.
static_assert((IMAPSTORE_LOCAL_ONLY & (KEEP_OPEN_READONLY | KEEP_OPEN_READWRITE | FORCE_SAVE | MAPI_ASSOCIATED |
                                       MAPI_DEFERRED_ERRORS | CLEAR_READ_FLAG | CLEAR_RN_PENDING |
                                       CLEAR_NRN_PENDING | SUPPRESS_RECEIPT | DEL_FOLDERS | DEL_MESSAGES)) == 0);
static_assert((IMAPSTORE_FORCE_SYNC & (MAPI_ASSOCIATED | MAPI_DEFERRED_ERRORS | SHOW_SOFT_DELETES)) == 0);
static_assert(((IMAPSTORE_SAVE_UPLOAD | IMAPSTORE_SAVE_OWNER_NAMES) &
               (KEEP_OPEN_READONLY | KEEP_OPEN_READWRITE | FORCE_SAVE | IMAPSTORE_FORCE_SYNC)) == 0);

}  // namespace
