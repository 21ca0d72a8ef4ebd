// chd_read_ahead: a ring of hunk buffers filled by worker threads ahead of a forward-reading owner.
// Liblzma's decoder is nine tenths of reading a CD image, so the only way to read faster than one
// core decodes is to decode the next hunks on other cores while the owner copies out the current one.
#include "devices/cdrom/chd_read_ahead.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <system_error>

namespace PS1 {

unsigned chd_read_ahead_workers() {
  unsigned cpus = 0;
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0)
    cpus = unsigned(CPU_COUNT(&set));
  if (cpus == 0)
    cpus = std::thread::hardware_concurrency();
  return cpus > 1 ? std::min(4u, cpus - 1) : 0;
}

bool ChdReadAhead::start(ChdHunkDecodeFn decode, const void *ctx, uint32_t hunk_bytes, uint32_t hunk_count,
                         unsigned workers, unsigned slots) {
  stop();
  if (workers == 0 || slots < 2)
    return false;
  decode_ = decode;
  ctx_ = ctx;
  hunk_count_ = hunk_count;
  slots_.resize(slots);
  for (Slot &s : slots_)
    s.data.resize(hunk_bytes);
  try {
    for (unsigned i = 0; i < workers; ++i) {
      workers_.emplace_back([this] { worker_main(); });
      pthread_setname_np(workers_.back().native_handle(), "chd-read-ahead");
    }
  } catch (const std::system_error &) {
    // Fewer threads than asked still help; none means the owner decodes alone.
    if (workers_.empty()) {
      slots_.clear();
      return false;
    }
  }
  return true;
}

void ChdReadAhead::stop() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    stopping_ = true;
  }
  work_cv_.notify_all();
  for (std::thread &t : workers_)
    t.join();
  workers_.clear();
  slots_.clear();
  queued_ = 0;
  next_ = 0;
  stopping_ = false;
}

ChdReadAhead::Slot *ChdReadAhead::lowest_queued() {
  Slot *best = nullptr;
  for (Slot &s : slots_) {
    if (s.state == SlotState::queued && (best == nullptr || s.hunk < best->hunk))
      best = &s;
  }
  return best;
}

void ChdReadAhead::run_job(Slot &job, std::unique_lock<std::mutex> &lk, std::vector<uint8_t> &compressed,
                           std::vector<uint8_t> &scratch) {
  job.state = SlotState::busy;
  --queued_;
  const uint32_t h = uint32_t(job.hunk);
  uint8_t *dest = job.data.data();
  lk.unlock();
  const bool ok = decode_(ctx_, h, dest, compressed, scratch);
  lk.lock();
  job.state = ok ? SlotState::ready : SlotState::failed;
  done_cv_.notify_all();
}

void ChdReadAhead::worker_main() {
  // Each worker has its own work buffers; the codecs keep their decoders per thread.
  std::vector<uint8_t> compressed;
  std::vector<uint8_t> scratch;
  std::unique_lock<std::mutex> lk(mu_);
  for (;;) {
    work_cv_.wait(lk, [this] { return stopping_ || queued_ > 0; });
    if (stopping_)
      return;
    run_job(*lowest_queued(), lk, compressed, scratch);
  }
}

void ChdReadAhead::drop_queued() {
  for (Slot &s : slots_) {
    if (s.state == SlotState::queued) {
      s.state = SlotState::empty;
      s.hunk = -1;
    }
  }
  queued_ = 0;
  next_ = 0;
}

// Queues the hunks after h that the ring does not hold yet, as far as one slot fewer than the ring
// (the slot of h itself may still be in use).
void ChdReadAhead::queue_after(uint32_t h) {
  if (hunk_count_ == 0)
    return;
  const uint64_t ahead = slots_.size() - 1;
  const uint64_t last = std::min<uint64_t>(uint64_t(h) + ahead, uint64_t(hunk_count_) - 1);
  if (uint64_t(next_) <= h)
    next_ = h + 1;
  unsigned added = 0;
  while (next_ <= last) {
    const int64_t want = next_;
    if (std::any_of(slots_.begin(), slots_.end(),
                    [&](const Slot &s) { return s.state != SlotState::empty && s.hunk == want; })) {
      ++next_;
      continue;
    }
    // A slot is free when empty or when it holds a finished hunk outside the window [h, last].
    auto free = std::find_if(slots_.begin(), slots_.end(), [&](const Slot &s) {
      if (s.state == SlotState::empty)
        return true;
      const bool done = s.state == SlotState::ready || s.state == SlotState::failed;
      return done && (s.hunk < int64_t(h) || s.hunk > int64_t(last));
    });
    if (free == slots_.end())
      break;
    free->hunk = want;
    free->state = SlotState::queued;
    ++queued_;
    ++added;
    ++next_;
  }
  if (added == 1)
    work_cv_.notify_one();
  else if (added > 1)
    work_cv_.notify_all();
}

void ChdReadAhead::settle() {
  std::unique_lock<std::mutex> lk(mu_);
  done_cv_.wait(lk, [this] {
    return queued_ == 0 &&
           std::none_of(slots_.begin(), slots_.end(), [](const Slot &s) { return s.state == SlotState::busy; });
  });
}

bool ChdReadAhead::take(uint32_t h, bool sequential, std::vector<uint8_t> &dest, std::vector<uint8_t> &compressed,
                        std::vector<uint8_t> &scratch) {
  std::unique_lock<std::mutex> lk(mu_);
  if (sequential)
    queue_after(h);
  else
    drop_queued();
  auto it = std::find_if(slots_.begin(), slots_.end(),
                         [&](const Slot &s) { return s.state != SlotState::empty && s.hunk == int64_t(h); });
  if (it == slots_.end())
    return false;
  Slot &mine = *it;
  if (mine.state == SlotState::queued) {
    // Not started: the caller decodes it at once rather than waiting for a worker.
    mine.state = SlotState::empty;
    mine.hunk = -1;
    --queued_;
    return false;
  }
  while (mine.state == SlotState::busy) {
    Slot *job = lowest_queued();
    if (job != nullptr)
      run_job(*job, lk, compressed, scratch);
    else
      done_cv_.wait(lk);
  }
  const bool ok = mine.state == SlotState::ready;
  if (ok)
    dest.swap(mine.data);
  mine.state = SlotState::empty;
  mine.hunk = -1;
  return ok;
}

} // namespace PS1
