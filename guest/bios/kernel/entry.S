# entry: the kernel's assembly: its start, the vector code it installs, the exception handler with
# ReturnFromException, the A0/B0/C0 call dispatch, setjmp/longjmp, FlushCache and the small CPU
# helpers C cannot express. Loads are never used in the next instruction (R3000 load delay).
#include "guest/bios/layout.h"

        .set    noreorder
        .set    noat

# TCB register slot of GPR n, and the saved special registers.
#define TCB_R(n) (8 + 4 * (n))
#define TCB_EPC 0x88
#define TCB_HI 0x8C
#define TCB_LO 0x90
#define TCB_SR 0x94
#define TCB_CAUSE 0x98

# ---- Start ---------------------------------------------------------------------------------------
# Entered by the ROM's reset code with interrupts off. Leaves the boot-vector mode, clears the
# kernel's BSS, runs the C boot and starts the program it loaded with ra = 0, so that a program
# returning from its entry ends the run. Without a program, returns to address 0 likewise.
        .section .text.start, "ax", @progbits
        .globl  k_start
        .ent    k_start
k_start:
        mtc0    $zero, $12
        lui     $sp, %hi(BIOS_BOOT_STACK)
        addiu   $sp, $sp, %lo(BIOS_BOOT_STACK)
        la      $t1, _bss_start
        la      $t2, _bss_end
1:      beq     $t1, $t2, 2f
        nop
        sw      $zero, 0($t1)
        b       1b
        addiu   $t1, $t1, 4
2:      jal     k_main
        nop
        beqz    $v0, 3f
        nop
        lw      $t0, 0($v0)
        lw      $gp, 4($v0)
        lw      $sp, 8($v0)
        li      $t1, 0x401
        move    $fp, $sp
        mtc0    $t1, $12
        move    $ra, $zero
        move    $a0, $zero
        jr      $t0
        move    $a1, $zero
3:      jr      $zero
        nop
        .end    k_start

        .text

# ---- Vector code copied to 0x80, 0xA0, 0xB0 and 0xC0 ---------------------------------------------
        .globl  k_exception_vector_template
k_exception_vector_template:
        lui     $k0, %hi(k_exception_handler)
        addiu   $k0, $k0, %lo(k_exception_handler)
        jr      $k0
        nop

        .globl  k_a0_vector_template
k_a0_vector_template:
        lui     $t0, %hi(k_a0_dispatch)
        addiu   $t0, $t0, %lo(k_a0_dispatch)
        jr      $t0
        nop

        .globl  k_b0_vector_template
k_b0_vector_template:
        lui     $t0, %hi(k_b0_dispatch)
        addiu   $t0, $t0, %lo(k_b0_dispatch)
        jr      $t0
        nop

        .globl  k_c0_vector_template
k_c0_vector_template:
        lui     $t0, %hi(k_c0_dispatch)
        addiu   $t0, $t0, %lo(k_c0_dispatch)
        jr      $t0
        nop

# ---- Call dispatch: t1 = function number; arguments and ra belong to the caller ------------------
        .globl  k_a0_dispatch
        .ent    k_a0_dispatch
k_a0_dispatch:
        sltiu   $t0, $t1, BIOS_A0_COUNT
        beqz    $t0, k_bad_a0
        sll     $t0, $t1, 2
        lw      $t0, (BIOS_A0_TABLE & 0xFFFF)($t0)
        nop
        jr      $t0
        nop
k_bad_a0:
        j       k_report_not_offered
        li      $t0, 0xA0
        .end    k_a0_dispatch

        .globl  k_b0_dispatch
        .ent    k_b0_dispatch
k_b0_dispatch:
        sltiu   $t0, $t1, BIOS_B0_COUNT
        beqz    $t0, k_bad_b0
        sll     $t0, $t1, 2
        lui     $t2, %hi(k_b0_table)
        addu    $t0, $t0, $t2
        lw      $t0, %lo(k_b0_table)($t0)
        nop
        jr      $t0
        nop
k_bad_b0:
        j       k_report_not_offered
        li      $t0, 0xB0
        .end    k_b0_dispatch

        .globl  k_c0_dispatch
        .ent    k_c0_dispatch
k_c0_dispatch:
        sltiu   $t0, $t1, BIOS_C0_COUNT
        beqz    $t0, k_bad_c0
        sll     $t0, $t1, 2
        lui     $t2, %hi(k_c0_table)
        addu    $t0, $t0, $t2
        lw      $t0, %lo(k_c0_table)($t0)
        nop
        jr      $t0
        nop
k_bad_c0:
        j       k_report_not_offered
        li      $t0, 0xC0
        .end    k_c0_dispatch

# Table entries of calls the kernel does not offer: report vector and number, return 0.
        .globl  k_not_offered_a0
k_not_offered_a0:
        j       k_report_not_offered
        li      $t0, 0xA0
        .globl  k_not_offered_b0
k_not_offered_b0:
        j       k_report_not_offered
        li      $t0, 0xB0
        .globl  k_not_offered_c0
k_not_offered_c0:
        j       k_report_not_offered
        li      $t0, 0xC0

        .ent    k_report_not_offered
k_report_not_offered:
        move    $a0, $t0
        j       k_not_offered_report
        move    $a1, $t1
        .end    k_report_not_offered

# ---- Exceptions -----------------------------------------------------------------------------------
# The vector at 0x80 lands here with k0 free. The interrupted context goes into the current thread's
# TCB; the C part runs on the kernel's exception stack and either returns here (default exit) or
# leaves through the program's HookEntryInt buffer, which ends with ReturnFromException.
        .globl  k_exception_handler
        .ent    k_exception_handler
k_exception_handler:
        lui     $k0, 0x8000
        lw      $k0, 0x108($k0)
        nop
        lw      $k0, 0($k0)
        nop
        sw      $1, TCB_R(1)($k0)
        sw      $2, TCB_R(2)($k0)
        sw      $3, TCB_R(3)($k0)
        sw      $4, TCB_R(4)($k0)
        sw      $5, TCB_R(5)($k0)
        sw      $6, TCB_R(6)($k0)
        sw      $7, TCB_R(7)($k0)
        sw      $8, TCB_R(8)($k0)
        sw      $9, TCB_R(9)($k0)
        sw      $10, TCB_R(10)($k0)
        sw      $11, TCB_R(11)($k0)
        sw      $12, TCB_R(12)($k0)
        sw      $13, TCB_R(13)($k0)
        sw      $14, TCB_R(14)($k0)
        sw      $15, TCB_R(15)($k0)
        sw      $16, TCB_R(16)($k0)
        sw      $17, TCB_R(17)($k0)
        sw      $18, TCB_R(18)($k0)
        sw      $19, TCB_R(19)($k0)
        sw      $20, TCB_R(20)($k0)
        sw      $21, TCB_R(21)($k0)
        sw      $22, TCB_R(22)($k0)
        sw      $23, TCB_R(23)($k0)
        sw      $24, TCB_R(24)($k0)
        sw      $25, TCB_R(25)($k0)
        sw      $27, TCB_R(27)($k0)
        sw      $28, TCB_R(28)($k0)
        sw      $29, TCB_R(29)($k0)
        sw      $30, TCB_R(30)($k0)
        sw      $31, TCB_R(31)($k0)
        mfhi    $k1
        sw      $k1, TCB_HI($k0)
        mflo    $k1
        sw      $k1, TCB_LO($k0)
        mfc0    $k1, $14
        nop
        sw      $k1, TCB_EPC($k0)
        mfc0    $k1, $12
        nop
        sw      $k1, TCB_SR($k0)
        mfc0    $k1, $13
        nop
        sw      $k1, TCB_CAUSE($k0)
        la      $sp, k_exception_stack_top
        jal     k_exception_main
        nop
        b       k_return_from_exception
        nop
        .end    k_exception_handler

# B0:17 ReturnFromException: resume the current thread's saved context.
        .globl  k_return_from_exception
        .ent    k_return_from_exception
k_return_from_exception:
        lui     $k0, 0x8000
        lw      $k0, 0x108($k0)
        nop
        lw      $k0, 0($k0)
        nop
        lw      $k1, TCB_HI($k0)
        nop
        mthi    $k1
        lw      $k1, TCB_LO($k0)
        nop
        mtlo    $k1
        lw      $k1, TCB_SR($k0)
        nop
        mtc0    $k1, $12
        lw      $1, TCB_R(1)($k0)
        lw      $2, TCB_R(2)($k0)
        lw      $3, TCB_R(3)($k0)
        lw      $4, TCB_R(4)($k0)
        lw      $5, TCB_R(5)($k0)
        lw      $6, TCB_R(6)($k0)
        lw      $7, TCB_R(7)($k0)
        lw      $8, TCB_R(8)($k0)
        lw      $9, TCB_R(9)($k0)
        lw      $10, TCB_R(10)($k0)
        lw      $11, TCB_R(11)($k0)
        lw      $12, TCB_R(12)($k0)
        lw      $13, TCB_R(13)($k0)
        lw      $14, TCB_R(14)($k0)
        lw      $15, TCB_R(15)($k0)
        lw      $16, TCB_R(16)($k0)
        lw      $17, TCB_R(17)($k0)
        lw      $18, TCB_R(18)($k0)
        lw      $19, TCB_R(19)($k0)
        lw      $20, TCB_R(20)($k0)
        lw      $21, TCB_R(21)($k0)
        lw      $22, TCB_R(22)($k0)
        lw      $23, TCB_R(23)($k0)
        lw      $24, TCB_R(24)($k0)
        lw      $25, TCB_R(25)($k0)
        lw      $27, TCB_R(27)($k0)
        lw      $28, TCB_R(28)($k0)
        lw      $29, TCB_R(29)($k0)
        lw      $30, TCB_R(30)($k0)
        lw      $31, TCB_R(31)($k0)
        lw      $k0, TCB_EPC($k0)
        nop
        jr      $k0
        rfe
        .end    k_return_from_exception

# ---- A0:13 setjmp / A0:14 longjmp (buffer: ra, sp, fp, s0-s7, gp) -------------------------------
        .globl  k_setjmp
        .ent    k_setjmp
k_setjmp:
        sw      $ra, 0($a0)
        sw      $sp, 4($a0)
        sw      $fp, 8($a0)
        sw      $s0, 12($a0)
        sw      $s1, 16($a0)
        sw      $s2, 20($a0)
        sw      $s3, 24($a0)
        sw      $s4, 28($a0)
        sw      $s5, 32($a0)
        sw      $s6, 36($a0)
        sw      $s7, 40($a0)
        sw      $gp, 44($a0)
        jr      $ra
        move    $v0, $zero
        .end    k_setjmp

        .globl  k_longjmp
        .ent    k_longjmp
k_longjmp:
        lw      $ra, 0($a0)
        lw      $sp, 4($a0)
        lw      $fp, 8($a0)
        lw      $s0, 12($a0)
        lw      $s1, 16($a0)
        lw      $s2, 20($a0)
        lw      $s3, 24($a0)
        lw      $s4, 28($a0)
        lw      $s5, 32($a0)
        lw      $s6, 36($a0)
        lw      $s7, 40($a0)
        lw      $gp, 44($a0)
        jr      $ra
        move    $v0, $a1
        .end    k_longjmp

# ---- A0:44 FlushCache ----------------------------------------------------------------------------
# Invalidates the instruction cache: with interrupts off and the cache isolated, a store to each
# 16-byte line of the first 4 KiB clears that line's tag instead of reaching RAM.
        .globl  k_flush_cache
        .ent    k_flush_cache
k_flush_cache:
        mfc0    $t0, $12
        li      $t1, -2
        and     $t2, $t0, $t1
        mtc0    $t2, $12
        lui     $t3, 0xFFFE
        lw      $t4, 0x130($t3)
        li      $t5, 0x804
        sw      $t5, 0x130($t3)
        lui     $t6, 0x0001
        or      $t7, $t2, $t6
        mtc0    $t7, $12
        nop
        nop
        move    $t8, $zero
        li      $t9, 0x1000
1:      sw      $zero, 0($t8)
        addiu   $t8, $t8, 16
        bne     $t8, $t9, 1b
        nop
        mtc0    $t2, $12
        nop
        nop
        sw      $t4, 0x130($t3)
        mtc0    $t0, $12
        jr      $ra
        nop
        .end    k_flush_cache

# ---- DeliverEvent's call of an event function -----------------------------------------------------
# The function returns to k_deliver_event_ret: the runtime knows that address as this kernel's
# DeliverEvent return anchor and uses it when it carries out DeliverEvent itself.
        .globl  k_event_call
        .ent    k_event_call
k_event_call:
        addiu   $sp, $sp, -24
        sw      $ra, 20($sp)
        jalr    $a0
        nop
        .globl  k_deliver_event_ret
k_deliver_event_ret:
        lw      $ra, 20($sp)
        nop
        jr      $ra
        addiu   $sp, $sp, 24
        .end    k_event_call

# ---- Status register ------------------------------------------------------------------------------
        .globl  k_sr_read
k_sr_read:
        mfc0    $v0, $12
        jr      $ra
        nop

        .globl  k_sr_write
k_sr_write:
        mtc0    $a0, $12
        jr      $ra
        nop

# EnterCriticalSection / ExitCriticalSection are system calls 1 and 2.
        .globl  k_enter_critical
k_enter_critical:
        li      $a0, 1
        syscall
        jr      $ra
        nop

        .globl  k_exit_critical
k_exit_critical:
        li      $a0, 2
        syscall
        jr      $ra
        nop

# ---- Exception stack --------------------------------------------------------------------------------
        .section .bss
        .align  3
k_exception_stack:
        .space  4096
        .globl  k_exception_stack_top
k_exception_stack_top:
