/*
 * Runs both sides of ATP transactions over one DDP socket. ReadComplete sorts incoming packets by
 * function: responses fill the slots of the request that SendRequest waits on, while requests and
 * releases act on a list of records. A record is made by ReceiveRequest, handed out by GetRequest
 * and answered by SendResponse, which removes it when its transaction ends. The request lock
 * guards the requester fields and the response lock guards the list, and waiting threads are woken
 * through the slots of these locks. Open comes before any traffic, and a cancel lasts until the
 * next Open.
 */
#include "ioplex/appletalk/atp_endpoint.h"

#include <cstdint>
#include <cstring>
#include <new>
#include <span>
#include <string>

#include "plat/bytes.h"
#include "plat/log.h"

// One request from a peer, owned by the records_ list and guarded by the response lock. It goes
// from New to Responding when the answer starts and to Released when a release, timeout or cancel
// ends it. The pieces point into the data given to SendResponse and are not copied, which works
// because that call returns only after the transaction is over.
struct _ResponseTCB {
  enum State { New, Responding, Released };
  uint32_t identifier = 0;
  State state = New;
  bool given = false;  // handed out by GetRequest
  bool busy = false;   // its transaction runs
  _XDDPAddress requester{};
  uint8_t request[ATPEndpoint::kStoredPacketSize] = {};
  long requestLength = 0;
  uint8_t responseUser[4] = {};
  int packetCount = 1;
  const uint8_t* pieces[kATPMaxPackets] = {};
  long pieceLengths[kATPMaxPackets] = {};
  uint8_t sendBuffer[kATPHeaderSize + kATPMaxData] = {};
  _ResponseTCB* next = nullptr;

  // Read from the stored packet in wire order: bytes 0x12 0x34 give 0x1234.
  uint16_t tid() const { return static_cast<uint16_t>((request[2] << 8) | request[3]); }
  bool exactlyOnce() const { return (request[0] & kATPXO) != 0; }
  // This value changes while a response runs: ReceiveRequest stores the bitmap of a repeated
  // request here, and each sending round sets it to zero after reading it.
  uint8_t bitmap() const { return request[1]; }
};

namespace {

// Takes the whole control byte and masks it: 0x61 has timer code 1 and gives 60000 ms. Codes 0 and
// 5 to 7 fall to 30 seconds.
int32_t releaseWaitMs(uint8_t timerCode) {
  switch (timerCode & kATPTimerMask) {
    case 1: return 60000;
    case 2: return 120000;
    case 3: return 240000;
    case 4: return 480000;
    default: return 30000;
  }
}

struct Locked {
  explicit Locked(CThread& t) : t(t) { t.Lock(); }
  ~Locked() { t.Unlock(); }
  CThread& t;
};

}  // namespace

ATPEndpoint::ATPEndpoint(int kind) : DDPEndpoint(kind), packetDataSize_(ATPPacketDataSize(kind)) {}

// Closes while the locks and the record list still exist, since the base destructor runs after
// these members are gone.
ATPEndpoint::~ATPEndpoint() { ATPEndpoint::Close(); }

// Resets everything before the socket opens, so the first packet meets a clean state. The
// responding callback is dropped too, so SetupRespondingCallBack has to be called after Open, not
// before.
int ATPEndpoint::Open(const _XDDPAddress* target, _XDDPAddress* local) {
  state_ = RequestState::Idle;
  FreeRecords();
  cancel_.store(false);
  callback_ = nullptr;
  callbackContext_ = nullptr;
  if (!target) return -50;
  if (requestLock_.InitCheck() != 0 || responseLock_.InitCheck() != 0) return -108;
  requestLock_.ClearAllState();
  responseLock_.ClearAllState();
  const int r = DDPEndpoint::Open(target, local);
  if (r != 0) ATPEndpoint::Close();
  return r;
}

// Cancels first so that threads waiting in a transaction wake up. Records still in use stay in the
// list until their own transaction deletes them.
int ATPEndpoint::Close() {
  ATPEndpoint::Cancel();
  DDPEndpoint::Close();
  FreeRecords();
  return 0;
}

// The flag is set before the waits are cancelled: a call that clears an old signal checks the flag
// afterwards and cancels its slot again, so the cancel is not lost. The two locks are taken one
// after the other, never together.
int ATPEndpoint::Cancel() {
  cancel_.store(true);
  {
    Locked l(requestLock_);
    requestLock_.CancelOnly(0);
  }
  Locked l(responseLock_);
  responseLock_.CancelOnly(0);
  responseLock_.CancelOnly(1);
  return 0;
}

void ATPEndpoint::FreeRecords() {
  Locked l(responseLock_);
  // A record whose transaction still runs on another thread is freed by that transaction
  // when it wakes from the cancel.
  for (_ResponseTCB** link = &records_; *link;) {
    _ResponseTCB* r = *link;
    if (r->busy) {
      r->state = _ResponseTCB::Released;
      link = &r->next;
      continue;
    }
    *link = r->next;
    delete r;
  }
}

int ATPEndpoint::ResponseRecordCount() {
  Locked l(responseLock_);
  int n = 0;
  for (_ResponseTCB* r = records_; r; r = r->next) ++n;
  return n;
}

// Answers 0 even for a bad packet, because a non-zero answer would end the receive thread. The
// handlers get the raw packet with its header, so their lengths include those 8 bytes.
int ATPEndpoint::ReadComplete(int, const _XDDPAddress* source, const uint8_t* data, long length) {
  if (!source || !data || length < 1) return 0;
  ATPHeader header;
  std::span<const uint8_t> body;
  std::string why;
  if (!ReadATPPacket(std::span<const uint8_t>(data, static_cast<size_t>(length)), header, body, &why)) {
    plat::logError("ATP: packet from node " + std::to_string(source->node) + " socket " +
                   std::to_string(source->socket) + " dropped: " + why);
    return 0;
  }
  switch (header.control & kATPFunctionMask) {
    case kATPTRel: ReceiveTRelease(source, data, length); break;
    case kATPTResp: ReceiveResponse(source, data, length); break;
    case kATPTReq: ReceiveRequest(source, data, length); break;
    default: break;  // function 0 is no ATP packet of ours
  }
  return 0;
}

// ---- requester ----

int ATPEndpoint::SendRequest(const _XDDPAddress* target, const uint8_t userBytes[4], const void* data, long length,
                             uint8_t userBytesOut[4], void* reply, long* replyLength, bool exactlyOnce, int timerCode,
                             long timeoutSeconds, long retries) {
  if (!target || length < 0 || length > packetDataSize_ || (length > 0 && !data)) return -1;
  // Without a usable reply area the capacity is 0, and a response that carries data then fails as
  // too large.
  const long capacity = replyLength && *replyLength > 0 && reply ? *replyLength : 0;
  requestLock_.Lock();
  requestLock_.ClearStateOnly(0);
  if (cancel_.load()) requestLock_.CancelOnly(0);
  state_ = RequestState::Idle;
  requestTarget_ = *target;
  std::memset(received_, 0, sizeof received_);
  std::memset(lengths_, 0, sizeof lengths_);
  eomSeen_ = false;
  control_ = static_cast<uint8_t>(kATPTReq | (exactlyOnce ? kATPXO : 0) | (timerCode & kATPTimerMask));
  tid_ = GetATPTransactionID();
  if (userBytes) std::memcpy(user_, userBytes, 4);
  else std::memset(user_, 0, 4);
  requestLength_ = length;
  if (length) std::memcpy(requestData_, data, static_cast<size_t>(length));
  // The bitmap has 8 bits: a larger reply area than 8 packets cannot be asked for.
  long expected = (capacity + packetDataSize_ - 1) / packetDataSize_;
  // With 512-byte packets, an area of 1500 bytes gives (1500 + 511) / 512 = 3 packets. An area of
  // 0 still expects one, as the user bytes come in a response packet.
  if (expected < 1) expected = 1;
  if (expected > kATPMaxPackets) expected = kATPMaxPackets;
  expected_ = static_cast<int>(expected);
  const long ms = timeoutSeconds * 1000;
  // A timeout of zero or less becomes 1 ms, and a very long one is held at the int32 limit.
  tryTimeoutMs_ = ms <= 0 ? 1 : (ms > INT32_MAX ? INT32_MAX : static_cast<int32_t>(ms));
  // Retries come on top of the first send: 4 retries make 5 tries, and a negative count makes one.
  triesLeft_ = (retries < 0 ? 0 : retries) + 1;
  int result = SendRequestTransaction();
  if (result == 0) {
    // Packet 0 is sure to be real here: the end-of-message fill in ReceiveResponse marks just
    // higher numbers, so a response cannot complete without it.
    if (userBytesOut) std::memcpy(userBytesOut, store_[0] + 4, 4);
    long total = 0;
    for (int i = 0; i < expected_ && result == 0; ++i) {
      // Slots filled in after the end of the message have length 0, and packets with a header
      // alone add no data either.
      if (!received_[i] || lengths_[i] <= static_cast<long>(kATPHeaderSize)) continue;
      const long n = lengths_[i] - static_cast<long>(kATPHeaderSize);
      // Earlier packets may already be in the caller's area at this point; the length is still
      // reported as 0.
      if (total + n > capacity) {
        result = -1;
        break;
      }
      std::memcpy(static_cast<uint8_t*>(reply) + total, store_[i] + kATPHeaderSize, static_cast<size_t>(n));
      total += n;
    }
    if (replyLength) *replyLength = result == 0 ? total : 0;
  } else if (replyLength) {
    *replyLength = 0;
  }
  state_ = RequestState::Idle;
  requestLock_.Unlock();
  return result;
}

// Caller holds the request lock.
int ATPEndpoint::SendRequestTransaction() {
  // A try that times out leads to another request for the packets still missing, whereas a failed
  // send ends the loop at once.
  while (triesLeft_ > 0) {
    --triesLeft_;
    const int sent = SendTReqToDDP();
    if (sent != 0) return sent;
    const int w = requestLock_.WaitOnly(0, tryTimeoutMs_);
    // The state is looked at before the wait result, so a response that completed just as the wait
    // timed out or was cancelled still counts.
    if (state_ == RequestState::Complete || state_ == RequestState::Released) {
      if (control_ & kATPXO) {
        // The result is not needed: the caller has its data, and a responder that misses the
        // release gives up after its own timer.
        SendTReleaseToDDP();
        state_ = RequestState::Released;
      }
      return 0;
    }
    if (w == -27 || cancel_.load()) return -27;
  }
  return -1;
}

int ATPEndpoint::SendTReqToDDP() {
  // Removes a signal left from an earlier try, which would end the next wait too soon. Clearing
  // also wipes a cancel, so that is set again from the flag.
  requestLock_.ClearStateOnly(0);
  if (cancel_.load()) requestLock_.CancelOnly(0);
  ATPHeader h;
  h.control = control_;
  // Asks just for what is missing: with 3 packets expected and packet 1 already here, the bitmap
  // is binary 101, or 5.
  for (int i = 0; i < expected_; ++i)
    if (!received_[i]) h.bitmap = static_cast<uint8_t>(h.bitmap | (1u << i));
  h.tid = tid_;
  std::memcpy(h.user, user_, 4);
  const auto packet = WriteATPPacket(h, std::span<const uint8_t>(requestData_, static_cast<size_t>(requestLength_)));
  if (state_ != RequestState::Receiving) state_ = RequestState::Sent;
  return Write(&requestTarget_, packet.data(), static_cast<long>(packet.size()), 0) == 0 ? 0 : -1;
}

int ATPEndpoint::SendTReleaseToDDP() {
  ATPHeader h;
  h.control = kATPTRel;
  h.tid = tid_;
  const auto packet = WriteATPPacket(h, {});
  return Write(&requestTarget_, packet.data(), static_cast<long>(packet.size()), 0) == 0 ? 0 : -1;
}

void ATPEndpoint::ReceiveResponse(const _XDDPAddress* source, const uint8_t* packet, long length) {
  // Bounds the copy below: 8 + 578 = 586 bytes fit a 588-byte slot.
  if (length < static_cast<long>(kATPHeaderSize) || length > static_cast<long>(kATPHeaderSize + kATPMaxData)) return;
  Locked l(requestLock_);
  if (state_ != RequestState::Sent && state_ != RequestState::Receiving) return;
  // Only the asked socket answers its transaction.
  if (source->node != requestTarget_.node || source->socket != requestTarget_.socket ||
      (XDDPAddressNetwork(requestTarget_) != 0 && source->net != requestTarget_.net))
    return;
  const uint16_t tid = static_cast<uint16_t>((packet[2] << 8) | packet[3]);
  const int seq = packet[1];
  // Drops answers to an earlier transaction and sequence numbers that were not asked for, which
  // also keeps the array indexes in range.
  if (tid != tid_ || seq >= expected_ || seq > 7) return;
  if (length - static_cast<long>(kATPHeaderSize) > packetDataSize_) return;
  state_ = RequestState::Receiving;
  // A packet that comes twice keeps its first copy.
  if (!received_[seq]) {
    received_[seq] = true;
    lengths_[seq] = length;
    std::memcpy(store_[seq], packet, static_cast<size_t>(length));
  }
  // The end of the message means that higher packets will not come, so they are marked received
  // with length 0. With 8 expected and the end flag on packet 2, slots 3 to 7 are filled, and the
  // response completes once 0 and 1 are here. The last packet asked for counts as the end even
  // without the flag.
  if (((packet[0] & kATPEOM) && !eomSeen_) || seq + 1 == expected_) {
    for (int i = seq + 1; i < kATPMaxPackets; ++i) {
      if (!received_[i]) {
        received_[i] = true;
        lengths_[i] = 0;
      }
    }
    eomSeen_ = true;
  }
  if (!eomSeen_) return;
  for (int i = 0; i < expected_; ++i)
    if (!received_[i]) return;
  // Either state makes later packets bounce off the check at the top. Complete tells
  // SendRequestTransaction that a release is still owed.
  state_ = (control_ & kATPXO) ? RequestState::Complete : RequestState::Released;
  requestLock_.SignalOnly(0);
}

// Sends once and waits for no answer. It leaves the requester's fields and lock alone, so it does
// not disturb a request waiting in SendRequest.
int ATPEndpoint::SendTickle(const _XDDPAddress* address, uint8_t connectionID) {
  if (!address) return -50;
  ATPHeader h;
  h.control = kATPTReq;
  h.bitmap = 0x01;
  h.tid = GetATPTransactionID();
  h.user[0] = connectionID;
  h.user[1] = kPAPTickle;
  const auto packet = WriteATPPacket(h, {});
  return Write(address, packet.data(), static_cast<long>(packet.size()), 0);
}

// ---- responder ----

_ResponseTCB* ATPEndpoint::FindRecord(const _XDDPAddress& source, uint16_t tid) {
  // Callers hold the response lock. Address and transaction ID are compared together because two
  // peers may use the same ID.
  for (_ResponseTCB* r = records_; r; r = r->next)
    if (XDDPAddressEqual(r->requester, source) && r->tid() == tid) return r;
  return nullptr;
}

// Adds a new request to the list or treats it as a repeat of a known one. A repeat of an
// exactly-once request being answered replaces the bitmap and wakes the sender, which resends the
// packets named there; other repeats are dropped while the record exists. Once it is gone, the
// same packet counts as a new request.
void ATPEndpoint::ReceiveRequest(const _XDDPAddress* source, const uint8_t* packet, long length) {
  if (length < static_cast<long>(kATPHeaderSize) || length > kStoredPacketSize) return;
  Locked l(responseLock_);
  const uint16_t tid = static_cast<uint16_t>((packet[2] << 8) | packet[3]);
  if (_ResponseTCB* known = FindRecord(*source, tid)) {
    if (known->state == _ResponseTCB::Responding && known->exactlyOnce()) {
      known->request[1] = packet[1];
      responseLock_.SignalOnly(0);
    }
    return;
  }
  int count = 0;
  // Ends at the last link, so records stay in order of arrival and GetRequest hands out the oldest
  // first.
  _ResponseTCB** tail = &records_;
  while (*tail) {
    ++count;
    tail = &(*tail)->next;
  }
  // A peer that floods us with requests must not grow the list without end.
  if (count >= kMaxResponseRecords) return;
  auto* record = new (std::nothrow) _ResponseTCB;
  if (!record) return;
  record->identifier = nextRecordID_++;
  record->requester = *source;
  std::memcpy(record->request, packet, static_cast<size_t>(length));
  record->requestLength = length;
  // Just the first record in the responding state is offered. The callback runs with the response
  // lock held and gets whole packets with their headers, valid during the call.
  if (callback_ && record->exactlyOnce()) {
    for (_ResponseTCB* r = records_; r; r = r->next) {
      if (r->state != _ResponseTCB::Responding) continue;
      if (callback_(callbackContext_, r->request, r->requestLength, record->request, record->requestLength)) {
        r->state = _ResponseTCB::Released;
        responseLock_.SignalOnly(0);
      }
      break;
    }
  }
  *tail = record;
  responseLock_.SignalOnly(1);
}

void ATPEndpoint::ReceiveTRelease(const _XDDPAddress* source, const uint8_t* packet, long length) {
  if (length < static_cast<long>(kATPHeaderSize)) return;
  Locked l(responseLock_);
  const uint16_t tid = static_cast<uint16_t>((packet[2] << 8) | packet[3]);
  _ResponseTCB* r = FindRecord(*source, tid);
  // A release counts only while the answer is under way; one that comes at another time, or from
  // another address, changes nothing.
  if (r && r->exactlyOnce() && r->state == _ResponseTCB::Responding) {
    r->state = _ResponseTCB::Released;
    responseLock_.SignalOnly(0);
  }
}

// Taking a request does not remove its record: it fills one of the 32 places until SendResponse or
// ClearReceiveRequest is called with its identifier.
int ATPEndpoint::GetRequest(uint32_t* identifier, uint8_t userBytes[4], void* data, long* length) {
  if (!identifier || !userBytes) return -50;
  Locked l(responseLock_);
  // Each pass waits for a signal; a bound on passes keeps a storm of stale wake-ups finite.
  for (long pass = 0; pass < 1000000; ++pass) {
    if (cancel_.load()) return -1;
    for (_ResponseTCB* r = records_; r; r = r->next) {
      if (r->state != _ResponseTCB::New || r->given) continue;
      r->given = true;
      *identifier = r->identifier;
      std::memcpy(userBytes, r->request + 4, 4);
      long n = r->requestLength - static_cast<long>(kATPHeaderSize);
      // A missing or zero length means a full packet, so data must then have room for
      // PacketDataSize() bytes. Data beyond the capacity is cut without an error.
      long capacity = length && *length > 0 ? *length : packetDataSize_;
      if (capacity > packetDataSize_) capacity = packetDataSize_;
      if (n > capacity) n = capacity;
      if (!data) n = 0;
      if (n > 0) std::memcpy(data, r->request + kATPHeaderSize, static_cast<size_t>(n));
      if (length) *length = n;
      return 0;
    }
    if (responseLock_.WaitOnly(1, 0) == -27) return -1;
  }
  return -1;
}

// Blocks until the transaction is over, which for an exactly-once request means a release, a
// cancel or the end of the release time. The data must stay valid and unchanged until then. A
// second call for a record already being answered gets -50.
int ATPEndpoint::SendResponse(uint32_t identifier, const uint8_t userBytes[4], const void* data, long length) {
  responseLock_.Lock();
  responseLock_.ClearStateOnly(0);
  if (cancel_.load()) responseLock_.CancelOnly(0);
  _ResponseTCB* record = nullptr;
  for (_ResponseTCB* r = records_; r; r = r->next)
    if (r->identifier == identifier) record = r;
  if (!record || length < 0 || length > kATPMaxPackets * packetDataSize_ || (length > 0 && !data) || record->busy) {
    responseLock_.Unlock();
    return -50;
  }
  if (userBytes) std::memcpy(record->responseUser, userBytes, 4);
  const auto* bytes = static_cast<const uint8_t*>(data);
  int count = 0;
  long at = 0;
  // Runs at least once, so an empty response still sends one packet with the user bytes. At 512
  // bytes a packet, 1100 bytes become 512, 512 and 76.
  do {
    const long n = length - at > packetDataSize_ ? packetDataSize_ : length - at;
    record->pieces[count] = bytes ? bytes + at : nullptr;
    record->pieceLengths[count] = n;
    ++count;
    at += n;
  } while (at < length && count < kATPMaxPackets);
  record->packetCount = count;
  const int r = SendResponseTransaction(record);
  responseLock_.Unlock();
  return r;
}

// Caller holds the response lock; it is let go while a packet is sent.
int ATPEndpoint::SendResponseTransaction(_ResponseTCB* record) {
  // While this is set, FreeRecords and ClearReceiveRequest mark the record instead of deleting it,
  // which keeps the pointer valid whenever the lock is let go.
  record->busy = true;
  const int32_t releaseWait = releaseWaitMs(record->request[0]);
  // Each round sends what the bitmap asks for, then waits for a release or a repeated
  // request; every wait is bounded by the release time, so the rounds end.
  for (int round = 0; round < 4096; ++round) {
    // Three packets give the mask 7, so a peer that asks for all eight with 0xFF is sent just the
    // three that exist.
    const uint8_t mask = static_cast<uint8_t>(record->packetCount >= 8 ? 0xFF : (1u << record->packetCount) - 1);
    const uint8_t wanted = static_cast<uint8_t>(record->bitmap() & mask);
    if (record->state == _ResponseTCB::New) {
      if (wanted == 0) break;  // nothing asked for: the transaction is over
      record->state = _ResponseTCB::Responding;
    }
    // Cleared before sending, so a repeat that arrives during the unlocked sends is kept for the
    // next round. A wake-up without a new bitmap then sends nothing.
    record->request[1] = 0;
    for (int i = 0; i < record->packetCount; ++i) {
      if (!(wanted & (1u << i))) continue;
      ATPHeader h;
      h.control = static_cast<uint8_t>(kATPTResp | (i == record->packetCount - 1 ? kATPEOM : 0));
      h.bitmap = static_cast<uint8_t>(i);
      h.tid = record->tid();
      std::memcpy(h.user, record->responseUser, 4);
      plat::ByteWriter w(record->sendBuffer, sizeof record->sendBuffer);
      w.u8(h.control);
      w.u8(h.bitmap);
      w.u16be(h.tid);
      w.bytes(h.user, 4);
      if (record->pieceLengths[i] > 0) w.bytes(record->pieces[i], static_cast<size_t>(record->pieceLengths[i]));
      const _XDDPAddress to = record->requester;
      const long n = static_cast<long>(w.size());
      // The packet and address are copied to the stack so that the send uses nothing shared while
      // the lock is open.
      uint8_t packet[sizeof record->sendBuffer];
      std::memcpy(packet, record->sendBuffer, static_cast<size_t>(n));
      responseLock_.Unlock();
      Write(&to, packet, n, 0);
      responseLock_.Lock();
    }
    // Without exactly-once there is no release to wait for, and one round ends the transaction.
    if (!record->exactlyOnce()) break;
    // A release or cancel may have come while the lock was open during the sends.
    if (record->state != _ResponseTCB::Responding) break;
    const int w = responseLock_.WaitOnly(0, releaseWait);
    if (w != 0) record->state = _ResponseTCB::Released;
    if (record->state != _ResponseTCB::Responding) break;
  }
  record->busy = false;
  // The link is searched for afresh because neighbouring records may have come or gone while the
  // lock was open.
  for (_ResponseTCB** link = &records_; *link; link = &(*link)->next) {
    if (*link == record) {
      *link = record->next;
      delete record;
      break;
    }
  }
  // 0 says that the transaction ended, not that the peer received the response.
  return 0;
}

// Looks without taking the request. Bytes 4 and 5 of the packet are the first two user bytes,
// behind control, bitmap and the two ID bytes.
bool ATPEndpoint::HasNewRequest(uint8_t user0, uint8_t user1) {
  Locked l(responseLock_);
  for (_ResponseTCB* r = records_; r; r = r->next)
    if (r->state == _ResponseTCB::New && !r->given && r->request[4] == user0 && r->request[5] == user1) return true;
  return false;
}

void ATPEndpoint::SetupRespondingCallBack(ATPRespondingCallBack callback, void* context) {
  // The lock makes callback and context change as a pair for ReceiveRequest.
  Locked l(responseLock_);
  callback_ = callback;
  callbackContext_ = context;
}

// Gives up a request that will not be answered and frees its place in the list. An unknown
// identifier does nothing.
void ATPEndpoint::ClearReceiveRequest(uint32_t identifier) {
  Locked l(responseLock_);
  for (_ResponseTCB** link = &records_; *link; link = &(*link)->next) {
    _ResponseTCB* r = *link;
    if (r->identifier != identifier) continue;
    if (r->busy) {
      r->state = _ResponseTCB::Released;  // its transaction frees it
      responseLock_.SignalOnly(0);
    } else {
      *link = r->next;
      delete r;
    }
    return;
  }
}
