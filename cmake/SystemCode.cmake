# Flags and helpers for system code: the freestanding C++ subset that goes
# into the images. The host build compiles the same sources with the same
# subset so that tests exercise what ships.

set(CORVANE_SYSTEM_FLAGS
  -ffreestanding
  -fno-exceptions
  -fno-rtti
  -fno-threadsafe-statics
  -Wall -Wextra
  -Wno-unused-parameter
  -Werror=global-constructors
  -Werror=exit-time-destructors
  -Werror=return-type
)

# corvane_system_library(<name> SOURCES ... [PUBLIC_INCLUDES ...] [DEPS ...])
# A static library of system code, built for whichever target this tree is for.
function(corvane_system_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;PUBLIC_INCLUDES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${CORVANE_SYSTEM_FLAGS})
  if(ARG_PUBLIC_INCLUDES)
    target_include_directories(${name} PUBLIC ${ARG_PUBLIC_INCLUDES})
  endif()
  if(ARG_DEPS)
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  endif()
endfunction()
