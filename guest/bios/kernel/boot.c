/* boot: the kernel's boot: set up the kernel, find the program the disc names (SYSTEM.CNF's BOOT line
 * in the ISO9660 file system, else PSX.EXE), load its PS-X EXE and hand its start to k_start. Every
 * field read from the disc is checked before it is used; a disc that cannot be booted ends the run
 * with one line saying why. */
#include "kernel.h"

#define SECTOR 2048
#define DIR_MAX_SECTORS 16
#define PATH_MAX_LEN 64

static uint32_t k_sector_words[SECTOR / 4];
#define k_sector ((uint8_t *)k_sector_words)

static KExeStart k_exe_start;

static uint32_t le32(const uint8_t *p) { return p[0] | (p[1] << 8) | (p[2] << 16) | ((uint32_t)p[3] << 24); }

/* An ISO9660 extent: first sector and length in bytes. */
typedef struct KExtent {
    uint32_t lba;
    uint32_t size;
    uint32_t is_dir;
} KExtent;

static int upper(int c) { return k_toupper(c); }

/* Compares a directory-record name with one path component, ignoring case and a ";1" version the
   component leaves out. */
static int name_matches(const uint8_t *rec_name, uint32_t rec_len, const char *want, uint32_t want_len)
{
    uint32_t base = rec_len;
    for (uint32_t i = 0; i < rec_len; i++)
        if (rec_name[i] == ';')
            base = i;
    const int want_has_version = k_memchr(want, ';', want_len) != 0;
    const uint32_t n = want_has_version ? rec_len : base;
    if (n != want_len)
        return 0;
    for (uint32_t i = 0; i < n; i++)
        if (upper(rec_name[i]) != upper(want[i]))
            return 0;
    return 1;
}

/* Looks name up in the directory dir. */
static const char *find_in_dir(const KExtent *dir, const char *name, uint32_t name_len, KExtent *out)
{
    uint32_t sectors = (dir->size + SECTOR - 1) / SECTOR;
    if (sectors > DIR_MAX_SECTORS)
        sectors = DIR_MAX_SECTORS;
    for (uint32_t s = 0; s < sectors; s++) {
        const char *why = k_cd_read(dir->lba + s, 1, k_sector);
        if (why)
            return why;
        for (uint32_t off = 0; off + 33 <= SECTOR;) {
            const uint8_t *r = k_sector + off;
            const uint32_t len = r[0];
            if (len == 0)
                break; /* the rest of this sector is padding */
            if (len < 34 || off + len > SECTOR)
                return "damaged directory record";
            const uint32_t nlen = r[32];
            if (33 + nlen <= len && name_matches(r + 33, nlen, name, name_len)) {
                out->lba = le32(r + 2);
                out->size = le32(r + 10);
                out->is_dir = (r[25] & 2) != 0;
                return 0;
            }
            off += len;
        }
    }
    return "not found";
}

/* Resolves a path of components separated by '\\' from the root directory. */
static const char *find_path(const KExtent *root, const char *path, KExtent *out)
{
    KExtent cur = *root;
    while (*path == '\\')
        path++;
    while (*path) {
        uint32_t n = 0;
        while (path[n] && path[n] != '\\')
            n++;
        if (!cur.is_dir)
            return "not found";
        const char *why = find_in_dir(&cur, path, n, &cur);
        if (why)
            return why;
        path += n;
        while (*path == '\\')
            path++;
    }
    *out = cur;
    return 0;
}

/* The program path from SYSTEM.CNF's "BOOT = cdrom:\NAME.EXE;1" line, without the device. */
static int boot_line(const uint8_t *cnf, uint32_t len, char *path)
{
    for (uint32_t i = 0; i < len;) {
        uint32_t j = i;
        while (j < len && (cnf[j] == ' ' || cnf[j] == '\t'))
            j++;
        if (j + 4 <= len && upper(cnf[j]) == 'B' && upper(cnf[j + 1]) == 'O' && upper(cnf[j + 2]) == 'O' &&
            upper(cnf[j + 3]) == 'T' && (j + 4 == len || cnf[j + 4] == ' ' || cnf[j + 4] == '\t' || cnf[j + 4] == '=')) {
            j += 4;
            while (j < len && (cnf[j] == ' ' || cnf[j] == '\t'))
                j++;
            if (j >= len || cnf[j] != '=')
                return 0;
            j++;
            while (j < len && (cnf[j] == ' ' || cnf[j] == '\t'))
                j++;
            uint32_t n = 0;
            while (j < len && cnf[j] > ' ' && n < PATH_MAX_LEN - 1)
                path[n++] = (char)cnf[j++];
            path[n] = 0;
            char *colon = k_strchr(path, ':');
            if (colon)
                k_strcpy(path, colon + 1);
            return path[0] != 0;
        }
        while (i < len && cnf[i] != '\n')
            i++;
        i++;
    }
    return 0;
}

/* Loads the PS-X EXE at ext into RAM and fills k_exe_start. Text and BSS must lie in main RAM above
   the kernel; the text is read in whole sectors, so the last one may fill up to 2,047 bytes past it. */
static const char *load_exe(const KExtent *ext)
{
    if (ext->is_dir || ext->size < SECTOR)
        return "the program file is too short";
    const char *why = k_cd_read(ext->lba, 1, k_sector);
    if (why)
        return why;
    if (memcmp(k_sector, "PS-X EXE", 8) != 0)
        return "the program is not a PS-X EXE";
    const uint32_t pc = le32(k_sector + 0x10);
    const uint32_t gp = le32(k_sector + 0x14);
    const uint32_t t_addr = le32(k_sector + 0x18);
    const uint32_t t_size = le32(k_sector + 0x1C);
    const uint32_t b_addr = le32(k_sector + 0x28);
    const uint32_t b_size = le32(k_sector + 0x2C);
    const uint32_t s_addr = le32(k_sector + 0x30);
    const uint32_t s_size = le32(k_sector + 0x34);
    const uint32_t ram = 0x200000;
    const uint32_t kernel_end = BIOS_KERNEL_RAM_END & 0x1FFFFFFF;
    const uint32_t t_phys = t_addr & 0x1FFFFFFF;
    const uint32_t sectors = (t_size + SECTOR - 1) / SECTOR;
    if ((t_addr & 3) || (pc & 3) || t_phys < kernel_end || t_phys >= ram || sectors * SECTOR > ram - t_phys)
        return "the program's text does not fit in RAM";
    if (t_size > ext->size - SECTOR)
        return "the program file is shorter than its text";
    const uint32_t b_phys = b_addr & 0x1FFFFFFF;
    if (b_size && (b_phys < kernel_end || b_phys >= ram || b_size > ram - b_phys))
        return "the program's BSS does not fit in RAM";
    why = k_cd_read(ext->lba + 1, sectors, (void *)(0x80000000u | t_phys));
    if (why)
        return why;
    if (b_size)
        memset((void *)(0x80000000u | b_phys), 0, b_size);
    k_exe_start.pc = pc;
    k_exe_start.gp = gp;
    k_exe_start.sp = s_addr ? s_addr + s_size : BIOS_DEFAULT_EXE_STACK;
    return 0;
}

static char k_boot_path[PATH_MAX_LEN];

static const char *boot_disc(void)
{
    const char *why = k_cd_init();
    if (why)
        return why;
    why = k_cd_read(16, 1, k_sector);
    if (why)
        return why;
    if (k_sector[0] != 1 || memcmp(k_sector + 1, "CD001", 5) != 0 || k_sector[156] < 34)
        return "no ISO9660 file system";
    const KExtent root = {le32(k_sector + 158), le32(k_sector + 166), 1};
    KExtent file;
    if (find_path(&root, "SYSTEM.CNF;1", &file) == 0) {
        if (file.is_dir || file.size == 0)
            return "SYSTEM.CNF is empty";
        why = k_cd_read(file.lba, 1, k_sector);
        if (why)
            return why;
        if (!boot_line(k_sector, file.size < SECTOR ? file.size : SECTOR, k_boot_path))
            return "SYSTEM.CNF names no BOOT program";
    } else {
        k_strcpy(k_boot_path, "PSX.EXE;1");
    }
    why = find_path(&root, k_boot_path, &file);
    if (why)
        return why;
    k_printf("BIOS: booting cdrom:%s\n", k_boot_path);
    return load_exe(&file);
}

/* The boot report the host reads once the run ends: the magic word, then the text. */
static void report_boot_failure(const char *why)
{
    volatile uint32_t *magic = (volatile uint32_t *)BIOS_BOOT_REPORT;
    char *text = (char *)(BIOS_BOOT_REPORT + 4);
    const ksize_t room = BIOS_BOOT_REPORT_BYTES - 5;
    text[0] = 0;
    if (k_boot_path[0]) {
        k_strncat(text, "cannot boot cdrom:", room);
        k_strncat(text, k_boot_path, room - k_strlen(text));
        k_strncat(text, ": ", room - k_strlen(text));
    } else {
        k_strncat(text, "cannot boot the disc: ", room);
    }
    k_strncat(text, why, room - k_strlen(text));
    *magic = BIOS_BOOT_REPORT_MAGIC;
}

const KExeStart *k_main(void)
{
    *(volatile uint32_t *)BIOS_BOOT_REPORT = 0;
    k_init();
    k_flush_cache();
    const char *why = boot_disc();
    if (why) {
        if (k_boot_path[0])
            k_printf("BIOS: cannot boot cdrom:%s: %s\n", k_boot_path, why);
        else
            k_printf("BIOS: cannot boot the disc: %s\n", why);
        report_boot_failure(why);
        return 0;
    }
    k_flush_cache();
    return &k_exe_start;
}
