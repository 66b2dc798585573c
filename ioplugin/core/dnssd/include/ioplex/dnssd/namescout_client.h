// DNS-SD through the namescout tool: OVPipe starts the tool by its path (no shell, no
// arguments) over its standard input and output; NameScoutClient sends one request packet per
// operation and, in callback mode, reads replies and browse notifications on a reader thread.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <deque>
#include <memory>
#include <span>
#include <vector>

#include "ioplex/dnssd/dnssd_root.h"
#include "ioplex/dnssd/packet.h"
#include "ioplex/net/async_socket.h"
#include "ioplex/thread.h"

inline constexpr const char* kNameScoutDefaultPath =
    "/Library/Printers/ORVEK/RJDSupport/IoplexP.plugin/Contents/MacOS/namescout";

class OVPipe : public XAsyncSocket {
 public:
  OVPipe() = default;
  ~OVPipe() override;
  using XAsyncSocket::Open;  // the wake-up pair alone
  // mode "r", "w", "rw" or "wr"; a missing or empty path is the default tool path. 0 or -1.
  int Open(const char* path, const char* mode);
  int Write(const char* data, int length);  // 0 when all bytes went out
  // Exactly count bytes; the wait ends with -1 on Cancel, end of input or an error.
  int Read(char* buffer, int count);
  // Closes both ends and waits for the tool: its exit status (-1 when it cannot be had).
  int Close() override;
  pid_t Pid() const { return child_; }

 private:
  int readFd_ = -1;
  int writeFd_ = -1;
  pid_t child_ = -1;
};

class NameScoutClient : public DNSHelperRoot {
 public:
  explicit NameScoutClient(const char* toolPath);
  ~NameScoutClient() override;

  int Open(int flags, DNSHelperCallBack callback, void* context) override;
  void Close() override;
  plat::Value GetList() override;
  plat::Value ResolveService(const plat::Value& fullName, int flags, int timeoutMs) override;
  int StartResolveService(const plat::Value& fullName, int flags, int timeoutMs) override;
  int StopResolveService() override;
  int CreateResolveArray(plat::Value* out) override;
  plat::Value ReverseBonjourName(const plat::Value& addresses, const plat::Value& queueName, int flags,
                                 int timeoutMs) override;
  int IsFirstBrowsing() override;
  int SetIPv4only() override;

  bool HasPipe() const { return pipe_ != nullptr; }
  pid_t ToolPid() const { return pipe_ ? pipe_->Pid() : -1; }

  // One exchange: 0, or -1 (or the cancelled wait's code). The reply's payload goes to *payload.
  int Transaction(uint32_t command, std::span<const uint8_t> request, int32_t* result,
                  std::vector<uint8_t>* payload);

 private:
  static void* ReaderMain(void* self);
  void EndReader();
  plat::Value ReplyPropertyList(uint32_t command, std::span<const uint8_t> request);

  std::unique_ptr<CThread> replyLock_;
  std::unique_ptr<XThread> reader_;
  std::unique_ptr<OVPipe> pipe_;
  std::deque<_DNSHelperPacket> replies_;  // guarded by the reply lock
  std::atomic<int> readerStatus_{0};
  std::atomic<bool> readerDone_{false};
  bool readerRunning_ = false;
  bool closing_ = false;
  DNSHelperCallBack callback_ = nullptr;
  void* context_ = nullptr;
  plat::Value lastList_;
};
