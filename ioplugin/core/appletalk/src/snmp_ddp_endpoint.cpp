/*
 * Carries out one SNMP request and reply at a time over DDP. Status and DeviceID give
 * StatusAndDeviceID to shared readers as a callback, while BiDCommunicate takes raw bytes; both
 * paths fill request_ under exchangeLock_ and leave sending, repeating and waiting to
 * SendDataWithReply. ReadComplete puts an accepted datagram in received_ and signals replyLock_,
 * which guards what it shares with the waiting exchange. Where both are held, exchangeLock_ is
 * taken before replyLock_. Open has to come first because it creates replyLock_, and Close deletes
 * it again.
 */
#include "ioplex/appletalk/snmp_ddp_endpoint.h"

#include <cstring>
#include <functional>
#include <new>

#include "ioplex/net/snmp_endpoint.h"
#include "plat/log.h"

namespace {

struct Locked {
  explicit Locked(CThread* t) : t(t) { t->Lock(); }
  ~Locked() { t->Unlock(); }
  CThread* t;
};

}  // namespace

SNMPDDPEndpoint::SNMPDDPEndpoint() : DDPEndpoint(kDDPTypeSNMP) {
  packet_ = new (std::nothrow) SNMPPacket;
  exchangeLock_ = new (std::nothrow) CThread(0);
  idLock_ = new (std::nothrow) CThread(0);
}

SNMPDDPEndpoint::~SNMPDDPEndpoint() {
  SNMPDDPEndpoint::Close();
  delete exchangeLock_;
  delete idLock_;
  delete packet_;
}

int SNMPDDPEndpoint::Open(const _XDDPAddress* printer, _XDDPAddress* local) {
  if (!printer || !packet_ || !exchangeLock_) return -1;
  _XDDPAddress target = *printer;
  target.socket = 8;
  {
    std::lock_guard<std::mutex> guard(replyLockGuard_);
    if (!replyLock_) replyLock_ = new (std::nothrow) CThread(1);
    if (!replyLock_ || replyLock_->InitCheck() != 0) return -1;
    replyLock_->ClearAllState();
  }
  // Close runs Cancel, and a cancel still set would stop the next exchange with -27 before its
  // first send.
  ClearCancel();
  if (DDPEndpoint::Open(&target, local) != 0) {
    SNMPDDPEndpoint::Close();
    return -1;
  }
  return 0;
}

int SNMPDDPEndpoint::SetupTargetAddress(const _XDDPAddress* address) {
  if (!address) return -50;
  _XDDPAddress target = *address;
  target.socket = 8;
  return DDPEndpoint::SetupTargetAddress(&target);
}

// Does not take exchangeLock_, because the exchange to be woken holds it until it returns.
int SNMPDDPEndpoint::Cancel() {
  DDPEndpoint::Cancel();
  if (exchangeLock_) {
    // An exchange on another thread waits on the reply slot: wake it.
    std::lock_guard<std::mutex> lock(replyLockGuard_);
    if (replyLock_) {
      Locked l(replyLock_);
      replyLock_->CancelOnly(0);
    }
  }
  return 0;
}

// A Status, DeviceID or raw exchange on another thread is woken, then Close waits for it to
// leave the exchange lock before the reply lock and the socket go.
int SNMPDDPEndpoint::Close() {
  SNMPDDPEndpoint::Cancel();
  if (exchangeLock_) exchangeLock_->Lock();
  DDPEndpoint::Close();
  {
    std::lock_guard<std::mutex> lock(replyLockGuard_);
    delete replyLock_;
    replyLock_ = nullptr;
  }
  if (exchangeLock_) exchangeLock_->Unlock();
  return 0;
}

uint16_t SNMPDDPEndpoint::GetRequestID() {
  if (!idLock_) return 1;
  Locked l(idLock_);
  requestID_ = requestID_ == 65535 ? 1 : static_cast<uint16_t>(requestID_ + 1);
  return requestID_;
}

int SNMPDDPEndpoint::ReadComplete(int, const _XDDPAddress*, const uint8_t* data, long length) {
  if (!replyLock_ || !data || length < 1 || length > kReplySize) return 0;
  Locked l(replyLock_);
  if (expecting_) {
    // While a match is wanted, a reply with another request ID, such as a late answer to an
    // earlier exchange, is dropped and the waiter is not woken.
    const uint8_t* id = SNMPPacket_GetRequestID(reinterpret_cast<const char*>(data), static_cast<int>(length), 0);
    if (SNMPPacket_CompareRequestID(id, expected_) != 0) return 0;
  }
  std::memcpy(received_, data, static_cast<size_t>(length));
  receivedLength_ = length;
  replyLock_->SignalOnly(0);
  return 0;
}

// The caller holds exchangeLock_ and has filled request_ and requestLength_. The same bytes go out
// on each try, so an answer to an earlier try also ends the wait. Returns 0 with the reply in
// reply_, -27 on cancel, otherwise -1.
int SNMPDDPEndpoint::SendDataWithReply(bool match, long tries, long timeoutMs) {
  if (!replyLock_) return -1;
  if (match) {
    const uint8_t* id = SNMPPacket_GetRequestID(reinterpret_cast<const char*>(request_), static_cast<int>(requestLength_), 0);
    // The first byte is the length of the ID and id[0] + 1 bytes are copied, so a length of sizeof
    // expected_ or more would overrun the array.
    if (!id || id[0] == 0 || id[0] >= sizeof expected_) return -1;
    Locked l(replyLock_);
    std::memcpy(expected_, id, id[0] + 1u);
  }
  Locked l(replyLock_);
  // Drops a signal left by a datagram that came in between exchanges; it would end the first wait
  // at once.
  replyLock_->ClearStateOnly(0);
  expecting_ = match;
  receivedLength_ = 0;
  // Values below 1 select 3000 ms and 6 tries, which is up to 18 seconds of waiting for replies.
  const int32_t perTry = timeoutMs < 1 ? 3000 : static_cast<int32_t>(timeoutMs > 600000 ? 600000 : timeoutMs);
  const long count = tries < 1 ? 6 : tries;
  int result = -1;
  for (long i = 0; i < count; ++i) {
    if (IsCancel()) {
      result = -27;
      break;
    }
    // ReadComplete needs this lock to store a reply, so it is not held during the send.
    replyLock_->Unlock();
    const int sent = Write(request_, requestLength_, perTry);
    replyLock_->Lock();
    if (sent != 0) {
      result = -1;
      break;
    }
    const int w = replyLock_->WaitOnly(0, perTry);
    if (w == 0 && receivedLength_ > 0) {
      std::memcpy(reply_, received_, static_cast<size_t>(receivedLength_));
      replyLength_ = receivedLength_;
      result = 0;
      break;
    }
    if (w == -27) {
      result = -27;
      break;
    }
  }
  expecting_ = false;
  return result;
}

int SNMPDDPEndpoint::BiDCommunicate(unsigned char match, ControlElement* element, long tries, long timeoutMs) {
  if (!exchangeLock_ || !packet_ || !element || !element->command || !element->reply) return -1;
  if (element->commandLength < 1 || element->replyLength < 1) return -1;
  if (element->commandLength > kRequestSize) return -1;
  const int64_t capacity = element->replyLength;
  Locked l(exchangeLock_);
  std::memcpy(request_, element->command, static_cast<size_t>(element->commandLength));
  requestLength_ = static_cast<long>(element->commandLength);
  element->replyLength = 0;
  const int r = SendDataWithReply(match == 1, tries, timeoutMs);
  if (r != 0) return r;
  // A larger reply is not cut to fit: replyLength stays 0 while the result is still 0, so callers
  // have to look at the length.
  if (replyLength_ <= capacity) {
    std::memcpy(element->reply, reply_, static_cast<size_t>(replyLength_));
    element->replyLength = replyLength_;
  }
  return 0;
}

// On entry *length is the size of buffer. It is zeroed before the exchange, so a failed exchange
// leaves 0. A cancel comes back as -1 here, whereas BiDCommunicate passes -27 on.
int SNMPDDPEndpoint::StatusAndDeviceID(const char* oid, char* buffer, long* length, long tries, long timeoutMs) {
  if (!packet_ || !exchangeLock_ || !length) return -1;
  const long capacity = *length;
  *length = 0;
  Locked l(exchangeLock_);
  std::memset(request_, 0, sizeof request_);
  std::memset(reply_, 0, sizeof reply_);
  if (packet_->SetpacketTable(GetRequestID(), kSNMPGetNextRequest, oid) != 0) return -1;
  int n = 0;
  if (packet_->Encode(reinterpret_cast<char*>(request_), &n, 0, sizeof request_) != 0) return -1;
  requestLength_ = n;
  if (SendDataWithReply(true, tries, timeoutMs) != 0) return -1;
  if (packet_->Decode(reinterpret_cast<const char*>(reply_), static_cast<int>(replyLength_), 0) != 0) {
    plat::logError("SNMP over DDP: reply not understood: " + packet_->lastError());
    return -1;
  }
  return IoplexSNMPCopyReplyValue(*packet_, oid, buffer, capacity, length);
}

int SNMPDDPEndpoint::Status(char* buffer) {
  return IoplexSNMPReadStatus(buffer, std::bind_front(&SNMPDDPEndpoint::StatusAndDeviceID, this));
}

int SNMPDDPEndpoint::DeviceID(char* buffer, long* length) {
  return IoplexSNMPReadDeviceID(buffer, length, std::bind_front(&SNMPDDPEndpoint::StatusAndDeviceID, this));
}
