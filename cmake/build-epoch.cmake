# The build's one date, so that the same tree gives the same images whenever
# and wherever it is built: SOURCE_DATE_EPOCH when the environment sets it,
# else the date of the tree's last commit, else a fixed date (a tree outside
# git). It becomes the version banner's date and is handed, as
# SOURCE_DATE_EPOCH, to every tool that writes a time into an image
# (mkinitramfs, mkfirmware, mkflash, mkimage, mksquashfs).
set(VESKA_FIXED_EPOCH 1700000000)
# What the environment said, for the Makefile: when SOURCE_DATE_EPOCH
# changes between two builds, it configures again.
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/source-date-epoch CONTENT "$ENV{SOURCE_DATE_EPOCH}")
if(DEFINED ENV{SOURCE_DATE_EPOCH} AND NOT "$ENV{SOURCE_DATE_EPOCH}" STREQUAL "")
  set(VESKA_BUILD_EPOCH "$ENV{SOURCE_DATE_EPOCH}")
  if(NOT VESKA_BUILD_EPOCH MATCHES "^[0-9]+$")
    message(FATAL_ERROR "SOURCE_DATE_EPOCH must be a count of seconds, not '${VESKA_BUILD_EPOCH}'")
  endif()
else()
  set(VESKA_BUILD_EPOCH ${VESKA_FIXED_EPOCH})
  find_package(Git QUIET)
  if(GIT_FOUND AND EXISTS ${CMAKE_SOURCE_DIR}/.git)
    execute_process(COMMAND ${GIT_EXECUTABLE} -C ${CMAKE_SOURCE_DIR} log -1 --format=%ct
      OUTPUT_VARIABLE commit_epoch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE git_rc)
    if(git_rc EQUAL 0 AND commit_epoch MATCHES "^[0-9]+$")
      set(VESKA_BUILD_EPOCH ${commit_epoch})
    endif()
    # A new commit or checkout configures again, so the date follows the tree.
    execute_process(COMMAND ${GIT_EXECUTABLE} -C ${CMAKE_SOURCE_DIR} rev-parse --absolute-git-dir
      OUTPUT_VARIABLE git_dir OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(git_dir AND EXISTS ${git_dir}/logs/HEAD)
      set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${git_dir}/logs/HEAD)
    endif()
  endif()
endif()
# string(TIMESTAMP) reads it from the environment.
set(ENV{SOURCE_DATE_EPOCH} ${VESKA_BUILD_EPOCH})
# The prefix of a command that runs an image tool with the build's date.
set(VESKA_WITH_EPOCH ${CMAKE_COMMAND} -E env SOURCE_DATE_EPOCH=${VESKA_BUILD_EPOCH})
# Paths inside the images (debug information, __FILE__ in messages and
# assertions) are relative to the tree, never where it is checked out.
# The third-party sources are named from the folder tools/setup-deps
# unpacks them in, which follows the builder's home.
include(${CMAKE_SOURCE_DIR}/cmake/deps-dir.cmake)
set(VESKA_PREFIX_MAP_FLAGS -ffile-prefix-map=${CMAKE_SOURCE_DIR}/= -ffile-prefix-map=${VESKA_DEPS_DIR}/=deps/)
# The assembler maps the names of preprocessed sources only in DWARF 4
# line tables: assembly sources keep that version.
set(VESKA_REPRO_COMPILE_FLAGS ${VESKA_PREFIX_MAP_FLAGS} $<$<COMPILE_LANGUAGE:ASM>:-gdwarf-4>)
# Kept beside the build for tools/check-reproducible, which builds the tree
# again elsewhere with the same date.
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/build-epoch CONTENT "${VESKA_BUILD_EPOCH}\n")
