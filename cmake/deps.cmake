# Third-party C libraries cross-built for the target from the sources that
# tools/setup-deps caches: libfdt, liblzma's XZ/LZMA2 decoder and the LZMA SDK
# encoder and decoder. They are built with everything else so that a change of
# flags or sources that breaks them shows at once.
include(${CMAKE_CURRENT_LIST_DIR}/deps-dir.cmake)
set(LIBFDT_DIR ${VESKA_DEPS_DIR}/libfdt)
set(XZ_DIR ${VESKA_DEPS_DIR}/xz-utils/src)
foreach(probe ${LIBFDT_DIR}/libfdt.h ${XZ_DIR}/liblzma/api/lzma.h ${LZMASDK_DIR}/LzmaEnc.c)
  if(NOT EXISTS ${probe})
    message(FATAL_ERROR "Third-party sources missing in ${VESKA_DEPS_DIR} "
      "(no ${probe}): run tools/setup-deps")
  endif()
endforeach()

# The kernel's code generation flags, without its warning set: the warnings of
# code we do not maintain are not ours to fix, except those that mean a C
# library routine is used without a declaration of ours.
set(DEPS_C_FLAGS ${KERNEL_COMMON_FLAGS})
list(FILTER DEPS_C_FLAGS EXCLUDE REGEX "^-W")
list(APPEND DEPS_C_FLAGS -Werror=implicit-function-declaration -Werror=implicit-int)

function(deps_library name)
  add_library(${name} STATIC ${ARGN})
  set_target_properties(${name} PROPERTIES LINKER_LANGUAGE C)
  target_compile_options(${name} PRIVATE ${DEPS_C_FLAGS})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/include/libc)
endfunction()

# --- libfdt: flattened device trees ---------------------------------------------
file(GLOB LIBFDT_SOURCES ${LIBFDT_DIR}/*.c)
deps_library(veska_libfdt ${LIBFDT_SOURCES})
target_include_directories(veska_libfdt PUBLIC ${LIBFDT_DIR})
# The kernel reads blobs through it in one place; its self-tests also
# build small blobs with it.
set_property(SOURCE ${CMAKE_SOURCE_DIR}/drivers/of/fdt.cpp ${CMAKE_SOURCE_DIR}/tests/kernel/drivers/of_selftest.cpp APPEND PROPERTY INCLUDE_DIRECTORIES
  ${LIBFDT_DIR} ${CMAKE_SOURCE_DIR}/include/libc)

# --- liblzma: XZ streams of LZMA2 blocks, decoding only -----------------------------
set(LIBLZMA_SOURCES
  liblzma/common/common.c
  liblzma/common/block_decoder.c
  liblzma/common/block_header_decoder.c
  liblzma/common/block_util.c
  liblzma/common/filter_common.c
  liblzma/common/filter_decoder.c
  liblzma/common/filter_flags_decoder.c
  liblzma/common/index_hash.c
  liblzma/common/stream_decoder.c
  liblzma/common/stream_buffer_decoder.c
  liblzma/common/stream_flags_common.c
  liblzma/common/stream_flags_decoder.c
  liblzma/common/vli_decoder.c
  liblzma/common/vli_size.c
  liblzma/check/check.c
  liblzma/check/crc32_fast.c
  liblzma/check/crc32_table.c
  liblzma/check/crc64_fast.c
  liblzma/check/crc64_table.c
  liblzma/lz/lz_decoder.c
  liblzma/lzma/lzma_decoder.c
  liblzma/lzma/lzma2_decoder.c)
list(TRANSFORM LIBLZMA_SOURCES PREPEND ${XZ_DIR}/)
deps_library(veska_liblzma ${LIBLZMA_SOURCES})
target_compile_definitions(veska_liblzma PRIVATE HAVE_CONFIG_H)
target_include_directories(veska_liblzma
  PUBLIC ${XZ_DIR}/liblzma/api
  PRIVATE ${CMAKE_SOURCE_DIR}/include/libc/liblzma
    ${XZ_DIR}/common
    ${XZ_DIR}/liblzma/common
    ${XZ_DIR}/liblzma/check
    ${XZ_DIR}/liblzma/lz
    ${XZ_DIR}/liblzma/lzma
    ${XZ_DIR}/liblzma/rangecoder
    # Headers only: the filter table names every filter's entry points.
    ${XZ_DIR}/liblzma/simple
    ${XZ_DIR}/liblzma/delta)

# The kernel's decoder interface is the one place that includes liblzma.
set_property(SOURCE ${CMAKE_SOURCE_DIR}/lib/xz/xz_dec_lzma.cpp APPEND PROPERTY INCLUDE_DIRECTORIES
  ${XZ_DIR}/liblzma/api ${CMAKE_SOURCE_DIR}/include/libc)

# --- LZMA SDK: LZMA encoder with its match finder, one-call decoder -------------
deps_library(veska_lzmasdk
  ${LZMASDK_DIR}/LzFind.c ${LZMASDK_DIR}/LzmaEnc.c ${LZMASDK_DIR}/LzmaDec.c)
# Single-threaded match finder.
target_compile_definitions(veska_lzmasdk PRIVATE _7ZIP_ST)
target_include_directories(veska_lzmasdk PUBLIC ${LZMASDK_DIR})
# The flash journalling file system's lzma compressor is its one caller.
set_property(SOURCE ${CMAKE_SOURCE_DIR}/fs/jffs2/compr_lzma.cpp APPEND PROPERTY INCLUDE_DIRECTORIES
  ${LZMASDK_DIR} ${CMAKE_SOURCE_DIR}/include/libc)
