/*
 * Wraps one SBP-2 ORB together with private copies of its command, data and status. SetupData
 * copies the request in, BuildORB passes flags, command block and buffer on to the ORB, and
 * SetStatusBlock keeps a status for later queries. state_ enforces the order: a reserved ORB can
 * be set up, and a set-up or suspended one can be built.
 */
#include <cstring>

#include "ioplex/firewire/lun_port.h"

namespace fw = plat::firewire;

namespace {
constexpr uint32_t kMaxORBPayload = 2048;
constexpr uint32_t kFlagsToPrinter = fw::kCommandNormalORB | fw::kCommandCompleteNotify;
constexpr uint32_t kFlagsFromPrinter = kFlagsToPrinter | fw::kCommandTransferDataFromTarget;
}  // namespace

OVFWORB::OVFWORB(fw::Login* login, uint32_t commandTimeout) : CThread(1) {
  // The constructor cannot report failure; orb_ stays empty and InitCheck turns that into -1.
  if (!login) return;
  orb_ = login->createORB();
  if (!orb_) return;
  orb_->setRefCon(this);
  orb_->setCommandTimeout(commandTimeout);
  orb_->setMaxOrbPayloadSize(kMaxORBPayload);
}

OVFWORB::~OVFWORB() {
  releaseCommandBuffers();
  orb_.reset();
}

int OVFWORB::InitCheck() {
  const int r = CThread::InitCheck();
  if (r != 0) return r;
  return orb_ ? 0 : -1;
}

int OVFWORB::SetupData(const void* command, uint32_t commandLength, void* data, uint32_t dataLength,
                       uint32_t directionFlag) {
  if (state_ != kReserved || !orb_ || !command || commandLength == 0) return -1;
  const auto* c = static_cast<const uint8_t*>(command);
  command_.assign(c, c + commandLength);
  // Direction flag 1 means to the printer; every other value means from it.
  direction_ = directionFlag == 1 ? kToPrinter : kFromPrinter;
  callerData_ = data;
  // A null pointer makes the length 0 whatever the caller passed. The copy is held in units of
  // four bytes, so 5 bytes take (5 + 3) / 4 = 2 units.
  dataLength_ = data ? dataLength : 0;
  // The ORB carries its own copy, so the caller's memory is never the printer's to touch.
  data_.resize((size_t(dataLength_) + 3) / 4);
  if (direction_ == kToPrinter && dataLength_) std::memcpy(Data(), data, dataLength_);
  statusLength_ = 0;
  error_ = 0;
  abandoned = false;
  state_ = kSetUp;
  return 0;
}

int OVFWORB::BuildORB() {
  if ((state_ != kSetUp && state_ != kSuspended) || !orb_) return -1;
  orb_->setCommandFlags((direction_ == kToPrinter ? kFlagsToPrinter : kFlagsFromPrinter) |
                        (immediate_ ? fw::kCommandImmediate : 0));
  orb_->setCommandBlock(command_.data(), static_cast<uint32_t>(command_.size()));
  orb_->setCommandBuffersAsRange(dataLength_ ? Data() : nullptr, dataLength_);
  // Records that there are buffers to release, so a second release call does nothing.
  buffersSet_ = true;
  state_ = kBuilt;
  return 0;
}

void OVFWORB::SetImmediateFlag(bool on) {
  immediate_ = on;
  if (orb_) {
    // The flags are replaced as a whole, so the direction has to be put in again along with the
    // immediate bit.
    orb_->setCommandFlags((direction_ == kToPrinter ? kFlagsToPrinter : kFlagsFromPrinter) |
                          (on ? fw::kCommandImmediate : 0));
  }
}

bool OVFWORB::GetImmediateFlag() const { return immediate_; }

void OVFWORB::releaseCommandBuffers() {
  if (!buffersSet_ || !orb_) return;
  orb_->releaseCommandBuffers();
  buffersSet_ = false;
}

void OVFWORB::SetStatusBlock(const uint8_t* block, int32_t length) {
  statusLength_ = 0;
  if (!block || length <= 0) return;
  // A longer block is cut to the size of status_, so the copy cannot run past it.
  statusLength_ = static_cast<uint32_t>(length) > sizeof status_ ? sizeof status_ : static_cast<uint32_t>(length);
  std::memcpy(status_, block, statusLength_);
}

int OVFWORB::GetStatusBlock(uint8_t* buffer, uint32_t* length) const {
  if (!buffer || !length) return -1;
  const uint32_t n = *length < statusLength_ ? *length : statusLength_;
  std::memcpy(buffer, status_, n);
  *length = n;
  return 0;
}

uint32_t OVFWORB::GetResidual() const {
  // The residual is a big-endian number in bytes 12 to 15: 00 00 01 00 gives 256. A status shorter
  // than 16 bytes yields 0, which looks the same as everything having moved.
  if (statusLength_ < 16) return 0;
  return (uint32_t(status_[12]) << 24) | (uint32_t(status_[13]) << 16) | (uint32_t(status_[14]) << 8) | status_[15];
}
