// fmv_decoder: one replacement video file turned into a short queue of BGRA frames by a thread of
// its own (FFmpeg demux, decode and conversion), kept a few frames ahead of the frame the playback
// driver wants and seeking when that frame jumps. Files are read through FFmpeg's file protocol
// only, and only from plain video containers (no playlists, image sequences or network).
// The opener, closer and want setter are for one thread (the driver's); the queue is shared with
// the decoder thread under `mutex`.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct AVFormatContext;
struct AVCodecContext;
struct AVPacket;
struct AVFrame;
struct SwsContext;

// One decoded picture; never changed once queued, so the driver may keep it after the queue drops it.
struct FmvFrame {
    int32_t index = 0; // frame number at the decoder's rate (twice the movie's)
    int32_t width = 0;
    int32_t height = 0;
    std::vector<uint8_t> pixels; // width x height x 4 bytes, B G R A, rows top to bottom
};
using FmvFrameRef = std::shared_ptr<const FmvFrame>;

constexpr int32_t kFmvQueueMax = 12;

struct FmvDecoder {
    std::string path;
    int32_t fps = 15;   // numbering rate: twice the entry's fps, 15 when that is 0 or less
    int32_t frames = 0; // twice the entry's frame count (reported only)
    AVFormatContext *format_ctx = nullptr;
    AVCodecContext *codec_ctx = nullptr;
    AVPacket *packet = nullptr;
    AVFrame *frame = nullptr;
    int32_t src_format = -1;
    int32_t stream_index = -1;
    int32_t last_index = -1; // decoder thread's while it runs
    bool eof = false;        // decoder thread's while it runs
    int32_t seek_check = -1; // decoder thread's: the target of the last seek, until a picture arrives
    int32_t seek_retries = 0; // decoder thread's: further-back seeks after an overshoot
    bool reseek = false;      // decoder thread's: the last seek overshot
    bool running = false;
    int32_t tb_num = 1, tb_den = 30;
    int64_t start_pts = 0; // the stream's first timestamp, which frame 0 lies at
    SwsContext *sws = nullptr;
    int32_t src_width = 0, src_height = 0;
    std::thread thread;
    std::mutex mutex;
    std::condition_variable cv;
    std::atomic<bool> stop{false};
    std::atomic<bool> seek{false};
    std::atomic<int32_t> want{-1};
    std::deque<FmvFrameRef> queue; // under mutex; oldest first, at most kFmvQueueMax

    FmvDecoder() = default;
    FmvDecoder(const FmvDecoder &) = delete;
    FmvDecoder &operator=(const FmvDecoder &) = delete;
    ~FmvDecoder(); // closes (joins the thread)
};

// Opens path and starts the thread (closing what was open first). False with err naming the file and
// the reason when the file cannot be opened, holds no video stream or its decoder cannot be set up;
// prints nothing. fps and frames are the manifest entry's.
bool fmv_decoder_open(FmvDecoder &d, const std::string &path, int32_t fps, int32_t frames, std::string &err);
// Stops and joins the thread and frees everything; harmless when nothing is open.
void fmv_decoder_close(FmvDecoder &d);
// The frame the driver wants now; a jump back by more than 2 or forward by more than 30 seeks.
void fmv_decoder_set_want(FmvDecoder &d, int32_t index);
// Driver side of the queue, one lock: the newest queued frame not above the wanted index (null when
// none), then frames more than 2 behind that index are dropped while more than 2 remain.
FmvFrameRef fmv_decoder_pick(FmvDecoder &d);
// Thread side of the queue: a frame with the newest frame's index is discarded (false); otherwise it
// is appended and the oldest dropped beyond kFmvQueueMax.
bool fmv_decoder_queue_push(FmvDecoder &d, FmvFrameRef f);
size_t fmv_decoder_queue_size(FmvDecoder &d);

// The rules, exposed for tests.
// A wanted-index change from old to now that asks for a seek instead of decoding through.
bool fmv_decoder_want_jumps(int32_t old_want, int32_t now);
// The frame a seek for wanted frame w aims at, and the last index it leaves recorded.
int32_t fmv_decoder_seek_target(int32_t w);
int32_t fmv_decoder_seek_last_index(int32_t w);
// A timestamp's frame number at fps (rounded to nearest), counted from the stream's first timestamp.
int32_t fmv_decoder_index_of(int64_t pts, int64_t start_pts, int32_t tb_num, int32_t tb_den, int32_t fps);
