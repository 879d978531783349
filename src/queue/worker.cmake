# The worker and its command objects. Sources are listed so that a command joins the build
# together with its entry in CreateCommand (worker/CommandFactory.cpp).
find_package(LibXml2 REQUIRED)
arvolin_library(queue_worker
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/worker/QueueWorker.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/worker/CommandFactory.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/worker/WorkerStrings.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/worker/RefusedLogin.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/commands/CKmailppCommand.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/commands/CKFolderCmd.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/commands/CKAppendCmd.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/commands/CKAppendByFile.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/commands/CKFetchCmd.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/commands/CKSetFlagCmd.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/commands/CKDeleteUidsCmd.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/commands/CKExpungeFolderCmd.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/commands/CKSyncInCmd.cpp
    # Folder, access-right, folder-property, credential and reconnect commands; SMTP sending;
    # the synchronous folder operations, the folder list and the free/busy trigger.
    ${CMAKE_CURRENT_SOURCE_DIR}/commands/CommandArguments.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/commands/FolderKind.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/commands/FolderType.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/commands/CKCreateFolderCmd.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/commands/CKDeleteFolderCmd.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/commands/CKRenameCmd.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/commands/CKSubscribeCmd.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/commands/CKUnsubscribeCmd.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/commands/CKGetAclCmd.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/commands/CKSetAclCmd.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/commands/CKGetFolderPropCmd.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/commands/CKSetFolderPropCmd.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/commands/CKSetCredCmd.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/commands/CKReconnectCommand.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/commands/CKFolderListCmd.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/commands/CKSMTPSession.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/worker/Reconnect.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/worker/DirectOps.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/worker/FolderList.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/worker/FreeBusy.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/worker/QueueWorkerSmtp.cpp
  DEPS queue imapclient settings platform_ui platform_win mail platform_net
  PRIVATE_DEPS LibXml2::LibXml2)
