// Background probes of the section (the internet check): each runs on a thread of its own,
// and the owner's end waits for those still running, so no probe is left inside the
// network library when the section or the program goes. A probe's own time-out bounds
// that wait; probes must not wait for the main thread.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

class ProbeThreads {
 public:
  ProbeThreads() = default;
  ProbeThreads(const ProbeThreads&) = delete;
  ProbeThreads& operator=(const ProbeThreads&) = delete;
  ~ProbeThreads() { joinAll(); }

  template <class F>
  void start(F&& probe) {
    std::lock_guard<std::mutex> lock(mutex_);
    reapLocked();
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::thread t([done, probe = std::forward<F>(probe)]() mutable {
      probe();
      done->store(true);
    });
    running_.push_back({std::move(t), std::move(done)});
  }

  // Waits for every probe started so far.
  void joinAll() {
    std::vector<Probe> probes;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      probes.swap(running_);
    }
    for (auto& p : probes)
      if (p.thread.joinable()) p.thread.join();
  }

  size_t runningForTesting() {
    std::lock_guard<std::mutex> lock(mutex_);
    reapLocked();
    return running_.size();
  }

 private:
  struct Probe {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  // Probes that have ended are joined as new ones start, so the list stays short.
  void reapLocked() {
    for (auto it = running_.begin(); it != running_.end();) {
      if (it->done->load()) {
        it->thread.join();
        it = running_.erase(it);
      } else {
        ++it;
      }
    }
  }
  std::mutex mutex_;
  std::vector<Probe> running_;
};
