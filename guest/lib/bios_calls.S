# bios_calls: the guest side of the BIOS calls: each stub loads the vector address and the function
# number and jumps; the BIOS function returns straight to the caller.
        .set    noreorder

#define A0(name, n) .globl name; .type name, @function; name: li $t2, 0xA0; jr $t2; li $t1, n
#define B0(name, n) .globl name; .type name, @function; name: li $t2, 0xB0; jr $t2; li $t1, n
#define C0(name, n) .globl name; .type name, @function; name: li $t2, 0xC0; jr $t2; li $t1, n

        .section .text.bios_calls, "ax", @progbits

        .globl  EnterCriticalSection
EnterCriticalSection:
        li      $a0, 1
        syscall
        jr      $ra
        nop

        .globl  ExitCriticalSection
ExitCriticalSection:
        li      $a0, 2
        syscall
        jr      $ra
        nop

        .globl  bios_call_a0
bios_call_a0:
        li      $t2, 0xA0
        jr      $t2
        move    $t1, $a0

A0(bios_abs, 0x0E)
A0(bios_atoi, 0x10)
A0(bios_setjmp, 0x13)
A0(bios_longjmp, 0x14)
A0(bios_strcat, 0x15)
A0(bios_strncat, 0x16)
A0(bios_strcmp, 0x17)
A0(bios_strncmp, 0x18)
A0(bios_strcpy, 0x19)
A0(bios_strncpy, 0x1A)
A0(bios_strlen, 0x1B)
A0(bios_strchr, 0x1E)
A0(bios_strrchr, 0x1F)
A0(bios_strpbrk, 0x20)
A0(bios_strspn, 0x21)
A0(bios_strcspn, 0x22)
A0(bios_strtok, 0x23)
A0(bios_strstr, 0x24)
A0(bios_toupper, 0x25)
A0(bios_tolower, 0x26)
A0(bios_bcopy, 0x27)
A0(bios_bzero, 0x28)
A0(bios_bcmp, 0x29)
A0(bios_memcpy, 0x2A)
A0(bios_memset, 0x2B)
A0(bios_memmove, 0x2C)
A0(bios_memcmp, 0x2D)
A0(bios_memchr, 0x2E)
A0(bios_rand, 0x2F)
A0(bios_srand, 0x30)
A0(putchar, 0x3C)
A0(puts, 0x3E)
A0(printf, 0x3F)
A0(FlushCache, 0x44)
A0(_96_remove, 0x72)

B0(SetRCnt, 0x02)
B0(StartRCnt, 0x04)
B0(DeliverEvent, 0x07)
B0(OpenEvent, 0x08)
B0(CloseEvent, 0x09)
B0(WaitEvent, 0x0A)
B0(TestEvent, 0x0B)
B0(EnableEvent, 0x0C)
B0(DisableEvent, 0x0D)
B0(InitPAD, 0x12)
B0(StartPAD, 0x13)
B0(StopPAD, 0x14)
B0(PAD_init, 0x15)
B0(ReturnFromException, 0x17)
B0(ResetEntryInt, 0x18)
B0(HookEntryInt, 0x19)
B0(ChangeClearPAD, 0x5B)

C0(SysEnqIntRP, 0x02)
C0(SysDeqIntRP, 0x03)
C0(ChangeClearRCnt, 0x0A)
