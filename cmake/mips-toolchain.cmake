# Cross toolchain for the kernel image: the machine's clang and ld.lld,
# MIPS32 release 2, big-endian, soft-float, non-PIC, no abicalls.
set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR mips)
set(CMAKE_C_COMPILER clang)
set(CMAKE_CXX_COMPILER clang++)
set(CMAKE_ASM_COMPILER clang)
set(CMAKE_C_COMPILER_TARGET mips-unknown-elf)
set(CMAKE_CXX_COMPILER_TARGET mips-unknown-elf)
set(CMAKE_ASM_COMPILER_TARGET mips-unknown-elf)
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
set(CMAKE_C_COMPILER_WORKS ON)
set(CMAKE_CXX_COMPILER_WORKS ON)
set(CMAKE_ASM_COMPILER_WORKS ON)
