// The KXD4 engine's link over an in-memory printer: writes are kept, each read hands out
// the next queued reply read whole. Writes can be held until released or made to fail.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <vector>

#include "ioplex/d4/d4_common.h"
#include "plat/clock.h"

// Plays the printer side for the engine: a test queues replies with Reply, the engine takes them
// through Read, and what it sends through Write can be looked at with Written and Writes. One
// mutex guards the queue, the records and the counters, and one condition variable serves held
// writes as well as the Wait helpers, hence notify_all. After Abort or KillIO every write fails
// until Rearm, while reads go on.
class Kxd4TestLink : public OVD4CommonLM {
 public:
  using Bytes = std::vector<uint8_t>;
  int Open() override { return 0; }
  int Close() override { return 0; }
  void* GetCtrlCH() override { return &pipe_; }
  void* GetDataCH() override { return &pipe_; }
  int Write(void* handle, const void* data, int64_t* length) override {
    if (handle != &pipe_ || !data || !length) return -1;
    std::unique_lock<std::mutex> lock(mutex_);
    // Counted before the wait, so WaitEntered can return while the write is still held.
    ++entered_;
    cv_.notify_all();
    // Abort ends a hold too: killed_ satisfies the wait, and the write then fails without being
    // recorded.
    plat::clock().waitUntil(cv_, lock, plat::now() + std::chrono::seconds(60), [this] { return !hold_ || killed_; });
    if (killed_ || failWrites_) return -1;
    const auto* p = static_cast<const uint8_t*>(data);
    written_.insert(written_.end(), p, p + *length);
    writes_.push_back(*length);
    return 0;
  }
  int Read(void* handle, void* buffer, int64_t* length) override {
    if (handle != &pipe_ || !buffer || !length) return -1;
    std::lock_guard<std::mutex> lock(mutex_);
    ++reads_;
    if (failReads_) return -1;
    if (replies_.empty()) {
      // An empty queue is a success with length 0, not an error, and this count is what lets
      // WaitDrained see it.
      ++emptyReads_;
      cv_.notify_all();
      *length = 0;
      return 0;
    }
    Bytes r = std::move(replies_.front());
    replies_.pop_front();
    // The reply has already left the queue, so what does not fit is lost: of 510 bytes read into a
    // buffer of 100, the last 410 are gone.
    const size_t n = std::min<size_t>(r.size(), static_cast<size_t>(*length));
    std::copy(r.begin(), r.begin() + static_cast<std::ptrdiff_t>(n), static_cast<uint8_t*>(buffer));
    *length = static_cast<int64_t>(n);
    return 0;
  }
  void KillIO() override { Abort(true, true, false); }
  int Abort(bool, bool, bool reset) override {
    std::lock_guard<std::mutex> lock(mutex_);
    ++aborts_;
    if (reset) ++resets_;
    killed_ = true;
    cv_.notify_all();
    return 0;
  }
  bool IsCancel() override { return false; }
  bool IsStopWriteData() override { return stopData_.load(); }
  uint32_t GetKXD4DDSSize() override { return dds_; }

  void Reply(Bytes read) {
    std::lock_guard<std::mutex> lock(mutex_);
    replies_.push_back(std::move(read));
  }
  void Hold(bool on) {
    std::lock_guard<std::mutex> lock(mutex_);
    hold_ = on;
    cv_.notify_all();
  }
  Bytes Written() {
    std::lock_guard<std::mutex> lock(mutex_);
    return written_;
  }
  std::vector<int64_t> Writes() {
    std::lock_guard<std::mutex> lock(mutex_);
    return writes_;
  }
  void ClearWritten() {
    std::lock_guard<std::mutex> lock(mutex_);
    written_.clear();
    writes_.clear();
  }
  int Aborts() {
    std::lock_guard<std::mutex> lock(mutex_);
    return aborts_;
  }
  int Resets() {
    std::lock_guard<std::mutex> lock(mutex_);
    return resets_;
  }
  // Waits until n link writes have begun.
  bool WaitEntered(int n) {
    std::unique_lock<std::mutex> lock(mutex_);
    // entered_ counts from the link's creation, failed writes included, and ClearWritten does not
    // reset it, so n is a running total.
    return plat::clock().waitUntil(cv_, lock, plat::now() + std::chrono::seconds(30), [&] { return entered_ >= n; });
  }
  // Waits until a read found nothing (the engine's opening drain is over).
  bool WaitDrained() {
    std::unique_lock<std::mutex> lock(mutex_);
    return plat::clock().waitUntil(cv_, lock, plat::now() + std::chrono::seconds(30), [&] { return emptyReads_ > 0; });
  }
  void Rearm() {
    std::lock_guard<std::mutex> lock(mutex_);
    killed_ = false;
  }

  uint32_t dds_ = 0;
  bool failWrites_ = false;
  bool failReads_ = false;
  std::atomic<bool> stopData_{false};

 private:
  int pipe_ = 0;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool hold_ = false;
  bool killed_ = false;
  int aborts_ = 0, resets_ = 0, reads_ = 0, entered_ = 0, emptyReads_ = 0;
  Bytes written_;
  std::vector<int64_t> writes_;
  std::deque<Bytes> replies_;
};

// Reply frame and status block builders.
inline std::vector<uint8_t> Kxd4Reply(uint8_t channel, uint8_t flags, const std::vector<uint8_t>& payload) {
  std::vector<uint8_t> f = {'K', 'X', 'D', '4', channel, flags};
  // The length covers the 10 header bytes, so a 3-byte payload gives 13; it goes out high byte
  // first.
  const uint32_t n = static_cast<uint32_t>(payload.size() + 10);
  for (int s = 24; s >= 0; s -= 8) f.push_back(static_cast<uint8_t>(n >> s));
  f.insert(f.end(), payload.begin(), payload.end());
  return f;
}

inline std::vector<uint8_t> Kxd4Status(uint16_t length, uint8_t fill = 'x') {
  std::vector<uint8_t> b = {'@', 'B', 'D', 'C', ' ', 'S', 'T', '2', '\r', '\n'};
  // Low byte first, unlike the reply frame, and without the 12 bytes ahead of the text: 300 goes
  // out as 2C 01.
  b.push_back(static_cast<uint8_t>(length));
  b.push_back(static_cast<uint8_t>(length >> 8));
  b.insert(b.end(), length, fill);
  return b;
}
