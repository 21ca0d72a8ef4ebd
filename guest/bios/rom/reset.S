# ROM code of the stand-in BIOS, linked at 0xBFC00000: the reset entry, the kernel header the image
# builder fills in, and the debug-port character routine. The runtime runs these two routines as
# native functions (they are outside main RAM, where no interpreter runs); this code is what those
# functions do, kept in the image so that the ROM is a complete program of its own.
#include "guest/bios/layout.h"

        .set    noreorder
        .set    noat
        .section .text.start, "ax", @progbits

# Reset: copy the kernel named by the header into RAM and jump to its entry. A header without the
# magic word (a damaged image) stops here rather than jumping into garbage.
        .globl  bios_reset
        .ent    bios_reset
bios_reset:
        lui     $t0, %hi(BIOS_ROM_KSEG1 + BIOS_OFF_HEADER)
        addiu   $t0, $t0, %lo(BIOS_ROM_KSEG1 + BIOS_OFF_HEADER)
        lw      $t5, BIOS_HDR_MAGIC($t0)
        lui     $t6, %hi(BIOS_KERNEL_MAGIC)
        addiu   $t6, $t6, %lo(BIOS_KERNEL_MAGIC)
        lw      $t1, BIOS_HDR_RAM($t0)
        bne     $t5, $t6, 3f
        lw      $t2, BIOS_HDR_ROM($t0)
        lw      $t3, BIOS_HDR_SIZE($t0)
        lw      $t4, BIOS_HDR_ENTRY($t0)
        addu    $t3, $t2, $t3
1:      beq     $t2, $t3, 2f
        nop
        lw      $t5, 0($t2)
        addiu   $t2, $t2, 4
        sw      $t5, 0($t1)
        b       1b
        addiu   $t1, $t1, 4
2:      jr      $t4
        nop
3:      b       3b
        nop
        .end    bios_reset

# Kernel header: zeros here, written by the image builder.
        .org    BIOS_OFF_HEADER
        .globl  bios_kernel_header
bios_kernel_header:
        .space  0x20

# One character (a0) to the data register of the debug serial port in expansion region 2.
        .org    BIOS_OFF_TTY
        .globl  bios_tty_putc
        .ent    bios_tty_putc
bios_tty_putc:
        lui     $t0, 0x1F80
        jr      $ra
        sb      $a0, 0x2023($t0)
        .end    bios_tty_putc
