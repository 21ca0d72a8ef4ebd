# R3000A behaviours a C compiler never shows: the load delay slot of kernel code (linked below 64 KiB),
# branch and jump delay slots, BLTZAL's link, DIV/DIVU by zero and the DIV overflow case. Results go to
# the mailbox (word 0 magic, word 1 count, then one word per check); returns to ra.
        .set    noreorder
        .set    noat
        .text
        .globl  r3000_main
        .ent    r3000_main
r3000_main:
        move    $s7, $ra
        lui     $s0, 0x8018          # mailbox
        addiu   $s1, $s0, 8          # next result slot
        la      $t0, data

        # 1, 2: the instruction after a kernel load sees the old value, the one after that the new.
        li      $t1, 5
        lw      $t1, 0($t0)
        addu    $t2, $t1, $zero
        addu    $t3, $t1, $zero
        sw      $t2, 0($s1)
        sw      $t3, 4($s1)
        addiu   $s1, $s1, 8

        # 3: LWL right after LW of the same register merges into the loaded value.
        li      $t1, 0
        lw      $t1, 0($t0)
        lwl     $t1, 5($t0)
        nop
        sw      $t1, 0($s1)
        addiu   $s1, $s1, 4

        # 4: a load whose value equals the old one holds nothing; 5: load into r0 stays 0.
        lw      $t4, 0($t0)
        nop
        lw      $t4, 0($t0)
        addu    $t5, $t4, $zero
        lw      $zero, 0($t0)
        addu    $t6, $zero, $zero
        sw      $t5, 0($s1)
        sw      $t6, 4($s1)
        addiu   $s1, $s1, 8

        # 6: taken branch runs its delay slot; 7: not-taken branch runs it too, then falls through.
        li      $t1, 1
        beq     $zero, $zero, 1f
        addiu   $t1, $t1, 10
        addiu   $t1, $t1, 100
1:      sw      $t1, 0($s1)
        li      $t1, 1
        bne     $zero, $zero, 2f
        addiu   $t1, $t1, 20
        addiu   $t1, $t1, 300
2:      sw      $t1, 4($s1)
        addiu   $s1, $s1, 8

        # 8: JAL's delay slot runs before the callee; the callee returns to pc + 8.
        li      $v0, 0
        jal     callee
        addiu   $v0, $v0, 3
        sw      $v0, 0($s1)
        addiu   $s1, $s1, 4

        # 9: BLTZAL not taken still links.
        li      $t1, 1
        bltzal  $t1, 3f
        nop
3:      lui     $t2, %hi(3b)
        addiu   $t2, $t2, %lo(3b)
        subu    $t2, $ra, $t2
        sw      $t2, 0($s1)
        addiu   $s1, $s1, 4

        # 10-17: DIV 5/0, DIV -5/0, DIV 0x80000000/-1, DIVU 7/0 (lo, hi each).
        li      $t0, 5
        .word   0x0100001A           # div $t0, $zero
        mflo    $t2
        mfhi    $t3
        sw      $t2, 0($s1)
        sw      $t3, 4($s1)
        li      $t0, -5
        .word   0x0100001A
        mflo    $t2
        mfhi    $t3
        sw      $t2, 8($s1)
        sw      $t3, 12($s1)
        lui     $t0, 0x8000
        li      $t1, -1
        .word   0x0109001A           # div $t0, $t1
        mflo    $t2
        mfhi    $t3
        sw      $t2, 16($s1)
        sw      $t3, 20($s1)
        li      $t0, 7
        .word   0x0100001B           # divu $t0, $zero
        mflo    $t2
        mfhi    $t3
        sw      $t2, 24($s1)
        sw      $t3, 28($s1)
        addiu   $s1, $s1, 32

        # 18, 19: MULT of negatives; 20: ADD wraps without a trap.
        li      $t0, -7
        li      $t1, 0x10000001
        mult    $t0, $t1
        mflo    $t2
        mfhi    $t3
        sw      $t2, 0($s1)
        sw      $t3, 4($s1)
        lui     $t0, 0x7FFF
        ori     $t0, $t0, 0xFFFF
        li      $t1, 1
        add     $t2, $t0, $t1
        sw      $t2, 8($s1)
        addiu   $s1, $s1, 12

        subu    $t0, $s1, $s0
        addiu   $t0, $t0, -8
        srl     $t0, $t0, 2
        sw      $t0, 4($s0)
        lui     $t1, 0x600D
        ori     $t1, $t1, 0xF00D
        sw      $t1, 0($s0)
        jr      $s7
        nop
        .end    r3000_main

callee:
        jr      $ra
        addiu   $v0, $v0, 4

        .data
        .align  2
data:   .word   0x44332211, 0x88776655
