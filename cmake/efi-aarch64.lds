/* Layout of an AArch64 UEFI image before tools/elf2pe turns it into PE32+.
 * Linked at 0 with the first page left for the PE headers. Code comes first,
 * read-only data starts on the next page (its own PE section, not
 * executable), writable data (bss included) on the page after it, and the
 * dynamic-linking records that elf2pe reads come last, outside them all, so
 * that they take no room in the image. */
SECTIONS
{
  . = 0x1000;
  .text : ALIGN(0x1000) {
    *(.text .text.*)
  }

  . = ALIGN(0x1000);
  .rodata : ALIGN(0x1000) {
    *(.rodata .rodata.*)
  }

  . = ALIGN(0x1000);
  .data : ALIGN(0x1000) {
    *(.data.rel.ro .data.rel.ro.*)
    *(.got .got.plt)
    *(.data .data.*)
    *(.bss .bss.*)
    *(COMMON)
  }

  . = ALIGN(0x1000);
  .rela.dyn : { *(.rela.dyn) *(.rela.plt) }
  .dynamic : { *(.dynamic) }
  .dynsym : { *(.dynsym) }
  .dynstr : { *(.dynstr) }
  .hash : { *(.hash) }
  .gnu.hash : { *(.gnu.hash) }

  /DISCARD/ : {
    *(.eh_frame .eh_frame_hdr .note .note.* .comment .interp)
  }
}
