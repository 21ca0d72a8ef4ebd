/* Guest test program: exceptions other than interrupts and system calls reach A0:40 through the table
 * at 0x200. The program's own handler there sees a misaligned load and store (cause, EPC, bad address,
 * interrupts off) and resumes after the faulting instruction by moving the EPC saved in the current
 * thread's block; the kernel's own entry is put back at the end. */
#include "guest/lib/bios.h"
#include "mbox.h"

#define A0_ENTRY_40 (*(volatile uint32_t *)0x80000300)
#define PCB_ADDR (*(volatile uint32_t *)0x80000108) /* table of tables: the PCB, first word the TCB */
#define TCB_EPC_WORD (0x88 / 4)

static volatile uint32_t calls, seen_cause, seen_epc, seen_badv, seen_sr;

static void on_unresolved(void)
{
    uint32_t cause, epc, badv, sr;
    __asm__ volatile("mfc0 %0, $13\n\tmfc0 %1, $14\n\tmfc0 %2, $8\n\tmfc0 %3, $12\n\tnop"
                     : "=r"(cause), "=r"(epc), "=r"(badv), "=r"(sr));
    calls++;
    seen_cause = cause;
    seen_epc = epc;
    seen_badv = badv;
    seen_sr = sr;
    volatile uint32_t *tcb = (volatile uint32_t *)*(volatile uint32_t *)PCB_ADDR;
    tcb[TCB_EPC_WORD] += 4;
}

/* lw from addr; *at gets the load's own address. The result keeps 0x5A5A5A5A when the load faulted. */
static uint32_t load_word(uint32_t addr, uint32_t *at)
{
    uint32_t v = 0x5A5A5A5Au, pc;
    __asm__ volatile(".set push\n\t.set noreorder\n\t"
                     "la %0, 1f\n"
                     "1:\tlw %1, 0(%2)\n\t"
                     "nop\n\t"
                     ".set pop"
                     : "=&r"(pc), "+r"(v)
                     : "r"(addr)
                     : "memory");
    *at = pc;
    return v;
}

/* sh of value at addr; returns the store's own address. */
static uint32_t store_half(uint32_t addr, uint32_t value)
{
    uint32_t pc;
    __asm__ volatile(".set push\n\t.set noreorder\n\t"
                     "la %0, 1f\n"
                     "1:\tsh %2, 0(%1)\n\t"
                     "nop\n\t"
                     ".set pop"
                     : "=&r"(pc)
                     : "r"(addr), "r"(value)
                     : "memory");
    return pc;
}

static uint32_t sr_read(void)
{
    uint32_t sr;
    __asm__ volatile("mfc0 %0, $12\n\tnop" : "=r"(sr));
    return sr;
}

static volatile uint32_t data[2];

int main(void)
{
    mbox_begin();
    ExitCriticalSection();
    const uint32_t kernel_entry = A0_ENTRY_40;
    CHECK(kernel_entry >= 0x80000500u && kernel_entry < 0x80010000u);
    A0_ENTRY_40 = (uint32_t)on_unresolved;
    const uint32_t sr_before = sr_read();
    CHECK(sr_before & 1u);

    /* Misaligned word load: address error on load (4); the register keeps its value. */
    uint32_t at = 0;
    const uint32_t bad_load = (uint32_t)&data[0] + 2;
    CHECK(load_word(bad_load, &at) == 0x5A5A5A5Au);
    CHECK(calls == 1);
    CHECK(((seen_cause >> 2) & 0x1Fu) == 4);
    CHECK(seen_epc == at);
    CHECK(seen_badv == bad_load);
    CHECK((seen_sr & 1u) == 0 && (seen_sr & 4u) != 0); /* interrupts off inside, on before */
    CHECK(sr_read() == sr_before);

    /* Misaligned halfword store: address error on store (5); memory untouched. */
    const uint32_t bad_store = (uint32_t)&data[1] + 1;
    const uint32_t store_at = store_half(bad_store, 0xBEEF);
    CHECK(calls == 2);
    CHECK(((seen_cause >> 2) & 0x1Fu) == 5);
    CHECK(seen_epc == store_at);
    CHECK(seen_badv == bad_store);
    CHECK(data[0] == 0 && data[1] == 0);
    CHECK(sr_read() == sr_before);

    /* An aligned load goes nowhere near the handler. */
    data[0] = 0x12345678u;
    CHECK(load_word((uint32_t)&data[0], &at) == 0x12345678u);
    CHECK(calls == 2);

    A0_ENTRY_40 = kernel_entry;
    MBOX->value[0] = calls;
    mbox_end();
    return 0;
}
