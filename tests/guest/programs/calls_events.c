/* Guest test program: critical sections, events (mark and call mode, exhaustion, the VBlank event
 * with WaitEvent), the exception chains (SysEnqIntRP/SysDeqIntRP) and ChangeClearRCnt. */
#include "guest/lib/bios.h"
#include "guest/lib/hw.h"
#include "mbox.h"

#define CLS 0xF0000010u

static volatile uint32_t called;
static void on_event(void) { called++; }

static volatile uint32_t chain_seen, handler_seen, chain_acked;
static volatile uint32_t chain_ack;

/* Sees VBlank while it is still pending; acknowledges it itself when asked to. */
static uint32_t vb_verifier(void)
{
    if (!(HW_I_STAT & HW_I_MASK & HW_IRQ_VBLANK))
        return 0;
    chain_seen++;
    if (chain_ack) {
        HW_I_STAT = ~HW_IRQ_VBLANK;
        chain_acked++;
    }
    return 0x1234;
}

static uint32_t vb_handler(uint32_t v)
{
    if (v == 0x1234)
        handler_seen++;
    return 0;
}

static BiosIntRP rp = {0, vb_handler, vb_verifier, 0};

int main(void)
{
    mbox_begin();

    ExitCriticalSection();
    CHECK(EnterCriticalSection() == 1);
    CHECK(EnterCriticalSection() == 0);
    ExitCriticalSection();

    /* Mark mode. */
    const uint32_t h = OpenEvent(CLS, 1, BIOS_EV_MODE_MARK, 0);
    CHECK((h & 0xFFFF0000u) == 0xF1000000u);
    CHECK(TestEvent(h) == 0);
    DeliverEvent(CLS, 1); /* disabled: nothing happens */
    CHECK(TestEvent(h) == 0);
    CHECK(EnableEvent(h) == 1);
    DeliverEvent(CLS, 2); /* other spec */
    DeliverEvent(CLS + 1, 1); /* other class */
    CHECK(TestEvent(h) == 0);
    CHECK(DeliverEvent(CLS, 1) == 0);
    CHECK(TestEvent(h) == 1);
    CHECK(TestEvent(h) == 0); /* TestEvent re-arms */
    DeliverEvent(CLS, 1);
    CHECK(DisableEvent(h) == 1);
    CHECK(TestEvent(h) == 0);
    CHECK(WaitEvent(h) == 0); /* not enabled: no wait */
    CHECK(CloseEvent(h) == 1);
    CHECK(EnableEvent(h) == 1); /* a free block stays free... */
    const uint32_t h2 = OpenEvent(CLS, 3, BIOS_EV_MODE_MARK, 0);
    CHECK(h2 == h); /* ...so it is the first one handed out again */
    CloseEvent(h2);

    /* Call mode: the function runs at each delivery; the event is not marked. */
    const uint32_t hc = OpenEvent(CLS, 4, BIOS_EV_MODE_CALL, on_event);
    EnableEvent(hc);
    DeliverEvent(CLS, 4);
    DeliverEvent(CLS, 4);
    CHECK(called == 2);
    CHECK(TestEvent(hc) == 0);
    CloseEvent(hc);
    DeliverEvent(CLS, 4);
    CHECK(called == 2);

    /* Exhaustion: OpenEvent fails with 0xFFFFFFFF once every block is in use. */
    uint32_t hs[64];
    int n = 0;
    while (n < 64) {
        const uint32_t x = OpenEvent(CLS, 5, BIOS_EV_MODE_MARK, 0);
        if (x == 0xFFFFFFFFu)
            break;
        hs[n++] = x;
    }
    CHECK(n >= 16 && n < 64);
    for (int i = 0; i < n; i++)
        CloseEvent(hs[i]);
    MBOX->value[0] = (uint32_t)n;

    /* The VBlank event of the root-counter handler, waited for with WaitEvent. */
    const uint32_t hv = OpenEvent(BIOS_EV_CLASS_RCNT(3), BIOS_EV_SPEC_INTERRUPT, BIOS_EV_MODE_MARK, 0);
    EnableEvent(hv);
    HW_I_MASK = HW_I_MASK | HW_IRQ_VBLANK;
    CHECK(WaitEvent(hv) == 1);
    CHECK(WaitEvent(hv) == 1);

    /* A chain element sees each VBlank; its handler gets the verifier's result. The counters'
       handler (chain 1) acknowledges VBlank first, so this element (chain 2) sees it only with
       ChangeClearRCnt(3, 0). */
    CHECK(SysEnqIntRP(2, &rp) == 1);
    WaitEvent(hv);
    WaitEvent(hv);
    CHECK(chain_seen == 0);
    CHECK(ChangeClearRCnt(3, 0) == 1);
    chain_ack = 1;
    WaitEvent(hv);
    WaitEvent(hv);
    WaitEvent(hv);
    CHECK(chain_seen >= 2 && chain_seen == handler_seen && chain_acked == chain_seen);
    CHECK(ChangeClearRCnt(3, 1) == 0);
    CHECK(SysDeqIntRP(2, &rp) == 1);
    CHECK(SysDeqIntRP(2, &rp) == 0);
    const uint32_t seen = chain_seen;
    WaitEvent(hv);
    WaitEvent(hv);
    CHECK(chain_seen == seen);
    MBOX->value[1] = seen;

    HW_I_MASK = 0;
    CloseEvent(hv);
    mbox_end();
    return 0;
}
