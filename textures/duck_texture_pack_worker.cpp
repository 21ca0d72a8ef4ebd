// duck_texture_pack_worker: the pack's one background thread ("duck-texture", below normal priority).
// It serves two queues under the pack's lock, dumps before decodes: decodes of entry images into a
// cache bounded by entries and bytes (least recently used evicted first), and dumped textures written
// as PNG files (stored deflate) under a temporary name, then published without ever replacing a file.
// File work and decoding run without the lock; borrowers hold shared references to the pixels.
#include "textures/duck_texture_pack.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>
#include <zlib.h>

#include "textures/duck_texture_pack_internal.h"
#include "textures/texture_image.h"

namespace fs = std::filesystem;

namespace {

constexpr size_t kMaxQueuedRequests = 32;
constexpr size_t kMaxCachedDecodes = 512;
constexpr size_t kMaxQueuedDumps = 8;
constexpr uint64_t kMaxQueuedDumpBytes = 33554432;
// The longest stored deflate block, as its length field has 16 bits.
constexpr size_t kStoredBlock = 65535;

// A replacement's file: any format, within the decode budget. Its path was resolved when the pack
// was opened, so a link put in its place since is not followed. The worker decodes one after another.
TextureImageLimits image_limits(uint64_t budget)
{
    TextureImageLimits lim;
    lim.rgba_budget = budget;
    lim.refuse_link = true;
    lim.keep_decoder_memory = true;
    return lim;
}

// One PNG is encoded at a time across all packs.
std::mutex &png_writer_mutex()
{
    static std::mutex m;
    return m;
}

// Temporary names never repeat within a run and are unlikely to meet a stale one from another run.
uint64_t next_dump_sequence()
{
    static std::atomic<uint64_t> sequence{uint64_t(std::chrono::steady_clock::now().time_since_epoch().count())};
    return sequence.fetch_add(1) + 1;
}

void put_be32(uint8_t *p, uint32_t v)
{
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

// write may take only part of the data, so the loop goes on from where it stopped. An interrupted
// call is repeated; a return of 0 counts as failure, or the loop might never end.
bool write_all(int fd, const uint8_t *data, size_t size)
{
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= size_t(n);
    }
    return true;
}

// The checksum covers type and data but not the length. type holds four characters and needs no
// terminator, and data may be null when size is 0, as for IEND.
bool write_chunk(int fd, const char type[4], const uint8_t *data, uint32_t size)
{
    uint8_t head[8];
    put_be32(head, size);
    std::memcpy(head + 4, type, 4);
    uLong crc = crc32(0L, head + 4, 4);
    if (size)
        crc = crc32(crc, data, size);
    uint8_t tail[4];
    put_be32(tail, uint32_t(crc));
    return write_all(fd, head, 8) && (size == 0 || write_all(fd, data, size)) && write_all(fd, tail, 4);
}

// Signature, IHDR (8-bit RGBA), one IDAT holding a zlib stream of stored blocks over the rows (each
// behind filter byte 0), IEND: no compression work, one pass for the checksums.
bool write_png(int fd, const DuckImage &img)
{
    static const uint8_t signature[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
    if (!write_all(fd, signature, 8))
        return false;
    uint8_t ihdr[13];
    put_be32(ihdr, img.width);
    put_be32(ihdr + 4, img.height);
    ihdr[8] = 8;
    ihdr[9] = 6;
    ihdr[10] = ihdr[11] = ihdr[12] = 0;
    if (!write_chunk(fd, "IHDR", ihdr, 13))
        return false;

    // The chunk length has to be written before the data, so it is computed up front. For 256x256:
    // row = 1024, filtered = 256 * 1025 = 262400, blocks = 5, idat = 2 + 25 + 262400 + 4 = 262431.
    const uint64_t row = uint64_t(img.width) * 4;
    const uint64_t filtered = uint64_t(img.height) * (row + 1);
    const uint64_t blocks = (filtered + kStoredBlock - 1) / kStoredBlock;
    const uint64_t idat = 2 + blocks * 5 + filtered + 4;
    if (idat > 0x7FFFFFFF)
        return false;
    uint8_t head[8];
    put_be32(head, uint32_t(idat));
    std::memcpy(head + 4, "IDAT", 4);
    if (!write_all(fd, head, 8))
        return false;
    uLong crc = crc32(0L, head + 4, 4);
    // Two checksums run side by side: adler covers only the filtered rows, crc also the chunk
    // type, the zlib header, the block headers and the adler sum.
    uLong adler = adler32(0L, Z_NULL, 0);
    std::vector<uint8_t> block(kStoredBlock + 5);
    const uint8_t zhead[2] = {0x78, 0x01};
    crc = crc32(crc, zhead, 2);
    if (!write_all(fd, zhead, 2))
        return false;
    uint64_t at = 0; // position in the filtered stream
    while (at < filtered) {
        const uint32_t len = uint32_t(std::min<uint64_t>(kStoredBlock, filtered - at));
        // Block header: final flag, length, then inverted length, both low byte first. In the
        // 256x256 case the last block holds 262400 - 4 * 65535 = 260 bytes, giving 01 04 01 FB FE.
        block[0] = at + len == filtered ? 1 : 0;
        block[1] = uint8_t(len);
        block[2] = uint8_t(len >> 8);
        block[3] = uint8_t(~len);
        block[4] = uint8_t(~len >> 8);
        uint8_t *dst = block.data() + 5;
        uint32_t filled = 0;
        while (filled < len) {
            const uint64_t y = at / (row + 1), x = at % (row + 1);
            if (x == 0) {
                dst[filled++] = 0;
                ++at;
                continue;
            }
            // Blocks end without regard to rows, so a copy may start mid-row. With 256 pixels per
            // row, position 65535 gives y = 63 and x = 960, so copying resumes at pixel byte 959
            // with 65 left. The - 1 accounts for the filter byte.
            const uint32_t n = uint32_t(std::min<uint64_t>(row - (x - 1), len - filled));
            std::memcpy(dst + filled, img.rgba.data() + y * row + (x - 1), n);
            filled += n;
            at += n;
        }
        adler = adler32(adler, dst, len);
        crc = crc32(crc, block.data(), len + 5);
        if (!write_all(fd, block.data(), len + 5))
            return false;
    }
    uint8_t sum[4];
    put_be32(sum, uint32_t(adler));
    crc = crc32(crc, sum, 4);
    uint8_t tail[4];
    put_be32(tail, uint32_t(crc));
    return write_all(fd, sum, 4) && write_all(fd, tail, 4) && write_chunk(fd, "IEND", nullptr, 0);
}

// Moves temp to final only when final does not exist. 1 moved, 0 final exists, -1 failed.
int publish(const std::string &temp, const std::string &final_path)
{
    if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, final_path.c_str(), RENAME_NOREPLACE) == 0)
        return 1;
    if (errno == EEXIST)
        return 0;
    // These two codes mean that the no-replace flag or the call itself is not supported, which the
    // link below can stand in for; other errors are final.
    if (errno != EINVAL && errno != ENOSYS)
        return -1;
    // File systems without the no-replace rename still refuse to link over an existing name.
    if (::link(temp.c_str(), final_path.c_str()) == 0) {
        ::unlink(temp.c_str());
        return 1;
    }
    return errno == EEXIST ? 0 : -1;
}

// Writes one dump; an empty result is success (also when the file already existed).
std::string write_dump(const DuckDump &d)
{
    std::error_code ec;
    const fs::path final_path(d.path);
    fs::create_directories(final_path.parent_path(), ec);
    if (ec)
        return "cannot create texture dump directory: " + ec.message();
    std::error_code sec;
    const fs::file_status st = fs::status(final_path, sec);
    if (!sec && st.type() != fs::file_type::not_found)
        return {};
    // The temporary file sits beside the final one because neither rename nor link can cross file
    // systems.
    const std::string temp = d.path + ".partial-" + std::to_string(next_dump_sequence());
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0)
        return "cannot create temporary texture dump PNG";
    bool ok;
    {
        std::lock_guard<std::mutex> hold(png_writer_mutex());
        ok = write_png(fd, *d.image);
    }
    // ok stands last so that fsync and close run even after a failed write, or the descriptor
    // would leak. Syncing before publish keeps a half-stored file from appearing under the final
    // name after a crash.
    ok = ::fsync(fd) == 0 && ok;
    ok = ::close(fd) == 0 && ok;
    if (!ok) {
        ::unlink(temp.c_str());
        return "cannot write texture dump PNG";
    }
    const int moved = publish(temp, d.path);
    if (moved == 1)
        return {};
    ::unlink(temp.c_str());
    return moved == 0 ? std::string() : std::string("cannot publish texture dump PNG");
}

// Evicts the least recently used ready entry; false when none is ready. Caller holds the lock.
bool evict_one(DuckTexturePack &p)
{
    // Only the cache's reference goes away: pixels still borrowed live on but no longer count in
    // decoded_bytes. Waiting, decoding and failed entries are not chosen.
    auto victim = p.decodes.end();
    for (auto it = p.decodes.begin(); it != p.decodes.end(); ++it)
        if (it->second.state == 2 && (victim == p.decodes.end() || it->second.last_use < victim->second.last_use))
            victim = it;
    if (victim == p.decodes.end())
        return false;
    p.decoded_bytes -= std::min<uint64_t>(victim->second.image->rgba.size(), p.decoded_bytes);
    ++p.decode_evictions;
    p.decodes.erase(victim);
    return true;
}

// Holds the lock except during file work and decoding. An entry's state is 1 while decoding, 2
// when ready and 3 when failed.
void worker_main(DuckTexturePack *pack)
{
    DuckTexturePack &p = *pack;
    // Decoding and writing must not take time from the emulation threads.
    setpriority(PRIO_PROCESS, ::gettid(), 10);
    std::unique_lock<std::mutex> lock(p.lock);
    for (;;) {
        // A stop still writes out the queued dumps, while pending decodes are abandoned.
        if (p.stop && p.dumps.empty())
            return;
        if (!p.dumps.empty()) {
            DuckDump dump = std::move(p.dumps.front());
            p.dumps.pop_front();
            // Marks a dump that has left the queue but is not yet written, so that a flush does
            // not return too early. The notification tells threads waiting in
            // duck_texture_pack_queue_dump that a slot is free.
            p.busy = true;
            p.wake.notify_all();
            lock.unlock();
            std::string error;
            try {
                error = write_dump(dump);
            } catch (const std::exception &e) {
                error = e.what();
            } catch (...) {
                error = "texture dump allocation failed";
            }
            lock.lock();
            if (!error.empty())
                p.writer_error = error;
            p.queued_dump_bytes -= std::min<uint64_t>(dump.image->rgba.size(), p.queued_dump_bytes);
            p.busy = false;
            p.wake.notify_all();
            continue;
        }
        if (p.stop)
            return;
        if (p.requests.empty()) {
            p.wake.wait(lock);
            continue;
        }
        const uint64_t id = p.requests.front();
        p.requests.pop_front();
        auto it = p.decodes.find(id);
        if (it == p.decodes.end())
            continue;
        it->second.state = 1;
        const std::string path = it->second.path;
        const uint64_t budget = p.decode_budget;
        lock.unlock();
        std::shared_ptr<DuckImage> image;
        try {
            DecodedTextureImage decoded;
            std::string why;
            if (texture_image_load_file(path, image_limits(budget), decoded, why)) {
                image = std::make_shared<DuckImage>();
                image->rgba.swap(decoded.rgba);
                image->width = uint32_t(decoded.width);
                image->height = uint32_t(decoded.height);
            }
        } catch (...) {
            image.reset();
        }
        lock.lock();
        // The lock was off while decoding, so the entry is looked up again instead of relying on
        // the old iterator.
        it = p.decodes.find(id);
        if (it == p.decodes.end())
            continue;
        if (!image) {
            it->second.state = 3;
            continue;
        }
        const uint64_t bytes = image->rgba.size();
        while (p.decoded_bytes + bytes > p.decode_budget && evict_one(p)) {
        }
        it = p.decodes.find(id);
        if (it == p.decodes.end())
            continue;
        // Reached when the image does not fit even with nothing left to evict, for instance after
        // the budget was lowered during the decode. The entry then counts as failed.
        if (p.decoded_bytes + bytes > p.decode_budget) {
            it->second.state = 3;
            continue;
        }
        p.decoded_bytes += bytes;
        it->second.image = std::move(image);
        it->second.state = 2;
        ++p.use_counter;
        ++p.decoded_images;
        it->second.last_use = p.use_counter;
    }
}

} // namespace

// The caller must hold pack.lock. The new thread takes that lock first, so it waits until the
// caller is done. If creating it throws, worker_started stays false and a later call can try
// again.
void duck_texture_pack_start_worker_locked(DuckTexturePack &pack)
{
    if (pack.worker_started)
        return;
    pack.worker = std::thread(worker_main, &pack);
    pthread_setname_np(pack.worker.native_handle(), "duck-texture");
    pack.worker_started = true;
}

void duck_texture_pack_stop_worker(DuckTexturePack &pack)
{
    {
        // Set under the lock so that the worker cannot miss it between its test of stop and its
        // wait. The lock must be free again before join, or the worker could not finish.
        std::lock_guard<std::mutex> hold(pack.lock);
        pack.stop = true;
    }
    pack.wake.notify_all();
    if (pack.worker.joinable())
        pack.worker.join();
}

// Returns 1 when the pixels are ready, 0 when they are not yet (ask again later) and -1 when the
// entry is unusable. Ids start at 1, so id 1 is entries[0].
int duck_texture_pack_request_decode(DuckTexturePack *pack, uint64_t entry_id)
{
    if (!pack || entry_id == 0 || entry_id > pack->entries.size() || pack->entries[entry_id - 1].conflict)
        return -1;
    std::lock_guard<std::mutex> hold(pack->lock);
    auto it = pack->decodes.find(entry_id);
    if (it != pack->decodes.end()) {
        it->second.last_use = ++pack->use_counter;
        return it->second.state == 2 ? 1 : it->second.state == 3 ? -1 : 0;
    }
    if (pack->decode_budget == 0)
        return -1;
    if (pack->requests.size() >= kMaxQueuedRequests)
        return 0;
    // When full, the least recently used finished entry makes way, failed ones included; those
    // hold no image, hence the test below. Evicting a failed entry also allows it to be tried
    // again.
    if (pack->decodes.size() >= kMaxCachedDecodes) {
        auto victim = pack->decodes.end();
        for (auto d = pack->decodes.begin(); d != pack->decodes.end(); ++d)
            if ((d->second.state == 2 || d->second.state == 3) &&
                (victim == pack->decodes.end() || d->second.last_use < victim->second.last_use))
                victim = d;
        if (victim == pack->decodes.end())
            return 0;
        if (victim->second.image)
            pack->decoded_bytes -= std::min<uint64_t>(victim->second.image->rgba.size(), pack->decoded_bytes);
        pack->decodes.erase(victim);
    }
    try {
        duck_texture_pack_start_worker_locked(*pack);
        DuckDecode d;
        d.path = pack->entries[entry_id - 1].path;
        pack->decodes.emplace(entry_id, std::move(d));
        pack->requests.push_back(entry_id);
    } catch (...) {
        // Without this, an entry whose id never reached the queue would stay undecoded, and later
        // requests for it would keep answering 0.
        pack->decodes.erase(entry_id);
        return 0;
    }
    pack->wake.notify_one();
    return 0;
}

// Does not start a decode; an entry that was not requested gives 0. out is cleared first, which
// also gives back a lease it held from before.
int duck_texture_pack_acquire_decoded(DuckTexturePack *pack, uint64_t entry_id, DuckTexturePixels *out)
{
    if (!out)
        return -1;
    *out = DuckTexturePixels{};
    if (!pack)
        return -1;
    std::lock_guard<std::mutex> hold(pack->lock);
    auto it = pack->decodes.find(entry_id);
    if (it == pack->decodes.end())
        return 0;
    if (it->second.state == 3)
        return -1;
    if (it->second.state != 2)
        return 0;
    const std::shared_ptr<const DuckImage> &img = it->second.image;
    it->second.last_use = ++pack->use_counter;
    // The raw pointer is valid as long as out->lease is held, even if the cache evicts the entry
    // meanwhile.
    out->pixels = img->rgba.data();
    out->width = img->width;
    out->height = img->height;
    out->stride = img->width * 4;
    out->lease = img;
    return 1;
}

// Dropping the lease frees the pixels if the cache has evicted them and no other borrower is left.
// A second call does nothing.
void duck_texture_pixels_release(DuckTexturePixels *pixels)
{
    if (pixels)
        *pixels = DuckTexturePixels{};
}

void duck_texture_pack_set_decode_budget(DuckTexturePack *pack, uint64_t bytes)
{
    if (!pack)
        return;
    std::lock_guard<std::mutex> hold(pack->lock);
    pack->decode_budget = bytes;
    while (pack->decoded_bytes > pack->decode_budget && evict_one(*pack)) {
    }
}

int duck_texture_pack_queue_dump(DuckTexturePack *pack, const DuckTextureKey &key, DuckTextureImage image,
                                 std::string &err)
{
    err.clear();
    if (!pack) {
        err = "no texture pack";
        return -1;
    }
    const std::string name = duck_texture_stem(key);
    if (name.empty()) {
        err = "texture dump key is invalid";
        return -1;
    }
    // write_png reads rgba by offset without checks, so the size has to match exactly.
    if (image.width == 0 || image.height == 0 || image.width > 8192 || image.height > 8192 ||
        image.rgba.size() != size_t(image.width) * image.height * 4) {
        err = "texture dump image is malformed";
        return -1;
    }
    // A bigger image could never satisfy the wait below. 4096x2048 needs exactly 33554432 bytes
    // and still passes.
    if (image.rgba.size() > kMaxQueuedDumpBytes) {
        err = "texture dump image exceeds 32 MiB";
        return -1;
    }
    try {
        auto img = std::make_shared<DuckImage>();
        img->rgba.swap(image.rgba);
        img->width = image.width;
        img->height = image.height;
        const uint64_t bytes = img->rgba.size();
        DuckDump dump{(fs::path(pack->dump_dir) / (name + ".png")).string(), std::move(img)};
        std::unique_lock<std::mutex> lock(pack->lock);
        duck_texture_pack_start_worker_locked(*pack);
        // Blocks the caller while eight dumps are queued or the bytes would pass 32 MiB. An
        // earlier write error also ends the wait and refuses this dump.
        pack->wake.wait(lock, [&] {
            return !pack->writer_error.empty() ||
                   (pack->dumps.size() < kMaxQueuedDumps && pack->queued_dump_bytes + bytes <= kMaxQueuedDumpBytes);
        });
        if (!pack->writer_error.empty()) {
            err = pack->writer_error;
            pack->dump_error = err;
            return -1;
        }
        pack->queued_dump_bytes += bytes;
        pack->dumps.push_back(std::move(dump));
        ++pack->dumps_queued;
        pack->wake.notify_all();
        return 1;
    } catch (const std::exception &e) {
        err = e.what();
    } catch (...) {
        err = "texture dump allocation failed";
    }
    return -1;
}

// Returns 1 only when each source was finalized and the worker has emptied its queue without an
// error, else -1 with the text in err, cut to err_size.
int duck_texture_pack_flush_dumps(DuckTexturePack *pack, char *err, size_t err_size)
{
    if (err && err_size)
        err[0] = '\0';
    if (!pack)
        return -1;
    bool handed = true;
    // The call stands before handed so that one failure does not keep the remaining sources from
    // being finalized.
    for (const std::shared_ptr<DuckSource> &s : pack->sources)
        handed = duck_texture_pack_finalize_source(*pack, *s, false) && handed;
    std::string text;
    {
        std::unique_lock<std::mutex> lock(pack->lock);
        // Without a worker nothing can be pending, so the wait ends at once; otherwise the queue
        // must be empty and the last dump finished.
        pack->wake.wait(lock, [&] { return !pack->worker_started || (pack->dumps.empty() && !pack->busy); });
        text = pack->writer_error;
    }
    if (text.empty() && !handed)
        text = pack->dump_error.empty() ? "texture dump could not be finalized" : pack->dump_error;
    if (text.empty())
        return 1;
    if (err && err_size)
        std::snprintf(err, err_size, "%s", text.c_str());
    return -1;
}
