# libfdt as target `libfdt` in both builds. The host build uses Debian's
# libfdt-dev. The images use Debian's arm64 archive, unpacked into the build
# tree by script/fetch-libfdt-arm64 (the two -dev packages cannot be
# installed together), compiled against our own freestanding libfdt_env.h.
if(CORVANE_IMAGE_BUILD)
  set(CORVANE_LIBFDT_ARM64_DIR ${CMAKE_SOURCE_DIR}/build/deps/libfdt-arm64
      CACHE PATH "Debian's libfdt-dev:arm64, unpacked by script/fetch-libfdt-arm64")
  set(_archive ${CORVANE_LIBFDT_ARM64_DIR}/usr/lib/aarch64-linux-gnu/libfdt.a)
  set(_headers ${CORVANE_LIBFDT_ARM64_DIR}/usr/include)
  if(NOT EXISTS ${_archive} OR NOT EXISTS ${_headers}/libfdt.h)
    message(FATAL_ERROR "The AArch64 libfdt is missing (${_archive}). "
                        "Run script/bootstrap, which unpacks it with script/fetch-libfdt-arm64.")
  endif()
  add_library(libfdt STATIC IMPORTED GLOBAL)
  # Our libfdt_env.h comes first: libfdt.h includes it with angle brackets.
  set_target_properties(libfdt PROPERTIES
    IMPORTED_LOCATION ${_archive}
    INTERFACE_INCLUDE_DIRECTORIES "${CMAKE_SOURCE_DIR}/platform/runtime/libfdt;${_headers}")
else()
  find_path(CORVANE_LIBFDT_INCLUDE libfdt.h)
  find_library(CORVANE_LIBFDT_LIBRARY NAMES fdt)
  if(NOT CORVANE_LIBFDT_INCLUDE OR NOT CORVANE_LIBFDT_LIBRARY)
    message(FATAL_ERROR "libfdt (Debian package libfdt-dev) is missing. Run script/bootstrap.")
  endif()
  add_library(libfdt UNKNOWN IMPORTED GLOBAL)
  set_target_properties(libfdt PROPERTIES
    IMPORTED_LOCATION ${CORVANE_LIBFDT_LIBRARY}
    INTERFACE_INCLUDE_DIRECTORIES ${CORVANE_LIBFDT_INCLUDE})
endif()
