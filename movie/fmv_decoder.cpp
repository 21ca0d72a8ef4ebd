// fmv_decoder: the replacement-video decoder thread. All FFmpeg work happens on the thread; the
// driver only opens, closes, moves the wanted index and takes frames from the queue.
#include "movie/fmv_decoder.h"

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
    av_strerror(code, buf, sizeof buf);
    return buf;
}

void quiet_ffmpeg_log()
{
    // A damaged file would otherwise flood the console; our own messages name file and reason.
    static std::once_flag once;
    std::call_once(once, [] { av_log_set_level(AV_LOG_FATAL); });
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
        sws_freeContext(d.sws);
        d.src_width = w;
        d.src_height = h;
        d.src_format = pic->format;
        d.sws = sws_getContext(w, h, AVPixelFormat(pic->format), w, h, AV_PIX_FMT_BGRA, SWS_FAST_BILINEAR, nullptr,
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
    sws_scale(d.sws, pic->data, pic->linesize, 0, h, dst, dst_stride);
    fmv_decoder_queue_push(d, std::move(f));
}

// Every picture the decoder has ready.
void receive_pictures(FmvDecoder &d)
{
    while (avcodec_receive_frame(d.codec_ctx, d.frame) >= 0) {
        if (!d.reseek)
            queue_picture(d, d.frame);
        av_frame_unref(d.frame);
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
    const int64_t ts = d.start_pts + av_rescale_q(target, AVRational{1, d.fps}, AVRational{d.tb_num, d.tb_den});
    int r;
    if (target == 0 && starts_anywhere(d))
        r = av_seek_frame(d.format_ctx, -1, 0, AVSEEK_FLAG_BYTE); // the timestamp search can miss the first pictures
    else
        r = avformat_seek_file(d.format_ctx, d.stream_index, INT64_MIN, ts, ts, 0);
    if (r < 0)
        return; // decoding goes on from where it was
    avcodec_flush_buffers(d.codec_ctx);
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

        if (av_read_frame(d.format_ctx, d.packet) < 0) {
            // End of input or a read error. Drain the pictures the decoder still holds back (B-frames,
            // frame threads), which would otherwise never be shown.
            if (avcodec_send_packet(d.codec_ctx, nullptr) >= 0)
                receive_pictures(d);
            d.eof = true;
            continue;
        }
        if (d.packet->stream_index != d.stream_index) {
            av_packet_unref(d.packet);
            continue;
        }
        const int sent = avcodec_send_packet(d.codec_ctx, d.packet);
        av_packet_unref(d.packet);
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
    const int64_t v = av_rescale_q(pts - start_pts, AVRational{tb_num, tb_den}, AVRational{1, fps});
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
    sws_freeContext(d.sws);
    d.sws = nullptr;
    av_packet_free(&d.packet);
    av_frame_free(&d.frame);
    avcodec_free_context(&d.codec_ctx);
    avformat_close_input(&d.format_ctx);
    d.src_format = -1;
    d.src_width = d.src_height = 0;
    d.stream_index = -1;
    d.last_index = -1;
}

bool fmv_decoder_open(FmvDecoder &d, const std::string &path, int32_t fps, int32_t frames, std::string &err)
{
    fmv_decoder_close(d);
    quiet_ffmpeg_log();
    d.path = path;
    d.fps = fps > 0 && fps <= 1000000 ? fps * 2 : 15;
    d.frames = frames > 0 && frames <= 1000000000 ? frames * 2 : 0;

    AVDictionary *opts = nullptr;
    av_dict_set(&opts, "protocol_whitelist", "file", 0);
    av_dict_set(&opts, "format_whitelist", kFormatWhitelist, 0);
    // The "file:" prefix keeps a name with a colon from being taken for another protocol.
    const std::string url = "file:" + path;
    const int r = avformat_open_input(&d.format_ctx, url.c_str(), nullptr, &opts);
    av_dict_free(&opts);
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
    if (avformat_find_stream_info(d.format_ctx, nullptr) < 0)
        return fail("cannot read stream information");
    const int si = av_find_best_stream(d.format_ctx, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (si < 0)
        return fail("holds no video stream");
    d.stream_index = si;
    AVStream *st = d.format_ctx->streams[si];
    const AVCodec *codec = avcodec_find_decoder(st->codecpar->codec_id);
    if (!codec)
        return fail("no decoder for its video codec");
    d.codec_ctx = avcodec_alloc_context3(codec);
    if (!d.codec_ctx)
        return fail("cannot allocate a decoder");
    if (avcodec_parameters_to_context(d.codec_ctx, st->codecpar) < 0)
        return fail("cannot set up its decoder");
    d.codec_ctx->thread_count = 4;
    if (avcodec_open2(d.codec_ctx, codec, nullptr) < 0)
        return fail("cannot open its decoder");
    if (st->time_base.num <= 0 || st->time_base.den <= 0)
        return fail("its video stream has no time base");
    d.tb_num = st->time_base.num;
    d.tb_den = st->time_base.den;
    d.start_pts = st->start_time != AV_NOPTS_VALUE ? st->start_time : 0;
    d.packet = av_packet_alloc();
    d.frame = av_frame_alloc();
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
