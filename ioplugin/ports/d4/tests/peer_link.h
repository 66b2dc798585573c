// The engine's link over the in-memory peer: writes go to the peer, reads take what it has
// ready. A read can be made to hang until KillIO, and writes can be made to fail.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "d4_peer/d4_peer.h"
#include "ioplex/d4/d4_common.h"
#include "plat/clock.h"

class PeerLink : public OVD4CommonLM {
 public:
  explicit PeerLink(sim::D4Peer& peer) : peer_(peer) {}

  int Open() override {
    ++opens_;
    hangReads_ = false;  // a fresh link no longer hangs
    return 0;
  }
  int Close() override {
    ++closes_;
    return 0;
  }
  void* GetCtrlCH() override { return &ctrl_; }
  void* GetDataCH() override { return &ctrl_; }  // one bulk pipe pair, as on USB
  int Write(void* handle, const void* data, int64_t* length) override {
    if (handle != &ctrl_ || !data || !length || *length < 0 || failWrites_.load()) return -1;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      writes_.push_back(*length);
    }
    peer_.FromHost(std::span<const uint8_t>(static_cast<const uint8_t*>(data), static_cast<size_t>(*length)));
    return 0;
  }
  int Read(void* handle, void* buffer, int64_t* length) override {
    if (handle != &ctrl_ || !buffer || !length || *length < 0) return -1;
    if (hangReads_.load()) {
      std::unique_lock<std::mutex> lock(mutex_);
      ++hungReads_;
      plat::clock().waitUntil(hangCv_, lock, plat::now() + std::chrono::seconds(120), [this] { return killed_; });
      killed_ = false;
      *length = 0;
      return -1;
    }
    *length = static_cast<int64_t>(peer_.ToHost(static_cast<uint8_t*>(buffer), static_cast<size_t>(*length)));
    return 0;
  }
  void KillIO() override {
    std::lock_guard<std::mutex> lock(mutex_);
    killed_ = true;
    ++kills_;
    hangCv_.notify_all();
  }
  bool IsCancel() override { return cancel_.load(); }
  bool IsNeedD4OrvekExitCommand() override { return needOrvekExit_; }
  bool IsNeedD4ExitCommand() override { return needExit_; }
  bool IsStopWriteData() override { return stopWriteData_.load(); }

  std::vector<int64_t> Writes() {
    std::lock_guard<std::mutex> lock(mutex_);
    return writes_;
  }
  void ClearWrites() {
    std::lock_guard<std::mutex> lock(mutex_);
    writes_.clear();
  }
  int Kills() {
    std::lock_guard<std::mutex> lock(mutex_);
    return kills_;
  }
  // Reads that began to hang: above zero, a reader is inside the link, where a kill reaches it.
  int HungReads() {
    std::lock_guard<std::mutex> lock(mutex_);
    return hungReads_;
  }

  std::atomic<int> opens_{0};
  std::atomic<int> closes_{0};
  std::atomic<bool> cancel_{false};
  std::atomic<bool> failWrites_{false};
  std::atomic<bool> hangReads_{false};
  std::atomic<bool> stopWriteData_{false};
  bool needOrvekExit_ = true;
  bool needExit_ = true;

 private:
  sim::D4Peer& peer_;
  int ctrl_ = 0;
  std::mutex mutex_;
  std::condition_variable hangCv_;
  bool killed_ = false;
  int kills_ = 0;
  int hungReads_ = 0;
  std::vector<int64_t> writes_;
};
