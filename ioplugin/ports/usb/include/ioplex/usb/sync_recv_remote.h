// Brings the printer's reply stream into step with the host before print data goes out:
// sends a remote-mode echo command carrying a text unique to this moment, then throws
// away what the printer sends until the echo of that text comes back.
// Driven step by step from its owner's write path; no time-out of its own (the owner's
// status checks and cancel time-out bound it).
#pragma once

#include <cstdint>
#include <vector>

class IoplexHLM;

class SyncRecvRemote {
 public:
  using WriteProc = int (*)(void* context, const char* data, long* count);
  using FlushProc = int (*)(void* context, unsigned char flag);
  using ReadProc = int (*)(void* context, char* buffer, long* count);
  using DrainProc = int (*)(void* context);
  // Hands bytes that followed the echo back to the owner's read side (may be null).
  using UnreadProc = int (*)(void* context, const char* data, long count);

  static constexpr int kEchoTextLength = 32;
  static constexpr int kCommandLength = kEchoTextLength + 22;
  static constexpr int kReceiveSize = 8192;
  static constexpr char kMarker[17] = "ORVEK-RESYNC-ID:";

  SyncRecvRemote(IoplexHLM* linkManager, void* context, WriteProc write, FlushProc flush, ReadProc read,
                 DrainProc drain, UnreadProc unread = nullptr);
  virtual ~SyncRecvRemote();
  SyncRecvRemote(const SyncRecvRemote&) = delete;
  SyncRecvRemote& operator=(const SyncRecvRemote&) = delete;

  // 0 the echo arrived, 1 not finished (call again), else the callbacks' error (-1 own).
  virtual int DoCommand();

  int Step() const { return step_; }
  const uint8_t* Command() const { return command_; }
  // Builds the command for a time of day (seconds, microseconds).
  void MakeCommand(uint32_t seconds, uint32_t microseconds);

 private:
  int Send();
  int WaitEcho();

  IoplexHLM* lm_;
  long savedReadTimeout_ = 0;
  void* context_;
  WriteProc write_;
  FlushProc flush_;
  ReadProc read_;
  DrainProc drain_;
  UnreadProc unread_;
  int step_ = 0;
  uint8_t command_[kCommandLength] = {};
  const uint8_t* sendPointer_ = command_;
  long toSend_ = 0;
  std::vector<uint8_t> window_;  // the tail of what was read, so an echo split over reads is found
  char receive_[kReceiveSize] = {};
};
