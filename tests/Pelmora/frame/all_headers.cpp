// Every header of the provider compiles on its own and together, and the classes have the
// shape their callers rely on: the interface a wrapper hands out is its first base, and the
// abstract bases stay abstract.
#include "Pelmora/AccountSettings.h"
#include "Pelmora/ClientAdviseSink.h"
#include "Pelmora/ClientLogon.h"
#include "Pelmora/ClientMapiAttach.h"
#include "Pelmora/ClientMapiContainer.h"
#include "Pelmora/ClientMapiFolder.h"
#include "Pelmora/ClientMapiMessage.h"
#include "Pelmora/ClientMapiProp.h"
#include "Pelmora/ClientMapiStorage.h"
#include "Pelmora/ClientMapiStream.h"
#include "Pelmora/ClientMapiTable.h"
#include "Pelmora/ClientMsgStore.h"
#include "Pelmora/ClientProvider.h"
#include "Pelmora/DlgConnect.h"
#include "Pelmora/DlgDeinstall.h"
#include "Pelmora/DlgPstMissing.h"
#include "Pelmora/EntryIDTranslation.h"
#include "Pelmora/ErrorRename.h"
#include "Pelmora/FileNames.h"
#include "Pelmora/HelpFunctions.h"
#include "Pelmora/ImportedAccount.h"
#include "Pelmora/MAPIProfileHelper.h"
#include "Pelmora/MapiSvcInf.h"
#include "Pelmora/MsgStoreProxy.h"
#include "Pelmora/PasswordDialog.h"
#include "Pelmora/PelmoraExports.h"
#include "Pelmora/PelmoraInterfaces.h"
#include "Pelmora/ProfileProps.h"
#include "Pelmora/ProviderModule.h"
#include "Pelmora/ServiceEntry.h"
#include "Pelmora/StoreEntryID.h"
#include "Pelmora/StoreProps.h"
#include "Pelmora/Trace.h"
#include "Pelmora/sync/SyncEngine.h"

#include <type_traits>

namespace {

// The pointer handed to MAPI is that of the first base, so both faces share one object.
template <class Interface, class Wrapper>
constexpr bool FirstBaseIs() {
  return std::is_base_of_v<Interface, Wrapper> && std::is_base_of_v<CClientMapiProp, Wrapper>;
}

static_assert(std::is_abstract_v<CClientMapiProp>);
static_assert(std::is_abstract_v<CClientMapiContainer>);
static_assert(FirstBaseIs<IMAPIFolder, CClientMapiFolder>());
static_assert(std::is_base_of_v<CClientMapiContainer, CClientMapiFolder>);
static_assert(FirstBaseIs<IMessage, CClientMapiMessage>());
static_assert(std::is_base_of_v<ISmtpSubmit, CClientMapiMessage>);
static_assert(FirstBaseIs<IAttach, CClientMapiAttach>());
static_assert(FirstBaseIs<IMsgStore, CClientMsgStore>());
static_assert(std::is_base_of_v<IMSProvider, CClientProvider>);
static_assert(std::is_base_of_v<IMSLogon, CClientLogon>);
static_assert(std::is_base_of_v<IMAPIAdviseSink, CClientAdviseSink>);
static_assert(std::is_base_of_v<IMAPITable, CClientMapiTable>);
static_assert(std::is_base_of_v<IStream, CClientMapiStream>);
static_assert(std::is_base_of_v<IStorage, CClientMapiStorage>);
static_assert(std::is_base_of_v<IMsgStore, CMsgStoreProxy>);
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
