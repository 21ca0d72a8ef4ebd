# Calls a native (translated) function at 0x80030000 by JAL and by JALR from interpreted code; the
# interpreter continues after each call. Results: the two return values plus one, then a marker.
        .set    noreorder
        .set    noat
        .text
        .globl  native_main
        .ent    native_main
native_main:
        addiu   $sp, $sp, -8
        sw      $ra, 4($sp)
        lui     $s0, 0x8018
        li      $a0, 5
        jal     0x80030000
        nop
        addiu   $v0, $v0, 1
        sw      $v0, 8($s0)
        li      $a0, 7
        lui     $t9, 0x8003
        jalr    $t9
        nop
        addiu   $v0, $v0, 1
        sw      $v0, 12($s0)
        li      $t0, 0x5AFE
        sw      $t0, 16($s0)
        li      $t0, 3
        sw      $t0, 4($s0)
        lui     $t1, 0x600D
        ori     $t1, $t1, 0xF00D
        sw      $t1, 0($s0)
        lw      $ra, 4($sp)
        addiu   $sp, $sp, 8
        jr      $ra
        nop
        .end    native_main
