// The lowest layers of the AppleTalk stack: a raw DDP socket of one DDP type with its own
// receive thread (DDPEndpoint), and the process-wide identifier counters and router query.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "ioplex/appletalk/atp_packet.h"
#include "ioplex/net/async_socket.h"
#include "ioplex/thread.h"
#include "plat/ddp.h"

// Every user of the stack brackets its life with these two.
int AppleTalkInitialize();
int AppleTalkTerminate();
// zoneName: 34 bytes, a length-prefixed string. Any out pointer may be NULL. 0 or -1.
int GetRouterInfo(uint8_t* routerPresent, uint16_t* network, uint8_t* routerNode, uint8_t* zoneName);

class DDPEndpoint : public XAsyncSocket {
 public:
  static constexpr long kReceiveBufferSize = 599;

  explicit DDPEndpoint(int kind);
  ~DDPEndpoint() override;

  using XAsyncSocket::Open;
  int Close() override;
  int Cancel() override;
  // 0, or -1 after closing again.
  virtual int Open(const _XDDPAddress* target, _XDDPAddress* local);
  virtual int SetupTargetAddress(const _XDDPAddress* address);
  virtual int GetTargetAddress(_XDDPAddress* address);
  virtual int Write(const void* data, long length, long waitMs);
  virtual int Write(const _XDDPAddress* address, const void* data, long length, long waitMs);
  // One datagram's data (after the DDP header) from the receive thread; non-zero ends it.
  virtual int ReadComplete(int error, const _XDDPAddress* source, const uint8_t* data, long length);
  virtual uint16_t GetATPTransactionID();
  virtual uint8_t GetNBPID();

  int Kind() const { return kind_; }
  _XDDPAddress LocalAddress() const { return local_; }
  bool IsSocketOpen() const { return socketOpen_.load(std::memory_order_acquire); }

 protected:
  const int kind_;

 private:
  static void* ReceiveThread(void* self) noexcept;
  void ReceiveLoop();

  std::mutex sendMutex_;  // the socket is closed only while no send is in it
  plat::ddp::Socket socket_;
  std::atomic<bool> socketOpen_{false};
  _XDDPAddress target_{};
  _XDDPAddress local_{};
  XThread receiver_{0};
  uint8_t receiveBuffer_[kReceiveBufferSize + 1] = {};
};
