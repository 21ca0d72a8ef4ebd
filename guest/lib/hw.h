/* hw: the console's I/O registers as guest C code reaches them (public register map). Shared by the
 * stand-in BIOS kernel, the sample game and the guest test programs. */
#ifndef VM_GUEST_HW_H
#define VM_GUEST_HW_H

#include <stdint.h>

#define HW_REG32(a) (*(volatile uint32_t *)(a))
#define HW_REG16(a) (*(volatile uint16_t *)(a))
#define HW_REG8(a) (*(volatile uint8_t *)(a))

/* Interrupt controller: write 0 to a status bit to acknowledge it. */
#define HW_I_STAT HW_REG32(0x1F801070)
#define HW_I_MASK HW_REG32(0x1F801074)
#define HW_IRQ_VBLANK (1u << 0)
#define HW_IRQ_GPU (1u << 1)
#define HW_IRQ_CDROM (1u << 2)
#define HW_IRQ_DMA (1u << 3)
#define HW_IRQ_TIMER0 (1u << 4)
#define HW_IRQ_TIMER1 (1u << 5)
#define HW_IRQ_TIMER2 (1u << 6)
#define HW_IRQ_SIO (1u << 7)

/* DMA: channel n at 0x1F801080 + 16 n (MADR, BCR, CHCR), control and interrupt registers. */
#define HW_DMA_MADR(n) HW_REG32(0x1F801080 + 16 * (n))
#define HW_DMA_BCR(n) HW_REG32(0x1F801084 + 16 * (n))
#define HW_DMA_CHCR(n) HW_REG32(0x1F801088 + 16 * (n))
#define HW_DPCR HW_REG32(0x1F8010F0)
#define HW_DICR HW_REG32(0x1F8010F4)
#define HW_DMA_CH_GPU 2
#define HW_DMA_CH_CDROM 3
#define HW_DMA_CH_OTC 6
#define HW_CHCR_START (1u << 24)
#define HW_CHCR_TRIGGER (1u << 28)

/* GPU ports. */
#define HW_GP0 HW_REG32(0x1F801810)
#define HW_GP1 HW_REG32(0x1F801814)
#define HW_GPUREAD HW_REG32(0x1F801810)
#define HW_GPUSTAT HW_REG32(0x1F801814)
#define HW_GPUSTAT_CMD_READY (1u << 26)
#define HW_GPUSTAT_DMA_READY (1u << 28)

/* CD-ROM controller: four byte registers whose meaning depends on the index (low two bits of 0). */
#define HW_CD_INDEX HW_REG8(0x1F801800)
#define HW_CD_REG1 HW_REG8(0x1F801801)
#define HW_CD_REG2 HW_REG8(0x1F801802)
#define HW_CD_REG3 HW_REG8(0x1F801803)
#define HW_CD_STAT_PARAM_EMPTY 0x08
#define HW_CD_STAT_RESPONSE 0x20
#define HW_CD_STAT_DATA 0x40
#define HW_CD_STAT_BUSY 0x80

/* Root counters (n = 0..2). */
#define HW_TIMER_VALUE(n) HW_REG32(0x1F801100 + 16 * (n))
#define HW_TIMER_MODE(n) HW_REG32(0x1F801104 + 16 * (n))
#define HW_TIMER_TARGET(n) HW_REG32(0x1F801108 + 16 * (n))

/* SIO0 (pads and memory cards). */
#define HW_JOY_DATA HW_REG8(0x1F801040)
#define HW_JOY_STAT HW_REG32(0x1F801044)
#define HW_JOY_MODE HW_REG16(0x1F801048)
#define HW_JOY_CTRL HW_REG16(0x1F80104A)
#define HW_JOY_BAUD HW_REG16(0x1F80104E)
#define HW_JOY_STAT_TX_READY 0x01
#define HW_JOY_STAT_RX_READY 0x02
#define HW_JOY_STAT_ACK 0x80

#endif
