// The IEEE 1284.4 pass-through handler of link mode 2: the host's own data and commands,
// and the printer's status read over SNMP on the MIB channel.
#include <cstdio>
#include <cstring>

#include "ioplex/address.h"
#include "ioplex/net/net_settings.h"
#include "ioplex/net/snmp_packet.h"
#include "ioplex/ports/link_manager.h"
#include "ioplex/usbd4/usb_d4_handlers.h"

namespace {

// Carries host data over a data channel that is opened only when the first Write needs it, and
// control traffic over a second one set up in Open. Write and Flush retry within a tick budget and
// return 1 when it runs out, so the caller can continue later. Status builds an SNMP GetNext
// request, sends it through the same control transaction that Control uses, and copies the octet
// string from the reply. The entry points that use the link register in calls_, which Close waits
// on after raising closing_.
constexpr uint32_t kWriteWindowTicks = 60;
constexpr int kStatusRequestId = 10;

// Unsigned subtraction keeps the elapsed time right when the counter wraps: start 0xFFFFFFF0 and
// now 0x10 give 0x20, or 32 ticks.
uint32_t Since(uint32_t start) { return XTickCount() - start; }

}  // namespace

IoplexHpUSBD4::IoplexHpUSBD4(IoplexHLM* linkManager, const _IOMInfo*) : IoplexHUSBD4Common(linkManager, kKindMIB) {}

IoplexHpUSBD4::~IoplexHpUSBD4() { CloseTransaction(dataWritten_.load() ? 1 : 0); }

int32_t IoplexHpUSBD4::IOCTL(long, intptr_t) { return kIoplexFailed; }

int32_t IoplexHpUSBD4::Open(uint32_t) {
  if (!lm_) return kIoplexFailed;
  dataState_ = 1;
  dataWritten_ = writeStarted_ = false;
  closing_ = false;
  int32_t r = OpenTransaction();
  if (r == 0) r = OpenControlTransaction();
  // A failure in either step is undone through Close, which also leaves closing_ set, so later
  // calls are refused until another Open clears it.
  if (r != 0) Close();
  return r;
}

// A Write, Flush, Read, Status or Control on another thread ends on the closing flags
// before the link goes.
int32_t IoplexHpUSBD4::Close() {
  closing_ = true;
  SetClosingLink(true);
  WaitForCallers(calls_);
  // The exchange reads and clears the flag in one step, so a repeated Close, or the destructor
  // after it, passes 0 unless more data was written.
  return CloseTransaction(dataWritten_.exchange(false) ? 1 : 0);
}

int32_t IoplexHpUSBD4::Write(const char* buffer, long* length) {
  if (!lm_) return kIoplexFailed;
  // Registered before closing_ is tested; in the other order Close could finish waiting between
  // the test and the registration, and drop the link under this call.
  const IoplexD4CallScope scope(calls_);
  if (closing_.load() || IsFailed() || !buffer || !length) {
    if (length) *length = 0;
    return kIoplexFailed;
  }
  const long total = *length;
  *length = 0;
  // State 1 means the channel is still to be opened and 0 that it is open. Another result is kept
  // and returned by later Writes until Open resets the state to 1.
  if (dataState_.load() == 1) dataState_ = OpenDataTransaction();
  // A refused channel answers 1 and is asked again by the next Write.
  if (dataState_.load() != 0) {
    const int32_t r = dataState_.load();
    if (r == 1) dataState_ = 1;
    return r;
  }
  writeStarted_ = dataWritten_ = true;
  const uint32_t start = XTickCount();
  long done = 0;
  uint32_t delay = 2;
  int32_t result = 0;
  while (done < total) {
    if (lm_->IsCancel() || closing_.load()) {
      result = kIoplexFailed;
      break;
    }
    long n = total - done;
    const int32_t r = WriteTransaction(buffer + done, &n);
    if (r != 0) {
      result = r;
      break;
    }
    done += n;
    // Tested before the time window, so a write that completes late still returns 0. With 100
    // bytes asked and 40 sent when the window ends, the result is 1 and *length is 40, and the
    // caller resumes from there.
    if (done == total) break;
    if (Since(start) > kWriteWindowTicks) {
      result = 1;
      break;
    }
    // Back off only while nothing is accepted; any progress restores the short delay.
    if (n == 0) {
      OVSleepTimeIncrease(&delay, 25);
    } else {
      delay = 2;
    }
  }
  *length = done;
  return IsFailed() ? kIoplexFailed : result;
}

int32_t IoplexHpUSBD4::Flush(unsigned char) {
  if (!lm_) return kIoplexFailed;
  const IoplexD4CallScope scope(calls_);
  if (closing_.load()) return kIoplexFailed;
  if (!dataWritten_.load()) return 0;
  const uint32_t start = XTickCount();
  uint32_t delay = 2;
  for (;;) {
    if (lm_->IsCancel() || IsFailed() || closing_.load()) return kIoplexFailed;
    const int32_t r = FlushTransaction();
    if (r == 0) {
      // With nothing pending, the next Flush returns 0 at once and Close passes 0 to
      // CloseTransaction.
      dataWritten_ = false;
      return 0;
    }
    if (r < 0) return kIoplexFailed;
    if (Since(start) > kWriteWindowTicks) return 1;
    OVSleepTimeIncrease(&delay, 25);
  }
}

int32_t IoplexHpUSBD4::Read(char* buffer, long* length) {
  if (!lm_) return kIoplexFailed;
  const IoplexD4CallScope scope(calls_);
  if (closing_.load()) return kIoplexFailed;
  return ReadTransaction(buffer, length);
}
int32_t IoplexHpUSBD4::Tab() {
  if (!lm_) return kIoplexFailed;
  const IoplexD4CallScope scope(calls_);
  // Closing is reported as 0 here, not as a failure as in the other calls.
  if (closing_.load()) return 0;
  return TabCommon();
}

int32_t IoplexHpUSBD4::Control(ControlElement* element) {
  if (!lm_) return kIoplexFailed;
  const IoplexD4CallScope scope(calls_);
  if (closing_.load() || lm_->NativeType() == kIoplexNativeUSBSharing) return kIoplexFailed;
  return ControlTransaction(element, 0);
}

int32_t IoplexHpUSBD4::Status(char* status256) {
  if (!lm_) return kIoplexFailed;
  const IoplexD4CallScope scope(calls_);
  if (closing_.load() || IsFailed() || !status256) return kIoplexFailed;
  char oid[96];
  std::snprintf(oid, sizeof oid, "1.3.6.1.4.1.%u.1.2.2.1.1.1.4", IoplexEnterpriseNumber());
  SNMPPacket request;
  int length = 0;
  if (request.SetpacketTable(kStatusRequestId, kSNMPGetNextRequest, oid) != 0 ||
      request.Encode(request_, &length, 1, sizeof request_) != 0)
    return kIoplexFailed;
  ControlElement e{reinterpret_cast<const uint8_t*>(request_), length, reinterpret_cast<uint8_t*>(reply_), sizeof reply_};
  if (ControlTransaction(&e, BusTimeoutTicks()) != 0) return kIoplexFailed;
  SNMPPacket response;
  if (response.Decode(reply_, static_cast<int>(e.replyLength), 1) != 0) return kIoplexFailed;
  const IoplexsnmpPack* pack = response.GetPack();
  const IoplexsnmpBinding* binding = response.GetBinding(0);
  if (pack->errorStatus != 0 || !binding) return kIoplexFailed;
  if (binding->valueType != kSNMPTypeOctetString) return kIoplexFailed;
  const int32_t n = binding->valueLength;
  if (n < 0 || n > static_cast<int32_t>(kStatusBufferSize)) return kIoplexFailed;
  // The caller's buffer must hold kStatusBufferSize bytes whatever the value's length; the zero
  // fill terminates a shorter value.
  std::memset(status256, 0, kStatusBufferSize);
  // The status is read as text: a full 256-byte value keeps its terminator.
  const size_t kept = std::min<size_t>(static_cast<size_t>(n), kStatusBufferSize - 1);
  std::memcpy(status256, binding->value.bytes, kept);
  return 0;
}
