// chd_read_ahead: worker threads that decode the hunks after the one being read while a CHD is read
// front to back, into a small ring of hunk buffers (private to devices/cdrom). The owner's thread
// takes hunks from the ring; the workers only run the owner's decode function and never report.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace PS1 {

// Decodes hunk `hunk` into `dest` (hunk_bytes long) with the caller's work buffers. Must be safe to
// call from several threads at once for different hunks.
using ChdHunkDecodeFn = bool (*)(const void *ctx, uint32_t hunk, uint8_t *dest, std::vector<uint8_t> &compressed,
                                 std::vector<uint8_t> &scratch);

// Worker threads that suit this process: one fewer than the CPUs it may run on, at most 4.
unsigned chd_read_ahead_workers();

class ChdReadAhead {
public:
  ChdReadAhead() = default;
  ~ChdReadAhead() { stop(); }
  ChdReadAhead(const ChdReadAhead &) = delete;
  ChdReadAhead &operator=(const ChdReadAhead &) = delete;

  // Starts `workers` threads over `slots` buffers of hunk_bytes each. False (and nothing running)
  // when no thread could be started.
  bool start(ChdHunkDecodeFn decode, const void *ctx, uint32_t hunk_bytes, uint32_t hunk_count, unsigned workers,
             unsigned slots);
  // Lets the hunks being decoded finish, then joins the workers and frees the ring.
  void stop();
  bool running() const { return !workers_.empty(); }

  // The owner needs hunk `h`. With `sequential` the hunks after it are queued; otherwise queued work
  // is dropped (a seek). True when the ring had `h` decoded: it is swapped into `dest`, waiting for
  // it if a worker holds it (the caller decodes queued hunks meanwhile, with its own buffers). False
  // when `h` was not decoded ahead or its decoding failed: the caller decodes it itself, which
  // gives the error message of a failing hunk.
  bool take(uint32_t h, bool sequential, std::vector<uint8_t> &dest, std::vector<uint8_t> &compressed,
            std::vector<uint8_t> &scratch);
  // Waits until no hunk is queued or being decoded: everything queued so far is ready or failed in
  // the ring (tests, which then know the workers got there first).
  void settle();

private:
  enum class SlotState : uint8_t { empty, queued, busy, ready, failed };
  struct Slot {
    int64_t hunk = -1;             // hunk held or being decoded; -1 when empty
    SlotState state = SlotState::empty;
    std::vector<uint8_t> data;     // owned by a worker while busy, else under mu_
  };

  void worker_main();
  Slot *lowest_queued();
  // Decodes a queued slot with the lock released; `lk` is held on entry and exit.
  void run_job(Slot &job, std::unique_lock<std::mutex> &lk, std::vector<uint8_t> &compressed,
               std::vector<uint8_t> &scratch);
  void queue_after(uint32_t h);
  void drop_queued();

  ChdHunkDecodeFn decode_ = nullptr; // the owner's decoder
  const void *ctx_ = nullptr;        // its argument
  uint32_t hunk_count_ = 0;          // hunks in the image: nothing past them is queued
  std::mutex mu_;                    // guards everything below except the busy slots' data
  std::condition_variable work_cv_;  // workers wait here for queued hunks or stop
  std::condition_variable done_cv_;  // the owner waits here for a busy hunk
  std::vector<Slot> slots_;          // the ring; its size never changes while workers run
  std::vector<std::thread> workers_;
  unsigned queued_ = 0;              // slots in state queued
  uint32_t next_ = 0;                // next hunk to queue in the current forward run
  bool stopping_ = false;
};

} // namespace PS1
