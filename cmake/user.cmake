# The test programs of tests/user: our own start-up code, raw system calls,
# string, formatting and TAP routines, linked into static, non-PIC MIPS32r2
# big-endian executables at 0x400000 (build/target/user/NAME), one per
# tests/user/progs/*.cpp. user_initramfs() packs programs and a tree into a
# newc archive with GNU cpio.
set(USER_DIR ${CMAKE_SOURCE_DIR}/tests/user)
set(USER_OUT ${CMAKE_BINARY_DIR}/user)
set(USER_FLAGS
  ${KERNEL_ARCH_FLAGS}
  -ffreestanding -fno-builtin -nostdinc -isystem ${CLANG_RESOURCE_DIR}/include -I${USER_DIR}/include
  -fno-stack-protector -ffunction-sections -fdata-sections -O2 -g
  -Wall -Wextra -Werror -Wno-unused-parameter ${VESKA_REPRO_COMPILE_FLAGS})
set(USER_CXX_FLAGS -std=c++20 -fno-exceptions -fno-rtti -fno-threadsafe-statics
  -fno-use-cxa-atexit -fno-asynchronous-unwind-tables -fno-unwind-tables)

file(GLOB USER_RT_SOURCES CONFIGURE_DEPENDS ${USER_DIR}/lib/*.cpp ${USER_DIR}/lib/*.S)
add_library(user_rt STATIC ${USER_RT_SOURCES})
target_compile_options(user_rt PRIVATE ${USER_FLAGS} $<$<COMPILE_LANGUAGE:CXX>:${USER_CXX_FLAGS}>)

set(USER_LDS ${USER_DIR}/user.lds)
set(USER_PROGRAMS)
file(GLOB USER_PROG_SOURCES CONFIGURE_DEPENDS ${USER_DIR}/progs/*.cpp)
foreach(src ${USER_PROG_SOURCES})
  get_filename_component(prog ${src} NAME_WE)
  add_library(user_${prog}_obj OBJECT ${src})
  target_compile_options(user_${prog}_obj PRIVATE ${USER_FLAGS} ${USER_CXX_FLAGS})
  add_custom_command(OUTPUT ${USER_OUT}/${prog}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${USER_OUT}
    COMMAND ld.lld -m elf32btsmip -static -T ${USER_LDS} --gc-sections -z max-page-size=4096 -z noexecstack --build-id=none
      -o ${USER_OUT}/${prog} $<TARGET_OBJECTS:user_${prog}_obj> $<TARGET_FILE:user_rt>
    DEPENDS user_${prog}_obj user_rt $<TARGET_OBJECTS:user_${prog}_obj> ${USER_LDS}
    COMMAND_EXPAND_LISTS
    COMMENT "Linking user program ${prog}")
  add_custom_target(user-${prog} ALL DEPENDS ${USER_OUT}/${prog})
  list(APPEND USER_PROGRAMS ${prog})
endforeach()

# A checking program interpreter (no runtime, its own addresses) and a
# program that names it in its interpreter header.
add_library(user_ld_check_obj OBJECT ${USER_DIR}/interp/ld_check.S)
target_compile_options(user_ld_check_obj PRIVATE ${USER_FLAGS})
add_custom_command(OUTPUT ${USER_OUT}/ld_check
  COMMAND ${CMAKE_COMMAND} -E make_directory ${USER_OUT}
  COMMAND ld.lld -m elf32btsmip -static -T ${USER_DIR}/interp/ld_check.lds -z max-page-size=4096 -z noexecstack
    --build-id=none -o ${USER_OUT}/ld_check $<TARGET_OBJECTS:user_ld_check_obj>
  DEPENDS user_ld_check_obj $<TARGET_OBJECTS:user_ld_check_obj> ${USER_DIR}/interp/ld_check.lds
  COMMAND_EXPAND_LISTS
  COMMENT "Linking user program ld_check")
add_custom_target(user-ld_check ALL DEPENDS ${USER_OUT}/ld_check)
add_library(user_interp_main_obj OBJECT ${USER_DIR}/interp/interp_main.cpp)
target_compile_options(user_interp_main_obj PRIVATE ${USER_FLAGS} ${USER_CXX_FLAGS})
add_custom_command(OUTPUT ${USER_OUT}/interp_main
  COMMAND ${CMAKE_COMMAND} -E make_directory ${USER_OUT}
  COMMAND ld.lld -m elf32btsmip -static -T ${USER_DIR}/interp/interp.lds --gc-sections -z max-page-size=4096
    -z noexecstack --build-id=none -o ${USER_OUT}/interp_main $<TARGET_OBJECTS:user_interp_main_obj> $<TARGET_FILE:user_rt>
  DEPENDS user_interp_main_obj user_rt $<TARGET_OBJECTS:user_interp_main_obj> ${USER_DIR}/interp/interp.lds
  COMMAND_EXPAND_LISTS
  COMMENT "Linking user program interp_main")
add_custom_target(user-interp_main ALL DEPENDS ${USER_OUT}/interp_main)
# A program in the linker's default layout (read-only data first, its own
# segment, then the text), with no linker script.
add_library(user_lld_layout_obj OBJECT ${USER_DIR}/layout/lld_layout.cpp)
target_compile_options(user_lld_layout_obj PRIVATE ${USER_FLAGS} ${USER_CXX_FLAGS})
add_custom_command(OUTPUT ${USER_OUT}/lld_layout
  COMMAND ${CMAKE_COMMAND} -E make_directory ${USER_OUT}
  COMMAND ld.lld -m elf32btsmip -static -e _start --gc-sections -z max-page-size=4096 -z noexecstack --build-id=none
    -o ${USER_OUT}/lld_layout $<TARGET_OBJECTS:user_lld_layout_obj> $<TARGET_FILE:user_rt>
  DEPENDS user_lld_layout_obj user_rt $<TARGET_OBJECTS:user_lld_layout_obj>
  COMMAND_EXPAND_LISTS
  COMMENT "Linking user program lld_layout")
add_custom_target(user-lld_layout ALL DEPENDS ${USER_OUT}/lld_layout)

# user_initramfs(NAME [TREE DIR] [PROGRAMS DEST=PROG ...]): build/target/NAME,
# a newc archive of DIR's tree (if any) plus each program PROG at the
# absolute path DEST, all owned by root.
function(user_initramfs name)
  cmake_parse_arguments(A "" "TREE" "PROGRAMS" ${ARGN})
  set(args)
  set(deps)
  if(A_TREE)
    list(APPEND args --tree ${A_TREE})
    file(GLOB_RECURSE tree_files ${A_TREE}/*)
    list(APPEND deps ${tree_files})
  endif()
  foreach(p ${A_PROGRAMS})
    string(REGEX REPLACE "^[^=]*=" "" prog ${p})
    string(REGEX REPLACE "=.*$" "" dest ${p})
    list(APPEND args ${dest}=${USER_OUT}/${prog})
    list(APPEND deps ${USER_OUT}/${prog})
  endforeach()
  add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/${name}
    COMMAND ${VESKA_WITH_EPOCH} ${CMAKE_SOURCE_DIR}/tools/mkinitramfs ${CMAKE_BINARY_DIR}/${name} ${args}
    DEPENDS ${deps} ${CMAKE_SOURCE_DIR}/tools/mkinitramfs
    COMMENT "Packing ${name}")
  add_custom_target(${name}-archive ALL DEPENDS ${CMAKE_BINARY_DIR}/${name})
endfunction()

# The runtime's own check as /init, with the hello program beside it.
user_initramfs(user-rt.cpio TREE ${USER_DIR}/rootfs PROGRAMS /init=rt_check /bin/hello=hello)
# The project's initramfs for `make run`: /init checks program execution
# with the programs beside it, then powers the board off.
user_initramfs(initramfs.cpio TREE ${USER_DIR}/rootfs
  PROGRAMS /init=exec_check /bin/exec_child=exec_child /bin/hello=hello /bin/text_hold=text_hold
  /bin/interp_main=interp_main /lib/ld_check=ld_check)
# The firmware image `make run` boots from the emulated flash: the same
# programs in the squashfs root, /init among them, behind the kernel, and
# /etc/preinit (the first program the kernel looks for) to start it.
set(FIRMWARE_PROGRAMS /etc/preinit=preinit /init=exec_check /bin/exec_child=exec_child /bin/hello=hello
  /bin/text_hold=text_hold /bin/interp_main=interp_main /lib/ld_check=ld_check)
set(firmware_args)
set(firmware_deps)
foreach(p ${FIRMWARE_PROGRAMS})
  string(REGEX REPLACE "^[^=]*=" "" prog ${p})
  string(REGEX REPLACE "=.*$" "" dest ${p})
  list(APPEND firmware_args ${dest}=${USER_OUT}/${prog})
  list(APPEND firmware_deps ${USER_OUT}/${prog})
endforeach()
file(GLOB_RECURSE firmware_tree ${USER_DIR}/rootfs/*)
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/flash-image.bin
  COMMAND ${VESKA_WITH_EPOCH} ${CMAKE_SOURCE_DIR}/tools/mkfirmware ${CMAKE_BINARY_DIR}/flash-image.bin ${CMAKE_BINARY_DIR}/veska.elf
    ${USER_DIR}/rootfs ${firmware_args}
  DEPENDS ${firmware_deps} ${firmware_tree} ${CMAKE_BINARY_DIR}/veska.elf ${CMAKE_SOURCE_DIR}/tools/mkfirmware
    ${CMAKE_SOURCE_DIR}/tools/mkflash
  COMMENT "Laying out the firmware image")
add_custom_target(flash-image ALL DEPENDS ${CMAKE_BINARY_DIR}/flash-image.bin)

# The benchmarks' /init: exec_hello and boot_to_init.
user_initramfs(bench-initramfs.cpio PROGRAMS /init=exec_bench /bin/hello=hello)
# The signal checks as /init.
user_initramfs(signal.cpio PROGRAMS /init=signal_check)
# The signal benchmark's /init.
user_initramfs(signal-bench.cpio PROGRAMS /init=signal_bench)
# The pipe and poll checks as /init.
user_initramfs(pipe.cpio PROGRAMS /init=pipe_check)
# The character-device checks as /init.
user_initramfs(chardev.cpio PROGRAMS /init=chardev_check)
# The MTD character devices, on a flash chip the boot test attaches.
user_initramfs(mtd.cpio PROGRAMS /init=mtd_check)
# The I2C bus, expander and LED files on the emulated board, as /init.
user_initramfs(i2c.cpio TREE ${USER_DIR}/rootfs PROGRAMS /init=i2c_check)
# The futex checks as /init.
user_initramfs(futex.cpio PROGRAMS /init=futex_check)
# The /proc, /proc/sys, sysfs and debugfs checks as /init.
user_initramfs(proc.cpio TREE ${USER_DIR}/rootfs PROGRAMS /init=proc_check /bin/lld_layout=lld_layout)
# The checks of ioctl, epoll, signalfd, timerfd and splice as /init.
user_initramfs(fileevent.cpio PROGRAMS /init=fileevent_check)
# The epoll benchmark's /init.
user_initramfs(epoll-bench.cpio PROGRAMS /init=epoll_bench)
# The pipe benchmark's /init.
user_initramfs(pipe-bench.cpio PROGRAMS /init=pipe_bench)
# The /proc benchmark's /init.
user_initramfs(proc-bench.cpio PROGRAMS /init=proc_bench)
# Prints the PCI functions' /proc entries and configuration bytes as /init.
user_initramfs(pci.cpio PROGRAMS /init=pci_dump)
# Maps the endpoint's BARs through sysfs and /proc/bus/pci as /init.
user_initramfs(pci-mmap.cpio PROGRAMS /init=pci_mmap_check)
# The out-of-memory checks as /init.
user_initramfs(oom.cpio PROGRAMS /init=oom_check)
# The console checks as /init: a user program on /dev/console through the
# serial driver.
user_initramfs(console.cpio PROGRAMS /init=console_check)
# Poll, select and epoll waking on terminal input and output room, as /init.
user_initramfs(tty-poll.cpio PROGRAMS /init=tty_poll_check)
# Calls sized by a program's count, refused without a report, as /init.
user_initramfs(huge-size.cpio PROGRAMS /init=huge_size_check)
# The console benchmark's /init.
user_initramfs(tty-bench.cpio PROGRAMS /init=tty_bench)
# The file I/O and file-mapping checks as /init.
user_initramfs(filemap.cpio PROGRAMS /init=filemap_check)
# The System V IPC checks as /init, and the IPC benchmark's /init.
user_initramfs(ipc.cpio PROGRAMS /init=ipc_check)
# The netlink socket checks as /init, and the socket benchmark's /init.
user_initramfs(netlink.cpio PROGRAMS /init=netlink_check)
user_initramfs(socket-bench.cpio PROGRAMS /init=socket_bench)
# The packet-socket checks as /init.
user_initramfs(packet.cpio PROGRAMS /init=packet_check /lib/modules/vtest_tunl.ko=../modules/vtest_tunl.ko)
# Ring removal, a refused second fanout join, both rings at close and
# oversized ring requests, on a small board; and the seeded packet-socket
# fuzzer.
user_initramfs(packet-ring-faults.cpio PROGRAMS /init=packet_ring_faults)
user_initramfs(packet-fuzz.cpio PROGRAMS /init=packet_fuzz)
# The board side of the host's packet-socket test on eth0.
user_initramfs(packet-wire.cpio PROGRAMS /init=packet_wire)
# The socket-filter checks on netlink sockets as /init.
user_initramfs(sk-filter.cpio PROGRAMS /init=sk_filter_check)
# The net/ipv4 settings' checks as /init.
user_initramfs(ipv4-sysctl.cpio PROGRAMS /init=ipv4_sysctl_check)
# The net/ipv6 settings' checks, corked UDPv6 datagrams and extension headers, as /init.
user_initramfs(ipv6-sysctl.cpio PROGRAMS /init=ipv6_sysctl_check)
user_initramfs(udp6-cork.cpio PROGRAMS /init=udp6_cork_check)
user_initramfs(ipv6-exthdr.cpio PROGRAMS /init=ipv6_exthdr_check)
user_initramfs(tcp-cong.cpio PROGRAMS /init=tcp_cong_check)
user_initramfs(tcp-ports.cpio PROGRAMS /init=tcp_ports_check)
# The routing-netlink client as /init.
user_initramfs(rtnl.cpio PROGRAMS /init=rtnl_check)
# The link-message client as /init.
user_initramfs(link.cpio PROGRAMS /init=link_check)
# The link, address and route message fuzzer as /init.
user_initramfs(link-fuzz.cpio PROGRAMS /init=link_fuzz)
# The bridge client as /init: its checks, or the board side of the bridge wire tests.
user_initramfs(bridge.cpio PROGRAMS /init=bridge_check /sbin/bridge-stp=bridge_stp)
# Thousands of static stations on three bridges, and the neighbour dump that lists them.
user_initramfs(fdb-dump.cpio PROGRAMS /init=fdb_dump_check)
# The traffic-control and forwarding-table client as /init.
user_initramfs(tc.cpio PROGRAMS /init=tc_check)
user_initramfs(ethtool.cpio PROGRAMS /init=ethtool_check)
# The VLAN device checks as /init, and the board side of the tagged wire test.
user_initramfs(vlan.cpio PROGRAMS /init=vlan_check)
user_initramfs(vlan-wire.cpio PROGRAMS /init=vlan_peer)
# The wireless-extension client as /init, with the test wireless driver.
user_initramfs(wext.cpio PROGRAMS /init=wext_check /lib/modules/vtest_wlan.ko=../modules/vtest_wlan.ko)
# The generic-netlink client of the TCP metrics store as /init.
user_initramfs(tcp-metrics.cpio PROGRAMS /init=tcp_metrics_check)
# The IPv4 address, route, rule, netconf and settings checks as /init, with
# the configuration client beside them.
user_initramfs(inet-addr.cpio PROGRAMS /init=inet_addr_check /bin/ipconf=ipconf)
# The IPv6 address, label, netconf, link and settings checks as /init.
user_initramfs(ipv6-addr.cpio PROGRAMS /init=ipv6_addr_check)
# The board side of the IPv6 link tests: eth0 up, addresses shown.
user_initramfs(ipv6-link.cpio PROGRAMS /init=ipv6_link)
# The board side of the IPv6 host tests: echo services and a control port.
user_initramfs(ipv6-host.cpio PROGRAMS /init=ipv6_host)
# The routing-table checks (route messages, route ioctls, the FIB lookup
# socket, /proc/net/route) as /init.
user_initramfs(fib.cpio PROGRAMS /init=fib_check)
# The IPv6 route and unregistration regressions as /init.
user_initramfs(route6-faults.cpio PROGRAMS /init=route6_faults)
# The AF_INET socket checks as /init, and the board side of the IPv4 echo test.
user_initramfs(inet.cpio PROGRAMS /init=inet_check)
user_initramfs(inet-ping.cpio PROGRAMS /init=inet_ping)
# The AF_INET6 socket checks as /init.
user_initramfs(inet6.cpio PROGRAMS /init=inet6_check)
# The UDP socket checks as /init.
user_initramfs(udp.cpio PROGRAMS /init=udp_check)
# The local-socket checks as /init, and the local-socket benchmarks' /init.
user_initramfs(unix.cpio PROGRAMS /init=unix_check)
user_initramfs(unix-gc.cpio PROGRAMS /init=unix_gc_check)
# The seeded local-socket and descriptor-passing fuzzer as /init.
user_initramfs(unix-fuzz.cpio PROGRAMS /init=unix_fuzz)
user_initramfs(unix-bench.cpio PROGRAMS /init=unix_bench)
# Fills local socket pairs until memory runs out, as /init ("alone": init itself).
user_initramfs(unix-fill.cpio PROGRAMS /init=unix_fill)
# The board side of the host's UDP echo test.
user_initramfs(udp-echo.cpio PROGRAMS /init=udp_echo)
# The board side of the host's IGMP report and query test.
user_initramfs(igmp-ctl.cpio PROGRAMS /init=igmp_ctl)
# The socket multicast membership checks as /init; with "mcast=host" on the
# boot line, the board side of the host's multicast delivery tests.
user_initramfs(mcast.cpio PROGRAMS /init=mcast_check)
# The multicast routing daemon as /init: its checks, or the host test's daemon,
# with the test tunnel driver it loads for tunnel VIFs.
user_initramfs(mroute.cpio PROGRAMS /init=mroute_daemon /lib/modules/vtest_tunl.ko=../modules/vtest_tunl.ko)
# The IPv6 multicast routing daemon as /init with its checks.
user_initramfs(mroute6.cpio PROGRAMS /init=mroute6_daemon)
# The IPsec database checks as /init, with the board's IPsec client, the test
# module loader and the test key manager it loads on demand.
user_initramfs(xfrm.cpio PROGRAMS /init=xfrm_check /sbin/xfrm_ctl=xfrm_ctl /sbin/modprobe=modprobe
  /lib/modules/vtest_xfrm_km.ko=../modules/vtest_xfrm_km.ko)
# The board side of the host's IPsec tests: the TCP tool as /init, with the
# board's IPsec client and address client, the test module loader, the test
# key manager, ESP and the modes.
user_initramfs(xfrm-tool.cpio PROGRAMS /init=tcp_tool /sbin/xfrm_ctl=xfrm_ctl /sbin/modprobe=modprobe
  /sbin/ipconf=ipconf
  /lib/modules/vtest_xfrm_km.ko=../modules/vtest_xfrm_km.ko /lib/modules/vtest_esp.ko=../modules/vtest_esp.ko
  /lib/modules/vtest_xfrm_mode.ko=../modules/vtest_xfrm_mode.ko)
# The TCP socket-call checks as /init.
user_initramfs(tcp.cpio PROGRAMS /init=tcp_check)
# The TCP benchmarks' /init.
user_initramfs(tcp-bench.cpio PROGRAMS /init=tcp_bench)
# The board side of the host's TCP tests (nc, transfers, half-close, many connections).
user_initramfs(tcp-tool.cpio PROGRAMS /init=tcp_tool)
# The board side of the host's TCP reset, ICMP error and malformed-segment tests.
user_initramfs(tcp-probe.cpio PROGRAMS /init=tcp_probe)
# The UDP benchmark's /init.
user_initramfs(udp-bench.cpio PROGRAMS /init=udp_bench)
# The device-event delivery checks as /init.
user_initramfs(uevent.cpio PROGRAMS /init=uevent_check)
user_initramfs(ipc-bench.cpio PROGRAMS /init=ipc_bench)
# A forked child handling a signal as /init.
user_initramfs(fork-signal.cpio PROGRAMS /init=fork_signal_check)
# Process and nice limits of every size, set and then compared, as /init.
user_initramfs(rlimit.cpio PROGRAMS /init=rlimit_check)
# The mount, umount, pivot_root and namespace checks as /init.
user_initramfs(mount.cpio PROGRAMS /init=mount_check /bin/hello=hello)
# The file lock and lease checks as /init.
user_initramfs(lock.cpio PROGRAMS /init=lock_check)
# The process-tracing checks as /init (which a traced child executes again).
user_initramfs(ptrace.cpio PROGRAMS /init=ptrace_check)
# The POSIX timer checks as /init.
user_initramfs(timer.cpio PROGRAMS /init=timer_check)
# The time-edge checks as /init: the tick counter's wrap, the tick lengths.
user_initramfs(time_edge.cpio PROGRAMS /init=time_edge_check)
# The cacheflush checks as /init: its cost over the ranges it takes, SIGKILL
# inside the slowest.
user_initramfs(cacheflush.cpio PROGRAMS /init=cacheflush_check)
# The CPU-time clock and timer checks as /init.
user_initramfs(cputime.cpio PROGRAMS /init=cputime_check)
# The /proc/crypto listing check as /init.
user_initramfs(crypto.cpio PROGRAMS /init=crypto_check)
# BPF programs written in C, compiled for the big-endian bpf target (this
# machine's byte order), as build/target/bpf/NAME.o.
set(BPF_OUT ${CMAKE_BINARY_DIR}/bpf)
file(GLOB BPF_C_SOURCES CONFIGURE_DEPENDS ${USER_DIR}/bpf/*.c)
set(BPF_C_OBJECTS)
foreach(src ${BPF_C_SOURCES})
  get_filename_component(name ${src} NAME_WE)
  add_custom_command(OUTPUT ${BPF_OUT}/${name}.o
    COMMAND ${CMAKE_COMMAND} -E make_directory ${BPF_OUT}
    COMMAND ${CMAKE_CXX_COMPILER} -x c -target bpfeb -O2 -c -nostdinc -Wall -Werror -o ${BPF_OUT}/${name}.o ${src}
    DEPENDS ${src} ${USER_DIR}/bpf/vbpf_prog.h
    COMMENT "Compiling BPF program ${name}")
  # user_initramfs takes its files from the programs' folder.
  list(APPEND BPF_C_OBJECTS /bpf/${name}.o=../bpf/${name}.o)
endforeach()
# The bpf system call and file-system checks as /init, with the compiled
# programs.
user_initramfs(bpf.cpio PROGRAMS /init=bpf_check ${BPF_C_OBJECTS})
# The inotify checks as /init.
user_initramfs(inotify.cpio PROGRAMS /init=inotify_check)
# The shared-memory checks (memfd, seals, shared mappings, System V
# segments) as /init.
user_initramfs(shmem.cpio PROGRAMS /init=shmem_check)
# The deadline scheduling checks as /init.
user_initramfs(deadline.cpio PROGRAMS /init=deadline_check)
# The namespace-file and setns checks as /init.
user_initramfs(ns.cpio PROGRAMS /init=ns_check)
# The capability checks (low mappings, file-capability attributes,
# vm.mmap_min_addr) as /init.
user_initramfs(caps.cpio PROGRAMS /init=caps_check /bin/caps_report=caps_report)
# The memory-locking, /dev/zero mapping, tmpfs attribute and splice checks
# as /init.
user_initramfs(mm-calls.cpio PROGRAMS /init=mm_check)
# The register checks (no kernel address left in a register after system
# calls, exceptions and signal returns) as /init.
user_initramfs(regs.cpio PROGRAMS /init=regs_check)
# The system-call fuzzer as /init.
user_initramfs(sysfuzz.cpio PROGRAMS /init=sysfuzz)
# The core-dump checks as /init, with the helper a "|" pattern starts.
user_initramfs(coredump.cpio PROGRAMS /init=coredump_check /bin/core_helper=core_helper)
# The block-device checks as /init, booted with a NOR flash.
user_initramfs(block.cpio PROGRAMS /init=block_check)
# The swap checks as /init, booted with little memory and a NOR flash
# whose "swap" partition holds a swap header.
user_initramfs(swap.cpio PROGRAMS /init=swap_check)
# The overlay file-system checks over tmpfs layers as /init.
user_initramfs(overlay.cpio PROGRAMS /init=overlay_check)
# The write-back checks as /init, booted with a NOR flash.
user_initramfs(writeback.cpio PROGRAMS /init=writeback_check)
# The flash journalling file system from a user program, on a NOR flash
# partition the boot test attaches; its argument picks the run.
user_initramfs(jffs2.cpio PROGRAMS /init=jffs2_check)
# The switch client as /init: commands from the console, one per line.
user_initramfs(swctl.cpio PROGRAMS /init=swctl)
