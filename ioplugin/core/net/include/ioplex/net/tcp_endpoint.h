// TCPEndpoint: a non-blocking stream client with a bounded, cancellable connect, timed
// writes that a closing thread can stop, and a graceful close that drains the peer.
#pragma once

#include <atomic>
#include <cstdint>

#include "ioplex/net/addrlist.h"
#include "ioplex/net/async_socket.h"

// Option bits of Open.
enum : unsigned {
  kTCPOptionNoDelay = 0x01,
  kTCPOptionReuseAddress = 0x02,
  kTCPOptionReusePort = 0x04,
  kTCPOptionNoSigPipe = 0x10,  // always in effect: every send uses MSG_NOSIGNAL
};

class TCPEndpoint : public XAsyncSocket {
 public:
  explicit TCPEndpoint(unsigned int extraConnectSeconds = 0);
  ~TCPEndpoint() override;

  using XAsyncSocket::Close;
  using XAsyncSocket::Open;

  // 0 connected, -1 otherwise. Cycles IPv6 then IPv4 every 300 ticks until the connect
  // time-out passes.
  virtual int Open(unsigned short port, tcpip_addrlist_t* list, unsigned char stopAtFirst,
                   unsigned int options);
  // 0 closed, 1 the drain timed out (call again to go on), -1 closed after the printer
  // reset or failed with sent bytes it had not acknowledged.
  virtual int Close(long drainTimeoutMs);
  virtual int GetTarget(tcpip_addr_t* out);
  virtual tcpip_addr_t* GetTargetPtr();
  virtual int Write(const char* data, long length);
  virtual int Write(const char* data, long length, long timeoutMs);
  // A time-out or cancel gives 0 with length 0 (LastWaitResult tells which).
  virtual int Read(char* buffer, long* length, long timeoutMs);
  virtual void SetConnectTimeout(long ms);
  virtual void CancelRequest();
  virtual bool IsConnectError();

  // The wait result of the last Read: 0, 60 or -27.
  int LastWaitResult() const { return lastWait_.load(); }
  long ConnectTimeout() const { return static_cast<long>(connectTimeoutMs_.load()); }
  int Socket() const { return socket_.load(); }

 protected:
  int OpenSub(int family, unsigned short port, tcpip_addrlist_t* list, unsigned char stopAtFirst,
              unsigned int options, bool* tried);
  int Connect(const tcpip_addr_t* address, socklen_t length);
  void Abandon();
  // One send on a writable socket from *sent on, marked as sending for Close; false when
  // closing or the socket failed (a busy or interrupted send is tried again).
  bool SendOnce(int fd, const uint8_t* data, long length, long* sent);

  std::atomic<int> socket_{-1};
  int closeState_ = 0;
  std::atomic<int64_t> connectTimeoutMs_{15000};
  uint32_t extraConnectMs_ = 0;
  tcpip_addr_t target_{};
  std::atomic<uint8_t> closing_{0};
  std::atomic<uint8_t> sending_{0};
  std::atomic<uint8_t> cancelRequest_{0};
  std::atomic<uint8_t> connectError_{0};
  std::atomic<int> lastWait_{0};
  std::atomic<bool> lost_{false};
};
