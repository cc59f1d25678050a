# Where tools/setup-deps caches the third-party sources: the target's
# libraries are cross-built from them, and the host tools that must code data
# exactly as the kernel does are built from the same files.
if(DEFINED ENV{VESKA_CACHE})
  set(_veska_cache "$ENV{VESKA_CACHE}")
else()
  set(_veska_cache "$ENV{HOME}/.cache/veska")
endif()
set(VESKA_DEPS_DIR "${_veska_cache}/deps" CACHE PATH
  "Third-party sources for the target, as unpacked by tools/setup-deps")
set(LZMASDK_DIR ${VESKA_DEPS_DIR}/lzma-sdk)
