# Host side: the board emulator, host tools, the portable library built for the
# host, host unit tests, boot scenarios, and the kernel images as a sub-build.
set(CMAKE_CXX_STANDARD 20)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(CMAKE_CXX_EXTENSIONS OFF)
if(NOT CMAKE_BUILD_TYPE)
  set(CMAKE_BUILD_TYPE RelWithDebInfo)
endif()

include(ExternalProject)
include(CTest)
find_package(GTest REQUIRED)
find_package(Python3 REQUIRED COMPONENTS Interpreter)

option(VESKA_SANITIZE "Build host code with ASan and UBSan" OFF)
set(HOST_WARNINGS -Wall -Wextra -Werror -Wno-unused-parameter)
if(VESKA_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

set(PRODUCTS ${CMAKE_SOURCE_DIR}/build)
set(TARGET_BUILD ${CMAKE_BINARY_DIR}/../target)

# --- the kernel images, cross-built ------------------------------------------
ExternalProject_Add(kernel
  SOURCE_DIR ${CMAKE_SOURCE_DIR}
  BINARY_DIR ${TARGET_BUILD}
  CMAKE_GENERATOR Ninja
  CMAKE_ARGS -DVESKA_TARGET=ON -DCMAKE_TOOLCHAIN_FILE=${CMAKE_SOURCE_DIR}/cmake/mips-toolchain.cmake
  BUILD_ALWAYS ON
  INSTALL_COMMAND ""
  USES_TERMINAL_BUILD ON)
set(VESKA_ELF ${TARGET_BUILD}/veska.elf)
set(VESKA_SELFTEST_ELF ${TARGET_BUILD}/veska-selftest.elf)

# --- portable library for the host --------------------------------------------
file(GLOB HOSTLIB_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/lib/*.cpp ${CMAKE_SOURCE_DIR}/crypto/*.cpp)
# Start-up code that needs nothing of the kernel but the library.
list(APPEND HOSTLIB_SOURCES ${CMAKE_SOURCE_DIR}/init/name_to_dev.cpp ${CMAKE_SOURCE_DIR}/init/initramfs.cpp)
# The network utilities' address parsers and rate limit.
list(APPEND HOSTLIB_SOURCES ${CMAKE_SOURCE_DIR}/net/core/utils.cpp)
add_library(veska_hostlib STATIC ${HOSTLIB_SOURCES})
target_include_directories(veska_hostlib PUBLIC ${CMAKE_SOURCE_DIR}/include)
target_compile_definitions(veska_hostlib PUBLIC VESKA_HOST)
target_compile_options(veska_hostlib PRIVATE ${HOST_WARNINGS} -fno-builtin -fno-strict-aliasing)

# Host stand-ins for the kernel services the library calls (allocation,
# printk, warnings): test support only.
file(GLOB HOSTSHIM_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/host/support/*.cpp)
add_library(veska_hostshim STATIC ${HOSTSHIM_SOURCES})
target_link_libraries(veska_hostshim PUBLIC veska_hostlib)
target_include_directories(veska_hostshim PUBLIC ${CMAKE_SOURCE_DIR}/tests/host/support)

# --- the board emulator -------------------------------------------------------
file(GLOB_RECURSE EMU_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/emu/*.cpp)
list(FILTER EMU_SOURCES EXCLUDE REGEX ".*/emu/main\\.cpp$")
# The board machine table is text that tools/mkflash reads too: it goes into
# the emulator as it stands, and a change to it configures again.
set(BOARD_MACHINES ${CMAKE_SOURCE_DIR}/emu/board/machines.txt)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${BOARD_MACHINES})
file(READ ${BOARD_MACHINES} BOARD_MACHINES_TEXT)
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/generated/board_machines_text.cpp
  CONTENT "namespace emu {\nextern const char kBoardMachinesText[];\nconst char kBoardMachinesText[] = R\"table(@BOARD_MACHINES_TEXT@)table\";\n}\n"
  @ONLY)
list(APPEND EMU_SOURCES ${CMAKE_BINARY_DIR}/generated/board_machines_text.cpp)
add_library(veska_emu_core STATIC ${EMU_SOURCES})
target_include_directories(veska_emu_core PUBLIC ${CMAKE_SOURCE_DIR}/emu)
target_compile_options(veska_emu_core PRIVATE ${HOST_WARNINGS})
# The processor runs every emulated instruction: -O3. Its executor is one
# function of threaded code (computed gotos), where global common-
# subexpression elimination merges the dispatches and costs more than it
# saves; the paths it calls measured best built the same way.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  file(GLOB EMU_CPU_SOURCES ${CMAKE_SOURCE_DIR}/emu/cpu*.cpp)
  set_source_files_properties(${EMU_CPU_SOURCES} PROPERTIES COMPILE_OPTIONS "-O3;-fno-gcse")
endif()
target_link_libraries(veska_emu_core PUBLIC fdt)
if(EXISTS ${CMAKE_SOURCE_DIR}/emu/main.cpp)
  add_executable(veska-emu ${CMAKE_SOURCE_DIR}/emu/main.cpp)
  target_link_libraries(veska-emu PRIVATE veska_emu_core)
  target_compile_options(veska-emu PRIVATE ${HOST_WARNINGS})
endif()

# --- host tools: one program per tools/*.cpp -------------------------------
file(GLOB TOOL_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tools/*.cpp)
foreach(src ${TOOL_SOURCES})
  get_filename_component(tool ${src} NAME_WE)
  add_executable(${tool} ${src})
  target_compile_options(${tool} PRIVATE ${HOST_WARNINGS})
endforeach()
# The flash journalling file system's lzma nodes on the host: the LZMA SDK
# built for the host from the very sources the kernel links.
include(${CMAKE_SOURCE_DIR}/cmake/deps-dir.cmake)
if(NOT EXISTS ${LZMASDK_DIR}/LzmaEnc.c)
  message(FATAL_ERROR "The LZMA SDK is missing in ${LZMASDK_DIR}: run tools/setup-deps")
endif()
add_library(host_lzmasdk STATIC ${LZMASDK_DIR}/LzFind.c ${LZMASDK_DIR}/LzmaEnc.c ${LZMASDK_DIR}/LzmaDec.c)
set_target_properties(host_lzmasdk PROPERTIES LINKER_LANGUAGE C)
target_compile_definitions(host_lzmasdk PRIVATE _7ZIP_ST)
target_compile_options(host_lzmasdk PRIVATE -w)
target_include_directories(host_lzmasdk PUBLIC ${LZMASDK_DIR})
target_link_libraries(jffs2-lzma PRIVATE host_lzmasdk)

# --- benchmarks: one program per tests/bench/*.cpp, run by `make bench` ------
file(GLOB BENCH_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/bench/*.cpp)
foreach(src ${BENCH_SOURCES})
  get_filename_component(b ${src} NAME_WE)
  add_executable(${b} ${src})
  target_link_libraries(${b} PRIVATE veska_emu_core)
  target_compile_options(${b} PRIVATE ${HOST_WARNINGS})
endforeach()

# --- host unit tests ------------------------------------------------------------
include(GoogleTest)
file(GLOB LIB_TEST_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/host/lib/*.cpp
  ${CMAKE_SOURCE_DIR}/tests/host/init/*.cpp)
if(LIB_TEST_SOURCES)
  add_executable(lib-tests ${LIB_TEST_SOURCES})
  target_link_libraries(lib-tests PRIVATE veska_hostshim GTest::gtest_main)
  gtest_discover_tests(lib-tests TEST_PREFIX "lib." DISCOVERY_TIMEOUT 60)
endif()
file(GLOB EMU_TEST_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/host/emu/*.cpp)
if(EMU_TEST_SOURCES)
  add_executable(emu-tests ${EMU_TEST_SOURCES})
  target_link_libraries(emu-tests PRIVATE veska_emu_core GTest::gtest_main)
  target_compile_definitions(emu-tests PRIVATE
    VESKA_TEST_CLANG="clang" VESKA_TEST_LLD="ld.lld")
  gtest_discover_tests(emu-tests TEST_PREFIX "emu." DISCOVERY_TIMEOUT 60)
endif()

# The test programs' formatting engine and SHA-256 (tests/user), on the host.
add_executable(user-rt-tests ${CMAKE_SOURCE_DIR}/tests/host/user/format_test.cpp
  ${CMAKE_SOURCE_DIR}/tests/user/lib/format.cpp
  ${CMAKE_SOURCE_DIR}/tests/host/user/sha256_test.cpp ${CMAKE_SOURCE_DIR}/tests/user/lib/sha256.cpp
  ${CMAKE_SOURCE_DIR}/tests/host/user/inet6_text_test.cpp ${CMAKE_SOURCE_DIR}/tests/user/lib/inet6_text.cpp)
target_include_directories(user-rt-tests PRIVATE ${CMAKE_SOURCE_DIR}/tests/user/include)
target_compile_options(user-rt-tests PRIVATE ${HOST_WARNINGS} -Wno-format -Wno-format-extra-args -fno-builtin)
target_link_libraries(user-rt-tests PRIVATE GTest::gtest_main)
gtest_discover_tests(user-rt-tests TEST_PREFIX "user." DISCOVERY_TIMEOUT 60)

# The frame fixtures of the packet-buffer and TCP self-tests are committed; they must
# be what their generator (Debian's scapy) makes today.
add_test(NAME tools.skb_fixtures COMMAND /usr/bin/python3 ${CMAKE_SOURCE_DIR}/tools/gen-skb-fixtures.py --check
  ${CMAKE_SOURCE_DIR}/tests/kernel/skb_fixtures.h)
add_test(NAME tools.tcp_fixtures COMMAND /usr/bin/python3 ${CMAKE_SOURCE_DIR}/tools/gen-tcp-fixtures.py --check
  ${CMAKE_SOURCE_DIR}/tests/kernel/tcp_fixtures.h)
add_test(NAME tools.offload_fixtures COMMAND /usr/bin/python3 ${CMAKE_SOURCE_DIR}/tools/gen-offload-fixtures.py --check
  ${CMAKE_SOURCE_DIR}/tests/kernel/offload_fixtures.h)

# The rules no compiler checks: one spelling of the IPv6 family, of the
# routing-netlink lock's assertion and of the IPv6 device downcast, and no
# test file imported by another script.
add_test(NAME tools.tree_rules COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tools/check-tree-rules
  ${CMAKE_SOURCE_DIR} --self-test)

# The docs' index lists every page, and every file:function the road of a
# frame names is still defined where it says.
add_test(NAME docs.check COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tests/docs/check_docs.py ${CMAKE_SOURCE_DIR})
# Each traced section of the road of a frame is the road its frame takes
# under the emulator's instruction trace.
add_test(NAME docs.road COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tests/docs/check_road.py)
set_tests_properties(docs.road PROPERTIES ENVIRONMENT
  "VESKA_EMU=${CMAKE_BINARY_DIR}/veska-emu;VESKA_ELF=${VESKA_ELF};VESKA_SELFTEST_ELF=${VESKA_SELFTEST_ELF}"
  TIMEOUT 300)
# The road check holds the page to its order: every swap of two neighbouring
# hops, in a copy of the page, fails it (on the same traces).
add_test(NAME docs.road_swaps COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tests/docs/check_road_swaps.py)
set_tests_properties(docs.road_swaps PROPERTIES ENVIRONMENT
  "VESKA_EMU=${CMAKE_BINARY_DIR}/veska-emu;VESKA_ELF=${VESKA_ELF};VESKA_SELFTEST_ELF=${VESKA_SELFTEST_ELF}"
  TIMEOUT 300)

# Builds reproduce: the kernel built again from a copy of the tree at another
# path is the same image byte for byte (tools/check-reproducible --full
# compares every image).
add_test(NAME tools.reproducible COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tools/check-reproducible
  --target-build ${TARGET_BUILD})
set_tests_properties(tools.reproducible PROPERTIES TIMEOUT 1800 COST 5000)
# The performance page's step tables add up to the figures they account for.
add_test(NAME docs.accounts COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tests/docs/check_accounts.py
         ${CMAKE_SOURCE_DIR} --self-test)

# --- boot scenarios and network tests: one ctest entry per tests/boot/*.py
# and tests/net/*.py, or one per part for a file that names its parts
# (`PARTS = ("a", "b")`, see tests/boot/veska_parts.py): "boot.NAME.PART".
# ctest's timeout is the last guard only: each test bounds its own work in
# the board's instructions and its waits on conditions, so the guard is
# many times what the longest entry takes on a quiet machine.
set(VESKA_TEST_ENV
  "VESKA_EMU=${CMAKE_BINARY_DIR}/veska-emu;VESKA_ELF=${VESKA_ELF};VESKA_SELFTEST_ELF=${VESKA_SELFTEST_ELF};VESKA_TOOLS=${CMAKE_BINARY_DIR};PYTHONPATH=${CMAKE_SOURCE_DIR}/tests/boot:${CMAKE_SOURCE_DIR}/tests")
set(VESKA_TEST_GUARD 1800)
function(veska_python_tests prefix dir)
  file(GLOB tests CONFIGURE_DEPENDS ${dir}/test_*.py)
  foreach(t ${tests})
    get_filename_component(name ${t} NAME_WE)
    string(REGEX REPLACE "^test_" "" name ${name})
    # The parts are read from the file: an edit of it configures again.
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${t})
    file(READ ${t} text)
    set(parts "")
    if(text MATCHES "\nPARTS = \\(([^)]*)\\)")
      string(REGEX MATCHALL "\"[A-Za-z0-9_]+\"" parts "${CMAKE_MATCH_1}")
    endif()
    if(parts)
      foreach(q ${parts})
        string(REPLACE "\"" "" p ${q})
        add_test(NAME ${prefix}.${name}.${p} COMMAND ${Python3_EXECUTABLE} ${t})
        set_tests_properties(${prefix}.${name}.${p} PROPERTIES
          ENVIRONMENT "${VESKA_TEST_ENV};VESKA_PART=${p}" TIMEOUT ${VESKA_TEST_GUARD})
      endforeach()
    else()
      add_test(NAME ${prefix}.${name} COMMAND ${Python3_EXECUTABLE} ${t})
      set_tests_properties(${prefix}.${name} PROPERTIES ENVIRONMENT "${VESKA_TEST_ENV}"
        TIMEOUT ${VESKA_TEST_GUARD})
    endif()
  endforeach()
endfunction()
veska_python_tests(boot ${CMAKE_SOURCE_DIR}/tests/boot)
veska_python_tests(net ${CMAKE_SOURCE_DIR}/tests/net)
# The self-test runs: each machine's five boots go three at a time, and the
# longest entries start first.
get_property(boot_tests DIRECTORY PROPERTY TESTS)
foreach(t ${boot_tests})
  if(t MATCHES "^boot\\.selftest_all\\.")
    set_tests_properties(${t} PROPERTIES PROCESSORS 3 COST 10000)
  endif()
endforeach()

# --- products in one place ------------------------------------------------------
add_custom_target(products ALL
  COMMAND ${CMAKE_COMMAND} -E make_directory ${PRODUCTS}
  COMMAND ${CMAKE_COMMAND} -E create_symlink ${VESKA_ELF} ${PRODUCTS}/veska.elf
  COMMAND ${CMAKE_COMMAND} -E create_symlink ${VESKA_SELFTEST_ELF} ${PRODUCTS}/veska-selftest.elf
  COMMAND ${CMAKE_COMMAND} -E create_symlink ${CMAKE_BINARY_DIR}/veska-emu ${PRODUCTS}/veska-emu
  DEPENDS kernel)
if(TARGET veska-emu)
  add_dependencies(products veska-emu)
endif()
include(${CMAKE_SOURCE_DIR}/cmake/fuzz.cmake)
