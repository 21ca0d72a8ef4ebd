/* bios: what a guest program calls of the BIOS: the A0/B0/C0 functions the stand-in kernel offers
 * (by their usual names) and the critical-section system calls. The stubs are in bios_calls.S. */
#ifndef VM_GUEST_BIOS_H
#define VM_GUEST_BIOS_H

#include <stdint.h>

/* setjmp buffer of setjmp/longjmp and HookEntryInt: ra, sp, fp, s0..s7, gp. */
typedef struct BiosJmpBuf {
    uint32_t ra, sp, fp;
    uint32_t s[8];
    uint32_t gp;
} BiosJmpBuf;

/* An exception-chain element for SysEnqIntRP: verifier() first; a nonzero result goes to handler. */
typedef struct BiosIntRP {
    struct BiosIntRP *next;
    uint32_t (*handler)(uint32_t);
    uint32_t (*verifier)(void);
    uint32_t unused;
} BiosIntRP;

/* Events. */
#define BIOS_EV_MODE_CALL 0x1000
#define BIOS_EV_MODE_MARK 0x2000
#define BIOS_EV_CLASS_RCNT(n) (0xF2000000u | (n)) /* 3 = VBlank */
#define BIOS_EV_SPEC_INTERRUPT 0x0002

/* System calls. */
uint32_t EnterCriticalSection(void);
void ExitCriticalSection(void);

/* A0. */
int bios_abs(int v);
int bios_atoi(const char *s);
int bios_setjmp(BiosJmpBuf *buf);
void bios_longjmp(BiosJmpBuf *buf, int value);
char *bios_strcat(char *d, const char *s);
char *bios_strncat(char *d, const char *s, uint32_t n);
int bios_strcmp(const char *a, const char *b);
int bios_strncmp(const char *a, const char *b, uint32_t n);
char *bios_strcpy(char *d, const char *s);
char *bios_strncpy(char *d, const char *s, uint32_t n);
uint32_t bios_strlen(const char *s);
char *bios_strchr(const char *s, int c);
char *bios_strrchr(const char *s, int c);
char *bios_strpbrk(const char *s, const char *set);
uint32_t bios_strspn(const char *s, const char *set);
uint32_t bios_strcspn(const char *s, const char *set);
char *bios_strtok(char *s, const char *set);
char *bios_strstr(const char *s, const char *sub);
int bios_toupper(int c);
int bios_tolower(int c);
void bios_bcopy(const void *src, void *dst, uint32_t n);
void bios_bzero(void *dst, uint32_t n);
int bios_bcmp(const void *a, const void *b, uint32_t n);
void *bios_memcpy(void *d, const void *s, uint32_t n);
void *bios_memset(void *d, int c, uint32_t n);
void *bios_memmove(void *d, const void *s, uint32_t n);
int bios_memcmp(const void *a, const void *b, uint32_t n);
void *bios_memchr(const void *s, int c, uint32_t n);
int bios_rand(void);
void bios_srand(uint32_t seed);
int putchar(int c);
int puts(const char *s);
int printf(const char *fmt, ...);
void FlushCache(void);
void _96_remove(void);

/* Root counters: the counter word (also the class of the counter's event), SetRCnt's mode flags. */
#define BIOS_RCNT(n) (0xF2000000u | (n)) /* 0..2 the counters, 3 VBlank */
#define BIOS_RCNT_MD_SYSCLOCK 0x0001     /* the system clock rather than the counter's own source */
#define BIOS_RCNT_MD_GATE 0x0010
#define BIOS_RCNT_MD_INTR 0x1000
#define BIOS_RCNT_MD_NOINTR 0x2000
/* PAD_init's type. */
#define BIOS_PAD_INIT_TYPE 0x20000001u

/* B0. */
uint32_t SetRCnt(uint32_t spec, uint32_t target, uint32_t mode);
uint32_t StartRCnt(uint32_t spec);
uint32_t DeliverEvent(uint32_t cls, uint32_t spec);
uint32_t OpenEvent(uint32_t cls, uint32_t spec, uint32_t mode, void (*func)(void));
uint32_t CloseEvent(uint32_t handle);
uint32_t WaitEvent(uint32_t handle);
uint32_t TestEvent(uint32_t handle);
uint32_t EnableEvent(uint32_t handle);
uint32_t DisableEvent(uint32_t handle);
uint32_t InitPAD(uint8_t *buf1, uint32_t size1, uint8_t *buf2, uint32_t size2);
uint32_t StartPAD(void);
void StopPAD(void);
/* The older pad set-up: the kernel writes both pads' raw buttons (active low; FFFFh for an empty port;
   pad 1 in bits 0-15, pad 2 in bits 16-31) to *word at each VBlank. */
uint32_t PAD_init(uint32_t type, uint32_t *word);
void ReturnFromException(void);
void ResetEntryInt(void);
void HookEntryInt(BiosJmpBuf *buf);
void ChangeClearPAD(uint32_t flag);

/* C0. */
uint32_t SysEnqIntRP(uint32_t prio, BiosIntRP *e);
uint32_t SysDeqIntRP(uint32_t prio, BiosIntRP *e);
uint32_t ChangeClearRCnt(uint32_t counter, uint32_t flag);

/* A call by number, for calls a program reaches through the table rather than by name. */
uint32_t bios_call_a0(uint32_t number);

#endif
