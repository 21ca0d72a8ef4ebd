/* spu: the sample's sound: a short beep made at start as ADPCM blocks, sent to sound RAM by DMA
 * channel 4 and played on voice 0 once at start and again whenever Cross is pressed. */
#include "guest/lib/bios.h"
#include "guest/lib/hw.h"
#include "scenes.h"

#define SPU16(off) HW_REG16(0x1F801C00u + (off))
#define HW_DMA_CH_SPU 4

#define BEEP_ADDR 0x1000u /* above the capture buffers */
#define BEEP_BLOCKS 40
#define PAD_CROSS 0x4000u

/* 16-byte blocks of 28 samples: a square wave of one period per block, quieter block by block
 * (a larger shift), ending with the end flag without repeat so that the voice stops by itself. */
static uint8_t beep[BEEP_BLOCKS * 16] __attribute__((aligned(4)));
static uint32_t last_buttons;
static int end_seen;

static void make_beep(void)
{
    for (int b = 0; b < BEEP_BLOCKS; b++) {
        uint8_t *p = beep + b * 16;
        p[0] = (uint8_t)(b * 12 / BEEP_BLOCKS); /* shift grows: the beep fades */
        p[1] = b == 0 ? 0x04 : b == BEEP_BLOCKS - 1 ? 0x01 : 0x00;
        for (int i = 2; i < 9; i++)
            p[i] = 0x77; /* +7 */
        for (int i = 9; i < 16; i++)
            p[i] = 0x99; /* -7 */
    }
}

static void key_on(void)
{
    SPU16(0x000) = 0x3FFF; /* voice 0: volumes, pitch 0x1000 (44,100 Hz: a 1575 Hz beep) */
    SPU16(0x002) = 0x3FFF;
    SPU16(0x004) = 0x1000;
    SPU16(0x006) = BEEP_ADDR >> 3;
    SPU16(0x008) = 0x00FF; /* fastest attack, sustain at full level */
    SPU16(0x00A) = 0x1FC0;
    SPU16(0x188) = 0x0001;
    end_seen = 0;
}

void spu_init(void)
{
    make_beep();
    SPU16(0x1AA) = 0x0000; /* off while setting up */
    SPU16(0x180) = 0x3FFF; /* main volume */
    SPU16(0x182) = 0x3FFF;
    SPU16(0x1AC) = 0x0004; /* transfer control: normal */
    SPU16(0x1A6) = BEEP_ADDR >> 3;
    SPU16(0x1AA) = 0x8020; /* on, transfer mode DMA write */

    HW_DPCR = HW_DPCR | (0x8u << (4 * HW_DMA_CH_SPU));
    HW_DMA_MADR(HW_DMA_CH_SPU) = (uint32_t)beep;
    HW_DMA_BCR(HW_DMA_CH_SPU) = ((uint32_t)BEEP_BLOCKS << 16) | 4u; /* blocks of four words */
    HW_DMA_CHCR(HW_DMA_CH_SPU) = 0x01000201u;                       /* from RAM, block mode, start */
    for (uint32_t wait = 0; (HW_DMA_CHCR(HW_DMA_CH_SPU) & HW_CHCR_START) && wait < 100000u; wait++)
        ;
    SPU16(0x1AA) = 0xC000; /* on, unmuted, transfers stopped */
    key_on();
}

void spu_frame(uint32_t buttons)
{
    if ((buttons & PAD_CROSS) && !(last_buttons & PAD_CROSS))
        key_on();
    last_buttons = buttons;
    /* The voice's end flag: the beep went through to its last block. */
    if (!end_seen && (SPU16(0x19C) & 1)) {
        end_seen = 1;
        printf("Velmorath sample: beep played\n");
    }
}
