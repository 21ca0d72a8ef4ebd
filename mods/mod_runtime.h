// mod_runtime: the committed mod plan in the running machine, and the plain interface plugins use.
// The guest machine core, the drive's disc facade, the VBlank tick, the savestate loader and the
// in-game menu call the mod_runtime_* hooks; compiled-in plugins call the psx_mod_* entry points,
// which return 1 on success and 0 on refusal and print nothing unless said. Every plugin callback
// runs inside the plugin-call context (the running plugin, the CPU record it was handed, whether it
// finished the function), saved and restored around each call. Main thread only; no lock.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "runtime/core/machine.h"

// ---- hooks of the guest machine core (runtime/core/machine.h's PsxModPort) ----

// The mod runtime's hooks as the guest machine core reaches them. Start-up registers them in the
// core's tables (runtime/core/machine.h).
struct PsxModPort;
const PsxModPort *mod_runtime_machine_port();

// The core reads these counts (machine.h) and asks only while the matching one is not 0:
// g_psx_mod_guest_functions, g_psx_mod_instruction_hooks, g_psx_mod_function_entry_hooks.

// A guest function of a plan plugin at the address (any segment below 0xC0000000): it runs in place
// of the guest's function, then pc = ra; 1 when one ran, else 0.
int32_t psx_mod_dispatch_guest_function(CPUState *state, uint32_t pc);
// The function-entry hooks and filters at the function's address, in address then plan order: 1
// when one finished the function (pc = ra, its body is not run), else 0.
int32_t psx_mod_function_entry(CPUState *state, uint32_t pc);
// 1 while a function-entry or filter callback runs (savestates and snapshots wait).
int32_t psx_mod_function_entry_active();
// Saves and restores the plugin-call context and the entry depth as one 32-byte record (interrupt
// entry, render-pass checkpoints, the scheduler). A null record is ignored.
void mod_runtime_function_entry_context_save(void *record32);
void mod_runtime_function_entry_context_restore(const void *record32);
// The instruction hooks at a main-RAM word, run before the interpreter executes it, each only while
// the fetched word and the word in memory are the one it expects. A hook that changes pc aborts.
void psx_mod_instruction(CPUState *state, uint32_t pc, uint32_t insn);
// Every guest dispatch: at the first dispatch of the game's entry the plan's RAM writes are laid
// down after their guard bytes were checked (all or nothing).
void mod_runtime_on_dispatch(uint32_t pc);
// After a savestate or rewind load: the plan's RAM writes again, then the plugins' savestate
// callbacks. A plan rejected at the first dispatch stays unapplied.
void mod_runtime_on_savestate_loaded();
// The game's entry when no configuration named one (a disc run: the entry of the program it boots).
void mod_runtime_set_game_entry(uint32_t entry);
// Nonzero while a host-output hook runs on its private CPU copy in netplay's own-view mode.
int psx_mod_host_output_scope();
// Ends the guest function whose entry hook is running (the hook's CPU record); 1 when it will.
int psx_mod_finish_function(CPUState *state);
// The local-view render scope's query (netplay's own view; null: never open).
void mod_runtime_set_local_view_scope_query(int (*query)());

// Registering hooks by plugin id (before activation, usually from static constructors); 0 for a null
// id or callback, a zero address, or what the registry refuses (mods/mod_plugins.h has the rules).
int psx_mod_register_function_entry_plugin(const char *id, uint32_t address, void (*entry)(CPUState *, uint32_t));
int psx_mod_register_function_filter_plugin(const char *id, uint32_t address, int (*filter)(CPUState *, uint32_t));
int psx_mod_register_guest_function_plugin(const char *id, uint32_t address, void (*entry)(CPUState *, uint32_t));
int psx_mod_register_instruction_plugin(const char *id, uint32_t address, uint32_t expected,
                                        void (*callback)(CPUState *, uint32_t));

// ---- activation, VBlank, options, menu ----

// Once per launch before the guest starts: drops what mods set in an earlier launch (the RAM size
// request, the HD texture pack), runs each plan plugin's activation callback (the only time disc
// extents and CD-DA tracks may be appended) and builds the hook tables.
void mod_runtime_activate_plugins();
// Once per guest VBlank: counts it and runs the plan plugins' VBlank callbacks.
void mod_runtime_on_vblank();
int psx_mod_game_started();
// A plugin taking option changes live: callback(option, value) returns nonzero to accept. Replaces
// an earlier one of the id.
int psx_mod_register_option_changed_plugin(const char *id, int (*callback)(const char *option, const char *value));
// Whether a plan plugin of the feature takes option changes live.
int psx_mod_option_live_capable(const char *package, const char *feature);
// Offers the value to every such plugin of the feature; kept (1) when one accepted, else the earlier
// value stays (0); -1 while netplay runs.
int psx_mod_set_option_live(const char *package, const char *feature, const char *option, const char *value);
// The option's value (a live one first) into out with its NUL; 0 when empty, unknown or too long.
int psx_mod_option_value(const char *package, const char *feature, const char *option, char *out, uint32_t size);
// The same for the running plugin's feature, and the path of its resource.
int psx_mod_current_option_value(const char *option, char *out, uint32_t size);
int psx_mod_current_resource_path(const char *resource, char *out, uint32_t size);
// The in-game menu's edits of the stored selections (a legacy package as a whole); they change the
// plan of the next launch (the committed one stays). 0 with psx_mod_last_error's text on refusal.
int psx_mod_feature_enable(const char *package, const char *feature, int enable);
int psx_mod_feature_set_option(const char *package, const char *feature, const char *option, const char *value);
// Saves the selections to state.toml; 0 (said on standard error) when it cannot.
int psx_mod_save_selection();
const char *psx_mod_last_error();

// ---- guest memory ----

// Guest reads and host writes through the bus. Inside a host-output scope reads peek RAM, scratchpad
// or BIOS without side effects (0 elsewhere) and writes are dropped.
uint32_t psx_mod_read_byte(uint32_t address);
uint32_t psx_mod_read_half(uint32_t address);
uint32_t psx_mod_read_word(uint32_t address);
void psx_mod_write_byte(uint32_t address, uint32_t value);
void psx_mod_write_half(uint32_t address, uint32_t value);
void psx_mod_write_word(uint32_t address, uint32_t value);
// A word of code: written, then marked so that translated and overlay code over it is looked at again.
void psx_mod_write_code_word(uint32_t address, uint32_t word);
// Zero-filled blocks of the 1 MiB mod arena (0x9F000000) and the 8 MiB GPU-DMA arena (0x80800000);
// alignment 0 or a power of two up to 4096; 0 when refused.
uint32_t psx_mod_alloc_guest_memory(uint32_t size, uint32_t alignment);
uint32_t psx_mod_alloc_gpu_dma_memory(uint32_t size, uint32_t alignment);

// Named counters the debug server reports: adds amount to the counter of that text (a null or empty
// name is ignored); the 129th distinct name and later ones add to one overflow sum instead. The text
// is kept, not copied: pass a literal or a text that lives as long.
void psx_mod_counter_add(const char *name, uint32_t amount);
// Copies up to capacity counters in creation order (each array may be null) and the overflow sum;
// returns how many counters there are.
int psx_mod_counters_snapshot(const char **names, uint64_t *values, uint64_t *last_vblanks, int capacity,
                              uint64_t *overflow);

// What the forwarding entry points below reach in the layers above the mod runtime (the widescreen
// layer and the GPU); start-up fills it (app/machine.cpp). Without it every forwarder answers 0.
struct PsxModDisplayPort {
    int32_t (*ws_x_margin)();      // widescreen margin per side in guest pixels
    int32_t (*ws_view_x_margin)(); // the configured extra reveal
    int (*tag_hud_primitive)(uint32_t packet, int32_t side);
    int (*anchor_hud_primitive)(uint32_t packet, int32_t side);
    int (*tag_screen_mask_quad)(uint32_t packet);
    int (*tag_radial_screen_mask_quad)(uint32_t packet, float radius);
    int (*tag_world_primitive)(uint32_t packet, int32_t world);
    void (*set_adaptive_backdrop_preload)(bool on);
    void (*display_size)(int32_t *width, int32_t *height);
};
void mod_runtime_set_display_port(const PsxModDisplayPort *port);
// Forwarded unchanged (the int of the tags means what the widescreen layer makes of it).
int32_t psx_mod_widescreen_x_margin();
int32_t psx_mod_widescreen_view_x_margin();
int psx_mod_tag_hud_primitive(uint32_t packet, int32_t side);
int psx_mod_anchor_hud_primitive(uint32_t packet, int32_t side);
int psx_mod_tag_screen_mask_quad(uint32_t packet);
int psx_mod_tag_radial_screen_mask_quad(uint32_t packet, float radius);
int psx_mod_tag_world_primitive(uint32_t packet, int32_t world);
void psx_mod_set_adaptive_backdrop_preload(int on);
// The displayed area's width (at most 640) and height (at most 512).
int32_t psx_mod_display_width();
int32_t psx_mod_display_height();

// HD texture packs for the running plugin: its resource's folder as the pack; dumping; a reload.
int psx_mod_set_hd_texture_pack(const char *resource, int replacements, int dump);
int psx_mod_set_hd_texture_dump(int on);
int psx_mod_reload_hd_texture_pack();

// ---- the disc ----

// From the drive's mount on (start-up calls it once the disc's identity was read), the drive sees
// the plan's sector patches, appended extents and added CD-DA tracks.
void mod_runtime_enable_disc_patches();
// The drive facade's queries (devices/cdrom/disc_drive.h): patches a sector just read (raw: 2352
// bytes, else 2048); the extents' first sector (0: none) and the widened sector count; an extent
// sector into out (1), else 0; the added CD-DA layout: track count (0: none, else tracks + 1), track
// starts (0: lead-out), and a sector (1 copied, 2 read stock *source_sector instead, 0 not covered).
void mod_runtime_patch_disc_sector(uint32_t sector, int raw, uint8_t *data, uint32_t length);
uint32_t mod_runtime_disc_extent_start();
uint32_t mod_runtime_disc_sector_count(uint32_t stock);
int mod_runtime_read_disc_extent(uint32_t sector, int raw, uint8_t *out, uint32_t out_length);
int mod_runtime_cdda_track_count();
uint32_t mod_runtime_cdda_track_start(int track);
int mod_runtime_read_cdda_sector(uint32_t sector, uint8_t *out, uint32_t out_length, uint32_t *source_sector);

// The loaded media of the running plugin's resource (verified donor bytes the plan owns).
int psx_mod_current_resource_bytes(const char *resource, const uint8_t **bytes, uint64_t *size);
// During activation only: sector_count 2336-byte Mode 2 bodies (subheader twice) of the running
// plugin's resource from offset, appended after the image (or the last extent) as one more data
// track; no extent may end past sector 449850. *first_sector receives where it starts.
int psx_mod_append_disc_extent(const char *resource, uint64_t offset, uint32_t sector_count, uint32_t *first_sector);
// One added CD-DA track: resource bytes (2352-byte sectors) or a stock audio track.
struct PSXModCddaTrack {
    const char *resource; // null for a stock track
    uint64_t offset;      // into the resource's media
    uint32_t sectors;
    uint32_t source_track; // the stock track, 0 for resource bytes
};
// During activation only: adds the tracks after those already added (the first at sector 150, at
// most 98, the last ending by sector 449849), all or none; each one's start and length go out.
int psx_mod_append_cdda_tracks(const PSXModCddaTrack *tracks, uint32_t count, uint32_t *first_sectors,
                               uint32_t *sector_counts);
// Files of the effective disc (the derived disc or the launch's disc, with the plan's patches), by
// ISO9660 path ('/' or '\\', any case): first sector and size; the file into buffer (a null buffer of
// size 0 gives the size alone). Every read fails once a disc patch's guard has failed.
int psx_mod_disc_file_extent(const char *path, uint32_t *first_sector, uint32_t *size);
int psx_mod_read_disc_file(const char *path, void *buffer, uint32_t buffer_size, uint32_t *size);

namespace VelmorathV4 {
// The file in whole 2048-byte sectors (the last zero-padded); max_size 0 = no limit. False with
// "<path>: <reason>" and an empty vector.
bool mod_runtime_read_disc_file_sectors(const std::string &path, uint32_t max_size, std::vector<uint8_t> &out,
                                        uint32_t &first_sector, uint32_t &size, std::string *error);
// Drops every live option override.
void reset_live_option_overrides();
} // namespace VelmorathV4

// ---- host services ----

// What the host services and the built-in plugins reach in the layers above the mod runtime (the
// GPU's ports, the host frame loop's setters, the PGXP request); start-up fills it
// (app/machine.cpp). Without it the services that need it refuse and the plugins set nothing.
struct PsxModHostPort {
    void (*gpu_set_gp0_source)(uint32_t address); // where the next GP0 word comes from
    void (*gpu_write_gp0)(uint32_t word);
    void (*gpu_write_gp1)(uint32_t word);
    int (*set_load_acceleration)(uint32_t multiplier, uint32_t release_frames);
    int (*set_disc_speed)(uint32_t divisor, uint32_t instant_budget);
    int (*set_bezel_artwork)(const char *path);
    void (*pgxp_request)(int32_t wanted, int32_t cpu_mode, int32_t culling);
};
void mod_runtime_set_host_port(const PsxModHostPort *port);
const PsxModHostPort *mod_runtime_host_port();

// Services that would change guest or device state refuse (0, outputs 0) inside a host-output scope
// of netplay's own view.

// Calls the guest function at target with a0..a3 and ra = return_address until it returns there;
// its v0. Every register, pc, hi and lo are the caller's again afterwards; cycles stay charged.
uint32_t psx_mod_call_guest(CPUState *cpu, uint32_t target, uint32_t return_address, uint32_t a0, uint32_t a1,
                            uint32_t a2, uint32_t a3);
// The same inside an uncharged window: within the budget (0 = none) the clock, the device schedule
// and the timing scoreboard are put back (*charged 0); past it the cycles stay charged (*charged 1).
// Inside another uncharged window no window of its own is opened (charged 0, counted 0). Null
// outputs are allowed.
uint32_t psx_mod_call_guest_uncharged_counted(CPUState *cpu, uint32_t target, uint32_t return_address, uint32_t a0,
                                              uint32_t a1, uint32_t a2, uint32_t a3, uint32_t budget, int *charged,
                                              uint64_t *counted);
uint32_t psx_mod_call_guest_uncharged(CPUState *cpu, uint32_t target, uint32_t return_address, uint32_t a0,
                                      uint32_t a1, uint32_t a2, uint32_t a3, uint32_t budget, int *charged);
// Whole words into RAM as a CD-ROM DMA transfer would write them (address and length multiples of
// 4), marked as changed code and told to overlay capture with the tag when it is 0 or more.
int psx_mod_dma_write_ram(uint32_t address, const uint8_t *data, uint32_t length, int tag);
// Bytes into main RAM through the host's stores (watched and dirty RAM see them); the range must lie
// in main RAM.
int psx_mod_host_write_ram(uint32_t address, const uint8_t *data, uint32_t length);
// The SPU's host sample banks (1..31) and private voices (0..23), forwarded as they are.
int psx_mod_spu_sample_bank(uint32_t bank, const void *adpcm, uint32_t length);
int psx_mod_spu_bind_voice_bank(uint32_t voice, uint32_t bank);
// params: the 16-byte record of the voice's eight registers; mode bit 0 noise, bit 1 reverb.
int psx_mod_spu_private_voice_play(uint32_t voice, uint32_t bank, const void *params, uint32_t mode);
void psx_mod_spu_private_voice_stop(uint32_t mask);
int psx_mod_spu_private_voice_volume(uint32_t voice, int left, int right);
int psx_mod_spu_private_voice_active(); // answered in the scope too
// Words of main RAM into sound RAM at spu_address (a multiple of 8) through the SPU's DMA port,
// with the transfer mode left on unless stop_after.
int psx_mod_spu_upload(uint32_t spu_address, uint32_t ram_address, uint32_t bytes, int stop_after);
// A rectangle of 16-bit texels from main RAM into VRAM as the PsyQ library's image load sends it
// through GP0, the DMA direction left as that library leaves it.
int psx_mod_psyq_load_image(uint32_t x, uint32_t y, uint32_t width, uint32_t height, uint32_t ram_address);

// Texture banks: 16-bit texels in VRAM word format kept in host memory (at most 1024 x 512 each, 256
// MiB together), named by the low 16 bits of an id (0: none). A defined bank never changes: defining
// it again is 1 only with the same size and texels.
int psx_mod_define_texture_bank(uint32_t bank_id, uint32_t width, uint32_t height, const void *texels);
// May define a missing bank when the renderer asks for it (not entered again while it runs). Start-up
// resets it and the batching switch before every activation.
using ModTextureBankResolver = void (*)(uint64_t bank_id, int32_t *width, int32_t *height);
void psx_mod_set_texture_bank_resolver(ModTextureBankResolver resolver);
void psx_mod_set_texture_bank_batching(int on);
// Whether a semi-transparent draw (mode 0-3; -1 opaque) may share the textured batch: a bank
// selected, no mask check, batching on and mode 0, 1 or 3.
int mod_texture_bank_batchable(int32_t bank_selected, int32_t mask_check, int32_t semi);
// The bank's texels (null while undefined, after asking the resolver) with its size.
const uint16_t *mod_texture_bank_pixels(uint64_t bank_id, int32_t *width, int32_t *height);
// A block of the GPU-DMA arena (at least 40 bytes) recorded as one of at most 16 texture-packet arenas.
uint32_t psx_mod_alloc_texture_packet_memory(uint32_t length, uint32_t alignment);
// The bank a GP0 0x34-0x37 packet of 9 words lying whole inside an arena selects: word 3's top byte
// is the id's low byte, word 6's its high byte; 0 for any other packet.
uint32_t mod_texture_packet_bank(uint32_t packet_addr, const uint32_t *words, int32_t count);
// The precision block after such a packet (tag "1PTH", three weights in (0, 1], six sub-pixel
// positions within 2048): 1 with them, 0 at the first value out of range.
int mod_texture_packet_precision(uint32_t packet_addr, float weights[3], float positions[6]);

// ---- built-in plugins and the internal-resolution request ----

// The mod-requested internal resolution in lines: 0 (none) or 120..8192; other values are refused
// and the request stays.
int psx_mod_set_internal_resolution(uint32_t lines);
int32_t psx_mod_internal_resolution_request();
void psx_mod_internal_resolution_reset();
// The six enhancement plugins offered as mods ("psx.fast-loading", "psx.cd-speed", "psx.pgxp",
// "psx.bezel", "psx.8mb-ram", "psx.hd-textures"); static constructors call these before start-up.
int psx_register_builtin_speed_plugins();
int psx_register_builtin_pgxp_plugin();
int psx_register_builtin_bezel_plugin();
int psx_register_builtin_ram_plugins();
int psx_register_builtin_hd_textures_plugin();
