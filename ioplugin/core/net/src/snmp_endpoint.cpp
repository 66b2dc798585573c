/*
 * Asks a printer over SNMP for its status and device ID, and tunnels commands to it as extra parts
 * of an object identifier. An exchange encodes into send_, sends until an answer comes or the
 * tries run out, and reads into reply_; these buffers and packet_ are shared, so exchangeLock_ is
 * held from start to finish. The tunnel functions at the end know no socket: they work through a
 * transport callback, which TunnelCommand fills with BiDCommunicate. Replies are matched first by
 * request ID and then by object name.
 */
#include "ioplex/net/snmp_endpoint.h"

#include <cstring>
#include <functional>
#include <new>

#include "ioplex/net/net_settings.h"
#include "ioplex/ticks.h"
#include "plat/clock.h"
#include "plat/log.h"

std::string IoplexSNMPOIDPrefix() { return "1.3.6.1.4.1." + std::to_string(IoplexEnterpriseNumber()); }
// The blank after the full stop is harmless: both SNMPStrToOID and CompareOIDStrAndOID skip blanks
// around separators.
std::string IoplexSNMPDeviceIDOID() { return IoplexSNMPOIDPrefix() + ".1.2.2. 1.1.1.1"; }
std::string IoplexSNMPStatusOID() { return IoplexSNMPOIDPrefix() + ".1.2.2. 1.1.1.4"; }
std::string IoplexSNMPStatus5OID() { return IoplexSNMPOIDPrefix() + ".1.2.2.1.1.1.5"; }
std::string IoplexSNMPTunnelOID() { return IoplexSNMPOIDPrefix() + ".1.2.2.44.1.1.2"; }
std::string IoplexSNMPPowerOID1() { return IoplexSNMPOIDPrefix() + ".1.1.3.1.32.4.1.2.1"; }
std::string IoplexSNMPPowerOID2() { return IoplexSNMPOIDPrefix() + ".1.1.3.1.32.2.1.8.1"; }

int IoplexSNMPCopyReplyValue(SNMPPacket& packet, const char* oid, char* output, long capacity, long* length) {
  const IoplexsnmpPack* pack = packet.GetPack();
  if (pack->errorStatus != 0 || pack->errorIndex != 0) return -1;
  const IoplexsnmpBinding* b = packet.GetBinding(0);
  // A printer without the object answers the next one after it: that is not our value.
  if (!b || !CompareOIDStrAndOID(oid, b->subids, b->count)) return -1;
  // An empty value is a success that leaves *length alone, so the caller must have zeroed it, as
  // StatusAndDeviceID does.
  if (b->valueLength == 0) return 0;
  if (b->valueLength < 0 || b->valueLength > capacity || !output) return -1;
  // The bytes are copied as they are, with no NUL added after them.
  std::memcpy(output, b->value.bytes, static_cast<size_t>(b->valueLength));
  *length = b->valueLength;
  return 0;
}

int IoplexSNMPReadStatus(char* buffer, const IoplexSNMPGetNext& getNext) {
  if (!buffer) return -1;
  // The caller's buffer must hold 256 bytes; no size is passed in and the length of the value is
  // not handed back.
  long length = 256;
  return getNext(IoplexSNMPStatusOID().c_str(), buffer, &length, 0, 0) == 0 ? 0 : -1;
}

int IoplexSNMPReadDeviceID(char* buffer, long* length, const IoplexSNMPGetNext& getNext) {
  if (!buffer || !length || *length <= 2) return -1;
  const long capacity = *length;
  // Two bytes are kept free in front for a big-endian length that counts itself. A 300-byte value
  // gives total 302, or 0x012E, stored as 0x01 and 0x2E.
  long got = capacity - 2;
  if (getNext(IoplexSNMPDeviceIDOID().c_str(), buffer + 2, &got, 5, 0) == 0 && got >= 1) {
    const long total = got + 2;
    buffer[0] = static_cast<char>((total >> 8) & 0xFF);
    buffer[1] = static_cast<char>(total & 0xFF);
    *length = total;
    return 0;
  }
  // A failed exchange may have left part of a value behind, so the whole buffer is cleared.
  std::memset(buffer, 0, static_cast<size_t>(capacity));
  *length = 0;
  return -1;
}

namespace {

// Holds a CThread's lock for a scope, so each early return in the exchange methods releases it.
// The pointer is used without a test, so callers check it first. Copying is deleted because a copy
// would unlock a second time.
class Locked {
 public:
  explicit Locked(CThread* t) : t_(t) { t_->Lock(); }
  ~Locked() { t_->Unlock(); }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

 private:
  CThread* t_;
};

// A reply the codec could not read: said once here, answered as a failed exchange.
int badReply(const SNMPPacket& packet) {
  plat::logError("SNMP: reply not understood: " + packet.lastError());
  return -1;
}

}  // namespace

SNMPEndpoint::SNMPEndpoint(unsigned int extraSeconds) : extraSeconds_(extraSeconds) {
  // An allocation that fails leaves a null member. Open and the exchange methods test for that and
  // return -1, since a constructor has no result to give.
  exchangeLock_ = new (std::nothrow) CThread(1);
  requestIDLock_ = new (std::nothrow) CThread(1);
  packet_ = new (std::nothrow) SNMPPacket;
  ClearBuffers();
  std::memset(scratch_, 0, sizeof scratch_);
}

SNMPEndpoint::~SNMPEndpoint() {
  UDPEndpoint::Close();
  delete packet_;
  delete requestIDLock_;
  delete exchangeLock_;
}

void SNMPEndpoint::ClearBuffers() {
  std::memset(send_, 0, sizeof send_);
  std::memset(reply_, 0, sizeof reply_);
}

int SNMPEndpoint::GetRequestID() {
  // Without the lock the counter is left alone and the fixed number 512 is given out.
  if (!requestIDLock_) return 512;
  Locked lock(requestIDLock_);
  ++requestCounter_;
  // Keeps numbers at 512 or above: a counter at 0 goes to 1, is lifted to 512, and the next call
  // gives 513.
  if (requestCounter_ < 512) requestCounter_ = 512;
  return requestCounter_;
}

int SNMPEndpoint::Open(tcpip_addrlist_t* list, unsigned char stopAtFirst) {
  if (!list || !exchangeLock_ || !requestIDLock_ || !packet_) return -1;
  // The port is looked up at each open, so a replacement set through IoplexSetServicePort takes
  // effect at the next one.
  return UDPEndpoint::Open(IoplexServicePort(kIoplexSNMPPort), list, stopAtFirst, 0);
}

int SNMPEndpoint::ExchangeTries(long tries, long timeoutMs) const {
  if (timeoutMs < 1) timeoutMs = 3000;
  if (tries < 1) tries = 6;
  if (extraSeconds_ != 0) {
    const long extraMs = static_cast<long>(extraSeconds_) * 1000;
    // The extra time becomes more tries, rounded up. With 10 extra seconds and a 3000 ms timeout,
    // (10000 + 2999) / 3000 gives 4, so the default 6 tries become 10.
    tries += (extraMs + timeoutMs - 1) / timeoutMs;
  }
  return static_cast<int>(tries);
}

int SNMPEndpoint::ReadLocal(const uint8_t* requestID, char* buffer, long* length, long timeoutMs) {
  // With no ID to match, the first datagram that arrives is taken as the answer.
  if (!requestID) return Read(buffer, length, timeoutMs, nullptr);
  const long capacity = *length;
  // One deadline covers the whole wait, so a stream of stray datagrams cannot keep extending it.
  const plat::Duration deadline = plat::deadlineAfter(std::chrono::milliseconds(timeoutMs));
  for (;;) {
    // Rounded up, so a remainder below a millisecond still gets a last read and does not count as
    // run out.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - plat::now()).count();
    if (left <= 0) return 60;
    *length = capacity;
    // Read puts the datagram's size in *length, which is why the capacity is restored before each
    // round.
    const int r = Read(buffer, length, static_cast<long>(left), nullptr);
    if (r != 0) return r;
    const uint8_t* got = SNMPPacket_GetRequestID(buffer, static_cast<int>(*length), 0);
    if (SNMPPacket_CompareRequestID(requestID, got) == 0) return 0;
    // A late reply to an earlier request, or a stray datagram: keep waiting.
    *length = 0;
  }
}

int SNMPEndpoint::SendDataWithReply(unsigned char matchRequestID, const char* message, int length,
                                    char* reply, long* replyLength, long tries, long timeoutMs) {
  if (!message || length <= 0 || !reply || !replyLength || *replyLength <= 0) return -1;
  const int count = ExchangeTries(tries, timeoutMs);
  // ExchangeTries applies the same default, but only to its own copy of the value.
  if (timeoutMs < 1) timeoutMs = 3000;
  const uint8_t* id = nullptr;
  if (matchRequestID) {
    // id points into message, so the message has to stay unchanged until the loop ends.
    id = SNMPPacket_GetRequestID(message, length, 0);
    if (!id) return -1;
  }
  const long capacity = *replyLength;
  int r = -1;
  for (int i = 0; i < count; ++i) {
    if (IsCancel()) return -1;
    r = Write(message, length, timeoutMs);
    if (r == 0) {
      if (IsCancel()) return -1;
      *replyLength = capacity;
      r = ReadLocal(id, reply, replyLength, timeoutMs);
    }
    // Only 60, a timeout, leads to another send. Success and any other error end the loop, and
    // such an error is returned as -1.
    if (r != 60) break;
  }
  if (r != 0) *replyLength = 0;
  return r == 0 || r == 60 ? r : -1;
}

int SNMPEndpoint::StatusAndDeviceID(const char* oid, char* output, long* length, long tries,
                                    long timeoutMs) {
  if (!exchangeLock_ || !packet_ || !output || !length) return -1;
  const long capacity = *length;
  *length = 0;
  // Held until the value is copied out, because another exchange would overwrite packet_, send_
  // and reply_. GetRequestID uses a lock of its own, so calling it in here cannot deadlock.
  Locked lock(exchangeLock_);
  ClearBuffers();
  if (packet_->SetpacketTable(GetRequestID(), kSNMPGetNextRequest, oid) != 0) return -1;
  int n = 0;
  if (packet_->Encode(send_, &n, 0, sizeof send_) != 0) return -1;
  long replyLength = sizeof reply_;
  if (SendDataWithReply(1, send_, n, reply_, &replyLength, tries, timeoutMs) != 0) return -1;
  if (packet_->Decode(reply_, static_cast<int>(replyLength), 0) != 0) return badReply(*packet_);
  return IoplexSNMPCopyReplyValue(*packet_, oid, output, capacity, length);
}

int SNMPEndpoint::Status(char* buffer) {
  // The lock is taken inside the bound call, so none may be held around it here.
  return IoplexSNMPReadStatus(buffer, std::bind_front(&SNMPEndpoint::StatusAndDeviceID, this));
}

int SNMPEndpoint::DeviceID(char* buffer, long* length) {
  return IoplexSNMPReadDeviceID(buffer, length, std::bind_front(&SNMPEndpoint::StatusAndDeviceID, this));
}

// Only tells whether the printer answers with its device ID: the value lands in scratch_ and is
// not handed on. It asks for 4 tries, plus those for extra seconds, and the 0 picks the default
// timeout.
int SNMPEndpoint::Query() {
  long length = sizeof scratch_;
  return StatusAndDeviceID(IoplexSNMPDeviceIDOID().c_str(), scratch_, &length, 4, 0);
}

int SNMPEndpoint::BiDCommunicate(unsigned char matchRequestID, ControlElement* element, long tries,
                                 long timeoutMs) {
  if (!exchangeLock_ || !packet_ || !element || !element->command || !element->reply) return -1;
  if (element->commandLength < 1 || element->commandLength > kSNMPSendBufferSize) return -1;
  if (element->replyLength <= 0) return -1;
  // replyLength is the capacity on entry and the size on return. It is saved here and zeroed
  // before sending, so a failed exchange reports an empty reply.
  const int64_t capacity = element->replyLength;
  Locked lock(exchangeLock_);
  ClearBuffers();
  std::memcpy(send_, element->command, static_cast<size_t>(element->commandLength));
  element->replyLength = 0;
  long replyLength = sizeof reply_;
  const int r = SendDataWithReply(matchRequestID, send_, static_cast<int>(element->commandLength),
                                  reply_, &replyLength, tries, timeoutMs);
  // A reply larger than the caller's room is refused, not cut, and a timeout becomes -1 here as
  // well.
  if (r != 0 || replyLength < 1 || replyLength > capacity) return -1;
  std::memcpy(element->reply, reply_, static_cast<size_t>(replyLength));
  element->replyLength = replyLength;
  return 0;
}

int SNMPEndpoint::SendAndReplyDataWithOIDs(long tag, const char* oid, int extra, long tries,
                                           long timeoutMs, IoplexsnmpBindingValueInfo* value,
                                           unsigned char checkReply, unsigned char matchRequest,
                                           IoplexsnmpBindingValueInfo* reply) {
  if (!exchangeLock_ || !packet_ || !oid) return -1;
  Locked lock(exchangeLock_);
  ClearBuffers();
  if (packet_->SetPacketTableWithOIDs(GetRequestID(), static_cast<int>(tag), oid, extra, value) != 0)
    return -1;
  int n = 0;
  // A request too large for the send buffer is refused here.
  if (packet_->Encode(send_, &n, 0, sizeof send_) != 0) return -1;
  long replyLength = sizeof reply_;
  const int r = SendDataWithReply(matchRequest, send_, n, reply_, &replyLength, tries, timeoutMs);
  // A timeout keeps its own result, 60. With checkReply set, -1000 means the printer reported an
  // error and -1001 that it answered for another object; other failures give -1.
  if (r == 60) return 60;
  if (r != 0) return -1;
  if (packet_->Decode(reply_, static_cast<int>(replyLength), 0) != 0) return badReply(*packet_);
  const IoplexsnmpPack* pack = packet_->GetPack();
  const IoplexsnmpBinding* b = packet_->GetBinding(0);
  if (checkReply) {
    if (pack->errorStatus != 0 || pack->errorIndex != 0) return -1000;
    if (matchRequest && (!b || !CompareOIDStrAndOID(oid, b->subids, b->count))) return -1001;
  }
  if (reply && b) {
    reply->valueType = b->valueType;
    reply->valueLength = b->valueLength;
    // The whole value area is copied whatever the type, so valueType and valueLength decide how
    // much of it means something.
    std::memcpy(reply->value, b->value.bytes, sizeof reply->value);
  }
  return 0;
}

// The endpoint keeps ownership, and the next exchange overwrites the contents.
SNMPPacket* SNMPEndpoint::GetSNMPPacket() { return packet_; }

IoplexsnmpPack* SNMPEndpoint::GetSNMPPack() { return packet_ ? packet_->GetPack() : nullptr; }

int SNMPEndpoint::TunnelCommand(ControlElement* element, bool busyRetry, long tries, long timeoutMs) {
  // A packet of its own, because the busy retries sleep between rounds. BiDCommunicate takes the
  // exchange lock for one round at a time, so other requests can run during those sleeps.
  SNMPPacket* packet = new (std::nothrow) SNMPPacket;
  if (!packet) return -1;
  const int r = SNMPTunnelCommand(
      packet, [this] { return GetRequestID(); },
      [&](const char* message, int length, char* reply, long* replyLength) {
        ControlElement e{reinterpret_cast<const uint8_t*>(message), length,
                         reinterpret_cast<uint8_t*>(reply), *replyLength};
        const int rc = BiDCommunicate(1, &e, tries, timeoutMs);
        *replyLength = rc == 0 ? static_cast<long>(e.replyLength) : 0;
        return rc;
      },
      element, busyRetry);
  delete packet;
  return r;
}

// ---- tunnel ----

int SNMPTunnelBuildRequest(SNMPPacket* packet, int requestID, const uint8_t* command, long length,
                           char* output, int* outputLength, int capacity) {
  if (!packet || !command || length < 1 || length > kSNMPMaxTail || !output || !outputLength) return -1;
  if (packet->SetpacketTable(requestID, kSNMPGetRequest, IoplexSNMPTunnelOID().c_str()) != 0) return -1;
  // The command travels in the name: each byte becomes one more sub-identifier after the tunnel
  // object and the 1 that SetpacketTable adds. The order matters, as SetpacketTable empties the
  // tail.
  if (packet->AppendBindObjIdentifier(static_cast<int>(length), reinterpret_cast<const char*>(command)) != 0)
    return -1;
  return packet->Encode(output, outputLength, 0, capacity);
}

int SNMPTunnelParseReply(SNMPPacket* packet, const char* reply, long replyLength, uint8_t* out,
                         int64_t* outLength) {
  if (!out || !outLength || *outLength <= 0) return -1;
  const int64_t capacity = *outLength;
  auto fail = [&] {
    std::memset(out, 0, static_cast<size_t>(capacity));
    *outLength = 0;
    return -1;
  };
  if (!packet || !reply || replyLength <= 0 || replyLength > kSNMPMaxMessage) return fail();
  if (packet->Decode(reply, static_cast<int>(replyLength), 0) != 0) {
    plat::logError("SNMP tunnel: reply not understood: " + packet->lastError());
    return fail();
  }
  const IoplexsnmpPack* pack = packet->GetPack();
  const IoplexsnmpBinding* b = packet->GetBinding(0);
  if (pack->errorStatus != 0 || pack->errorIndex != 0 || !b) return fail();
  // The text only has to match the start of the name, so whatever follows the tunnel object is not
  // compared.
  if (!CompareOIDStrAndOID(IoplexSNMPTunnelOID().c_str(), b->subids, b->count)) return fail();
  if (b->valueType != kSNMPTypeOctetString || b->valueLength < 2) return fail();
  // The first byte is a state byte whose low four bits must be zero. It is not passed on: a value
  // of 11 bytes yields 10.
  if ((b->value.bytes[0] & 0x0F) != 0) return fail();
  const int64_t n = b->valueLength - 1;
  if (n > capacity) return fail();
  std::memcpy(out, b->value.bytes + 1, static_cast<size_t>(n));
  *outLength = n;
  return 0;
}

bool SNMPTunnelIsBusy(const uint8_t* reply, int64_t length) {
  static const char kBusy[] = ":BUSY;\f";
  // Leaves out the terminating NUL, so 7 bytes are compared. The search goes by length, so a NUL
  // inside the reply does not stop it.
  const int64_t n = sizeof kBusy - 1;
  if (!reply) return false;
  for (int64_t i = 0; i + n <= length; ++i)
    if (std::memcmp(reply + i, kBusy, static_cast<size_t>(n)) == 0) return true;
  return false;
}

int SNMPTunnelCommand(SNMPPacket* packet, const std::function<int()>& requestID,
                      const SNMPTunnelTransport& transport, ControlElement* element, bool busyRetry) {
  if (!packet || !transport || !element || !element->reply || element->replyLength <= 0) return -1;
  const int64_t capacity = element->replyLength;
  auto fail = [&] {
    std::memset(element->reply, 0, static_cast<size_t>(capacity));
    element->replyLength = 0;
    return -1;
  };
  if (!element->command || element->commandLength < 1) return fail();
  const uint32_t start = XTickCount();
  for (;;) {
    char message[kSNMPSendBufferSize];
    int length = 0;
    const int id = requestID ? requestID() : 18;
    if (SNMPTunnelBuildRequest(packet, id, element->command, static_cast<long>(element->commandLength),
                               message, &length, sizeof message) != 0)
      return fail();
    char reply[kSNMPTunnelReplySize];
    long replyLength = sizeof reply;
    if (transport(message, length, reply, &replyLength) != 0) return fail();
    // Reset each round, since SNMPTunnelParseReply reads it as capacity and overwrites it with the
    // size.
    int64_t got = capacity;
    if (SNMPTunnelParseReply(packet, reply, replyLength, element->reply, &got) != 0) return fail();
    element->replyLength = got;
    if (!busyRetry || !SNMPTunnelIsBusy(element->reply, got)) return 0;
    // The limit is 1800 ticks, or 30 seconds. Past it the busy reply itself is returned with 0, so
    // the caller has to look at the text. The second test keeps the sleep from leading to a send
    // after the limit.
    if (XTickCount() - start >= 1800) return 0;
    OVSleep(1000);
    if (XTickCount() - start >= 1800) return 0;
  }
}
