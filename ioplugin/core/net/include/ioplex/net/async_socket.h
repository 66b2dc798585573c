// XAsyncSocket: the cancellable wait under every network exchange of the plug-in. A Unix
// socket pair is the wake-up: Cancel writes one byte that is never read back, so every
// later Select answers -27 until the pair is closed and opened again.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

// Select kinds.
enum : long {
  kSelectWritable = 1,
  kSelectReadable = 2,
  kSelectConnect = 3,
  kSelectReadable2 = 4,
};

class XAsyncSocket {
 public:
  XAsyncSocket() = default;
  virtual ~XAsyncSocket();
  XAsyncSocket(const XAsyncSocket&) = delete;
  XAsyncSocket& operator=(const XAsyncSocket&) = delete;

  virtual int Open();
  virtual int Close();
  // Any thread: ends the owner's wait at once.
  virtual int Cancel();
  // 0 ready, 60 timed out, -27 cancelled, -1 error. timeoutMs <= 0: no limit.
  virtual int Select(int fd, long kind, long timeoutMs);
  virtual void ClearCancel();
  virtual bool IsCancel();

 protected:
  std::mutex mutex_;
  std::atomic<int> wakeSend_{-1};
  std::atomic<int> wakeReceive_{-1};
  std::atomic<uint8_t> cancel_{0};
};
