// hd_texture_pack_decode: the CRC-32-keyed pack's decode cache and its worker thread ("hd-texture",
// below normal priority, started by the first queued request). A draw requests an entry and takes
// the pixels only once the worker has decoded them, so drawing never waits for a file. Ready images
// are evicted least recently used first within a byte budget; leases keep evicted pixels alive.
#include "textures/hd_texture_pack.h"

#include <exception>
#include <new>

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include "textures/hd_texture_pack_internal.h"
#include "textures/texture_image.h"

using namespace hdpack;

namespace {

constexpr size_t kMaxQueued = 32;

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

// What a lease holds: one reference to the decoded image.
struct Holder {
    std::shared_ptr<const DecodedImage> image;
};

uint64_t entry_key(uint32_t texture_hash, uint32_t clut_hash) { return uint64_t(texture_hash) << 32 | clut_hash; }

// Evicts ready items, least recently used first, until needed more bytes fit. Caller holds the lock.
void evict_decode_cache(DecodeCache &c, uint64_t needed)
{
    while (c.budget < c.bytes + needed) {
        auto victim = c.items.end();
        for (auto it = c.items.begin(); it != c.items.end(); ++it)
            if (it->second.state == kItemReady && (victim == c.items.end() || it->second.last_use < victim->second.last_use))
                victim = it;
        if (victim == c.items.end())
            return;
        c.bytes -= victim->second.size;
        c.items.erase(victim);
    }
}

void decode_worker(DecodeCache *cache)
{
    DecodeCache &c = *cache;
    // Decoding must not take time from the emulation threads.
    setpriority(PRIO_PROCESS, ::gettid(), 10);
    std::unique_lock<std::mutex> lock(c.lock);
    for (;;) {
        c.wake.wait(lock, [&] { return c.stop || !c.queue.empty(); });
        if (c.stop)
            return;
        const uint64_t key = c.queue.front();
        c.queue.pop_front();
        auto it = c.items.find(key);
        if (it == c.items.end())
            continue;
        it->second.state = kItemDecoding;
        const std::string path = it->second.path;
        const uint64_t budget = c.budget;
        lock.unlock();
        std::shared_ptr<DecodedImage> image;
        try {
            DecodedTextureImage decoded;
            std::string why;
            if (texture_image_load_file(path, image_limits(budget), decoded, why) &&
                decoded.width > 0 && decoded.height > 0) {
                image = std::make_shared<DecodedImage>();
                image->rgba.swap(decoded.rgba);
                image->width = decoded.width;
                image->height = decoded.height;
            }
        } catch (const std::exception &) {
            image.reset();
        }
        lock.lock();
        it = c.items.find(key);
        if (it == c.items.end())
            continue;
        const uint64_t size = image ? image->rgba.size() : 0;
        if (image && c.budget >= size) {
            evict_decode_cache(c, size);
            it = c.items.find(key);
            if (it != c.items.end() && c.budget >= c.bytes + size) {
                it->second.image = std::move(image);
                it->second.size = size;
                it->second.last_use = ++c.tick;
                it->second.state = kItemReady;
                c.bytes += size;
                continue;
            }
        }
        if (it != c.items.end())
            it->second.state = kItemFailed;
    }
}

} // namespace

void hdpack::decode_cache_stop(DecodeCache &cache)
{
    {
        std::lock_guard<std::mutex> hold(cache.lock);
        cache.stop = true;
        cache.queue.clear();
    }
    cache.wake.notify_all();
    if (cache.worker.joinable())
        cache.worker.join();
}

int hd_texture_pack_request_decode(HdTexturePack *pack, uint32_t texture_hash, uint32_t clut_hash)
{
    if (!pack)
        return -1;
    const uint64_t key = entry_key(texture_hash, clut_hash);
    // The entry table is fixed once the pack is open, so it is read without the lock.
    auto entry = pack->entries.find(key);
    if (entry == pack->entries.end() || entry->second.ambiguous)
        return -1;
    DecodeCache &c = pack->cache;
    std::lock_guard<std::mutex> hold(c.lock);
    auto it = c.items.find(key);
    if (it != c.items.end()) {
        if (it->second.state == kItemReady) {
            it->second.last_use = ++c.tick;
            return 1;
        }
        return it->second.state == kItemFailed ? -1 : 0;
    }
    if (c.budget == 0)
        return -1;
    if (c.queue.size() >= kMaxQueued || c.stop)
        return 0;
    try {
        DecodeItem item;
        item.path = entry->second.path;
        c.items.emplace(key, std::move(item));
        c.queue.push_back(key);
        if (!c.started) {
            c.worker = std::thread(decode_worker, &c);
            pthread_setname_np(c.worker.native_handle(), "hd-texture");
            c.started = true;
        }
    } catch (const std::exception &) {
        // No room for the request (or no thread): a later draw asks again.
        c.items.erase(key);
        if (!c.queue.empty() && c.queue.back() == key)
            c.queue.pop_back();
        return 0;
    }
    c.wake.notify_all();
    return 0;
}

int hd_texture_pack_acquire_decoded(HdTexturePack *pack, uint32_t texture_hash, uint32_t clut_hash,
                                    HdTexturePixels *out)
{
    if (out)
        *out = HdTexturePixels{};
    if (!pack || !out)
        return -1;
    DecodeCache &c = pack->cache;
    std::lock_guard<std::mutex> hold(c.lock);
    auto it = c.items.find(entry_key(texture_hash, clut_hash));
    if (it == c.items.end() || it->second.state == kItemQueued || it->second.state == kItemDecoding)
        return 0;
    if (it->second.state == kItemFailed || !it->second.image)
        return -1;
    Holder *holder = new (std::nothrow) Holder;
    if (!holder)
        return -1;
    holder->image = it->second.image;
    it->second.last_use = ++c.tick;
    const DecodedImage &img = *holder->image;
    out->pixels = img.rgba.data();
    out->width = img.width;
    out->height = img.height;
    out->stride = img.width * 4;
    out->holder = holder;
    return 1;
}

void hd_texture_pixels_release(HdTexturePixels *pixels)
{
    if (!pixels)
        return;
    delete static_cast<Holder *>(pixels->holder);
    *pixels = HdTexturePixels{};
}

void hd_texture_pack_set_decode_budget(HdTexturePack *pack, uint64_t budget)
{
    if (!pack)
        return;
    std::lock_guard<std::mutex> hold(pack->cache.lock);
    pack->cache.budget = budget;
    evict_decode_cache(pack->cache, 0);
}

void hd_texture_pack_decode_stats(HdTexturePack *pack, uint64_t *pending, uint64_t *ready, uint64_t *failed,
                                  uint64_t *bytes)
{
    uint64_t p = 0, r = 0, f = 0, b = 0;
    if (pack) {
        std::lock_guard<std::mutex> hold(pack->cache.lock);
        for (const auto &kv : pack->cache.items) {
            p += kv.second.state == kItemQueued || kv.second.state == kItemDecoding;
            r += kv.second.state == kItemReady;
            f += kv.second.state == kItemFailed;
        }
        b = pack->cache.bytes;
    }
    if (pending)
        *pending = p;
    if (ready)
        *ready = r;
    if (failed)
        *failed = f;
    if (bytes)
        *bytes = b;
}
