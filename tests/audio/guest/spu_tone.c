/* Guest program: uploads one looping ADPCM block (a square wave of 28 samples) to sound RAM by DMA
 * channel 4, keys voice 0 on at half rate and lets it play for a bounded while. Results go to the
 * RAM mailbox: magic, the DMA wait's iterations, the loop count, the end flags and the status. */
#include <stdint.h>

#define SPU16(off) (*(volatile uint16_t *)(0x1F801C00u + (off)))
#define DPCR (*(volatile uint32_t *)0x1F8010F0u)
#define D4_MADR (*(volatile uint32_t *)0x1F8010C0u)
#define D4_BCR (*(volatile uint32_t *)0x1F8010C4u)
#define D4_CHCR (*(volatile uint32_t *)0x1F8010C8u)
#define MAILBOX ((volatile uint32_t *)0x80180000u)
#define TONE_MAGIC 0x70AE70AEu

#define SOUND_ADDR 0x1000u
#define PLAY_LOOPS 600000u

/* Header: shift 0, filter 0. Flags: loop start + loop end + repeat, so the block loops on itself.
 * Data: 14 nibbles of +7, then 14 of -7 (0x9), low nibble first. */
static const uint8_t tone_block[16] __attribute__((aligned(4))) = {
    0x00, 0x07, 0x77, 0x77, 0x77, 0x77, 0x77, 0x77, 0x77, 0x99, 0x99, 0x99, 0x99, 0x99, 0x99, 0x99,
};

int main(void)
{
    SPU16(0x1AA) = 0x0000;               /* SPUCNT: off while setting up */
    SPU16(0x180) = 0x3FFF;               /* main volume */
    SPU16(0x182) = 0x3FFF;
    SPU16(0x1AC) = 0x0004;               /* transfer control: normal */
    SPU16(0x1A6) = SOUND_ADDR >> 3;      /* transfer address */
    SPU16(0x1AA) = 0x8020;               /* enable, transfer mode DMA write */

    DPCR |= 0x00080000u;                 /* channel 4 on */
    D4_MADR = (uint32_t)tone_block;
    D4_BCR = 0x00010004u;                /* one block of four words */
    D4_CHCR = 0x01000201u;               /* from RAM, block mode, start */
    uint32_t wait = 0;
    while ((D4_CHCR & 0x01000000u) && wait < 100000u)
        ++wait;

    SPU16(0x1AA) = 0x8000;               /* enable, transfers stopped */
    SPU16(0x000) = 0x3FFF;               /* voice 0: volumes, pitch 0x800 (22,050 Hz) */
    SPU16(0x002) = 0x3FFF;
    SPU16(0x004) = 0x0800;
    SPU16(0x006) = SOUND_ADDR >> 3;
    SPU16(0x008) = 0x00FF;               /* fastest attack, sustain at full level */
    SPU16(0x00A) = 0x1FC0;               /* sustain held */
    SPU16(0x188) = 0x0001;               /* key on */

    uint32_t loops = 0;
    uint32_t status = 0;
    while (loops < PLAY_LOOPS) {
        status ^= SPU16(0x1AE);          /* polling the SPU, as games do */
        ++loops;
    }
    MAILBOX[1] = wait;
    MAILBOX[2] = loops;
    MAILBOX[3] = SPU16(0x19C);
    MAILBOX[4] = status;
    MAILBOX[0] = TONE_MAGIC;
    return 0;
}
