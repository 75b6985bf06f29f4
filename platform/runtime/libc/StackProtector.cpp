// The stack protector's guard and failure handler. The images and Debian's
// libfdt.a are compiled with -fstack-protector-strong and read the guard
// from this global. The firmware gives no entropy before the entry point
// runs, so the guard is a fixed value; its low byte is zero so that a string
// copy cannot reproduce it.
#include <libfdt_env.h>

extern "C" {

uintptr_t __stack_chk_guard = 0x2f8b6c31d94e5a00ull;

// A smashed stack cannot be trusted to reach the console: stop with a
// breakpoint exception, which the firmware reports with the faulting address.
[[noreturn]] __attribute__((no_stack_protector)) void __stack_chk_fail(void) {
  for (;;) __builtin_trap();
}

}  // extern "C"
