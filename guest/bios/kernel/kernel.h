/* kernel: private declarations of the stand-in BIOS kernel (MIPS code in main RAM from 0x500). The
 * kernel keeps its blocks in the layouts programs and the runtime rely on: the table of tables at 0x100,
 * 192-byte thread control blocks, 28-byte event control blocks and the four exception chains. */
#ifndef VM_GUEST_BIOS_KERNEL_H
#define VM_GUEST_BIOS_KERNEL_H

#include <stdarg.h>
#include <stdint.h>

#include "guest/bios/layout.h"
#include "guest/lib/hw.h"

typedef unsigned int ksize_t;

/* About 75 cycles of waiting in four instructions (two divides and the reads of their results). The
   three-operand form with $zero is the bare instruction: the assembler adds no divide-by-zero trap, whose
   taken branch would end the interpreter's straight-line run at every pause. */
static inline void k_pause(void)
{
    uint32_t q;
    __asm__ volatile("divu $0, %1, %1\n\tmflo %0\n\tdivu $0, %0, %1\n\tmflo %0" : "=&r"(q) : "r"(7u));
}

/* Polls cond up to 16 * rounds times, about 75 cycles apart, and sets ok when it held. The polls of a
   round are unrolled into straight-line code and spaced by k_pause: on the interpreter every taken
   branch in the kernel area goes back through the dispatcher, and every poll of a device register
   brings the devices up to date, so a tight polling loop would cost host time for nothing. */
#define K_POLL(cond, rounds, ok)                                        \
    do {                                                                \
        (ok) = 0;                                                       \
        for (uint32_t k_round_ = 0; k_round_ < (rounds); k_round_++) {  \
            _Pragma("GCC unroll 16") for (int k_i_ = 0; k_i_ < 16; k_i_++) { \
                if (cond) {                                             \
                    (ok) = 1;                                           \
                    break;                                              \
                }                                                       \
                k_pause();                                              \
            }                                                           \
            if (ok)                                                     \
                break;                                                  \
        }                                                               \
    } while (0)

/* ---- Kernel blocks (guest memory formats) ---------------------------------------------------- */

/* Event control block. */
typedef struct KEvcb {
    uint32_t cls;
    uint32_t status; /* KEV_FREE, KEV_DISABLED, KEV_ENABLED, KEV_OCCURRED */
    uint32_t spec;
    uint32_t mode;   /* KEV_MODE_CALL or KEV_MODE_MARK */
    uint32_t func;
    uint32_t unused[2];
} KEvcb;

#define KEV_FREE 0x0000u
#define KEV_DISABLED 0x1000u
#define KEV_ENABLED 0x2000u
#define KEV_OCCURRED 0x4000u
#define KEV_MODE_CALL 0x1000u
#define KEV_MODE_MARK 0x2000u
#define KEV_HANDLE_BASE 0xF1000000u
#define KEV_COUNT 16

/* Root-counter event classes and the interrupt spec the kernel delivers. */
#define KEV_CLASS_RCNT(n) (0xF2000000u | (n)) /* 0..2 timers, 3 VBlank */
#define KEV_SPEC_INTERRUPT 0x0002u

/* Thread control block; offsets are fixed (the runtime saves and restores contexts in it). */
typedef struct KTcb {
    uint32_t status;  /* 0x1000 free, 0x4000 in use */
    uint32_t unused0;
    uint32_t reg[32]; /* 0x08 */
    uint32_t epc;     /* 0x88 */
    uint32_t hi;      /* 0x8C */
    uint32_t lo;      /* 0x90 */
    uint32_t sr;      /* 0x94, with the interrupt stack pushed */
    uint32_t cause;   /* 0x98 */
    uint32_t unused1[9];
} KTcb;

#define KTCB_FREE 0x1000u
#define KTCB_IN_USE 0x4000u
#define KTCB_COUNT 4

/* One element of an exception chain: verifier() first; when it returns nonzero, handler(result). */
typedef struct KIntRP {
    struct KIntRP *next;
    uint32_t (*handler)(uint32_t);
    uint32_t (*verifier)(void);
    uint32_t unused;
} KIntRP;

typedef struct KExcbChain {
    KIntRP *head;
    uint32_t unused;
} KExcbChain;

#define KEXCB_CHAINS 4

/* setjmp buffer: ra, sp, fp, s0..s7, gp. */
typedef struct KJmpBuf {
    uint32_t ra;
    uint32_t sp;
    uint32_t fp;
    uint32_t s[8];
    uint32_t gp;
} KJmpBuf;

/* ---- Kernel state -------------------------------------------------------------------------- */

extern KExcbChain k_excb[KEXCB_CHAINS];
extern KTcb *k_pcb[1];
extern KTcb k_tcb[KTCB_COUNT];
extern KEvcb k_evcb[KEV_COUNT];
extern KJmpBuf *k_custom_exit;     /* HookEntryInt's buffer; null = the default exit */
extern uint32_t k_rcnt_autoack[4]; /* per counter (3 = VBlank): the kernel acknowledges its interrupt */

/* ---- entry.S ------------------------------------------------------------------------------- */

void k_exception_vector_template(void); /* the four instructions copied to 0x80 */
void k_exception_handler(void);
void k_a0_dispatch(void);
void k_b0_dispatch(void);
void k_c0_dispatch(void);
void k_return_from_exception(void);
int k_setjmp(KJmpBuf *buf);
void k_longjmp(KJmpBuf *buf, int value) __attribute__((noreturn));
void k_flush_cache(void);
void k_event_call(uint32_t func);
uint32_t k_enter_critical(void);
void k_exit_critical(void);
uint32_t k_sr_read(void);
void k_sr_write(uint32_t sr);

/* ---- init.c -------------------------------------------------------------------------------- */

extern void *k_b0_table[BIOS_B0_COUNT];
extern void *k_c0_table[BIOS_C0_COUNT];
void k_init(void);
/* Reports a call through a vector to a number the kernel does not offer; returns 0 to the caller. */
uint32_t k_not_offered_report(uint32_t vector, uint32_t number);
void k_no_op(void);

/* ---- stdio.c ------------------------------------------------------------------------------- */

int k_putchar(int c);
int k_puts(const char *s);
int k_printf(const char *fmt, ...);

/* ---- string.c (the A0 string and memory helpers) ------------------------------------------- */

void *memcpy(void *dst, const void *src, ksize_t n);
void *memmove(void *dst, const void *src, ksize_t n);
void *memset(void *dst, int c, ksize_t n);
int memcmp(const void *a, const void *b, ksize_t n);
ksize_t k_strlen(const char *s);
int k_strcmp(const char *a, const char *b);
int k_strncmp(const char *a, const char *b, ksize_t n);
char *k_strcpy(char *d, const char *s);
char *k_strncpy(char *d, const char *s, ksize_t n);
char *k_strcat(char *d, const char *s);
char *k_strncat(char *d, const char *s, ksize_t n);
char *k_strchr(const char *s, int c);
char *k_strrchr(const char *s, int c);
char *k_strpbrk(const char *s, const char *set);
ksize_t k_strspn(const char *s, const char *set);
ksize_t k_strcspn(const char *s, const char *set);
char *k_strtok(char *s, const char *set);
char *k_strstr(const char *s, const char *sub);
int k_toupper(int c);
int k_tolower(int c);
void k_bcopy(const void *src, void *dst, ksize_t n);
void k_bzero(void *dst, ksize_t n);
int k_bcmp(const void *a, const void *b, ksize_t n);
void *k_memchr(const void *s, int c, ksize_t n);
int k_abs(int v);
int k_atoi(const char *s);
int k_rand(void);
void k_srand(uint32_t seed);

/* ---- event.c ------------------------------------------------------------------------------- */

uint32_t k_deliver_event(uint32_t cls, uint32_t spec);
uint32_t k_open_event(uint32_t cls, uint32_t spec, uint32_t mode, uint32_t func);
uint32_t k_close_event(uint32_t handle);
uint32_t k_wait_event(uint32_t handle);
uint32_t k_test_event(uint32_t handle);
uint32_t k_enable_event(uint32_t handle);
uint32_t k_disable_event(uint32_t handle);
uint32_t k_sys_enq_int_rp(uint32_t prio, KIntRP *e);
uint32_t k_sys_deq_int_rp(uint32_t prio, KIntRP *e);
uint32_t k_change_clear_rcnt(uint32_t counter, uint32_t flag);
void k_hook_entry_int(KJmpBuf *buf);
void k_reset_entry_int(void);
void k_unresolved_exception(void);
void k_exception_main(void);
void k_event_init(void);

/* ---- pad.c --------------------------------------------------------------------------------- */

uint32_t k_init_pad(uint8_t *buf1, uint32_t size1, uint8_t *buf2, uint32_t size2);
uint32_t k_start_pad(void);
void k_stop_pad(void);
void k_change_clear_pad(uint32_t flag);
uint32_t k_pad_init_old(uint32_t type, uint8_t *dest);

/* ---- rcnt.c -------------------------------------------------------------------------------- */

uint32_t k_set_rcnt(uint32_t spec, uint32_t target, uint32_t flags);
uint32_t k_start_rcnt(uint32_t spec);

/* ---- cdrom.c ------------------------------------------------------------------------------- */

/* 0 when the drive answered and holds a readable disc; else a short reason. */
const char *k_cd_init(void);
/* Reads count 2,048-byte sectors from lba by DMA into dst (word aligned); 0 on success, else the reason. */
const char *k_cd_read(uint32_t lba, uint32_t count, void *dst);

/* ---- boot.c -------------------------------------------------------------------------------- */

/* Where a loaded program starts: entry, gp and sp. */
typedef struct KExeStart {
    uint32_t pc;
    uint32_t gp;
    uint32_t sp;
} KExeStart;

const KExeStart *k_main(void);

#endif
