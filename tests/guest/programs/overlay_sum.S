/* The overlay of the overlay_dma test program: a function loaded from its own file on the disc into
 * RAM at 0x80100000 and called there. sum(n) = n + (n - 1) + ... + 1, leaving a0 at 0. The word at
 * +0x0C (addu v0, v0, a0) is the one the program rewrites to subu to change what it computes. */
        .set noreorder
        .section .text.start, "ax"
        .globl ovl_sum
ovl_sum:
        addu    $v0, $zero, $zero
1:      beq     $a0, $zero, 2f
        nop
        addu    $v0, $v0, $a0
        b       1b
        addiu   $a0, $a0, -1
2:      jr      $ra
        nop
