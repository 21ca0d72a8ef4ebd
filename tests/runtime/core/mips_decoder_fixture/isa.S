/* Every R3000A instruction group, for the decoder's agreement test against objdump.
   Register and shift loops put each value in each field; GTE commands and words the
   decoder must reject are written as .word since the assembler has no R3000A GTE forms. */
        .set noreorder
        .set noat
        .text
        .globl isa_all
isa_all:
/* ALU register forms: each register in each field. */
        .irp r, 0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31
        add $\r, $a0, $t9
        addu $a1, $\r, $t9
        sub $a2, $a3, $\r
        .endr
        subu $v0, $v1, $t0
        and $t1, $t2, $t3
        or $t4, $t5, $t6
        xor $t7, $s0, $s1
        nor $s2, $s3, $s4
        slt $s5, $s6, $s7
        sltu $t8, $k0, $k1
        addu $gp, $sp, $fp
        or $ra, $zero, $at

/* Shifts: every amount, and the variable forms. */
        .irp s, 0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31
        sll $a0, $a1, \s
        .endr
        srl $v0, $t9, 31
        sra $s8, $ra, 7
        sllv $a0, $a1, $a2
        srlv $t0, $t1, $t2
        srav $s0, $s1, $s2

/* Multiply and divide with the HI/LO moves. */
        mult $a0, $a1
        multu $t0, $t9
        div $zero, $s0, $s1
        divu $zero, $v0, $v1
        mfhi $a2
        mflo $a3
        mthi $t3
        mtlo $ra

/* Immediate ALU forms, signed and unsigned extremes. */
        addi $a0, $a1, -32768
        addiu $sp, $sp, -24
        addiu $t0, $zero, 32767
        slti $v0, $a0, -1
        sltiu $v1, $a1, 100
        andi $a0, $a1, 0xffff
        ori $t0, $t1, 0x8000
        xori $k0, $k1, 0x1234
        lui $at, 0x8001
        lui $gp, 0

/* Branches, backward and forward, including the REGIMM links. */
back:
        beq $a0, $a1, back
        nop
        bne $t0, $zero, fwd
        nop
        blez $s0, back
        nop
        bgtz $s1, fwd
        nop
        bltz $v0, back
        nop
        bgez $v1, fwd
        nop
        bltzal $a2, back
        nop
        bgezal $zero, fwd
        nop
        beq $zero, $zero, far_fwd
        nop
fwd:
        bne $ra, $s8, back
        nop

/* Jumps: to labels, absolute targets, and through registers. */
        j back
        nop
        jal fwd
        nop
        .word 0x08004000            /* J with target field 0x4000 */
        .word 0x0FFFFFFF            /* JAL with every target bit set */
        jr $ra
        nop
        jr $t9
        nop
        jalr $t9
        nop
        jalr $s0, $t9
        nop
        jalr $zero, $a0
        nop

/* Loads and stores, positive and negative offsets. */
        lb $a0, 0($a1)
        lh $a0, -2($gp)
        lwl $a0, 3($a1)
        lw $ra, 16($sp)
        lbu $t0, 32767($t1)
        lhu $t2, -32768($t3)
        lwr $a0, 0($a1)
        sb $zero, 1($v0)
        sh $s0, 2($v1)
        swl $s1, 7($a2)
        sw $fp, 0($sp)
        swr $s2, 4($a2)
        .irp r, 0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31
        lw $\r, 4($sp)
        sw $t0, -4($\r)
        .endr

/* COP0: moves with every register, and RFE. */
        .irp r, 0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31
        mfc0 $\r, $12
        mtc0 $a0, $\r
        .endr
        rfe

/* COP2 (GTE): moves and loads/stores with every register. */
        .irp r, 0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31
        mfc2 $a0, $\r
        mtc2 $\r, $\r
        cfc2 $t0, $\r
        ctc2 $t1, $\r
        lwc2 $\r, 4($a1)
        swc2 $\r, -8($sp)
        .endr

/* GTE commands: every low-6-bit value bare and with sf/lm/mvmva fields set. */
        .irp n, 0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31,32,33,34,35,36,37,38,39,40,41,42,43,44,45,46,47,48,49,50,51,52,53,54,55,56,57,58,59,60,61,62,63
        .word 0x4A000000 + \n
        .word 0x4BFFFC00 + \n
        .endr
        .word 0x4A180001            /* RTPS */
        .word 0x4A280030            /* RTPT */
        .word 0x4A486012            /* MVMVA */

/* System calls and breaks, with and without codes. */
        syscall
        syscall 3
        break
        break 7
        .word 0x0048D14C            /* SYSCALL with a 20-bit code */

/* Words the R3000A decoder does not know (see the test for objdump's view of each). */
        .word 0xFC000000            /* opcode 63 */
        .word 0x00000001            /* SPECIAL funct 1 */
        .word 0x0000003F            /* SPECIAL funct 63 */
        .word 0x04050000            /* REGIMM rt 5 */
        .word 0x50000000            /* opcode 20 (BEQL, MIPS II) */
        .word 0x40200000            /* COP0 rs 1 */
        .word 0x40400000            /* COP0 rs 2 (CFC0) */
        .word 0x40C00000            /* COP0 rs 6 (CTC0) */
        .word 0x42000001            /* COP0 CO function 1 (TLBR) */
        .word 0x42000020            /* COP0 CO function 0x20 */
        .word 0x48200000            /* COP2 rs 1 */
        .word 0x49000000            /* COP2 rs 8 (BC2F) */
        .word 0x44000000            /* COP1 (no FPU) */
        .word 0x4C000000            /* COP3 */
        .word 0xC4000000            /* LWC1 */
        .word 0xE4000000            /* SWC1 */
        .word 0xCC000000            /* LWC3 */

        .space 64
far_fwd:
        jr $ra
        nop
