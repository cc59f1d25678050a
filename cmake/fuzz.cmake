# Fuzz target for the library's text parsers (tests/fuzz/parse_fuzz.cpp).
# The host build uses g++, which has no libFuzzer, so the target is compiled
# directly with clang, together with the library sources it exercises, under
# the address and undefined-behaviour sanitizers. ctest runs it for a
# bounded time as `fuzz.parsers`.
find_program(FUZZ_CLANGXX NAMES clang++ clang++-14)
set(FUZZ_USABLE OFF)
if(FUZZ_CLANGXX)
  set(probe_src ${CMAKE_BINARY_DIR}/fuzz-probe.cpp)
  file(WRITE ${probe_src}
    "extern \"C\" int LLVMFuzzerTestOneInput(const unsigned char *, unsigned long) { return 0; }\n")
  execute_process(COMMAND ${FUZZ_CLANGXX} -fsanitize=fuzzer ${probe_src} -o ${CMAKE_BINARY_DIR}/fuzz-probe
    RESULT_VARIABLE probe_rc OUTPUT_QUIET ERROR_QUIET)
  if(probe_rc EQUAL 0)
    set(FUZZ_USABLE ON)
  endif()
endif()

if(FUZZ_USABLE)
  set(FUZZ_SOURCES
    tests/fuzz/parse_fuzz.cpp
    lib/kstrtox.cpp lib/vsscanf.cpp lib/cmdline.cpp lib/argv_split.cpp lib/parser.cpp
    lib/vsprintf.cpp lib/vsprintf_pointer.cpp
    lib/ctype.cpp lib/string.cpp lib/string_helpers.cpp lib/hexdump.cpp lib/div64.cpp lib/find_bit.cpp
    lib/up_interim.cpp
    tests/host/support/host_shim.cpp)
  list(TRANSFORM FUZZ_SOURCES PREPEND ${CMAKE_SOURCE_DIR}/)
  file(GLOB FUZZ_HEADERS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/include/veska/*.h ${CMAKE_SOURCE_DIR}/lib/*.h)
  set(FUZZ_BIN ${CMAKE_BINARY_DIR}/parse-fuzz)
  add_custom_command(OUTPUT ${FUZZ_BIN}
    COMMAND ${FUZZ_CLANGXX} -std=c++20 -DVESKA_HOST -g -O1
      -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined
      -Wno-macro-redefined
      -I${CMAKE_SOURCE_DIR}/include -I${CMAKE_SOURCE_DIR}/tests/host/support
      ${FUZZ_SOURCES} -o ${FUZZ_BIN}
    DEPENDS ${FUZZ_SOURCES} ${FUZZ_HEADERS}
    COMMENT "Building the parser fuzz target with clang")
  add_custom_target(fuzz-parsers ALL DEPENDS ${FUZZ_BIN})
  add_test(NAME fuzz.parsers
    COMMAND ${FUZZ_BIN} -max_total_time=20 -runs=2000000 -rss_limit_mb=1024 -print_final_stats=1)
  set_tests_properties(fuzz.parsers PROPERTIES TIMEOUT 120)

  # The flash partition parsers over mutated images (tests/fuzz/mtd_parsers_fuzz.cpp).
  set(MTD_FUZZ_SOURCES
    tests/fuzz/mtd_parsers_fuzz.cpp
    drivers/mtd/parsers/mtdsplit.cpp drivers/mtd/parsers/mtdsplit_fw.cpp drivers/mtd/parsers/redboot.cpp
    drivers/mtd/parsers/myloader.cpp drivers/mtd/parsers/tplinkpart.cpp
    lib/vsprintf.cpp lib/vsprintf_pointer.cpp lib/ctype.cpp lib/string.cpp lib/kstrtox.cpp lib/div64.cpp
    lib/string_helpers.cpp lib/hexdump.cpp lib/find_bit.cpp lib/up_interim.cpp
    tests/host/support/host_shim.cpp)
  list(TRANSFORM MTD_FUZZ_SOURCES PREPEND ${CMAKE_SOURCE_DIR}/)
  file(GLOB MTD_FUZZ_HEADERS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/drivers/mtd/parsers/*.h)
  set(MTD_FUZZ_BIN ${CMAKE_BINARY_DIR}/mtd-parse-fuzz)
  add_custom_command(OUTPUT ${MTD_FUZZ_BIN}
    COMMAND ${FUZZ_CLANGXX} -std=c++20 -DVESKA_HOST -g -O1
      -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined
      -Wno-macro-redefined
      -I${CMAKE_SOURCE_DIR}/include -I${CMAKE_SOURCE_DIR}/tests/host/support
      ${MTD_FUZZ_SOURCES} -o ${MTD_FUZZ_BIN}
    DEPENDS ${MTD_FUZZ_SOURCES} ${FUZZ_HEADERS} ${MTD_FUZZ_HEADERS}
    COMMENT "Building the flash parser fuzz target with clang")
  add_custom_target(fuzz-mtd-parsers ALL DEPENDS ${MTD_FUZZ_BIN})
  add_test(NAME fuzz.mtd_parsers
    COMMAND ${MTD_FUZZ_BIN} -max_total_time=20 -runs=2000000 -rss_limit_mb=1024 -max_len=70000
      -dict=${CMAKE_SOURCE_DIR}/tests/fuzz/mtd_parsers.dict
      -print_final_stats=1)
  set_tests_properties(fuzz.mtd_parsers PROPERTIES TIMEOUT 120)
else()
  message(STATUS "clang with libFuzzer not found: fuzz.parsers is not built")
endif()
