/*
 * Sends and receives DDP datagrams over one socket, with a thread per open endpoint for reception.
 * Open binds the socket and starts that thread, which strips the DDP header and passes the payload
 * to ReadComplete, where derived endpoints take over. Write runs on the caller's thread under
 * sendMutex_, which also keeps Close from shutting the socket during a send. A process-wide mutex
 * guards the reference count and the two identifier counters.
 */
#include "ioplex/appletalk/ddp_endpoint.h"

#include <errno.h>

#include <cstring>

#include "plat/log.h"

namespace {

// A function-local static is built on first use, so the lock works even when called from another
// file's static initialisers.
std::mutex& sharedMutex() {
  static std::mutex m;
  return m;
}
int gReferences = 0;
uint8_t gNBPID = 0;
uint16_t gTransactionID = 0;

}  // namespace

int AppleTalkInitialize() {
  std::lock_guard<std::mutex> lock(sharedMutex());
  ++gReferences;
  return 0;
}

int AppleTalkTerminate() {
  std::lock_guard<std::mutex> lock(sharedMutex());
  if (gReferences > 0) --gReferences;
  return 0;
}

int GetRouterInfo(uint8_t* routerPresent, uint16_t* network, uint8_t* routerNode, uint8_t* zoneName) {
  auto config = plat::ddp::interfaceConfig();
  if (!config) return -1;
  const bool present = config->routerPresent;
  if (routerPresent) *routerPresent = present ? 1 : 0;
  if (network) *network = present ? config->routerNet : 0;
  if (routerNode) *routerNode = present ? config->routerNode : 255;
  if (zoneName) {
    // zoneName needs room for 33 bytes: a length byte and up to 32 characters, with no terminating
    // zero. Without a router it gets length 0.
    const size_t n = present ? (config->zone.size() > 32 ? 32 : config->zone.size()) : 0;
    zoneName[0] = static_cast<uint8_t>(n);
    if (n) std::memcpy(zoneName + 1, config->zone.data(), n);
  }
  return 0;
}

DDPEndpoint::DDPEndpoint(int kind) : kind_(kind) {}

// A derived class that overrides ReadComplete must call Close in its own destructor. By the time
// this one runs, the derived part is gone while the receive thread could still be calling into it.
DDPEndpoint::~DDPEndpoint() { DDPEndpoint::Close(); }

int DDPEndpoint::Open(const _XDDPAddress* target, _XDDPAddress* local) {
  if (target) target_ = *target;
  const int type = DDPProtocolType(kind_);
  if (type == 0) return -1;
  {
    std::lock_guard<std::mutex> lock(sendMutex_);
    if (!socket_.open(static_cast<uint8_t>(type))) {
      return -1;
    }
    const plat::ddp::Address a = socket_.local();
    local_ = XDDPAddressMake(a.net, a.node, a.socket);
  }
  // The receive thread starts last because it reads socket_ at once. If either step fails, Close
  // undoes whatever was opened.
  if (XAsyncSocket::Open() != 0 || receiver_.Open(&DDPEndpoint::ReceiveThread, this) != 0) {
    DDPEndpoint::Close();
    return -1;
  }
  socketOpen_.store(true, std::memory_order_release);
  if (local) *local = local_;
  return 0;
}

int DDPEndpoint::Close() {
  // Cancel comes before the thread is closed so that a receive loop sitting in Select can return.
  // The socket is closed after the thread is done with it.
  XAsyncSocket::Cancel();
  receiver_.Close();
  {
    std::lock_guard<std::mutex> lock(sendMutex_);
    socketOpen_.store(false, std::memory_order_release);
    socket_.close();
  }
  XAsyncSocket::Close();
  return 0;
}

int DDPEndpoint::Cancel() { return XAsyncSocket::Cancel(); }

int DDPEndpoint::SetupTargetAddress(const _XDDPAddress* address) {
  if (!address) return -50;
  target_ = *address;
  return 0;
}

int DDPEndpoint::GetTargetAddress(_XDDPAddress* address) {
  if (!address || !IsSocketOpen()) return -1;
  *address = target_;
  return 0;
}

int DDPEndpoint::Write(const void* data, long length, long waitMs) {
  const _XDDPAddress to = target_;
  return Write(&to, data, length, waitMs);
}

int DDPEndpoint::Write(const _XDDPAddress* address, const void* data, long length, long waitMs) {
  if (!address || !data || length <= 0 || IsCancel()) return -1;
  if (static_cast<size_t>(length) > plat::ddp::kMaxData) return -1;
  // The wait applies to one round, so with the default of 5000 ms the eight rounds below add up to
  // about 40 seconds.
  const long wait = waitMs <= 0 ? 5000 : waitMs;
  const plat::ddp::Address to{XDDPAddressNetwork(*address), address->node, address->socket};
  std::lock_guard<std::mutex> lock(sendMutex_);
  if (!socket_.isOpen()) return -1;
  // A datagram goes out whole; a full socket buffer is waited out a bounded number of times.
  for (int round = 0; round < 8; ++round) {
    if (socket_.sendTo(to, data, static_cast<size_t>(length)) >= 0) return 0;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
    if (Select(socket_.fd(), kSelectWritable, wait) != 0) return -1;
  }
  return -1;
}

// Handing back the error makes the receive loop, which passes 0, go on after dropping the
// datagram. An override that returns nonzero ends reception.
int DDPEndpoint::ReadComplete(int error, const _XDDPAddress*, const uint8_t*, long) { return error; }

uint16_t DDPEndpoint::GetATPTransactionID() {
  std::lock_guard<std::mutex> lock(sharedMutex());
  // Zero is skipped on wrap-around: 65535 is followed by 1, and the first number handed out is
  // also 1.
  gTransactionID = gTransactionID == 65535 ? 1 : static_cast<uint16_t>(gTransactionID + 1);
  return gTransactionID;
}

uint8_t DDPEndpoint::GetNBPID() {
  std::lock_guard<std::mutex> lock(sharedMutex());
  gNBPID = gNBPID == 255 ? 1 : static_cast<uint8_t>(gNBPID + 1);
  return gNBPID;
}

void* DDPEndpoint::ReceiveThread(void* self) noexcept {
  auto* e = static_cast<DDPEndpoint*>(self);
  e->receiver_.SetState(1);
  try {
    // An exception leaving this noexcept function would terminate the process, so it is caught and
    // logged here.
    e->ReceiveLoop();
  } catch (...) {
    plat::logError("DDP: the receive thread ended on an exception");
  }
  e->receiver_.SetState(2);
  return nullptr;
}

void DDPEndpoint::ReceiveLoop() {
  const int fd = socket_.fd();
  while (!receiver_.IsCloseRequested()) {
    if (Select(fd, kSelectReadable, 0) != 0) return;
    // Drain what has come; each round ends when the socket is empty.
    for (int i = 0; i < 64 && !receiver_.IsCloseRequested(); ++i) {
      const ssize_t n = socket_.receive(receiveBuffer_, kReceiveBufferSize);
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) break;
        return;
      }
      if (n == 0) continue;
      // A runt says nothing about the next datagram: it is dropped, not allowed to end reception.
      auto header = plat::ddp::readHeader(std::span<const uint8_t>(receiveBuffer_, static_cast<size_t>(n)));
      if (!header) continue;
      const _XDDPAddress source = XDDPAddressMake(header->source.net, header->source.node, header->source.socket);
      // The payload pointer refers to receiveBuffer_, which the next receive overwrites, so
      // ReadComplete must copy whatever it keeps.
      if (ReadComplete(0, &source, receiveBuffer_ + plat::ddp::kHeaderSize,
                       static_cast<long>(n) - static_cast<long>(plat::ddp::kHeaderSize)) != 0)
        return;
    }
  }
}
