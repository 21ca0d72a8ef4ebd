/* Link layout of guest test programs: one loadable image from __vm_link_addr (given with --defsym),
   text first (start-up code leading), then read-only data, data and BSS. elf2psx turns the file part
   into the PS-X EXE text and the NOBITS tail into its BSS fields. */
OUTPUT_FORMAT("elf32-tradlittlemips")
OUTPUT_ARCH(mips)
ENTRY(_start)

PHDRS
{
  image PT_LOAD FLAGS(7);
}

SECTIONS
{
  . = __vm_link_addr;
  .text : {
    KEEP(*(.text.start))
    *(.text.unlikely .text.unlikely.*)
    *(.text.startup .text.startup.*)
    *(.text .text.*)
  } :image
  .rodata : { *(.rodata .rodata.*) } :image
  .data : {
    *(.data .data.*)
    . = ALIGN(16);
    _gp = . + 0x7FF0;
    *(.sdata .sdata.*)
    . = ALIGN(4);
  } :image
  .bss (NOLOAD) : {
    _bss_start = .;
    *(.sbss .sbss.*)
    *(.bss .bss.*)
    *(COMMON)
    . = ALIGN(4);
    _bss_end = .;
  } :image
  _end = .;

  /DISCARD/ : {
    *(.MIPS.abiflags) *(.reginfo) *(.pdr) *(.comment) *(.gnu.attributes)
    *(.note .note.*) *(.eh_frame .eh_frame_hdr) *(.mdebug.*)
  }
}
