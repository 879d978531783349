# The queue program's store, entries and queue object.
find_library(UUID_LIBRARY uuid REQUIRED)
find_package(OpenSSL 3 REQUIRED)
arvolin_library(queue
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/CDXMMapstore.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/FileStreamBuffer.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/IMAPQueue.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/InQueueIndex.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/LegacyStore.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/OwnCopies.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/QueueEntries.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/StoreHost.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/res/QueueStrings.cpp
  DEPS queue_contract imapclient settings platform_win platform_com platform_ui platform_pst OpenSSL::Crypto Threads::Threads
       ${UUID_LIBRARY})
