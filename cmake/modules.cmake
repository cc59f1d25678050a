# The test modules of tests/modules: relocatable MIPS objects built with
# clang (build/target/modules/NAME.ko), the bad images made from them, and
# the archive that carries them under /lib/modules with the module checks
# as /init and the test module helper as /sbin/modprobe.
set(MODULES_DIR ${CMAKE_SOURCE_DIR}/tests/modules)
set(MODULES_OUT ${CMAKE_BINARY_DIR}/modules)
set(MODULE_FLAGS --target=mips -march=mips32r2 -EB -mno-abicalls -fno-pic -G0 -msoft-float -ffreestanding
  -fno-common -nostdinc -isystem ${CLANG_RESOURCE_DIR}/include -I${MODULES_DIR}/include -O2 -Wall -Wextra -Werror
  -Wno-unused-parameter ${VESKA_PREFIX_MAP_FLAGS})
set(MODULE_CXX_FLAGS -std=c++20 -fno-exceptions -fno-rtti -fno-threadsafe-statics -fno-use-cxa-atexit
  -fno-asynchronous-unwind-tables -fno-unwind-tables)

# test_module(NAME [KERNEL_HEADERS] [DEFINE D] SOURCES...): NAME.ko from
# the sources, linked with ld.lld -r when there are several. KERNEL_HEADERS
# lets the sources include the kernel's own headers; DEFINE is a -D word.
set(TEST_MODULES)
function(test_module name)
  cmake_parse_arguments(A "KERNEL_HEADERS" "DEFINE" "" ${ARGN})
  set(extra)
  if(A_DEFINE)
    list(APPEND extra -D${A_DEFINE})
  endif()
  if(A_KERNEL_HEADERS)
    set(extra -DVESKA_KERNEL -I${CMAKE_SOURCE_DIR}/include -I${CMAKE_SOURCE_DIR}/arch/mips/include
      -I${CMAKE_BINARY_DIR}/generated)
  endif()
  set(objs)
  foreach(src ${A_UNPARSED_ARGUMENTS})
    get_filename_component(base ${src} NAME_WE)
    get_filename_component(ext ${src} EXT)
    set(obj ${MODULES_OUT}/${name}-${base}.o)
    if(ext STREQUAL ".cpp")
      set(lang_flags ${MODULE_CXX_FLAGS})
    else()
      set(lang_flags)
    endif()
    add_custom_command(OUTPUT ${obj}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${MODULES_OUT}
      COMMAND ${CMAKE_CXX_COMPILER} ${MODULE_FLAGS} ${extra} ${lang_flags} -MD -MF ${obj}.d -c ${MODULES_DIR}/${src}
        -o ${obj}
      DEPENDS ${MODULES_DIR}/${src} ${MODULES_DIR}/include/vmod.h ${MODULES_DIR}/include/vmod_asm.h
      # The headers a source includes (the kernel's own, for some) rebuild it.
      DEPFILE ${obj}.d
      COMMAND_EXPAND_LISTS
      COMMENT "Compiling test module source ${src}")
    list(APPEND objs ${obj})
  endforeach()
  list(LENGTH objs n)
  if(n EQUAL 1)
    add_custom_command(OUTPUT ${MODULES_OUT}/${name}.ko
      COMMAND ${CMAKE_COMMAND} -E copy ${objs} ${MODULES_OUT}/${name}.ko
      DEPENDS ${objs})
  else()
    add_custom_command(OUTPUT ${MODULES_OUT}/${name}.ko
      COMMAND ld.lld -m elf32btsmip -r -o ${MODULES_OUT}/${name}.ko ${objs}
      DEPENDS ${objs}
      COMMENT "Linking test module ${name}")
  endif()
  set(TEST_MODULES ${TEST_MODULES} ${name} PARENT_SCOPE)
endfunction()

test_module(vtest_basic basic.cpp)
test_module(vtest_user user.cpp)
test_module(vtest_user2 DEFINE VMOD_USER=vtest_user2 user.cpp)
test_module(vtest_noexit noexit.cpp)
test_module(vtest_enodev enodev.cpp)
test_module(vtest_positive positive.cpp)
test_module(vtest_unknown unknown.cpp)
test_module(vtest_dupexport dupexport.cpp)
test_module(vtest_pair pair.S)
test_module(vtest_slow slow.cpp)
test_module(vtest_fixup fixup.S)
test_module(vtest_crypto KERNEL_HEADERS crypto.cpp)
test_module(vtest_relay KERNEL_HEADERS relay.cpp)
test_module(vtest_nf_hook KERNEL_HEADERS nf_hook.cpp)
test_module(vtest_tunl KERNEL_HEADERS tunl.cpp)
test_module(vtest_xfrm_km KERNEL_HEADERS xfrm_km.cpp)
test_module(vtest_esp KERNEL_HEADERS esp.cpp)
test_module(vtest_xfrm_mode KERNEL_HEADERS xfrm_mode.cpp)
test_module(vtest_usbphy KERNEL_HEADERS usbphy.cpp)
test_module(vtest_usbphy_user KERNEL_HEADERS usbphy_user.cpp)
test_module(vtest_power KERNEL_HEADERS power.cpp)
test_module(vtest_wlan KERNEL_HEADERS wlan.cpp)
test_module(vtest_hi16 hi16.S)
test_module(vtest_r26 r26.S)
test_module(vtest_common common.S)

set(module_files)
foreach(m ${TEST_MODULES})
  list(APPEND module_files ${MODULES_OUT}/${m}.ko)
endforeach()

# The bad images, made from good ones by the project's own script.
set(BAD_MODULES truncated machine n32 fp64 norecord stripped rela symindex shndx stname strtab_nul shlink shinfo
  reloffset name_unterminated rtype lo16 bss)
set(bad_files)
foreach(b ${BAD_MODULES})
  list(APPEND bad_files ${MODULES_OUT}/bad_${b}.ko)
endforeach()
add_custom_command(OUTPUT ${bad_files}
  COMMAND /usr/bin/python3 ${MODULES_DIR}/mkbad.py ${MODULES_OUT} ${MODULES_OUT}/vtest_basic.ko ${MODULES_OUT}/vtest_pair.ko
  DEPENDS ${MODULES_DIR}/mkbad.py ${MODULES_OUT}/vtest_basic.ko ${MODULES_OUT}/vtest_pair.ko
  COMMENT "Making the bad test module images")
add_custom_target(test-modules ALL DEPENDS ${module_files} ${bad_files})

set(modules_args)
foreach(f ${module_files} ${bad_files})
  get_filename_component(fname ${f} NAME)
  list(APPEND modules_args /lib/modules/${fname}=${f})
endforeach()
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/modules.cpio
  COMMAND ${VESKA_WITH_EPOCH} ${CMAKE_SOURCE_DIR}/tools/mkinitramfs ${CMAKE_BINARY_DIR}/modules.cpio
    /init=${USER_OUT}/module_check /sbin/modprobe=${USER_OUT}/modprobe ${modules_args}
  DEPENDS ${module_files} ${bad_files} ${USER_OUT}/module_check ${USER_OUT}/modprobe
    ${CMAKE_SOURCE_DIR}/tools/mkinitramfs
  COMMENT "Packing modules.cpio")
add_custom_target(modules.cpio-archive ALL DEPENDS ${CMAKE_BINARY_DIR}/modules.cpio)
