// fmv_decoder: the replacement-video decoder thread. All FFmpeg work happens on the thread; the
// driver only opens, closes, moves the wanted index and takes frames from the queue. FFmpeg's
// libraries are loaded at the first open: linked in, they and the hundred libraries they pull in cost
// every run about 19 MiB of memory, though most games never play a replacement video.
#include "movie/fmv_decoder.h"

#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <new>
#include <system_error>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
#include <libavutil/log.h>
#include <libswscale/swscale.h>
}

namespace {

// The FFmpeg functions the decoder calls, resolved from the libraries whose major versions the
// headers above describe (their layouts of AVFrame, AVStream... are what this file was built with).
struct FfApi {
    decltype(&::av_strerror) strerror;
    decltype(&::av_log_set_level) log_set_level;
    decltype(&::av_frame_alloc) frame_alloc;
    decltype(&::av_frame_unref) frame_unref;
    decltype(&::av_frame_free) frame_free;
    decltype(&::av_dict_set) dict_set;
    decltype(&::av_dict_free) dict_free;
    decltype(&::sws_getContext) sws_get_context;
    decltype(&::sws_scale) sws_scale_fn;
    decltype(&::sws_freeContext) sws_free_context;
    decltype(&::avcodec_send_packet) send_packet;
    decltype(&::avcodec_receive_frame) receive_frame;
    decltype(&::avcodec_flush_buffers) flush_buffers;
    decltype(&::avcodec_find_decoder) find_decoder;
    decltype(&::avcodec_alloc_context3) alloc_context3;
    decltype(&::avcodec_parameters_to_context) parameters_to_context;
    decltype(&::avcodec_open2) open2;
    decltype(&::avcodec_free_context) free_context;
    decltype(&::av_packet_alloc) packet_alloc;
    decltype(&::av_packet_unref) packet_unref;
    decltype(&::av_packet_free) packet_free;
    decltype(&::avformat_open_input) open_input;
    decltype(&::avformat_find_stream_info) find_stream_info;
    decltype(&::av_find_best_stream) find_best_stream;
    decltype(&::av_read_frame) read_frame;
    decltype(&::av_seek_frame) seek_frame;
    decltype(&::avformat_seek_file) seek_file;
    decltype(&::avformat_close_input) close_input;
};

FfApi s_ff{};
std::string s_ff_error; // why the libraries could not be loaded (empty: loaded)

#define VM_FF_STR2(x) #x
#define VM_FF_STR(x) VM_FF_STR2(x)

template <typename F> bool ff_sym(void *lib, const char *name, F *out, std::string &err)
{
    *out = reinterpret_cast<F>(dlsym(lib, name));
    if (!*out)
        err = std::string("FFmpeg has no ") + name;
    return *out != nullptr;
}

bool ff_load_now(std::string &err)
{
    // Fixed library names resolved by the system's loader: nothing from a game or a user picks them.
    static const char *const names[] = {"libavutil.so." VM_FF_STR(LIBAVUTIL_VERSION_MAJOR),
                                        "libswscale.so." VM_FF_STR(LIBSWSCALE_VERSION_MAJOR),
                                        "libavcodec.so." VM_FF_STR(LIBAVCODEC_VERSION_MAJOR),
                                        "libavformat.so." VM_FF_STR(LIBAVFORMAT_VERSION_MAJOR)};
    void *lib[4] = {};
    for (int i = 0; i < 4; i++) {
        lib[i] = dlopen(names[i], RTLD_NOW | RTLD_LOCAL);
        if (!lib[i]) {
            const char *why = dlerror();
            err = std::string("cannot load FFmpeg's ") + names[i] + " (" + (why ? why : "not found") + ")";
            return false;
        }
    }
    FfApi f{};
    // The handles stay open for the rest of the run: decoders may be opened again at any time.
    const bool ok = ff_sym(lib[0], "av_strerror", &f.strerror, err) &&
                    ff_sym(lib[0], "av_log_set_level", &f.log_set_level, err) &&
                    ff_sym(lib[0], "av_frame_alloc", &f.frame_alloc, err) &&
                    ff_sym(lib[0], "av_frame_unref", &f.frame_unref, err) &&
                    ff_sym(lib[0], "av_frame_free", &f.frame_free, err) &&
                    ff_sym(lib[0], "av_dict_set", &f.dict_set, err) && ff_sym(lib[0], "av_dict_free", &f.dict_free, err) &&
                    ff_sym(lib[1], "sws_getContext", &f.sws_get_context, err) &&
                    ff_sym(lib[1], "sws_scale", &f.sws_scale_fn, err) &&
                    ff_sym(lib[1], "sws_freeContext", &f.sws_free_context, err) &&
                    ff_sym(lib[2], "avcodec_send_packet", &f.send_packet, err) &&
                    ff_sym(lib[2], "avcodec_receive_frame", &f.receive_frame, err) &&
                    ff_sym(lib[2], "avcodec_flush_buffers", &f.flush_buffers, err) &&
                    ff_sym(lib[2], "avcodec_find_decoder", &f.find_decoder, err) &&
                    ff_sym(lib[2], "avcodec_alloc_context3", &f.alloc_context3, err) &&
                    ff_sym(lib[2], "avcodec_parameters_to_context", &f.parameters_to_context, err) &&
                    ff_sym(lib[2], "avcodec_open2", &f.open2, err) &&
                    ff_sym(lib[2], "avcodec_free_context", &f.free_context, err) &&
                    ff_sym(lib[2], "av_packet_alloc", &f.packet_alloc, err) &&
                    ff_sym(lib[2], "av_packet_unref", &f.packet_unref, err) &&
                    ff_sym(lib[2], "av_packet_free", &f.packet_free, err) &&
                    ff_sym(lib[3], "avformat_open_input", &f.open_input, err) &&
                    ff_sym(lib[3], "avformat_find_stream_info", &f.find_stream_info, err) &&
                    ff_sym(lib[3], "av_find_best_stream", &f.find_best_stream, err) &&
                    ff_sym(lib[3], "av_read_frame", &f.read_frame, err) &&
                    ff_sym(lib[3], "av_seek_frame", &f.seek_frame, err) &&
                    ff_sym(lib[3], "avformat_seek_file", &f.seek_file, err) &&
                    ff_sym(lib[3], "avformat_close_input", &f.close_input, err);
    if (!ok)
        return false;
    s_ff = f;
    // A damaged file would otherwise flood the console; our own messages name file and reason.
    s_ff.log_set_level(AV_LOG_FATAL);
    return true;
}

// Loads the libraries once per run; a failure is remembered and reported at every open.
bool ff_ready(std::string &err)
{
    static std::once_flag once;
    std::call_once(once, [] {
        std::string why;
        if (!ff_load_now(why))
            s_ff_error = why.empty() ? "cannot load FFmpeg" : why;
    });
    if (!s_ff_error.empty())
        err = s_ff_error;
    return s_ff_error.empty();
}

// a * b / c rounded to the nearest, halves away from zero, as FFmpeg rescales timestamps.
int64_t rescale(int64_t a, int64_t b, int64_t c)
{
    if (c <= 0 || b < 0)
        return 0;
    const __int128 m = __int128(a < 0 ? -__int128(a) : __int128(a)) * b + c / 2;
    const __int128 q = m / c;
    const __int128 v = a < 0 ? -q : q;
    return v > INT64_MAX ? INT64_MAX : v < INT64_MIN ? INT64_MIN : int64_t(v);
}

// Plain video containers and elementary streams. Playlists (HLS, DASH, concat), image sequences and
// anything else that would open further files or URLs are not among them.
constexpr const char *kFormatWhitelist =
    "mov,matroska,avi,mpeg,mpegts,mpegvideo,m4v,h264,hevc,mjpeg,ogg,flv,asf,ivf,nut,yuv4mpegpipe";

// Pictures larger than this are refused rather than allocated (a corrupt header can claim anything).
constexpr int32_t kMaxDimension = 8192;

constexpr size_t kSleepQueued = 8; // the thread sleeps with this many frames queued
constexpr int32_t kReadAhead = 4;  // and stops reading this far past the wanted index...
constexpr size_t kLowWater = 3;    // ...unless no more than this many are queued
constexpr int32_t kSeekRetries = 5; // looks further back after a seek that overshot its target

std::string av_error_text(int code)
{
    char buf[AV_ERROR_MAX_STRING_SIZE] = {};
    s_ff.strerror(code, buf, sizeof buf);
    return buf;
}

// Converts and queues one decoded picture; pictures before the wanted range or that cannot be
// converted are skipped.
void queue_picture(FmvDecoder &d, AVFrame *pic)
{
    int32_t index;
    if (pic->pts == AV_NOPTS_VALUE)
        index = d.last_index + 1;
    else
        index = fmv_decoder_index_of(pic->pts, d.start_pts, d.tb_num, d.tb_den, d.fps);
    if (index < 0)
        index = 0;
    d.last_index = index;
    if (d.seek_check >= 0) {
        // The first picture after a seek: past the target means the seek overshot and the frames in
        // between would never come, so look again further back.
        const int32_t target = d.seek_check;
        d.seek_check = -1;
        if (index > target && d.seek_retries < kSeekRetries) {
            d.reseek = true;
            return;
        }
    }
    if (index < fmv_decoder_seek_target(d.want.load()))
        return;

    const int32_t w = pic->width, h = pic->height;
    if (w <= 0 || h <= 0 || w > kMaxDimension || h > kMaxDimension)
        return;
    if (!d.sws || w != d.src_width || h != d.src_height || pic->format != d.src_format) {
        s_ff.sws_free_context(d.sws);
        d.src_width = w;
        d.src_height = h;
        d.src_format = pic->format;
        d.sws = s_ff.sws_get_context(w, h, AVPixelFormat(pic->format), w, h, AV_PIX_FMT_BGRA, SWS_FAST_BILINEAR, nullptr,
                               nullptr, nullptr);
        if (!d.sws)
            return;
    }
    std::shared_ptr<FmvFrame> f;
    try {
        f = std::make_shared<FmvFrame>();
        f->pixels.assign(size_t(w) * size_t(h) * 4, 0);
    } catch (const std::bad_alloc &) {
        return;
    }
    f->index = index;
    f->width = w;
    f->height = h;
    uint8_t *dst[4] = {f->pixels.data(), nullptr, nullptr, nullptr};
    int dst_stride[4] = {w * 4, 0, 0, 0};
    s_ff.sws_scale_fn(d.sws, pic->data, pic->linesize, 0, h, dst, dst_stride);
    fmv_decoder_queue_push(d, std::move(f));
}

// Every picture the decoder has ready.
void receive_pictures(FmvDecoder &d)
{
    while (s_ff.receive_frame(d.codec_ctx, d.frame) >= 0) {
        if (!d.reseek)
            queue_picture(d, d.frame);
        s_ff.frame_unref(d.frame);
    }
}

// Whether byte 0 is a valid place to start reading: streams and multiplexes without a header.
bool starts_anywhere(const FmvDecoder &d)
{
    const AVInputFormat *f = d.format_ctx->iformat;
    if (!f || (f->flags & AVFMT_NO_BYTE_SEEK))
        return false;
    for (const char *name : {"mpeg", "mpegts", "mpegvideo", "m4v", "h264", "hevc", "mjpeg"})
        if (std::strcmp(f->name, name) == 0)
            return true;
    return false;
}

// Seeks so that decoding resumes at or before frame target - back (frames at the decoder's rate).
void do_seek(FmvDecoder &d, int32_t w, int32_t back)
{
    const int32_t target = std::max(fmv_decoder_seek_target(w) - back, 0);
    const int64_t ts = d.start_pts + rescale(target, int64_t(d.tb_den), int64_t(d.fps) * d.tb_num);
    int r;
    if (target == 0 && starts_anywhere(d))
        r = s_ff.seek_frame(d.format_ctx, -1, 0, AVSEEK_FLAG_BYTE); // the timestamp search can miss the first pictures
    else
        r = s_ff.seek_file(d.format_ctx, d.stream_index, INT64_MIN, ts, ts, 0);
    if (r < 0)
        return; // decoding goes on from where it was
    s_ff.flush_buffers(d.codec_ctx);
    d.last_index = fmv_decoder_seek_last_index(w);
    d.eof = false;
    d.seek_check = fmv_decoder_seek_target(w);
    std::lock_guard<std::mutex> lk(d.mutex);
    d.queue.clear();
}

void thread_main(FmvDecoder *dp)
{
    FmvDecoder &d = *dp;
    using clock = std::chrono::steady_clock;
    for (;;) {
        {
            std::unique_lock<std::mutex> lk(d.mutex);
            const auto deadline = clock::now() + std::chrono::milliseconds(150);
            while (!d.stop.load() && !d.seek.load() && d.queue.size() >= kSleepQueued)
                if (d.cv.wait_until(lk, deadline) == std::cv_status::timeout)
                    break;
        }
        if (d.stop.load())
            return;

        const int32_t w = d.want.load();
        if (d.seek.exchange(false)) {
            d.seek_retries = 0;
            d.reseek = false;
            do_seek(d, w, 0);
        } else if (d.reseek) {
            d.reseek = false;
            d.seek_retries++;
            do_seek(d, w, d.fps << d.seek_retries); // one second back, then two, four...
        }

        if (d.eof) {
            std::unique_lock<std::mutex> lk(d.mutex);
            d.cv.wait_for(lk, std::chrono::milliseconds(5), [&] { return d.stop.load() || d.seek.load(); });
            continue;
        }

        {
            std::unique_lock<std::mutex> lk(d.mutex);
            if (!(d.last_index < w + kReadAhead || d.queue.size() <= kLowWater)) {
                // Far enough ahead: wait for the driver to move on (it wakes us on every change).
                d.cv.wait_for(lk, std::chrono::milliseconds(20), [&] {
                    return d.stop.load() || d.seek.load() || d.want.load() != w || d.queue.size() <= kLowWater;
                });
                continue;
            }
        }

        if (s_ff.read_frame(d.format_ctx, d.packet) < 0) {
            // End of input or a read error. Drain the pictures the decoder still holds back (B-frames,
            // frame threads), which would otherwise never be shown.
            if (s_ff.send_packet(d.codec_ctx, nullptr) >= 0)
                receive_pictures(d);
            d.eof = true;
            continue;
        }
        if (d.packet->stream_index != d.stream_index) {
            s_ff.packet_unref(d.packet);
            continue;
        }
        const int sent = s_ff.send_packet(d.codec_ctx, d.packet);
        s_ff.packet_unref(d.packet);
        if (sent < 0 && sent != AVERROR(EAGAIN))
            continue;
        receive_pictures(d);
    }
}

} // namespace

FmvDecoder::~FmvDecoder() { fmv_decoder_close(*this); }

bool fmv_decoder_want_jumps(int32_t old_want, int32_t now)
{
    return int64_t(now) + 2 < int64_t(old_want) || int64_t(old_want) + 30 < int64_t(now);
}

int32_t fmv_decoder_seek_target(int32_t w) { return std::max(w, 2) - 2; }

int32_t fmv_decoder_seek_last_index(int32_t w) { return std::max(w, 2) - 3; }

int32_t fmv_decoder_index_of(int64_t pts, int64_t start_pts, int32_t tb_num, int32_t tb_den, int32_t fps)
{
    if (tb_num <= 0 || tb_den <= 0 || fps <= 0)
        return 0;
    const int64_t v = rescale(pts - start_pts, int64_t(tb_num) * fps, int64_t(tb_den));
    return int32_t(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX));
}

bool fmv_decoder_queue_push(FmvDecoder &d, FmvFrameRef f)
{
    std::lock_guard<std::mutex> lk(d.mutex);
    if (!d.queue.empty() && d.queue.back()->index == f->index)
        return false;
    d.queue.push_back(std::move(f));
    if (d.queue.size() > size_t(kFmvQueueMax))
        d.queue.pop_front();
    return true;
}

size_t fmv_decoder_queue_size(FmvDecoder &d)
{
    std::lock_guard<std::mutex> lk(d.mutex);
    return d.queue.size();
}

FmvFrameRef fmv_decoder_pick(FmvDecoder &d)
{
    std::lock_guard<std::mutex> lk(d.mutex);
    const int32_t want = d.want.load();
    FmvFrameRef best;
    for (const FmvFrameRef &f : d.queue)
        if (f->index <= want && (!best || f->index > best->index))
            best = f;
    bool dropped = false;
    while (d.queue.size() > 2 && int64_t(d.queue.front()->index) < int64_t(want) - 2) {
        d.queue.pop_front();
        dropped = true;
    }
    if (dropped)
        d.cv.notify_all(); // room in the queue: a thread sleeping on a full queue reads on now
    return best;
}

void fmv_decoder_set_want(FmvDecoder &d, int32_t index)
{
    if (!d.running)
        return;
    const int32_t old = d.want.load();
    if (index == old)
        return;
    d.want.store(index);
    if (fmv_decoder_want_jumps(old, index))
        d.seek.store(true);
    // Taking the lock orders this wake-up after the thread's check of its wait condition.
    std::lock_guard<std::mutex> lk(d.mutex);
    d.cv.notify_all();
}

void fmv_decoder_close(FmvDecoder &d)
{
    if (!d.running && !d.format_ctx && !d.codec_ctx) {
        d.stop.store(false);
        return;
    }
    d.stop.store(true);
    {
        std::lock_guard<std::mutex> lk(d.mutex);
        d.cv.notify_all();
    }
    if (d.thread.joinable())
        d.thread.join();
    d.running = false;
    {
        std::lock_guard<std::mutex> lk(d.mutex);
        d.queue.clear();
    }
    s_ff.sws_free_context(d.sws);
    d.sws = nullptr;
    s_ff.packet_free(&d.packet);
    s_ff.frame_free(&d.frame);
    s_ff.free_context(&d.codec_ctx);
    s_ff.close_input(&d.format_ctx);
    d.src_format = -1;
    d.src_width = d.src_height = 0;
    d.stream_index = -1;
    d.last_index = -1;
}

bool fmv_decoder_open(FmvDecoder &d, const std::string &path, int32_t fps, int32_t frames, std::string &err)
{
    fmv_decoder_close(d);
    if (!ff_ready(err)) {
        err = path + ": " + err;
        return false;
    }
    d.path = path;
    d.fps = fps > 0 && fps <= 1000000 ? fps * 2 : 15;
    d.frames = frames > 0 && frames <= 1000000000 ? frames * 2 : 0;

    AVDictionary *opts = nullptr;
    s_ff.dict_set(&opts, "protocol_whitelist", "file", 0);
    s_ff.dict_set(&opts, "format_whitelist", kFormatWhitelist, 0);
    // The "file:" prefix keeps a name with a colon from being taken for another protocol.
    const std::string url = "file:" + path;
    const int r = s_ff.open_input(&d.format_ctx, url.c_str(), nullptr, &opts);
    s_ff.dict_free(&opts);
    if (r < 0) {
        d.format_ctx = nullptr;
        err = path + ": cannot open (" + av_error_text(r) + ")";
        return false;
    }

    auto fail = [&](const std::string &why) {
        fmv_decoder_close(d);
        err = path + ": " + why;
        return false;
    };
    if (s_ff.find_stream_info(d.format_ctx, nullptr) < 0)
        return fail("cannot read stream information");
    const int si = s_ff.find_best_stream(d.format_ctx, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (si < 0)
        return fail("holds no video stream");
    d.stream_index = si;
    AVStream *st = d.format_ctx->streams[si];
    const AVCodec *codec = s_ff.find_decoder(st->codecpar->codec_id);
    if (!codec)
        return fail("no decoder for its video codec");
    d.codec_ctx = s_ff.alloc_context3(codec);
    if (!d.codec_ctx)
        return fail("cannot allocate a decoder");
    if (s_ff.parameters_to_context(d.codec_ctx, st->codecpar) < 0)
        return fail("cannot set up its decoder");
    d.codec_ctx->thread_count = 4;
    if (s_ff.open2(d.codec_ctx, codec, nullptr) < 0)
        return fail("cannot open its decoder");
    if (st->time_base.num <= 0 || st->time_base.den <= 0)
        return fail("its video stream has no time base");
    d.tb_num = st->time_base.num;
    d.tb_den = st->time_base.den;
    d.start_pts = st->start_time != AV_NOPTS_VALUE ? st->start_time : 0;
    d.packet = s_ff.packet_alloc();
    d.frame = s_ff.frame_alloc();
    if (!d.packet || !d.frame)
        return fail("out of memory");

    d.want.store(-1);
    d.seek.store(true);
    d.stop.store(false);
    d.last_index = -1;
    d.eof = false;
    d.seek_check = -1;
    d.seek_retries = 0;
    d.reseek = false;
    try {
        d.thread = std::thread(thread_main, &d);
    } catch (const std::system_error &e) {
        return fail(std::string("cannot start the decoder thread (") + e.what() + ")");
    }
    d.running = true;
    std::printf("velmorath: fmv: playing %s (%d fps, %d frames)\n", path.c_str(), d.fps, d.frames);
    std::fflush(stdout);
    return true;
}
