# Build helpers shared by every area.
include(GoogleTest)

set(ARVOLIN_WARNINGS -Wall -Wextra)
if(ARVOLIN_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "ARVOLIN_FUZZ needs clang (CC=clang CXX=clang++)")
  endif()
  # The fuzz targets link the sanitized libraries; each compiles its code under test with
  # -fsanitize=fuzzer itself.
  set(ARVOLIN_SANITIZE ON)
endif()
if(ARVOLIN_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

# Compressed debug sections: a full build with its tests is several times smaller on disk, and
# debuggers and the sanitizers' symbolizer read them as they are.
include(CheckCXXCompilerFlag)
check_cxx_compiler_flag(-gz ARVOLIN_HAVE_GZ)
if(ARVOLIN_HAVE_GZ)
  add_compile_options(-gz)
  add_link_options(-gz)
endif()

# Adds every direct subfolder of DIR that has a CMakeLists.txt, in name order.
function(arvolin_add_subdirectories dir)
  file(GLOB children RELATIVE ${PROJECT_SOURCE_DIR}/${dir} ${PROJECT_SOURCE_DIR}/${dir}/*)
  list(SORT children)
  foreach(child IN LISTS children)
    set(path ${PROJECT_SOURCE_DIR}/${dir}/${child})
    if(IS_DIRECTORY ${path} AND EXISTS ${path}/CMakeLists.txt AND NOT "${dir}/${child}" STREQUAL "src/platform"
       AND NOT "${dir}/${child}" STREQUAL "tests/platform")
      add_subdirectory(${path} ${CMAKE_BINARY_DIR}/${dir}/${child})
    endif()
  endforeach()
endfunction()

# The platform stand-ins are one shared library, libarvolin_platform.so (the role of the
# system DLLs): the host, the queue program and every plug-in share its class table, UI host,
# registry of open local stores and string tables. Each folder src/platform/<area> adds its
# sources to it; the target platform_<area> stays as a name that links the whole library.
# Plug-ins and the platform library are written to one folder, where the loader finds them.
set(ARVOLIN_PLUGIN_DIR ${CMAKE_BINARY_DIR}/lib)

function(arvolin_platform_library)
  add_library(arvolin_platform SHARED)
  target_include_directories(arvolin_platform PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_compile_options(arvolin_platform PRIVATE ${ARVOLIN_WARNINGS})
  target_link_libraries(arvolin_platform PUBLIC Threads::Threads ${CMAKE_DL_LIBS})
  set_target_properties(arvolin_platform PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${ARVOLIN_PLUGIN_DIR})
endfunction()

# arvolin_platform_area(NAME [DEPS ...] [PRIVATE_DEPS ...]): the current folder's sources join
# arvolin_platform; NAME becomes an interface target for it. Dependencies on other platform_*
# areas are dropped: they are the same library.
function(arvolin_platform_area name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  if(NOT A_SOURCES)
    file(GLOB_RECURSE A_SOURCES CONFIGURE_DEPENDS
         ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  endif()
  list(FILTER A_DEPS EXCLUDE REGEX "^platform_")
  list(FILTER A_PRIVATE_DEPS EXCLUDE REGEX "^platform_")
  target_sources(arvolin_platform PRIVATE ${A_SOURCES})
  target_link_libraries(arvolin_platform PUBLIC ${A_DEPS} PRIVATE ${A_PRIVATE_DEPS})
  add_library(${name} INTERFACE)
  target_link_libraries(${name} INTERFACE arvolin_platform)
endfunction()

# arvolin_plugin(NAME SOURCES ... [DEPS ...]): a module that the platform loads with dlopen
# (lib<NAME>.so in the plug-in folder). Only what the platform's ARVOLIN_EXPORT marks is
# visible; static libraries linked in (MapiWrapper, mail, ...) stay private to the module.
function(arvolin_plugin name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} MODULE ${A_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src)
  target_compile_options(${name} PRIVATE ${ARVOLIN_WARNINGS})
  target_link_libraries(${name} PRIVATE ${A_DEPS} arvolin_platform)
  target_link_options(${name} PRIVATE -Wl,--exclude-libs,ALL)
  set_target_properties(${name} PROPERTIES
    C_VISIBILITY_PRESET hidden CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON
    LIBRARY_OUTPUT_DIRECTORY ${ARVOLIN_PLUGIN_DIR})
endfunction()

# arvolin_library(NAME [SHARED] [SOURCES ...] [DEPS ...] [PRIVATE_DEPS ...])
# Without SOURCES, every .cpp/.c file of the current folder and its subfolders is compiled.
# Headers are included relative to src/ ("platform/com/hresult.h", "queue/CDXMMapstore.h").
# Under src/platform it makes a piece of the shared platform library (arvolin_platform_area).
function(arvolin_library name)
  if(name MATCHES "^platform_" AND CMAKE_CURRENT_SOURCE_DIR MATCHES "/src/platform/")
    arvolin_platform_area(${name} ${ARGN})
    return()
  endif()
  cmake_parse_arguments(A "SHARED" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  if(NOT A_SOURCES)
    file(GLOB_RECURSE A_SOURCES CONFIGURE_DEPENDS
         ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  endif()
  if(A_SHARED)
    add_library(${name} SHARED ${A_SOURCES})
  elseif(A_SOURCES)
    add_library(${name} STATIC ${A_SOURCES})
  else()
    add_library(${name} INTERFACE)
  endif()
  get_target_property(kind ${name} TYPE)
  if(kind STREQUAL "INTERFACE_LIBRARY")
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} INTERFACE ${A_DEPS})
  else()
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_compile_options(${name} PRIVATE ${ARVOLIN_WARNINGS})
    target_link_libraries(${name} PUBLIC ${A_DEPS} PRIVATE ${A_PRIVATE_DEPS})
  endif()
endfunction()

# The sources of every test program parse GoogleTest and much the same standard headers: they
# are parsed once, into one precompiled header that every test program reuses. The compile
# options and definitions are the test programs' own, or the compiler would not take it.
function(arvolin_test_pch)
  if(TARGET arvolin_test_pch)
    return()
  endif()
  # A program, so that it is compiled position-independent as the test programs are.
  set(source ${CMAKE_BINARY_DIR}/arvolin_test_pch.cpp)
  file(CONFIGURE OUTPUT ${source} CONTENT "// Only the precompiled header is made of this.\nint main() {}\n")
  add_executable(arvolin_test_pch ${source})
  arvolin_test_settings(arvolin_test_pch)
  target_link_libraries(arvolin_test_pch PRIVATE GTest::gtest Threads::Threads)
  target_precompile_headers(arvolin_test_pch PRIVATE <gtest/gtest.h> <algorithm> <atomic> <chrono> <cstdlib>
                            <cstring> <filesystem> <fstream> <functional> <map> <memory> <set> <string> <thread>
                            <vector>)
endfunction()

function(arvolin_test_settings name)
  target_compile_options(${name} PRIVATE ${ARVOLIN_WARNINGS} -Winvalid-pch)
  # The code under test is the libraries', built as the build type says. The tests' own code
  # compiles in under half the time unoptimised (with the sanitizers' instrumentation), and what
  # it does itself takes little of a test's time.
  if(CMAKE_BUILD_TYPE MATCHES "^(Release|RelWithDebInfo)$")
    target_compile_options(${name} PRIVATE -O0)
  endif()
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_compile_definitions(${name} PRIVATE ARVOLIN_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
                             ARVOLIN_BINARY_DIR="${CMAKE_BINARY_DIR}")
endfunction()

# arvolin_test(NAME SOURCES ... [DEPS ...] [LABELS ...] [SERIAL])
# One GoogleTest program; each test case becomes a ctest test. SERIAL keeps the program's
# tests from running beside other SERIAL tests (shared servers, fixed ports).
function(arvolin_test name)
  cmake_parse_arguments(A "SERIAL" "" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${A_SOURCES} ${PROJECT_SOURCE_DIR}/tests/support/hermetic_home.cpp)
  arvolin_test_settings(${name})
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  arvolin_test_pch()
  target_precompile_headers(${name} REUSE_FROM arvolin_test_pch)
  set(props TIMEOUT 600)
  if(A_LABELS)
    list(APPEND props LABELS "${A_LABELS}")
  endif()
  if(A_SERIAL)
    list(APPEND props RESOURCE_LOCK arvolin_serial)
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       PROPERTIES ${props})
endfunction()

# arvolin_bench(NAME SOURCES ... [DEPS ...]): a Google Benchmark program (never run by ctest).
function(arvolin_bench name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_compile_options(${name} PRIVATE ${ARVOLIN_WARNINGS})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PRIVATE ${A_DEPS} benchmark::benchmark Threads::Threads)
endfunction()


# arvolin_fuzzer(NAME SOURCES ... [DEPS ...] [SEEDS dir] [ARGS ...]): a libFuzzer program (clang
# builds with ARVOLIN_FUZZ=ON). SOURCES holds the harness and the code under test, which is
# compiled here with coverage instrumentation; DEPS supplies the rest. A ctest test labelled
# "fuzz" runs it for 30 seconds, keeping new inputs in the build tree and the seeds as they are.
function(arvolin_fuzzer name)
  cmake_parse_arguments(A "" "SEEDS" "SOURCES;DEPS;ARGS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src)
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined -fno-omit-frame-pointer
                         ${ARVOLIN_WARNINGS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(${name} PRIVATE ${A_DEPS})
  set(work ${CMAKE_CURRENT_BINARY_DIR}/${name}_corpus)
  file(MAKE_DIRECTORY ${work})
  add_test(NAME ${name}_bounded
           COMMAND ${name} -max_total_time=30 -rss_limit_mb=2048 -timeout=10 ${A_ARGS} ${work} ${A_SEEDS})
  set_tests_properties(${name}_bounded PROPERTIES LABELS fuzz TIMEOUT 120)
  # "fuzzers" builds the fuzz targets and what they link, not every program of the build.
  if(NOT TARGET fuzzers)
    add_custom_target(fuzzers)
  endif()
  add_dependencies(fuzzers ${name})
endfunction()

# arvolin_header_check(NAME DIR [DEPS ...]): every header under DIR compiled on its own, each in
# a generated source that includes only it, as the object library NAME. A header that leans on
# what its includer happened to include before it fails here rather than in a later caller.
function(arvolin_header_check name dir)
  cmake_parse_arguments(A "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE headers CONFIGURE_DEPENDS RELATIVE ${PROJECT_SOURCE_DIR}/src ${dir}/*.h)
  list(SORT headers)
  set(sources)
  foreach(header IN LISTS headers)
    string(MAKE_C_IDENTIFIER ${header} id)
    set(source ${CMAKE_CURRENT_BINARY_DIR}/${name}/${id}.cpp)
    file(CONFIGURE OUTPUT ${source} CONTENT "#include \"${header}\"\n" @ONLY)
    list(APPEND sources ${source})
  endforeach()
  add_library(${name} OBJECT ${sources})
  # Only whether it compiles matters: no optimising, no debug information.
  target_compile_options(${name} PRIVATE ${ARVOLIN_WARNINGS} -O0 -g0)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PRIVATE ${A_DEPS})
endfunction()
