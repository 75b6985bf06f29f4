# Toolchain for the AArch64 UEFI images: clang compiles freestanding,
# position-independent code for AArch64 and ld.lld links it as a PIE that
# tools/elf2pe turns into PE32+ (cmake/EfiImage.cmake). The aarch64-linux-gnu
# target gives the ELF ABI libfdt.a was built for; nothing of Linux or of a
# libc is used.
set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

find_program(CORVANE_CLANG NAMES clang clang-14 REQUIRED)
find_program(CORVANE_CLANGXX NAMES clang++ clang++-14 REQUIRED)
find_program(CORVANE_LLD NAMES ld.lld ld.lld-14 REQUIRED)
find_program(CORVANE_LLVM_AR NAMES llvm-ar llvm-ar-14 REQUIRED)
find_program(CORVANE_LLVM_RANLIB NAMES llvm-ranlib llvm-ranlib-14 REQUIRED)

set(CMAKE_C_COMPILER ${CORVANE_CLANG})
set(CMAKE_CXX_COMPILER ${CORVANE_CLANGXX})
set(CMAKE_C_COMPILER_TARGET aarch64-linux-gnu)
set(CMAKE_CXX_COMPILER_TARGET aarch64-linux-gnu)
set(CMAKE_AR ${CORVANE_LLVM_AR} CACHE FILEPATH "" FORCE)
set(CMAKE_RANLIB ${CORVANE_LLVM_RANLIB} CACHE FILEPATH "" FORCE)
set(CMAKE_LINKER ${CORVANE_LLD} CACHE FILEPATH "" FORCE)
# Nothing can be linked before the image rules exist: probe with archives.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)

set(CORVANE_IMAGE_BUILD ON CACHE BOOL "Build the AArch64 UEFI images" FORCE)

# -mstrict-align: the loader later runs with the MMU off, where every access
#   is to Device memory and an unaligned one faults.
# -fstack-protector-strong with the global __stack_chk_guard: what Debian
#   built libfdt.a with, so one guard and one failure handler serve both.
# -mno-outline-atomics: atomics inline, not calls into libgcc.
# -nostdlibinc: no host or libc headers; clang's own freestanding headers
#   (stdint.h, stddef.h, stdarg.h) remain.
# No -mgeneral-regs-only: UEFI enables FP/SIMD for images.
# -ffixed-x18: x18 is the platform register of the UEFI AArch64 calling
#   convention, not ours to use; the aarch64-linux-gnu target would take it
#   as a scratch register (U-Boot keeps its global data pointer there).
set(_corvane_image_flags
  "-ffreestanding -fpie -ffixed-x18 -mstrict-align -fstack-protector-strong -mno-outline-atomics \
-ffunction-sections -fdata-sections -fno-asynchronous-unwind-tables -fno-unwind-tables \
-fvisibility=hidden -nostdlibinc")
set(CMAKE_C_FLAGS_INIT "${_corvane_image_flags}")
set(CMAKE_CXX_FLAGS_INIT "${_corvane_image_flags} -fno-exceptions -fno-rtti")

# Never search the host for libraries or headers of the images.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
