/* card: the sample's saved record on the memory card in port 1: how often the sample started and
 * how often Circle saved, in one sector read and written through SIO0's card commands. Loaded and
 * counted at start, saved again on each press of Circle. Only a blank sector
 * or our own, in a block no save holds, is written. A press looks at the card again first when the
 * last command failed or the card reports itself new, as a game's card code does when a card is
 * pulled out and put back (a savestate load can do either: see card_press). */
#include "font.h"
#include "gfx.h"
#include "guest/lib/bios.h"
#include "guest/lib/hw.h"
#include "scenes.h"

/* The card's last sector (of 1024), the end of block 15, whose directory entry is sector 15. */
#define RECORD_SECTOR 0x03FFu
#define RECORD_DIR_SECTOR 0x000Fu
#define PAD_CIRCLE 0x2000u
/* Bit 3 of the FLAG byte a card answers each command with: set from the card's insertion until its
 * first good write, so a driver learns that the card may not hold what it read before. */
#define FLAG_NEW_CARD 0x08u
/* Acknowledgements come within a few thousand cycles; a card that does not answer ends the command. */
#define ACK_WAIT 20000u

static const char magic[8] = {'V', 'M', 'S', 'A', 'M', 'P', 'L', 'E'};

enum { CARD_NONE, CARD_FOREIGN, CARD_OK };
static struct {
    int state;          /* CARD_NONE: no card or a failed command; CARD_FOREIGN: the sector holds other data */
    uint32_t starts;    /* the record: starts counted, saves made */
    uint32_t saves;
    uint32_t last_buttons; /* to save once per press */
} card;

/* One byte each way; 0 when the card did not acknowledge a byte that expects more. */
static int exchange(uint8_t tx, uint8_t *rx, int last)
{
    HW_JOY_DATA = tx;
    uint32_t n = 0;
    while (!(HW_JOY_STAT & HW_JOY_STAT_RX_READY) && n < ACK_WAIT)
        n++;
    *rx = HW_JOY_DATA;
    int ok = n < ACK_WAIT;
    if (!last) {
        for (n = 0; !(HW_I_STAT & HW_IRQ_SIO) && n < ACK_WAIT; n++)
            ;
        ok = ok && n < ACK_WAIT;
    }
    HW_I_STAT = ~HW_IRQ_SIO;
    HW_JOY_CTRL = HW_JOY_CTRL | 0x0010u; /* acknowledge */
    return ok;
}

static void select_card(void)
{
    HW_I_STAT = ~HW_IRQ_SIO;
    HW_JOY_MODE = 0x000D;
    HW_JOY_BAUD = 0x0088;
    HW_JOY_CTRL = 0x1003u; /* port 1 selected, transmit on, acknowledge interrupts */
}

/* Reads a sector into data and the card's FLAG byte into flag; 1 on a good read (card IDs, checksum
 * and end byte). */
static int read_sector(uint32_t sector, uint8_t data[128], uint8_t *flag)
{
    uint8_t rx[10], sum = (uint8_t)((sector >> 8) ^ (sector & 0xFF)), chk, end;
    const uint8_t cmd[10] = {0x81, 0x52, 0, 0, (uint8_t)(sector >> 8), (uint8_t)sector, 0, 0, 0, 0};
    int ok = 1;
    select_card();
    for (int i = 0; i < 10 && ok; i++)
        ok = exchange(cmd[i], &rx[i], 0);
    for (int i = 0; i < 128 && ok; i++) {
        ok = exchange(0, &data[i], 0);
        sum ^= data[i];
    }
    ok = ok && exchange(0, &chk, 0);
    ok = ok && (exchange(0, &end, 1), 1);
    HW_JOY_CTRL = 0;
    *flag = rx[1];
    return ok && rx[2] == 0x5A && rx[3] == 0x5D && chk == sum && end == 0x47;
}

static int write_sector(const uint8_t data[128])
{
    uint8_t rx, end = 0, sum = (uint8_t)((RECORD_SECTOR >> 8) ^ (RECORD_SECTOR & 0xFF));
    static const uint8_t cmd[6] = {0x81, 0x57, 0, 0, RECORD_SECTOR >> 8, RECORD_SECTOR & 0xFF};
    int ok = 1;
    select_card();
    for (int i = 0; i < 6 && ok; i++)
        ok = exchange(cmd[i], &rx, 0);
    for (int i = 0; i < 128 && ok; i++) {
        ok = exchange(data[i], &rx, 0);
        sum ^= data[i];
    }
    ok = ok && exchange(sum, &rx, 0) && exchange(0, &rx, 0) && exchange(0, &rx, 0);
    if (ok)
        exchange(0, &end, 1);
    HW_JOY_CTRL = 0;
    return ok && end == 0x47;
}

static void put_word(uint8_t *p, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        p[i] = (uint8_t)(v >> (8 * i));
}

static uint32_t get_word(const uint8_t *p)
{
    return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}

static void save(void)
{
    uint8_t data[128] = {0};
    for (int i = 0; i < 8; i++)
        data[i] = (uint8_t)magic[i];
    put_word(data + 8, card.starts);
    put_word(data + 12, card.saves);
    /* Out of the VBlank handler's way: it reads the pads through the same port. */
    EnterCriticalSection();
    const int ok = write_sector(data);
    ExitCriticalSection();
    if (!ok)
        card.state = CARD_NONE;
}

/* The card in port 1 as it is now: CARD_NONE (no card or a failed read), CARD_FOREIGN (block 15 given
 * to a save, or other data in the record sector) or CARD_OK, with *ours telling our record from a
 * blank sector and data holding the sector. */
static int probe(int *ours, uint8_t data[128])
{
    uint8_t flag;
    if (!read_sector(RECORD_DIR_SECTOR, data, &flag))
        return CARD_NONE;
    /* A formatted card's directory marks block 15 in use (first, middle or last block of a save)
     * with 0x51..0x53: then its sectors belong to a save and stay untouched. */
    const int block_used = data[0] >= 0x51 && data[0] <= 0x53;
    if (!read_sector(RECORD_SECTOR, data, &flag))
        return CARD_NONE;
    int blank = 1;
    *ours = 1;
    for (int i = 0; i < 8; i++)
        *ours = *ours && data[i] == (uint8_t)magic[i];
    for (int i = 0; i < 128; i++)
        blank = blank && (data[i] == 0x00 || data[i] == 0xFF) && data[i] == data[0];
    return block_used || (!*ours && !blank) ? CARD_FOREIGN : CARD_OK;
}

void card_start(void)
{
    uint8_t data[128];
    int ours = 0;
    card.state = probe(&ours, data);
    if (card.state == CARD_NONE) {
        printf("Velmorath sample: no memory card in port 1\n");
        return;
    }
    if (card.state == CARD_FOREIGN) {
        printf("Velmorath sample: card 1's last block is in use; not saving\n");
        return;
    }
    card.starts = ours ? get_word(data + 8) + 1 : 1;
    card.saves = ours ? get_word(data + 12) : 0;
    save();
    printf("Velmorath sample: card 1 start %d, saves %d\n", (int)card.starts, (int)card.saves);
}

/* A press of Circle saves the record once more. A card whose last command failed is looked at
 * again: it may have been pulled out and put back, or a savestate load may have dropped the transfer
 * the state was taken in (the runtime does so when the card changed since the state). One that
 * reports itself new has its record read first: a load puts the sample's memory back but never the
 * card, so the card's counters may be ahead of ours, and writing ours would undo them. */
static void card_press(void)
{
    uint8_t data[128], flag = 0;
    int ours = 0;
    EnterCriticalSection();
    const int trusted = card.state == CARD_OK && read_sector(RECORD_SECTOR, data, &flag) && !(flag & FLAG_NEW_CARD);
    const int state = trusted ? CARD_OK : probe(&ours, data);
    ExitCriticalSection();
    card.state = state;
    if (state != CARD_OK)
        return;
    if (!trusted) {
        card.starts = ours ? get_word(data + 8) : 1;
        card.saves = ours ? get_word(data + 12) : 0;
    }
    card.saves++;
    save();
}

void card_frame(uint32_t buttons)
{
    if ((buttons & PAD_CIRCLE) && !(card.last_buttons & PAD_CIRCLE))
        card_press();
    card.last_buttons = buttons;
}

void card_draw(void)
{
    char line[40], *p = line;
    const char *s = card.state == CARD_NONE ? "CARD 1: NONE" : card.state == CARD_FOREIGN ? "CARD 1: IN USE" : "CARD 1: START ";
    while (*s)
        *p++ = *s++;
    if (card.state == CARD_OK) {
        p = put_dec(p, card.starts, 1);
        for (s = " SAVES "; *s;)
            *p++ = *s++;
        p = put_dec(p, card.saves, 1);
    }
    *p = 0;
    font_print(120, 20, 0xC0FFC0, line); /* beside the frame count, above the square's path */
}
