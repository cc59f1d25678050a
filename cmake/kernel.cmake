# The kernel images: build/veska.elf and build/veska-selftest.elf.
set(CMAKE_CXX_STANDARD 20)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(CMAKE_CXX_EXTENSIONS OFF)
include(${CMAKE_SOURCE_DIR}/cmake/build-epoch.cmake)

execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-resource-dir
  OUTPUT_VARIABLE CLANG_RESOURCE_DIR OUTPUT_STRIP_TRAILING_WHITESPACE)

set(KERNEL_ARCH_FLAGS
  -march=mips32r2 -EB -msoft-float -mno-abicalls -fno-pic -G0 -mno-check-zero-division)
set(KERNEL_COMMON_FLAGS
  ${KERNEL_ARCH_FLAGS}
  -ffreestanding -nostdinc -isystem ${CLANG_RESOURCE_DIR}/include
  -fno-builtin -fno-common -fno-stack-protector -fno-strict-aliasing
  -ffunction-sections -fdata-sections
  -O2 -g -fomit-frame-pointer -Wall -Wextra -Werror -Wno-unused-parameter
  ${VESKA_REPRO_COMPILE_FLAGS})
set(KERNEL_CXX_FLAGS
  -fno-exceptions -fno-rtti -fno-threadsafe-statics -fno-use-cxa-atexit
  -fno-asynchronous-unwind-tables -fno-unwind-tables
  -Wglobal-constructors -Wno-c99-designator)

# Kernel sources: every .cpp and .S below the kernel's folders. Self-test
# sources live in tests/kernel/ and go only into the self-test image.
set(KERNEL_DIRS arch/mips init kernel mm fs block crypto lib drivers net ipc security)
set(KERNEL_SOURCES)
foreach(dir ${KERNEL_DIRS})
  file(GLOB_RECURSE found CONFIGURE_DEPENDS
    ${CMAKE_SOURCE_DIR}/${dir}/*.cpp ${CMAKE_SOURCE_DIR}/${dir}/*.S)
  list(APPEND KERNEL_SOURCES ${found})
endforeach()
# They sit in folders by subsystem and link, and so run, in the order of
# their file names, whatever the folder.
# sort_by_file_name(VAR): VAR's paths in the order of their file names,
# whatever their folders.
function(sort_by_file_name var)
  set(keyed)
  foreach(src ${${var}})
    get_filename_component(name ${src} NAME)
    list(APPEND keyed "${name}|${src}")
  endforeach()
  list(SORT keyed)
  list(TRANSFORM keyed REPLACE "^[^|]*\\|" "")
  set(${var} ${keyed} PARENT_SCOPE)
endfunction()
file(GLOB_RECURSE SELFTEST_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/kernel/*.cpp)
sort_by_file_name(SELFTEST_SOURCES)

# The version banner is a build-time text. Its user and host are fixed
# unless VESKA_BUILD_USER and VESKA_BUILD_HOST name others, so the machine
# that builds an image does not change it.
if(DEFINED ENV{VESKA_BUILD_USER} AND NOT "$ENV{VESKA_BUILD_USER}" STREQUAL "")
  set(BUILD_USER $ENV{VESKA_BUILD_USER})
else()
  set(BUILD_USER veska)
endif()
if(DEFINED ENV{VESKA_BUILD_HOST} AND NOT "$ENV{VESKA_BUILD_HOST}" STREQUAL "")
  set(BUILD_HOST $ENV{VESKA_BUILD_HOST})
else()
  set(BUILD_HOST builder)
endif()
execute_process(COMMAND ${CMAKE_CXX_COMPILER} --version
  OUTPUT_VARIABLE CC_VERSION_FULL OUTPUT_STRIP_TRAILING_WHITESPACE)
string(REGEX REPLACE "\n.*" "" CC_VERSION_LINE "${CC_VERSION_FULL}")
string(TIMESTAMP BUILD_DATE "%a %b %d %H:%M:%S UTC %Y" UTC)
set(BUILD_NUMBER 1)
configure_file(${CMAKE_SOURCE_DIR}/init/compile.h.in ${CMAKE_BINARY_DIR}/generated/veska/compile.h @ONLY)

# The boards' order is the machine table's: the kernel's table takes its
# rows in the order of the ids there (arch/mips/ath79/machtypes.cpp).
set(BOARD_MACHINES ${CMAKE_SOURCE_DIR}/emu/board/machines.txt)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${BOARD_MACHINES})
file(READ ${BOARD_MACHINES} board_machines_text)
string(REGEX MATCHALL "(^|\n)[A-Za-z0-9][^ \t\n]*" board_ids "${board_machines_text}")
set(BOARD_ROWS "")
foreach(id ${board_ids})
  string(STRIP "${id}" id)
  string(APPEND BOARD_ROWS "ROW(\"${id}\"),\n")
endforeach()
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/generated/board_rows.inc CONTENT "${BOARD_ROWS}")

math(EXPR VESKA_RELEASE_CODE "${VESKA_RELEASE_MAJOR} * 65536 + ${VESKA_RELEASE_MINOR} * 256 + ${VESKA_RELEASE_PATCH}")

function(kernel_target_flags tgt)
  target_include_directories(${tgt} PRIVATE
    ${CMAKE_SOURCE_DIR}/include ${CMAKE_SOURCE_DIR}/arch/mips/include ${CMAKE_BINARY_DIR}/generated)
  target_compile_options(${tgt} PRIVATE
    ${KERNEL_COMMON_FLAGS}
    $<$<COMPILE_LANGUAGE:CXX>:${KERNEL_CXX_FLAGS}>
    $<$<COMPILE_LANGUAGE:ASM>:-D__ASSEMBLY__>)
  # The delay-slot filler also fills from after a call and from a branch's
  # targets: a slot it fills is an instruction fewer. Filling from the
  # targets is safe only because no ll/sc loop of the compiler's own is left
  # for it to reach: its search takes the first instruction after such a
  # loop into the delay slot of the loop's retry branch (the loop is made
  # after register allocation and its liveness is not seen), so every failed
  # sc, after any interrupt between ll and sc, runs it once more; a loop
  # counter there skips the loop's last element. The kernel's atomic
  # read-modify-writes are therefore loops of its own in inline assembly
  # (include/veska/llsc.h), out of the filler's reach, and
  # boot.atomic_retry_slots checks both images and the modules for any loop
  # whose body or retry slot does not give one result however often it
  # runs, or that it cannot read. A call in tail position to
  # the image's own code (VESKA_IN_IMAGE, see include/veska/compiler.h)
  # becomes a jump: the return address stays the caller's and one return is
  # not run.
  target_compile_options(${tgt} PRIVATE
    "SHELL:-mllvm -disable-mips-df-forward-search=false" "SHELL:-mllvm -disable-mips-df-succbb-search=false"
    "SHELL:-mllvm -mips-tail-calls=1")
  target_compile_definitions(${tgt} PRIVATE VESKA_KERNEL VESKA_IN_IMAGE VESKA_RELEASE_CODE=${VESKA_RELEASE_CODE})
endfunction()

# The vDSO: a one-page shared object, linked on its own and included whole
# into the kernel's data by arch/mips/kernel/vdso_image.S.
set(VDSO_DIR ${CMAKE_SOURCE_DIR}/arch/mips/vdso)
set(VDSO_OUT ${CMAKE_BINARY_DIR}/vdso)
add_custom_command(OUTPUT ${VDSO_OUT}/vdso.so
  COMMAND ${CMAKE_COMMAND} -E make_directory ${VDSO_OUT}
  COMMAND ${CMAKE_CXX_COMPILER} --target=mips-unknown-elf -march=mips32r2 -EB -mabicalls -fno-pic
    -x assembler-with-cpp -DVESKA_VERSION_CODE=${VESKA_RELEASE_CODE} -c ${VDSO_DIR}/vdso-text.asm -o ${VDSO_OUT}/vdso.o
  COMMAND ld.lld -m elf32btsmip -shared -soname veska-vdso.so.1 --hash-style=sysv --build-id=sha1
    -z norelro -z noseparate-code -T ${VDSO_DIR}/vdso.lds --version-script ${VDSO_DIR}/vdso.map
    -o ${VDSO_OUT}/vdso.so ${VDSO_OUT}/vdso.o
  DEPENDS ${VDSO_DIR}/vdso-text.asm ${VDSO_DIR}/vdso.lds ${VDSO_DIR}/vdso.map
  COMMENT "Linking the vDSO")
set_source_files_properties(${CMAKE_SOURCE_DIR}/arch/mips/kernel/vdso_image.S PROPERTIES
  OBJECT_DEPENDS ${VDSO_OUT}/vdso.so INCLUDE_DIRECTORIES ${VDSO_OUT})

# The PHY drivers (drivers/net/phy) and the switch chip drivers
# (drivers/net/switch) register at one initcall level, in link order, and
# the first registered driver whose identifier matches binds a PHY: a
# switch's PHY driver (ar8216.cpp) must come before the PHY drivers that
# match the same identifiers (at803x.cpp). The two folders link as one, in
# the order of their file names.
set(PHY_SWITCH_SOURCES ${KERNEL_SOURCES})
list(FILTER PHY_SWITCH_SOURCES INCLUDE REGEX "/drivers/net/(phy|switch)/[^/]+$")
list(GET PHY_SWITCH_SOURCES 0 first)
list(FIND KERNEL_SOURCES ${first} at)
list(REMOVE_ITEM KERNEL_SOURCES ${PHY_SWITCH_SOURCES})
sort_by_file_name(PHY_SWITCH_SOURCES)
list(INSERT KERNEL_SOURCES ${at} ${PHY_SWITCH_SOURCES})

# The device reference count is built once for each image: the self-test
# image also counts the references of each kind of holder.
set(DEV_REFCNT_SOURCE ${CMAKE_SOURCE_DIR}/net/core/dev_refcnt.cpp)
list(REMOVE_ITEM KERNEL_SOURCES ${DEV_REFCNT_SOURCE})
add_library(kernel_objs OBJECT ${KERNEL_SOURCES})
kernel_target_flags(kernel_objs)
add_library(dev_refcnt_objs OBJECT ${DEV_REFCNT_SOURCE})
kernel_target_flags(dev_refcnt_objs)
add_library(dev_refcnt_selftest_objs OBJECT ${DEV_REFCNT_SOURCE})
kernel_target_flags(dev_refcnt_selftest_objs)
target_compile_definitions(dev_refcnt_selftest_objs PRIVATE VESKA_SELFTEST)
# SHA-1's eighty unrolled rounds: with the instructions kept in source order
# before register allocation, the message schedule's sixteen words stay in
# registers; the default order starts the schedule's exclusive ors early
# and spills some seventy values to the stack.
set_source_files_properties(${CMAKE_SOURCE_DIR}/lib/sha1.cpp PROPERTIES
  COMPILE_OPTIONS "-mllvm;-pre-RA-sched=source")
# The device-tree self-tests walk a tree dtc compiles from their source.
set(OF_SELFTEST_DIR ${CMAKE_SOURCE_DIR}/tests/kernel/of)
set(OF_SELFTEST_OUT ${CMAKE_BINARY_DIR}/of-selftest)
add_custom_command(OUTPUT ${OF_SELFTEST_OUT}/of_selftest.dtb
  COMMAND ${CMAKE_COMMAND} -E make_directory ${OF_SELFTEST_OUT}
  COMMAND dtc -q -I dts -O dtb -o ${OF_SELFTEST_OUT}/of_selftest.dtb ${OF_SELFTEST_DIR}/of_selftest.dts
  DEPENDS ${OF_SELFTEST_DIR}/of_selftest.dts
  COMMENT "Compiling the self-test device tree")
set_source_files_properties(${OF_SELFTEST_DIR}/of_selftest_blob.S PROPERTIES
  OBJECT_DEPENDS ${OF_SELFTEST_OUT}/of_selftest.dtb INCLUDE_DIRECTORIES ${OF_SELFTEST_OUT})
list(APPEND SELFTEST_SOURCES ${OF_SELFTEST_DIR}/of_selftest_blob.S)
add_custom_command(OUTPUT ${OF_SELFTEST_OUT}/switch_selftest.dtb
  COMMAND ${CMAKE_COMMAND} -E make_directory ${OF_SELFTEST_OUT}
  COMMAND dtc -q -I dts -O dtb -o ${OF_SELFTEST_OUT}/switch_selftest.dtb ${OF_SELFTEST_DIR}/switch_selftest.dts
  DEPENDS ${OF_SELFTEST_DIR}/switch_selftest.dts
  COMMENT "Compiling the switch self-test tree")
set_source_files_properties(${OF_SELFTEST_DIR}/switch_selftest_blob.S PROPERTIES
  OBJECT_DEPENDS ${OF_SELFTEST_OUT}/switch_selftest.dtb INCLUDE_DIRECTORIES ${OF_SELFTEST_OUT})
list(APPEND SELFTEST_SOURCES ${OF_SELFTEST_DIR}/switch_selftest_blob.S)
add_custom_command(OUTPUT ${OF_SELFTEST_OUT}/leds_selftest.dtb
  COMMAND ${CMAKE_COMMAND} -E make_directory ${OF_SELFTEST_OUT}
  COMMAND dtc -q -I dts -O dtb -o ${OF_SELFTEST_OUT}/leds_selftest.dtb ${OF_SELFTEST_DIR}/leds_selftest.dts
  DEPENDS ${OF_SELFTEST_DIR}/leds_selftest.dts
  COMMENT "Compiling the LED self-test device tree")
set_source_files_properties(${OF_SELFTEST_DIR}/leds_selftest_blob.S PROPERTIES
  OBJECT_DEPENDS ${OF_SELFTEST_OUT}/leds_selftest.dtb INCLUDE_DIRECTORIES ${OF_SELFTEST_OUT})
list(APPEND SELFTEST_SOURCES ${OF_SELFTEST_DIR}/leds_selftest_blob.S)
add_custom_command(OUTPUT ${OF_SELFTEST_OUT}/power_supply_selftest.dtb
  COMMAND ${CMAKE_COMMAND} -E make_directory ${OF_SELFTEST_OUT}
  COMMAND dtc -q -I dts -O dtb -o ${OF_SELFTEST_OUT}/power_supply_selftest.dtb ${OF_SELFTEST_DIR}/power_supply_selftest.dts
  DEPENDS ${OF_SELFTEST_DIR}/power_supply_selftest.dts
  COMMENT "Compiling the power-supply self-test device tree")
set_source_files_properties(${OF_SELFTEST_DIR}/power_supply_selftest_blob.S PROPERTIES
  OBJECT_DEPENDS ${OF_SELFTEST_OUT}/power_supply_selftest.dtb INCLUDE_DIRECTORIES ${OF_SELFTEST_OUT})
list(APPEND SELFTEST_SOURCES ${OF_SELFTEST_DIR}/power_supply_selftest_blob.S)
add_custom_command(OUTPUT ${OF_SELFTEST_OUT}/pci_of_selftest.dtb
  COMMAND ${CMAKE_COMMAND} -E make_directory ${OF_SELFTEST_OUT}
  COMMAND dtc -q -I dts -O dtb -o ${OF_SELFTEST_OUT}/pci_of_selftest.dtb ${OF_SELFTEST_DIR}/pci_selftest.dts
  DEPENDS ${OF_SELFTEST_DIR}/pci_selftest.dts
  COMMENT "Compiling the PCI self-test device tree")
set_source_files_properties(${OF_SELFTEST_DIR}/pci_selftest_blob.S PROPERTIES
  OBJECT_DEPENDS ${OF_SELFTEST_OUT}/pci_of_selftest.dtb INCLUDE_DIRECTORIES ${OF_SELFTEST_OUT})
list(APPEND SELFTEST_SOURCES ${OF_SELFTEST_DIR}/pci_selftest_blob.S)
add_custom_command(OUTPUT ${OF_SELFTEST_OUT}/dsa_selftest.dtb
  COMMAND ${CMAKE_COMMAND} -E make_directory ${OF_SELFTEST_OUT}
  COMMAND dtc -q -I dts -O dtb -o ${OF_SELFTEST_OUT}/dsa_selftest.dtb ${OF_SELFTEST_DIR}/dsa_selftest.dts
  DEPENDS ${OF_SELFTEST_DIR}/dsa_selftest.dts
  COMMENT "Compiling the distributed-switch self-test device tree")
set_source_files_properties(${OF_SELFTEST_DIR}/dsa_selftest_blob.S PROPERTIES
  OBJECT_DEPENDS ${OF_SELFTEST_OUT}/dsa_selftest.dtb INCLUDE_DIRECTORIES ${OF_SELFTEST_OUT})
list(APPEND SELFTEST_SOURCES ${OF_SELFTEST_DIR}/dsa_selftest_blob.S)
add_custom_command(OUTPUT ${OF_SELFTEST_OUT}/i2c_selftest.dtb
  COMMAND ${CMAKE_COMMAND} -E make_directory ${OF_SELFTEST_OUT}
  COMMAND dtc -q -I dts -O dtb -o ${OF_SELFTEST_OUT}/i2c_selftest.dtb ${OF_SELFTEST_DIR}/i2c_selftest.dts
  DEPENDS ${OF_SELFTEST_DIR}/i2c_selftest.dts
  COMMENT "Compiling the I2C self-test device tree")
set_source_files_properties(${OF_SELFTEST_DIR}/i2c_selftest_blob.S PROPERTIES
  OBJECT_DEPENDS ${OF_SELFTEST_OUT}/i2c_selftest.dtb INCLUDE_DIRECTORIES ${OF_SELFTEST_OUT})
list(APPEND SELFTEST_SOURCES ${OF_SELFTEST_DIR}/i2c_selftest_blob.S)

# The compressed read-only file-system self-tests mount images mksquashfs
# makes from a tree their script lays out.
set(SQUASHFS_SELFTEST_DIR ${CMAKE_SOURCE_DIR}/tests/kernel/squashfs)
set(SQUASHFS_SELFTEST_OUT ${CMAKE_BINARY_DIR}/squashfs-selftest)
set(SQUASHFS_SELFTEST_IMAGES)
foreach(img tree noexport b64k gzip lzo lz4 lzma zstd)
  list(APPEND SQUASHFS_SELFTEST_IMAGES ${SQUASHFS_SELFTEST_OUT}/${img}.img)
endforeach()
add_custom_command(OUTPUT ${SQUASHFS_SELFTEST_IMAGES}
  COMMAND ${VESKA_WITH_EPOCH} ${SQUASHFS_SELFTEST_DIR}/mkimages.sh ${SQUASHFS_SELFTEST_OUT}
  DEPENDS ${SQUASHFS_SELFTEST_DIR}/mkimages.sh
  COMMENT "Making the self-test squashfs images")
set_source_files_properties(${SQUASHFS_SELFTEST_DIR}/squashfs_images.S PROPERTIES
  OBJECT_DEPENDS "${SQUASHFS_SELFTEST_IMAGES}"
  INCLUDE_DIRECTORIES ${SQUASHFS_SELFTEST_OUT})
list(APPEND SELFTEST_SOURCES ${SQUASHFS_SELFTEST_DIR}/squashfs_images.S)

# The partition-table self-tests load tables sfdisk and sgdisk wrote.
set(PART_SELFTEST_DIR ${CMAKE_SOURCE_DIR}/tests/kernel/partitions)
set(PART_SELFTEST_OUT ${CMAKE_BINARY_DIR}/partition-selftest)
set(PART_SELFTEST_FIXTURES ${PART_SELFTEST_OUT}/dos2.bin ${PART_SELFTEST_OUT}/dosext.bin ${PART_SELFTEST_OUT}/doseod.bin ${PART_SELFTEST_OUT}/gpt.bin ${PART_SELFTEST_OUT}/gptalt.bin ${PART_SELFTEST_OUT}/gptpri.bin ${PART_SELFTEST_OUT}/pmbr.bin ${PART_SELFTEST_OUT}/gptnombr.bin ${PART_SELFTEST_OUT}/loop.bin ${PART_SELFTEST_OUT}/fat.bin ${PART_SELFTEST_OUT}/aix.bin)
add_custom_command(OUTPUT ${PART_SELFTEST_FIXTURES}
  COMMAND ${VESKA_WITH_EPOCH} ${PART_SELFTEST_DIR}/mkfixtures.sh ${PART_SELFTEST_OUT}
  DEPENDS ${PART_SELFTEST_DIR}/mkfixtures.sh
  COMMENT "Making the self-test partition tables")
set_source_files_properties(${PART_SELFTEST_DIR}/partition_fixtures.S PROPERTIES
  OBJECT_DEPENDS "${PART_SELFTEST_FIXTURES}"
  INCLUDE_DIRECTORIES ${PART_SELFTEST_OUT})
list(APPEND SELFTEST_SOURCES ${PART_SELFTEST_DIR}/partition_fixtures.S)

# The module loader's self-tests load a test module built with clang.
set_source_files_properties(${CMAKE_SOURCE_DIR}/tests/kernel/modules/module_images.S PROPERTIES
  OBJECT_DEPENDS "${CMAKE_BINARY_DIR}/modules/vtest_basic.ko;${CMAKE_BINARY_DIR}/modules/vtest_fixup.ko"
  INCLUDE_DIRECTORIES ${CMAKE_BINARY_DIR}/modules)
list(APPEND SELFTEST_SOURCES ${CMAKE_SOURCE_DIR}/tests/kernel/modules/module_images.S)

# The socket-filter self-tests run tcpdump's compiled filters over scapy frames.
set(FILTER_FIXTURES ${CMAKE_BINARY_DIR}/generated/filter_fixtures.h)
add_custom_command(OUTPUT ${FILTER_FIXTURES}
  COMMAND /usr/bin/python3 ${CMAKE_SOURCE_DIR}/tools/gen-filter-fixtures.py ${FILTER_FIXTURES}
  DEPENDS ${CMAKE_SOURCE_DIR}/tools/gen-filter-fixtures.py
  COMMENT "Compiling the socket-filter fixtures with tcpdump")
set_source_files_properties(${CMAKE_SOURCE_DIR}/tests/kernel/net/core/filter_selftest.cpp PROPERTIES
  OBJECT_DEPENDS ${FILTER_FIXTURES})
add_library(selftest_objs OBJECT ${SELFTEST_SOURCES})
kernel_target_flags(selftest_objs)
# The helpers the self-tests share (tests/kernel/*.h) are included by
# name, and the kernel's private headers as "../../DIR/FILE.h", from any
# folder.
target_include_directories(selftest_objs PRIVATE ${CMAKE_SOURCE_DIR}/tests/kernel)
target_compile_definitions(selftest_objs PRIVATE VESKA_SELFTEST)

set(KERNEL_LDS ${CMAKE_SOURCE_DIR}/arch/mips/kernel/veska.lds)
set(KERNEL_LDFLAGS -m elf32btsmip -T ${KERNEL_LDS} --gc-sections -z max-page-size=4096
  -z noexecstack --no-undefined-version --build-id=sha1)

# Every image also takes what it calls of the third-party libraries.
set(KERNEL_LIBS veska_libfdt veska_liblzma veska_lzmasdk)

function(kernel_image name)
  set(objs ${ARGN})
  set(libs)
  foreach(lib ${KERNEL_LIBS})
    list(APPEND libs $<TARGET_FILE:${lib}>)
  endforeach()
  add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/${name}
    COMMAND ld.lld ${KERNEL_LDFLAGS} -Map ${CMAKE_BINARY_DIR}/${name}.map
      -o ${CMAKE_BINARY_DIR}/${name} ${objs} ${libs}
    COMMAND ${CMAKE_SOURCE_DIR}/tools/sort-extable ${CMAKE_BINARY_DIR}/${name}
    COMMAND ${CMAKE_SOURCE_DIR}/tools/sort-ksymtab ${CMAKE_BINARY_DIR}/${name}
    DEPENDS ${objs} ${KERNEL_LDS} ${KERNEL_LIBS} ${libs} ${CMAKE_SOURCE_DIR}/tools/sort-extable
      ${CMAKE_SOURCE_DIR}/tools/sort-ksymtab
    COMMAND_EXPAND_LISTS
    COMMENT "Linking ${name}")
  add_custom_target(${name}-image ALL DEPENDS ${CMAKE_BINARY_DIR}/${name})
endfunction()

kernel_image(veska.elf $<TARGET_OBJECTS:kernel_objs> $<TARGET_OBJECTS:dev_refcnt_objs>)
kernel_image(veska-selftest.elf $<TARGET_OBJECTS:kernel_objs> $<TARGET_OBJECTS:dev_refcnt_selftest_objs>
  $<TARGET_OBJECTS:selftest_objs>)

include(${CMAKE_SOURCE_DIR}/cmake/deps.cmake)
include(${CMAKE_SOURCE_DIR}/cmake/user.cmake)
include(${CMAKE_SOURCE_DIR}/cmake/modules.cmake)
