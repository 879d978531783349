# The queue program: the bus face, QueueApp, start-up and registration, the tray dialog.
find_package(sdbus-c++ REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(SYSTEMD REQUIRED IMPORTED_TARGET libsystemd)

# What clients link to reach the program over the bus.
arvolin_library(queue_proxy
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/proxy/QueueBus.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/proxy/QueueProxy.cpp
  DEPS queue_contract platform_com platform_win SDBusCpp::sdbus-c++ PkgConfig::SYSTEMD)

# The program's bus face, usable with any IQueueApp implementation.
arvolin_library(queue_stub
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/app/MessageLoop.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/app/QueueStub.cpp
  DEPS queue_proxy SDBusCpp::sdbus-c++)

install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/app/com.zemtra.Dravix.xml DESTINATION share/dbus-1/interfaces)

# QueueApp, the tray dialog, start-up and registration.
arvolin_library(queue_app
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/app/CIMAPQueueApp.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/app/CDravixDlg.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/app/DravixStrings.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/app/DravixModule.cpp
  DEPS queue_stub queue queue_worker settings platform_ui platform_win platform_com)

add_executable(dravix ${CMAKE_CURRENT_SOURCE_DIR}/app/main.cpp)
target_compile_options(dravix PRIVATE ${ARVOLIN_WARNINGS})
target_link_libraries(dravix PRIVATE queue_app)
install(TARGETS dravix RUNTIME DESTINATION bin)

# A small client: logs a store on over the bus and prints the output entries.
add_executable(dravix-demo ${CMAKE_CURRENT_SOURCE_DIR}/app/dravix_demo.cpp)
target_compile_options(dravix-demo PRIVATE ${ARVOLIN_WARNINGS})
target_link_libraries(dravix-demo PRIVATE queue_proxy)
install(TARGETS dravix-demo RUNTIME DESTINATION bin)
