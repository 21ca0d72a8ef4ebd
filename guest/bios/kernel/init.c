/* init: the kernel's blocks and call tables, and their set-up at boot: the table of tables at 0x100,
 * the thread and event blocks, the vector code at 0x80/0xA0/0xB0/0xC0, and the A0 table at 0x200
 * (in RAM where programs may patch it), B0 and C0 tables in the kernel's own data. */
#include "kernel.h"

/* Zero-initialised, so all four chains start empty; k_sys_enq_int_rp links elements in at a
   chain's head. */
KExcbChain k_excb[KEXCB_CHAINS];
KTcb *k_pcb[1];
KTcb k_tcb[KTCB_COUNT];
/* KEV_FREE is 0, so the zeroed array starts with every block free; the thread blocks need a loop
   in k_init because KTCB_FREE is not 0. */
KEvcb k_evcb[KEV_COUNT];
KJmpBuf *k_custom_exit;
uint32_t k_rcnt_autoack[4];
void *k_b0_table[BIOS_B0_COUNT];
void *k_c0_table[BIOS_C0_COUNT];

void k_a0_vector_template(void);
void k_b0_vector_template(void);
void k_c0_vector_template(void);
void k_not_offered_a0(void);
void k_not_offered_b0(void);
void k_not_offered_c0(void);

typedef struct KCall {
    uint16_t number;
    void *fn;
} KCall;

/* Drops the signature so that unlike functions fit one table; nothing then checks a caller's
   arguments against the function. */
#define KFN(f) ((void *)(f))

/* The calls this kernel offers. Others reach a stub that reports the call and returns 0. */
static const KCall k_a0_calls[] = {
    {0x0E, KFN(k_abs)},      {0x0F, KFN(k_abs)},      {0x10, KFN(k_atoi)},    {0x11, KFN(k_atoi)},
    {0x13, KFN(k_setjmp)},   {0x14, KFN(k_longjmp)},  {0x15, KFN(k_strcat)},  {0x16, KFN(k_strncat)},
    {0x17, KFN(k_strcmp)},   {0x18, KFN(k_strncmp)},  {0x19, KFN(k_strcpy)},  {0x1A, KFN(k_strncpy)},
    {0x1B, KFN(k_strlen)},   {0x1C, KFN(k_strchr)},   {0x1D, KFN(k_strrchr)}, {0x1E, KFN(k_strchr)},
    {0x1F, KFN(k_strrchr)},  {0x20, KFN(k_strpbrk)},  {0x21, KFN(k_strspn)},  {0x22, KFN(k_strcspn)},
    {0x23, KFN(k_strtok)},   {0x24, KFN(k_strstr)},   {0x25, KFN(k_toupper)}, {0x26, KFN(k_tolower)},
    {0x27, KFN(k_bcopy)},    {0x28, KFN(k_bzero)},    {0x29, KFN(k_bcmp)},    {0x2A, KFN(memcpy)},
    {0x2B, KFN(memset)},     {0x2C, KFN(memmove)},    {0x2D, KFN(memcmp)},    {0x2E, KFN(k_memchr)},
    {0x2F, KFN(k_rand)},     {0x30, KFN(k_srand)},    {0x3C, KFN(k_putchar)}, {0x3E, KFN(k_puts)},
    {0x3F, KFN(k_printf)},   {0x40, KFN(k_unresolved_exception)},
    {0x44, KFN(k_flush_cache)}, {0x72, KFN(k_no_op)},
};

static const KCall k_b0_calls[] = {
    {0x02, KFN(k_set_rcnt)},       {0x04, KFN(k_start_rcnt)},
    {0x07, KFN(k_deliver_event)},  {0x08, KFN(k_open_event)},       {0x09, KFN(k_close_event)},
    {0x0A, KFN(k_wait_event)},     {0x0B, KFN(k_test_event)},       {0x0C, KFN(k_enable_event)},
    {0x0D, KFN(k_disable_event)},  {0x12, KFN(k_init_pad)},         {0x13, KFN(k_start_pad)},
    {0x14, KFN(k_stop_pad)},       {0x15, KFN(k_pad_init_old)},     {0x17, KFN(k_return_from_exception)},
    {0x18, KFN(k_reset_entry_int)}, {0x19, KFN(k_hook_entry_int)},  {0x3D, KFN(k_putchar)},
    {0x3F, KFN(k_puts)},           {0x5B, KFN(k_change_clear_pad)},
};

static const KCall k_c0_calls[] = {
    {0x02, KFN(k_sys_enq_int_rp)},
    {0x03, KFN(k_sys_deq_int_rp)},
    {0x0A, KFN(k_change_clear_rcnt)},
};

/* The stub goes in first and the offered calls overwrite it; the other order would erase them. A
   number is not checked against count, so each one listed must be below it. */
static void fill_table(void **table, uint32_t count, void *stub, const KCall *calls, uint32_t n)
{
    for (uint32_t i = 0; i < count; i++)
        table[i] = stub;
    for (uint32_t i = 0; i < n; i++)
        table[calls[i].number] = calls[i].fn;
}

/* Copies exactly 16 bytes. The vectors at 0xA0, 0xB0 and 0xC0 lie 16 bytes apart, so a longer copy
   would run into the next one. */
static void copy_vector(uint32_t at, void (*code)(void))
{
    const uint32_t *src = (const uint32_t *)code;
    volatile uint32_t *dst = (volatile uint32_t *)at;
    for (int i = 0; i < 4; i++)
        dst[i] = src[i];
}

#define KCOUNT(a) (sizeof(a) / sizeof((a)[0]))

uint32_t k_not_offered_report(uint32_t vector, uint32_t number)
{
    k_printf("BIOS: call %02X:%02X is not offered\n", vector, number);
    return 0;
}

/* Listed for A0:72, so that call returns quietly instead of printing the stub's report. */
void k_no_op(void) {}

void k_init(void)
{
    /* Masked first, so no interrupt is let through while the blocks and tables are half built.
       Writing 0 to the status register then acknowledges whatever was pending. */
    HW_I_MASK = 0;
    HW_I_STAT = 0;
    HW_DICR = 0;

    volatile uint32_t *tt = (volatile uint32_t *)BIOS_TABLE_OF_TABLES;
    for (int i = 0; i < 0x40 / 4; i++)
        tt[i] = 0;
    /* Each entry is a pair of words, address then size in bytes: four chains of 8 bytes give 32
       here. The BIOS_TT offsets are in bytes, hence the division by 4. */
    tt[BIOS_TT_EXCB / 4] = (uint32_t)k_excb;
    tt[BIOS_TT_EXCB / 4 + 1] = sizeof k_excb;
    tt[BIOS_TT_PCB / 4] = (uint32_t)k_pcb;
    tt[BIOS_TT_PCB / 4 + 1] = sizeof k_pcb;
    tt[BIOS_TT_TCB / 4] = (uint32_t)k_tcb;
    tt[BIOS_TT_TCB / 4 + 1] = sizeof k_tcb;
    tt[BIOS_TT_EVCB / 4] = (uint32_t)k_evcb;
    tt[BIOS_TT_EVCB / 4 + 1] = sizeof k_evcb;

    /* One thread, the one running now; the others free for programs. */
    for (int i = 0; i < KTCB_COUNT; i++)
        k_tcb[i].status = KTCB_FREE;
    k_tcb[0].status = KTCB_IN_USE;
    /* k_exception_main reads the current thread through this pointer, so it must be set before an
       exception can be handled. */
    k_pcb[0] = &k_tcb[0];

    fill_table((void **)BIOS_A0_TABLE, BIOS_A0_COUNT, KFN(k_not_offered_a0), k_a0_calls, KCOUNT(k_a0_calls));
    fill_table(k_b0_table, BIOS_B0_COUNT, KFN(k_not_offered_b0), k_b0_calls, KCOUNT(k_b0_calls));
    fill_table(k_c0_table, BIOS_C0_COUNT, KFN(k_not_offered_c0), k_c0_calls, KCOUNT(k_c0_calls));

    /* The vectors follow the tables, so a call entering through one finds its table filled. */
    copy_vector(BIOS_VEC_EXCEPTION, k_exception_vector_template);
    copy_vector(BIOS_VEC_A0, k_a0_vector_template);
    copy_vector(BIOS_VEC_B0, k_b0_vector_template);
    copy_vector(BIOS_VEC_C0, k_c0_vector_template);

    /* Must run only once per boot: linking the counters' element while it already heads chain 1
       would point it at itself, and the chain walk would never end. */
    k_event_init();
}
