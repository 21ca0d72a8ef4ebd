// resident_pack: chosen files of the effective disc held in host memory, each with its sector extent,
// whether it is the stock content the caller expects (size and SHA-256) and the blobs a caller's
// derive function makes from it; equal content (by SHA-256) is stored once. A finished pack is cached
// as a "PSXRES01" file keyed by the request and the disc plan, so a later prepare loads it after a
// check of the disc's directory instead of reading every file. An access-event ring and two JSON
// reports serve diagnostics. The thread that prepares owns everything here; nothing locks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Where the files come from: the effective disc as the session presents it. Any member may be null.
struct PsxResidentDisc {
    // The committed disc plan's fingerprint: empty turns caching off.
    std::string (*fingerprint)();
    // name as whole 2048-byte sectors (at most max_bytes), its first sector and byte size; false with
    // err "<name>: <reason>".
    bool (*read_file_sectors)(const char *name, uint32_t max_bytes, std::vector<uint8_t> &out, uint32_t &lba,
                              uint32_t &size, std::string &err);
    // name's first sector and size on the disc (no sector read); false when it is not there.
    bool (*file_extent)(const char *name, uint32_t &lba, uint32_t &size);
    // One byte of guest memory.
    uint8_t (*read_byte)(uint32_t address);
    // Counts one event of the named counter.
    void (*counter_add)(const char *name);
};
// Null clears it (every prepare then fails to read).
void psx_resident_set_disc(const PsxResidentDisc *disc);

struct PSXResidentSink;
struct PSXResidentPack;
typedef int32_t (*PSXResidentDeriveFn)(PSXResidentSink *sink, uint32_t file_index, const uint8_t *data,
                                       uint32_t bytes, uint32_t stock, void *user);

struct PSXResidentFileSpec {
    const char *name;       // the file's path on the disc
    uint32_t expected_size; // 0: any
    const char *sha256;     // null, or 64 lower-case hex digits of the whole-sector content
};

struct PSXResidentSpec {
    uint32_t struct_size; // sizeof(PSXResidentSpec) or more
    const char *title;    // no '.', '/', ':' or '\\'
    const char *format;   // letters, digits, '-', '.', '_'
    const PSXResidentFileSpec *files;
    uint32_t file_count;
    uint32_t mode;           // 1: a file with an expected digest that differs fails the prepare
    uint32_t max_file_bytes; // 0: 737,280,000
    PSXResidentDeriveFn derive;
    void *user;
    uint32_t keep; // other packs of the format kept in the cache folder; 0: 3
};

struct PSXResidentGuestRange {
    uint32_t start, end; // end exclusive
};

// Builds or loads the pack; valid until the next prepare of the same title and format. Null on failure
// (the status report says why).
PSXResidentPack *psx_resident_prepare(const PSXResidentSpec *spec);
int32_t psx_resident_emit(PSXResidentSink *sink, uint32_t file_index, uint32_t kind, const uint8_t *key,
                          const uint8_t *data, uint32_t bytes);
uint32_t psx_resident_file_count(const PSXResidentPack *pack);
const uint8_t *psx_resident_file(const PSXResidentPack *pack, uint32_t index, uint32_t *size_out, uint32_t *bytes_out);
uint32_t psx_resident_file_lba(const PSXResidentPack *pack, uint32_t index);
uint32_t psx_resident_file_stock(const PSXResidentPack *pack, uint32_t index);
uint32_t psx_resident_modified_files(const PSXResidentPack *pack);
const uint8_t *psx_resident_find_lba(const PSXResidentPack *pack, uint32_t lba, uint32_t length, uint32_t *file_out);
uint32_t psx_resident_derived_count(const PSXResidentPack *pack);
const uint8_t *psx_resident_derived(const PSXResidentPack *pack, uint32_t index, uint32_t *file_out,
                                    uint32_t *kind_out, uint8_t *key_out, uint32_t *size_out);
uint32_t psx_resident_blob_count(const PSXResidentPack *pack);
int32_t psx_resident_guest_ranges_match(const PSXResidentGuestRange *ranges, uint32_t count,
                                        const char *expected_sha256);
int32_t psx_resident_record(const char *op, int32_t file, uint32_t lba, uint32_t bytes, uint32_t served);
// The reports: 1 when written (the text and its NUL fit cap), else 0 with buf untouched.
int32_t psx_resident_status_json(char *buf, size_t cap);
int32_t psx_resident_events_json(char *buf, size_t cap, uint64_t frame_lo, uint64_t frame_hi, uint32_t max_entries);
// The cache file of the last prepare of title and format ("" when none).
std::string psx_resident_pack_path(const char *title, const char *format);

// ---- The cache file ("PSXRES01") ------------------------------------------------------------------------
struct PsxResidentParsed {
    struct File {
        uint32_t lba, size, bytes, stock, blob;
    };
    struct Derived {
        uint32_t file, kind;
        uint8_t key[16];
        uint32_t blob;
    };
    struct Blob {
        uint64_t offset;
        uint32_t size;
        uint8_t sha256[32];
    };
    std::vector<File> files;
    std::vector<Derived> derived;
    std::vector<Blob> blobs;
    std::vector<uint8_t> data;
};
// Reads a whole pack file image: the header (magic, version 1, the file count, the key), the exact
// length, the tables' digest, every entry's bounds and every blob's digest. False with the reason.
bool psx_resident_parse_pack(const uint8_t *bytes, size_t size, const uint8_t key[32], uint32_t file_count,
                             PsxResidentParsed &out, std::string &err);
// Back to no records and an empty event ring (tests).
void psx_resident_reset();
