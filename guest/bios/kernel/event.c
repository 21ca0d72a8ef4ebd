/* event: events, exception chains and the interrupt side of the exception handler. Event blocks and
 * chain elements are the guest formats the runtime also reads (it may carry out the B0 event calls
 * itself); handles are 0xF1000000 | index and every index is checked against the array. */
#include "kernel.h"

static KEvcb *evcb_of(uint32_t handle)
{
    const uint32_t i = handle & 0xFFFFu;
    return i < KEV_COUNT ? &k_evcb[i] : 0;
}

/* B0:07. Enabled events of (class, spec) fire: call-mode ones run their function, mark-mode ones
   become "occurred". */
uint32_t k_deliver_event(uint32_t cls, uint32_t spec)
{
    for (uint32_t i = 0; i < KEV_COUNT; i++) {
        KEvcb *e = &k_evcb[i];
        if (e->status != KEV_ENABLED || e->cls != cls || e->spec != spec)
            continue;
        if (e->mode == KEV_MODE_CALL && e->func)
            k_event_call(e->func);
        else if (e->mode == KEV_MODE_MARK)
            e->status = KEV_OCCURRED;
    }
    return 0;
}

/* B0:08. A new event starts disabled; 0xFFFFFFFF when every block is in use. */
uint32_t k_open_event(uint32_t cls, uint32_t spec, uint32_t mode, uint32_t func)
{
    for (uint32_t i = 0; i < KEV_COUNT; i++) {
        KEvcb *e = &k_evcb[i];
        if (e->status != KEV_FREE)
            continue;
        e->cls = cls;
        e->spec = spec;
        e->mode = mode;
        e->func = func;
        e->status = KEV_DISABLED;
        return KEV_HANDLE_BASE | i;
    }
    return 0xFFFFFFFFu;
}

/* B0:09. */
uint32_t k_close_event(uint32_t handle)
{
    KEvcb *e = evcb_of(handle);
    if (!e)
        return 0;
    e->status = KEV_FREE;
    return 1;
}

/* B0:0A. Waits for an enabled event to occur (interrupts must be on for that to happen), then
   re-arms it. 0 for an event that is not enabled. */
uint32_t k_wait_event(uint32_t handle)
{
    volatile KEvcb *e = evcb_of(handle);
    if (!e)
        return 0;
    for (int changed = 0; !changed;)
        K_POLL(e->status != KEV_ENABLED, 1, changed);
    if (e->status != KEV_OCCURRED)
        return 0;
    e->status = KEV_ENABLED;
    return 1;
}

/* B0:0B. 1 (and re-armed) when the event has occurred. */
uint32_t k_test_event(uint32_t handle)
{
    KEvcb *e = evcb_of(handle);
    if (!e || e->status != KEV_OCCURRED)
        return 0;
    e->status = KEV_ENABLED;
    return 1;
}

/* B0:0C, B0:0D. A free block stays free. */
static uint32_t set_status(uint32_t handle, uint32_t status)
{
    KEvcb *e = evcb_of(handle);
    if (!e)
        return 0;
    if (e->status != KEV_FREE)
        e->status = status;
    return 1;
}

uint32_t k_enable_event(uint32_t handle) { return set_status(handle, KEV_ENABLED); }

uint32_t k_disable_event(uint32_t handle) { return set_status(handle, KEV_DISABLED); }

/* C0:02. Puts the element at the head of chain prio (0 is walked first). */
uint32_t k_sys_enq_int_rp(uint32_t prio, KIntRP *e)
{
    if (prio >= KEXCB_CHAINS || !e)
        return 0;
    e->next = k_excb[prio].head;
    k_excb[prio].head = e;
    return 1;
}

/* C0:03. Unlinks the element wherever it is in chain prio. */
uint32_t k_sys_deq_int_rp(uint32_t prio, KIntRP *e)
{
    if (prio >= KEXCB_CHAINS || !e)
        return 0;
    for (KIntRP **p = &k_excb[prio].head; *p; p = &(*p)->next) {
        if (*p == e) {
            *p = e->next;
            e->next = 0;
            return 1;
        }
    }
    return 0;
}

/* C0:0A. Whether the kernel acknowledges counter n's interrupt (3 = VBlank) after delivering its
   event; returns the previous setting. */
uint32_t k_change_clear_rcnt(uint32_t counter, uint32_t flag)
{
    if (counter > 3)
        return 0;
    const uint32_t old = k_rcnt_autoack[counter];
    k_rcnt_autoack[counter] = flag;
    return old;
}

/* B0:19. The program's exit from interrupts: taken (like longjmp) after the chains have run. */
void k_hook_entry_int(KJmpBuf *buf) { k_custom_exit = buf; }

/* B0:18. Back to the default exit, ReturnFromException. */
void k_reset_entry_int(void) { k_custom_exit = 0; }

/* The root counters' and VBlank's interrupts: their events, then the acknowledgement unless a
   program asked to see the interrupt itself. Never claims the interrupt. */
static uint32_t rcnt_verifier(void)
{
    static const uint32_t bits[4] = {HW_IRQ_TIMER0, HW_IRQ_TIMER1, HW_IRQ_TIMER2, HW_IRQ_VBLANK};
    const uint32_t pending = HW_I_STAT & HW_I_MASK;
    for (uint32_t n = 0; n < 4; n++) {
        if (!(pending & bits[n]))
            continue;
        k_deliver_event(KEV_CLASS_RCNT(n), KEV_SPEC_INTERRUPT);
        if (k_rcnt_autoack[n])
            HW_I_STAT = ~bits[n];
    }
    return 0;
}

static KIntRP k_rcnt_rp = {0, 0, rcnt_verifier, 0};

void k_event_init(void)
{
    for (int n = 0; n < 4; n++)
        k_rcnt_autoack[n] = 1;
    k_sys_enq_int_rp(1, &k_rcnt_rp);
}

/* A0:40, the entry the table holds until a program puts its own handler there: reports the current
   thread's exception and stops, as the console's kernel does with an exception nobody resolves. */
void k_unresolved_exception(void)
{
    const KTcb *t = k_pcb[0];
    k_printf("BIOS: unexpected exception %u at %08X; halted\n", (t->cause >> 2) & 0x1Fu, t->epc);
    for (;;)
        ;
}

typedef void (*KA0Fn)(void);

/* C part of the exception handler; the context is in the current TCB. Interrupts walk the chains
   (each element's verifier, then its handler with a nonzero result) and leave through the program's
   hook when it set one; system calls the runtime hands over resume after their instruction. Any
   other exception goes to A0:40, read from the table in RAM at the time: programs replace that entry
   to see their own faults. A handler that returns resumes the saved context, at the EPC it may have
   moved in the TCB. */
void k_exception_main(void)
{
    KTcb *t = k_pcb[0];
    const uint32_t code = (t->cause >> 2) & 0x1Fu;
    if (code == 8) {
        t->epc += 4;
        return;
    }
    if (code != 0) {
        const KA0Fn unresolved = (KA0Fn)((volatile uint32_t *)BIOS_A0_TABLE)[0x40];
        unresolved();
        return;
    }
    for (uint32_t prio = 0; prio < KEXCB_CHAINS; prio++) {
        for (KIntRP *e = k_excb[prio].head; e;) {
            KIntRP *next = e->next;
            if (e->verifier) {
                const uint32_t r = e->verifier();
                if (r && e->handler)
                    e->handler(r);
            }
            e = next;
        }
    }
    if (k_custom_exit)
        k_longjmp(k_custom_exit, 1);
}
