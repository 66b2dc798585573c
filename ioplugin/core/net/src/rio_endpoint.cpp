/*
 * Drives a printer over TCP with commands that are each a big-endian header plus payload, answered
 * in the same form. Open connects, sends the queue name and keeps the handle from the reply; later
 * commands pass through Transaction, which puts that handle in the request and leaves the answer
 * in reply_, replyBuffer_ and replyLength_. A break inside a request or reply sets failed_, after
 * which Transaction refuses everything until the next Open. Cancel raises a flag that the waiting
 * loops poll.
 */
#include "ioplex/net/rio_endpoint.h"

#include <errno.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

#include "ioplex/ticks.h"
#include "plat/bytes.h"

void RIOEncodeHeader(const RIOHeader& h, uint8_t* out) {
  plat::ByteWriter w(out, kRIOHeaderSize);
  w.u16be(h.word0);
  w.u16be(h.word1);
  w.u32be(h.command);
  w.u32be(h.reserved);
  w.u32be(h.length);
  w.u32be(h.status);
  // The handle goes out as four raw bytes, with no byte order applied, so the printer gets back
  // exactly what it sent.
  w.bytes(h.handle, 4);
}

bool RIODecodeHeader(const uint8_t* data, long length, RIOHeader* out) {
  if (!data || !out || length < kRIOHeaderSize) return false;
  plat::ByteReader r(data, kRIOHeaderSize);
  // Decoded into a local first, so a short read leaves the caller's header untouched.
  RIOHeader h;
  r.u16be(h.word0);
  r.u16be(h.word1);
  r.u32be(h.command);
  r.u32be(h.reserved);
  r.u32be(h.length);
  r.u32be(h.status);
  r.copy(4, h.handle);
  if (!r.ok()) return false;
  *out = h;
  return true;
}

long RIOWriteTaken(const uint8_t* payload, long length, long chunk) {
  // A null payload or a negative length becomes an empty reader, so a missing count ends as -1 and
  // not as zero bytes taken.
  plat::ByteReader r(payload, payload ? static_cast<size_t>(std::max(length, 0L)) : 0);
  uint32_t taken = 0;
  if (!r.u32be(taken)) return -1;
  // A printer cannot take more than it was sent; more would move past the caller's data.
  return std::min<long>(static_cast<long>(taken), chunk);
}

int RIODeviceIDFromReply(const uint8_t* payload, long length, char* out, long capacity, long* outLength) {
  if (!payload || length < 1 || !out || !outLength) return -1;
  long text = length;
  // Up to two trailing NULs are dropped, then a two-byte length that counts itself goes in front.
  // A reply of six characters and two NULs gives text 6, a prefix of 0x0008 and an outLength of 8.
  if (text >= 2 && payload[text - 1] == 0 && payload[text - 2] == 0)
    text -= 2;
  else if (payload[text - 1] == 0)
    text -= 1;
  if (text < 1 || text + 2 > capacity || text + 2 > 0xFFFF) return -1;
  plat::ByteWriter w(reinterpret_cast<uint8_t*>(out), static_cast<size_t>(capacity));
  w.u16be(static_cast<uint16_t>(text + 2));
  w.bytes(payload, static_cast<size_t>(text));
  if (w.failed()) return -1;
  *outLength = text + 2;
  return 0;
}

RIOEndpoint::RIOEndpoint(unsigned int extraConnectSeconds) : TCPEndpoint(extraConnectSeconds) {}

// The close command needs the socket, and the base class that owns it is destroyed only after this
// body.
RIOEndpoint::~RIOEndpoint() { RIOEndpoint::Close(0); }

// Ticks run at 60 a second. A negative value gives 900 ticks, or 15 seconds, and zero makes Open
// retry without a time limit.
void RIOEndpoint::SetArbitrationTimeout(long seconds) { arbitrationTicks_ = seconds < 0 ? 900 : seconds * 60; }

// Zero is no wait at all here, unlike the arbitration timeout: Write then gives up at the first
// answer that takes no bytes.
void RIOEndpoint::SetBusyWait(long seconds) { busyWaitTicks_ = seconds < 0 ? kRIOBusyWaitSeconds * 60 : seconds * 60; }

int RIOEndpoint::Cancel() {
  rioCancel_.store(true);
  // Also stops a connect cycle of the socket base, without cancelling the wake-up pair
  // (the close transaction still has to go through).
  TCPEndpoint::CancelRequest();
  return 0;
}

int RIOEndpoint::Open(const char*, const char*) { return -1; }

void RIOEndpoint::Disconnect() {
  if (!connected_) return;
  if (TCPEndpoint::Close(failed_.load() ? 3000 : 10000) == 1) {
    // The host never ended its side: give the connection up rather than keep a half-closed
    // socket that still counts as connected (and that the next open would find).
    XAsyncSocket::Cancel();
    TCPEndpoint::Close(0);
  }
  connected_ = false;
}

int RIOEndpoint::OpenTry(tcpip_addrlist_t* list, const char* queue) {
  if (TCPEndpoint::Open(0, list, 0, kTCPOptionNoDelay) != 0) return -1;
  // Set before the open command is sent, because Disconnect does nothing unless connected_ is true
  // and a refused queue must still close the socket.
  connected_ = true;
  const long length = static_cast<long>(std::strlen(queue));
  const int rc = length <= kRIOMaxPayload ? Transaction(kRIOOpen, reinterpret_cast<const uint8_t*>(queue), length) : -1;
  if (rc == 0) {
    opened_ = true;
    return 0;
  }
  Disconnect();
  return -1;
}

int RIOEndpoint::Open(tcpip_addrlist_t* list, const char* queue) {
  connected_ = false;
  opened_ = false;
  failed_.store(false);
  rioCancel_.store(false);
  std::memset(handle_, 0, sizeof handle_);
  reply_ = RIOHeader{};
  replyLength_ = 0;
  if (!list || !queue || !*queue) return -1;
  const uint32_t start = XTickCount();
  for (;;) {
    if (OpenTry(list, queue) == 0) return 0;
    // A refused connection or a status from the printer leaves failed_ clear and is tried again. A
    // broken stream ends the open, since Transaction would refuse any further command while the
    // flag is set.
    if (failed_.load()) return -1;
    const uint32_t next = XTickCount();
    for (;;) {
      // exchange takes the request and clears it in one step, so one cancel ends one open.
      if (rioCancel_.exchange(false)) return -1;
      if (arbitrationTicks_ != 0 && XTickCount() - start >= static_cast<uint32_t>(arbitrationTicks_)) return -1;
      // The next try comes 120 ticks, or 2 seconds, after the last one ended, with cancel and the
      // time limit looked at between short sleeps. The unsigned subtraction stays right when the
      // tick counter wraps.
      if (XTickCount() - next >= 120) break;
      OVSleep(50);
    }
  }
}

int RIOEndpoint::SendAll(const uint8_t* data, long length) {
  const int fd = socket_.load();
  long sent = 0;
  while (sent < length) {
    // Short waits, so a cancel request ends a send to a printer that stopped reading.
    if (rioCancel_.load() || fd < 0) return -1;
    const int r = Select(fd, kSelectWritable, 500);
    // 60 means the wait ran out: go round again, which looks at the cancel flag before waiting
    // once more.
    if (r == 60) continue;
    if (r != 0) return -1;
    if (!SendOnce(fd, data, length, &sent)) return -1;
  }
  return 0;
}

int RIOEndpoint::ReadALL(uint8_t* buffer, long count) {
  const uint32_t start = XTickCount();
  long got = 0;
  while (got < count) {
    long n = std::min<long>(count - got, 65536);
    // Named with its class because a plain Read would call this class's own, which sends a command
    // and ends up back here.
    const int r = TCPEndpoint::Read(reinterpret_cast<char*>(buffer + got), &n, 500);
    if (r != 0) {
      failed_.store(true);
      return -1;
    }
    got += n;
    // Leaves before the cancel and time tests, so a cancel that arrives with the last byte does
    // not spoil a complete reply.
    if (got == count) break;
    // Stopping inside a reply leaves the stream out of step: the connection is done.
    if (IsCancel() || rioCancel_.load() || XTickCount() - start >= 900) {
      failed_.store(true);
      return -1;
    }
  }
  return 0;
}

// Sends one command and takes in its whole answer. The result is 0, -1 for a failure on this side,
// or the printer's own nonzero status, which Write, Read and DeviceID pass on unchanged.
int RIOEndpoint::Transaction(uint32_t command, const uint8_t* payload, long length) {
  if (failed_.load() || length < 0 || length > kRIOMaxPayload) return -1;
  // An open has no handle yet, so it goes out with four zero bytes.
  if (command == kRIOOpen) std::memset(handle_, 0, sizeof handle_);
  RIOHeader h;
  h.command = command;
  h.length = static_cast<uint32_t>(length);
  std::memcpy(h.handle, handle_, 4);
  RIOEncodeHeader(h, request_);
  if (length > 0) std::memcpy(request_ + kRIOHeaderSize, payload, static_cast<size_t>(length));
  if (SendAll(request_, kRIOHeaderSize + length) != 0) {
    failed_.store(true);
    return -1;
  }
  uint8_t header[kRIOHeaderSize];
  if (ReadALL(header, kRIOHeaderSize) != 0) return -1;
  RIODecodeHeader(header, kRIOHeaderSize, &reply_);
  if (command == kRIOOpen) std::memcpy(handle_, reply_.handle, 4);
  replyLength_ = 0;
  int rc = 0;
  // Too much to read away, so the unread bytes stay in the stream and the connection is given up.
  if (reply_.length > kRIOMaxDiscard) {
    failed_.store(true);
    return -1;
  }
  // Too large for replyBuffer_ but small enough to drain: the pieces overwrite each other and the
  // command fails, while the connection stays in step for the next one.
  if (reply_.length > static_cast<uint32_t>(kRIOMaxPayload)) {
    for (long left = reply_.length; left > 0;) {
      const long piece = std::min<long>(left, kRIOMaxPayload);
      if (ReadALL(replyBuffer_, piece) != 0) return -1;
      left -= piece;
    }
    rc = -1;
  } else if (reply_.length > 0) {
    if (ReadALL(replyBuffer_, reply_.length) != 0) return -1;
    replyLength_ = reply_.length;
  }
  // The payload is read before the status is looked at, so the next reply starts in step.
  if (reply_.status != 0) return static_cast<int>(reply_.status);
  return rc;
}

int RIOEndpoint::Write(const char* data, long length) {
  if (!Usable() || !data || length <= 0) return -1;
  long done = 0;
  bool idle = false;
  uint32_t idleSince = 0;
  uint32_t delay = 10;
  // Bounded: every round moves data, or the busy wait runs out.
  while (done < length) {
    const long chunk = std::min<long>(length - done, kRIOMaxPayload);
    const int rc = Transaction(kRIOWrite, reinterpret_cast<const uint8_t*>(data + done), chunk);
    if (rc != 0) return rc;
    // The printer may take only part of a chunk. If it takes 600 of 1000 bytes, done moves by 600
    // and the next round sends again from there.
    const long taken = RIOWriteTaken(replyBuffer_, replyLength_, chunk);
    if (taken < 0) return -1;
    if (taken == 0) {
      // A busy shared printer gets the patience of a busy printer command: asked again,
      // backing off to a second, until the busy wait has passed.
      if (!idle) idleSince = XTickCount();
      idle = true;
      if (rioCancel_.load() || IsCancel() || XTickCount() - idleSince >= static_cast<uint32_t>(busyWaitTicks_.load()))
        return -1;
      OVSleepTimeIncrease(&delay, 1000);
      continue;
    }
    // Progress ends the busy spell, so the next one gets the full wait and starts again at the
    // short delay.
    idle = false;
    delay = 10;
    done += taken;
  }
  return 0;
}

// length carries the capacity in and the count out. It is zeroed before the checks, so a failure
// after that reports no data.
int RIOEndpoint::Read(char* buffer, long* length, long) {
  if (length) {
    const long capacity = *length;
    *length = 0;
    if (!Usable() || !buffer || capacity < 1 || capacity > kRIOMaxPayload) return -1;
    uint8_t ask[4];
    plat::ByteWriter w(ask, sizeof ask);
    w.u32be(static_cast<uint32_t>(capacity));
    const int rc = Transaction(kRIORead, ask, sizeof ask);
    if (rc != 0) return rc;
    if (replyLength_ > capacity) return -1;
    if (replyLength_ > 0) std::memcpy(buffer, replyBuffer_, static_cast<size_t>(replyLength_));
    *length = replyLength_;
    return 0;
  }
  return -1;
}

int RIOEndpoint::DeviceID(char* buffer, long* length) {
  if (!buffer || !length) return -1;
  const long capacity = *length;
  *length = 0;
  if (capacity < 1 || capacity > kRIOMaxPayload) return -1;
  std::memset(buffer, 0, static_cast<size_t>(capacity));
  if (!Usable()) return -1;
  uint8_t control[8];
  plat::ByteWriter w(control, sizeof control);
  w.u32be(1);
  w.u32be(1024);
  const int rc = Transaction(kRIOControl, control, sizeof control);
  if (rc != 0) return rc;
  // The raw reply must fit the buffer; RIODeviceIDFromReply then also checks the room for its
  // two-byte prefix.
  if (replyLength_ > capacity) return -1;
  return RIODeviceIDFromReply(replyBuffer_, replyLength_, buffer, capacity, length);
}

int RIOEndpoint::SoftReset() {
  if (!Usable()) return -1;
  uint8_t control[8];
  plat::ByteWriter w(control, sizeof control);
  w.u32be(3);
  w.u32be(0);
  return Transaction(kRIOControl, control, sizeof control);
}

int RIOEndpoint::Close(long) {
  int rc = 0;
  // opened_ is cleared whatever the result, so the destructor does not send a second close after
  // an explicit one. The command has to come before Disconnect, which takes the socket away.
  if (opened_) {
    rc = Transaction(kRIOClose, nullptr, 0);
    opened_ = false;
  }
  Disconnect();
  rioCancel_.store(false);
  return rc;
}
