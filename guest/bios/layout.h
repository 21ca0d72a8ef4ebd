/* layout: where the stand-in BIOS puts things, shared by its ROM code, its kernel (MIPS C and assembly)
 * and the host side that registers it. Plain preprocessor constants so one header serves .S, C and C++. */
#ifndef VM_GUEST_BIOS_LAYOUT_H
#define VM_GUEST_BIOS_LAYOUT_H

/* ---- ROM (512 KiB at physical 0x1FC00000) ---------------------------------------------------- */
#define BIOS_ROM_BYTES 0x80000
#define BIOS_ROM_KSEG1 0xBFC00000
/* Offsets inside the ROM. The reset code starts the image; the kernel header follows it; the
   debug-port character routine sits at a fixed place so the kernel can call it by address. */
#define BIOS_OFF_RESET 0x000
#define BIOS_OFF_HEADER 0x100
#define BIOS_OFF_TTY 0x200
#define BIOS_OFF_KERNEL 0x1000

/* Kernel header at BIOS_OFF_HEADER, one word each (written by the image builder). */
#define BIOS_HDR_MAGIC 0x00      /* BIOS_KERNEL_MAGIC */
#define BIOS_HDR_RAM 0x04        /* where the kernel runs (KSEG0) */
#define BIOS_HDR_ROM 0x08        /* where its copy lies in the ROM (KSEG1) */
#define BIOS_HDR_SIZE 0x0C       /* bytes to copy, a multiple of 4 */
#define BIOS_HDR_ENTRY 0x10      /* kernel entry point (KSEG0) */
#define BIOS_KERNEL_MAGIC 0x314B4D56 /* "VMK1" */

/* ---- Main RAM the kernel owns (the low 64 KiB, as on the console) ---------------------------- */
#define BIOS_VEC_EXCEPTION 0x80000080 /* general exception vector */
#define BIOS_VEC_A0 0x800000A0
#define BIOS_VEC_B0 0x800000B0
#define BIOS_VEC_C0 0x800000C0
#define BIOS_TABLE_OF_TABLES 0x80000100
#define BIOS_A0_TABLE 0x80000200       /* 0xC0 entries, up to the kernel's code */
#define BIOS_A0_COUNT 0xC0
#define BIOS_B0_COUNT 0x5E
#define BIOS_C0_COUNT 0x1E
#define BIOS_KERNEL_RAM 0x80000500
#define BIOS_KERNEL_RAM_END 0x80010000
/* The boot report, the last 256 bytes of the kernel's RAM (its image and data must end below):
   when no program could be started, the magic word and then the reason as NUL-terminated text,
   so the host can say why the run ended rather than take it for a program that returned. */
#define BIOS_BOOT_REPORT 0x8000FF00
#define BIOS_BOOT_REPORT_BYTES 0x100
#define BIOS_BOOT_REPORT_MAGIC 0x46425456 /* "VTBF": boot failed */

/* Table of tables: {address, size} pairs the kernel and programs find each other's blocks by. */
#define BIOS_TT_EXCB 0x00
#define BIOS_TT_PCB 0x08
#define BIOS_TT_TCB 0x10
#define BIOS_TT_EVCB 0x20

/* Stack the boot runs on before a program takes over (top of 2 MiB RAM, as on the console). */
#define BIOS_BOOT_STACK 0x801FFF00
/* Stack a program gets when its header names none. */
#define BIOS_DEFAULT_EXE_STACK 0x801FFFF0

#endif
