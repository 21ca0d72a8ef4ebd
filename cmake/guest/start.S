# Start-up code linked first into every guest test program: switches to the program's own stack
# and gp, clears BSS, calls main, then returns to whoever jumped here with main's result in v0.
# The caller's sp, gp and ra are kept on the new stack so a harness can call the program like a function.
        .set    noreorder
        .set    noat
        .section .text.start, "ax", @progbits
        .globl  _start
        .type   _start, @function
        .ent    _start
_start:
        move    $t0, $sp
        la      $sp, __vm_stack_top
        addiu   $sp, $sp, -16
        sw      $ra, 12($sp)
        sw      $t0, 8($sp)
        sw      $gp, 4($sp)
        la      $gp, _gp

        # BSS bounds are word-aligned by the linker script.
        la      $t1, _bss_start
        la      $t2, _bss_end
1:      beq     $t1, $t2, 2f
        nop
        sw      $zero, 0($t1)
        b       1b
        addiu   $t1, $t1, 4
2:
        jal     main
        nop

        lw      $ra, 12($sp)
        lw      $gp, 4($sp)
        lw      $sp, 8($sp)
        jr      $ra
        nop
        .end    _start
        .size   _start, . - _start
