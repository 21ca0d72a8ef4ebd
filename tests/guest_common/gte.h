/* gte: the geometry coprocessor as the guest test programs reach it: register moves, commands as a
 * compiler for the console emits them, and the set-up a simple scene starts with. (The programs test
 * libraries below guest/, whose headers they do not include; the sample game has its own.) */
#ifndef VM_TEST_GUEST_GTE_H
#define VM_TEST_GUEST_GTE_H

#include <stdint.h>

/* Control (CTC2/CFC2) and data (MTC2/MFC2) registers by number; LWC2/SWC2 move a data register from or
 * to the word at p. */
#define GTE_CTC2(v, r) __asm__ volatile("ctc2 %0, $" #r : : "r"(v))
#define GTE_CFC2(r) ({ uint32_t v_; __asm__ volatile("cfc2 %0, $" #r : "=r"(v_)); v_; })
#define GTE_MTC2(v, r) __asm__ volatile("mtc2 %0, $" #r : : "r"(v))
#define GTE_MFC2(r) ({ uint32_t v_; __asm__ volatile("mfc2 %0, $" #r : "=r"(v_)); v_; })
#define GTE_LWC2(r, p) __asm__ volatile("lwc2 $" #r ", 0(%0)" : : "r"(p) : "memory")
#define GTE_SWC2(r, p) __asm__ volatile("swc2 $" #r ", 0(%0)" : : "r"(p) : "memory")
/* Two instructions between a register write and a command, as the console needs. */
#define GTE_COP2(cmd) __asm__ volatile("nop\n\tnop\n\tcop2 %0" : : "i"(cmd))

/* Command words as a compiler for the console emits them. */
#define GTE_RTPS 0x0180001u
#define GTE_RTPT 0x0280030u
#define GTE_NCLIP 0x1400006u
#define GTE_AVSZ3 0x158002Du
#define GTE_NCCS 0x108041Bu

/* Identity rotation, no translation: view space is world space. */
static inline void gte_view_identity(void)
{
    GTE_CTC2(0x1000u, 0);
    GTE_CTC2(0u, 1);
    GTE_CTC2(0x1000u, 2);
    GTE_CTC2(0u, 3);
    GTE_CTC2(0x1000u, 4);
    GTE_CTC2(0u, 5);
    GTE_CTC2(0u, 6);
    GTE_CTC2(0u, 7);
}

/* The screen offset (16.16 fixed point, OFX and OFY) and the projection distance H. */
static inline void gte_screen(uint32_t ofx, uint32_t ofy, uint32_t h)
{
    GTE_CTC2(ofx, 24);
    GTE_CTC2(ofy, 25);
    GTE_CTC2(h, 26);
}

#endif
