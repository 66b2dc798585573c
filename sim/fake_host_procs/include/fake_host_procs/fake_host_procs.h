// A printing system's I/O procs for tests: a real nine-entry C table whose entries
// forward to a scriptable object, and a recording error callback.
//
//   ovsim::FakeHostProcs host;               // answers "ORVEK USB", keeps every byte
//   host.setIOMInfo({1, 1, 0});
//   IoplexXPrnParameters p{address, host.context(), host.table(), ...};
//
// Every knob and every record may be used from any thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ioplex/io_procs.h"
#include "plat/clock.h"

namespace ovsim {

struct FakeHostCall {
  std::string op;     // "Open", "Read", "Write", "Status", "GetAttribute", "SetAttribute", "Close"
  std::string key = {};  // attribute name without "Supports ORVEK Printer "
  uint32_t size = 0;  // bytes asked (Read, Write)
  uintptr_t address = 0;  // Read, Write: the buffer's address
  bool hasNumber = false;
  int32_t number = 0;            // SetAttribute with a number
  const void* value = nullptr;   // SetAttribute's value as given
  std::vector<uint8_t> head = {};  // Read: the first bytes of the buffer on entry
  plat::Duration at{};           // process clock
};

class FakeHostProcs {
 public:
  FakeHostProcs();
  ~FakeHostProcs();
  FakeHostProcs(const FakeHostProcs&) = delete;
  FakeHostProcs& operator=(const FakeHostProcs&) = delete;

  const Dep_PMIOProcs* table() const;
  void* context() { return this; }

  // ---- script ----
  void failOpens(int count, int32_t code = -1);
  // nullopt: the key is unknown (-9787).
  void setConnectionType(std::optional<std::string> type);
  void setIOMInfo(std::optional<_IOMInfo> info);
  void setDeviceID(std::optional<std::string> id);
  // Answer of SetAttribute or GetAttribute for a name (without the prefix) or a whole key.
  void setAttributeAnswer(const std::string& name, int32_t code);
  // Each Write moves at most this many bytes (0: no limit).
  void setWriteLimit(uint32_t bytes);
  // The next calls Writes move nothing and report no error.
  void setZeroCountWrites(int calls);
  // The nth Write (1-based, counted from now) fails with code and moves nothing.
  void failWriteAt(int nth, int32_t code);
  // Writes block until KillIO, Close or releaseWrites().
  void setWritesBlock(bool block);
  void releaseWrites();
  // Sink speed in bytes per second of the process clock (0: unthrottled).
  void setThrottle(double bytesPerSecond);
  // false: bytes are only counted and summed (checksum), not kept.
  void setKeepData(bool keep);
  // Reads take the scripted replies in order; with none left a Read answers 0 with length 0
  // and leaves the buffer as it came (commands sent through Read pass untouched).
  void pushRead(std::string bytes, int32_t code = 0);
  // Every Read first waits this long on the process clock (a printer slow to answer).
  void setReadDelay(plat::Duration delay);
  int readsFinished() const;
  void setStatusText(std::string text, int32_t code = 0);

  // ---- record ----
  std::vector<uint8_t> data() const;
  uint64_t bytesWritten() const;
  uint64_t checksum() const;  // FNV-1a 64 of every byte written
  std::vector<uint32_t> writeSizes() const;
  std::vector<FakeHostCall> calls() const;
  int count(const std::string& op, const std::string& key = "") const;
  std::vector<plat::Duration> openTimes() const;
  bool isOpen() const;
  // True once a Write is blocked (waits up to the real-time limit).
  bool waitForBlockedWrite(std::chrono::milliseconds limit);
  void clearRecord();

  // FNV-1a 64 of a byte range, continuing from seed.
  static uint64_t Fnv1a(const void* data, size_t length, uint64_t seed = 14695981039346656037ull);

 private:
  static FakeHostProcs* From(void* context);
  static int32_t OpenEntry(void* context) noexcept;
  static int32_t ReadEntry(void* context, void* buffer, uint32_t* length, uint8_t* flag) noexcept;
  static int32_t WriteEntry(void* context, const void* buffer, uint32_t* length, uint8_t flag) noexcept;
  static int32_t StatusEntry(void* context, void* status256) noexcept;
  static int32_t GetAttributeEntry(void* context, PlatRef key, void* slot) noexcept;
  static int32_t SetAttributeEntry(void* context, PlatRef key, const void* value) noexcept;
  static int32_t CloseEntry(void* context) noexcept;

  int32_t Open();
  int32_t Read(void* buffer, uint32_t* length);
  int32_t Write(const void* buffer, uint32_t* length);
  int32_t Status(void* status256);
  int32_t GetAttribute(const std::string& name, void* slot);
  int32_t SetAttribute(const std::string& name, const void* value);
  int32_t Close();
  int32_t AnswerFor(const std::string& name, int32_t fallback) const;
  void Record(FakeHostCall call);

  static constexpr uint32_t kMagic = 0x46484F53;
  uint32_t magic_ = kMagic;
  Dep_PMIOProcs table_{};

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  int openFailures_ = 0;
  int32_t openFailureCode_ = -1;
  std::optional<std::string> connectionType_{kIoplexConnectionTypeUSB};
  std::optional<_IOMInfo> iomInfo_;
  std::optional<std::string> deviceID_;
  std::map<std::string, int32_t> answers_;
  uint32_t writeLimit_ = 0;
  int zeroWrites_ = 0;
  int failAt_ = 0;
  int32_t failCode_ = 0;
  bool block_ = false;
  bool killed_ = false;
  bool blocked_ = false;
  double throttle_ = 0;
  plat::Duration throttleDue_{};
  bool keep_ = true;
  std::deque<std::pair<std::string, int32_t>> reads_;
  plat::Duration readDelay_{};
  int readsFinished_ = 0;
  std::string statusText_;
  int32_t statusCode_ = 0;
  bool open_ = false;

  std::vector<uint8_t> data_;
  uint64_t written_ = 0;
  uint64_t sum_ = 14695981039346656037ull;
  std::vector<uint32_t> writeSizes_;
  std::vector<FakeHostCall> calls_;
};

// The error callback of the connection parameter record, recording each report.
class RecordingErrorCallback {
 public:
  struct Report {
    int32_t code;
    bool hadText;
    std::string text;
  };
  static int32_t Callback(void* userData, int32_t code, const char* statusText) noexcept;
  void* userData() { return this; }
  void setAnswer(int32_t answer);
  std::vector<Report> reports() const;
  int count(int32_t code) const;
  void clear();

 private:
  mutable std::mutex mutex_;
  int32_t answer_ = 0;
  std::vector<Report> reports_;
};

}  // namespace ovsim
