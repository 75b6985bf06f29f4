// The AArch64 steps as leaf routines: registers only, no stack, no memory
// (see ArmHw.h for why). Each works at the exception level it runs at.
#include "AArch64/ArmHw.h"

// x0 = 0: clean (DC CSW); x0 = 1: invalidate (DC ISW). Walks every data or
// unified level below the level of coherence of CLIDR_EL1. Registers only.
__asm__(R"(
  .text
  .balign 4
  .type KrnLdrArmCacheWalk, %function
KrnLdrArmCacheWalk:
  mrs   x9, clidr_el1
  ubfx  x3, x9, #24, #3          // level of coherence
  lsl   x3, x3, #1               // as level * 2, like CSSELR
  cbz   x3, 5f
  mov   x10, #0                  // level * 2
1:
  add   x2, x10, x10, lsr #1     // level * 3: the level's field in CLIDR
  lsr   x1, x9, x2
  and   x1, x1, #7
  cmp   x1, #2
  b.lt  4f                       // no data cache at this level
  msr   csselr_el1, x10
  isb
  mrs   x1, ccsidr_el1
  and   x2, x1, #7
  add   x2, x2, #4               // log2 of the line size
  ubfx  x4, x1, #3, #10          // highest way number
  clz   w5, w4                   // way field position
  ubfx  x7, x1, #13, #15         // highest set number
2:
  mov   x8, x4
3:
  lsl   x6, x8, x5
  orr   x11, x10, x6
  lsl   x6, x7, x2
  orr   x11, x11, x6
  cbnz  x0, 6f
  dc    csw, x11
  b     7f
6:
  dc    isw, x11
7:
  subs  x8, x8, #1
  b.ge  3b
  subs  x7, x7, #1
  b.ge  2b
4:
  add   x10, x10, #2
  cmp   x3, x10
  b.gt  1b
5:
  msr   csselr_el1, xzr
  dsb   sy
  isb
  ret
  .size KrnLdrArmCacheWalk, . - KrnLdrArmCacheWalk
)");

// Reads SCTLR of the current level into x1, x2 = 1 at EL2.
#define KRNLDR_READ_SCTLR        \
  "  mrs  x2, CurrentEL\n"       \
  "  lsr  x2, x2, #2\n"          \
  "  cmp  x2, #2\n"              \
  "  b.ne 10f\n"                 \
  "  mrs  x1, sctlr_el2\n"       \
  "  b    11f\n"                 \
  "10:\n"                        \
  "  mrs  x1, sctlr_el1\n"       \
  "11:\n"
#define KRNLDR_WRITE_SCTLR       \
  "  cmp  x2, #2\n"              \
  "  b.ne 12f\n"                 \
  "  msr  sctlr_el2, x1\n"       \
  "  b    13f\n"                 \
  "12:\n"                        \
  "  msr  sctlr_el1, x1\n"       \
  "13:\n"                        \
  "  isb\n"

#define KRNLDR_LEAF(Name, Body)               \
  __asm__("  .text\n  .balign 4\n  .global " #Name "\n  .type " #Name ", %function\n" #Name ":\n" Body \
          "  .size " #Name ", . - " #Name "\n")

KRNLDR_LEAF(KrnLdrArmReadMpidr, "  mrs x0, mpidr_el1\n  ret\n");

KRNLDR_LEAF(KrnLdrArmMaskInterrupts, "  msr daifset, #3\n  ret\n");

KRNLDR_LEAF(KrnLdrArmCleanDataCache,
            "  mov x0, #0\n"
            "  b   KrnLdrArmCacheWalk\n");

KRNLDR_LEAF(KrnLdrArmInvalidateDataCache,
            "  mov x0, #1\n"
            "  b   KrnLdrArmCacheWalk\n");

KRNLDR_LEAF(KrnLdrArmDisableDataCache,
            KRNLDR_READ_SCTLR "  bic x1, x1, #(1 << 2)\n" KRNLDR_WRITE_SCTLR "  ret\n");

KRNLDR_LEAF(KrnLdrArmDisableInstructionCache,
            KRNLDR_READ_SCTLR "  bic x1, x1, #(1 << 12)\n" KRNLDR_WRITE_SCTLR "  ret\n");

KRNLDR_LEAF(KrnLdrArmInvalidateInstructionCache,
            "  ic  iallu\n"
            "  dsb sy\n"
            "  isb\n"
            "  ret\n");

KRNLDR_LEAF(KrnLdrArmDisableMmu,
            KRNLDR_READ_SCTLR "  bic x1, x1, #1\n" KRNLDR_WRITE_SCTLR
            "  cmp x2, #2\n"
            "  b.ne 14f\n"
            "  tlbi alle2\n"
            "  b   15f\n"
            "14:\n"
            "  tlbi vmalle1\n"
            "15:\n"
            "  dsb sy\n"
            "  isb\n"
            "  ret\n");

// x0 = Entry, x1 = Fdt on the way in.
KRNLDR_LEAF(KrnLdrArmJumpToKernel,
            "  mov x4, x0\n"
            "  mov x0, x1\n"
            "  mov x1, #0\n"
            "  mov x2, #0\n"
            "  mov x3, #0\n"
            "  blr x4\n"
            "16:\n"
            "  wfe\n"
            "  b   16b\n");
