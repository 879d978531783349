# The worker and its command objects.
file(GLOB QUEUE_WORKER_SOURCES CONFIGURE_DEPENDS
     ${CMAKE_CURRENT_SOURCE_DIR}/worker/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/commands/*.cpp)
find_package(LibXml2 REQUIRED)
arvolin_library(queue_worker SOURCES ${QUEUE_WORKER_SOURCES}
  DEPS queue imapclient settings platform_ui platform_win mail platform_net
  PRIVATE_DEPS LibXml2::LibXml2)
