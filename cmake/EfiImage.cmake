# Image build: links system code into position-independent AArch64 ELF
# executables with ld.lld and converts them into PE32+ UEFI images with
# tools/elf2pe, which this tree builds for the host on its own.

# Link with ld.lld itself: no compiler driver, no start files, no libc.
set(CMAKE_CXX_LINK_EXECUTABLE "<CMAKE_LINKER> <LINK_FLAGS> <OBJECTS> -o <TARGET> <LINK_LIBRARIES>")
set(CMAKE_C_LINK_EXECUTABLE "${CMAKE_CXX_LINK_EXECUTABLE}")

set(CORVANE_EFI_LINKER_SCRIPT ${CMAKE_SOURCE_DIR}/cmake/efi-aarch64.lds)

# elf2pe with the host compiler: the toolchain's compiler targets AArch64.
find_program(CORVANE_HOST_CXX NAMES clang++ clang++-14 c++ g++ REQUIRED
             DOC "Host C++ compiler for the tools the image build runs")
set(CORVANE_ELF2PE ${CMAKE_BINARY_DIR}/host-tools/elf2pe)
set(_corvane_elf2pe_sources
  ${CMAKE_SOURCE_DIR}/tools/elf2pe/Elf2Pe.cpp
  ${CMAKE_SOURCE_DIR}/tools/elf2pe/PeCheck.cpp
  ${CMAKE_SOURCE_DIR}/tools/elf2pe/main.cpp)
file(GLOB _corvane_elf2pe_headers CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tools/elf2pe/*.h)
add_custom_command(
  OUTPUT ${CORVANE_ELF2PE}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/host-tools
  COMMAND ${CORVANE_HOST_CXX} -std=c++20 -O2 -Wall -Wextra -o ${CORVANE_ELF2PE} ${_corvane_elf2pe_sources}
  DEPENDS ${_corvane_elf2pe_sources} ${_corvane_elf2pe_headers}
  COMMENT "Building host tool elf2pe"
  VERBATIM)
add_custom_target(host_elf2pe DEPENDS ${CORVANE_ELF2PE})

if(NOT EXISTS ${CMAKE_BINARY_DIR}/efi-image-empty.cpp)
  file(WRITE ${CMAKE_BINARY_DIR}/efi-image-empty.cpp "// The image's code comes from its libraries.\n")
endif()

# corvane_efi_image(<Name> SUBSYSTEM <10|11> ENTRY <symbol> [SOURCES ...] LIBS ...
#                   [OUTPUT_NAME <file name>] [OUTPUT_DIR <directory>])
# Links <Name>.elf and converts it to ${CMAKE_BINARY_DIR}/<Name>.efi (target
# <Name>, built by default); OUTPUT_NAME and OUTPUT_DIR put it elsewhere, so
# that variants of one image can share its file name. Every image gets the
# freestanding runtime and its C functions. Any undefined symbol fails the link; any relocation the
# UEFI loader cannot apply fails the conversion.
function(corvane_efi_image name)
  cmake_parse_arguments(ARG "" "SUBSYSTEM;ENTRY;OUTPUT_NAME;OUTPUT_DIR" "SOURCES;LIBS" ${ARGN})
  if(NOT ARG_OUTPUT_NAME)
    set(ARG_OUTPUT_NAME ${name})
  endif()
  if(NOT ARG_OUTPUT_DIR)
    set(ARG_OUTPUT_DIR ${CMAKE_BINARY_DIR})
  endif()
  if(NOT ARG_SUBSYSTEM MATCHES "^1[01]$")
    message(FATAL_ERROR "corvane_efi_image(${name}): SUBSYSTEM must be 10 (application) or 11 (boot-service driver)")
  endif()
  if(NOT ARG_ENTRY)
    message(FATAL_ERROR "corvane_efi_image(${name}): ENTRY <symbol> is required")
  endif()
  if(NOT ARG_SOURCES)
    set(ARG_SOURCES ${CMAKE_BINARY_DIR}/efi-image-empty.cpp)
  endif()

  set(elf_target ${name}_elf)
  add_executable(${elf_target} ${ARG_SOURCES})
  target_compile_options(${elf_target} PRIVATE ${CORVANE_SYSTEM_FLAGS})
  target_link_libraries(${elf_target} PRIVATE ${ARG_LIBS} runtime runtime_libc)
  target_link_options(${elf_target} PRIVATE
    -pie --no-dynamic-linker -nostdlib -Bstatic
    --gc-sections "SHELL:-z text" "SHELL:-z norelro" "SHELL:-z max-page-size=0x1000"
    --build-id=none --hash-style=sysv --fatal-warnings
    -e ${ARG_ENTRY} -T ${CORVANE_EFI_LINKER_SCRIPT})
  set_target_properties(${elf_target} PROPERTIES
    OUTPUT_NAME ${ARG_OUTPUT_NAME}.elf
    SUFFIX ""
    RUNTIME_OUTPUT_DIRECTORY ${ARG_OUTPUT_DIR}
    LINK_DEPENDS ${CORVANE_EFI_LINKER_SCRIPT})

  set(efi ${ARG_OUTPUT_DIR}/${ARG_OUTPUT_NAME}.efi)
  add_custom_command(
    OUTPUT ${efi}
    COMMAND ${CORVANE_ELF2PE} --subsystem ${ARG_SUBSYSTEM} $<TARGET_FILE:${elf_target}> ${efi}
    DEPENDS ${elf_target} ${CORVANE_ELF2PE}
    COMMENT "Converting ${ARG_OUTPUT_NAME}.elf to ${efi}"
    VERBATIM)
  add_custom_target(${name} ALL DEPENDS ${efi})
  add_dependencies(${name} host_elf2pe)
endfunction()
