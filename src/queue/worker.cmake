# The worker and its command objects. Sources are listed so that a command joins the build
# together with its entry in CreateCommand (worker/CommandFactory.cpp).
find_package(LibXml2 REQUIRED)
arvolin_library(queue_worker
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/worker/QueueWorker.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/worker/CommandFactory.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/worker/WorkerStrings.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/commands/CKmailppCommand.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/commands/CKFolderCmd.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/commands/CKAppendCmd.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/commands/CKAppendByFile.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/commands/CKFetchCmd.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/commands/CKSetFlagCmd.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/commands/CKDeleteUidsCmd.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/commands/CKExpungeFolderCmd.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/commands/CKSyncInCmd.cpp
  DEPS queue imapclient settings platform_ui platform_win mail platform_net
  PRIVATE_DEPS LibXml2::LibXml2)
