// Packet type 7: the printer's control interface is a second USB connection through the
// channel interface; the host's printer commands go over its "ORVEK-CTRL" channel from a
// control thread, one at a time.
#include <sched.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <new>
#include <string_view>

#include "ioplex/channel/channel_api.h"
#include "ioplex/ports/link_manager.h"
#include "ioplex/printer_commands.h"
#include "ioplex/usbkxd4/usb_kxd4_handler.h"

namespace {

constexpr int kControlWatch = 5;
constexpr int kOpenSeconds = 60;
constexpr int kChannelSeconds = 30000;
constexpr uint32_t kRequestLimitTicks = 900;
constexpr uint32_t kBusyRetryTicks = 1200;
constexpr uint32_t kBusyPauseMs = 500;
constexpr char kResetReply[] = "rs:01:OK;\f";
constexpr size_t kResetReplySize = sizeof kResetReply - 1;

uint32_t Elapsed(uint32_t since) { return XTickCount() - since; }
uint32_t TicksToMs(uint32_t ticks) { return static_cast<uint32_t>(uint64_t{ticks} * 1000 / 60); }

bool IsBusyReply(const uint8_t* reply, int64_t length) {
  if (length <= 0) return true;
  const std::string_view text(reinterpret_cast<const char*>(reply), static_cast<size_t>(length));
  return text.find(":BUSY;\f") != std::string_view::npos;
}

}  // namespace

int32_t IoplexHUSBKXD4::OpenGenovControl() {
  uint32_t location = 0;
  if (lm_->GetAttribute("GetLocationID", &location) != 0) return kIoplexFailed;
  int result = kIoplexFailed;
  std::unique_ptr<IoplexACBT> acbt(new (std::nothrow) IoplexACBT(&result, nullptr));
  if (!acbt || result != 0) return kIoplexFailed;
  if (acbt->Open_locationID(location, kOpenSeconds) != 0) return kIoplexFailed;
  {
    std::lock_guard<std::mutex> g(genovMutex_);
    acbt_ = std::move(acbt);
    controlChannel_ = nullptr;
  }
  controlSignal_ = new (std::nothrow) CThread(1);
  controlThread_ = new (std::nothrow) XThread(0);
  if (!controlSignal_ || controlSignal_->InitCheck() != 0 || !controlThread_ || controlThread_->InitCheck() != 0 ||
      controlThread_->Open(ControlThreadEntry, this) != 0) {
    delete controlThread_;
    controlThread_ = nullptr;
    return kIoplexFailed;
  }
  return 0;
}

void IoplexHUSBKXD4::CloseGenovControl() {
  std::lock_guard<std::mutex> g(genovMutex_);
  if (!acbt_) return;
  if (controlChannel_) acbt_->CloseChannel(controlChannel_);
  controlChannel_ = nullptr;
  acbt_->Close();
  acbt_.reset();
}

void* IoplexHUSBKXD4::ControlThreadEntry(void* self) noexcept {
  auto* h = static_cast<IoplexHUSBKXD4*>(self);
  try {
    h->ControlThread();
  } catch (...) {
    h->controlFailed_ = -1;
    h->controlRunning_ = false;
  }
  return nullptr;
}

// The request lock is held all through a request and let go only inside the wait, so a
// request is posted only while the thread waits for one.
void IoplexHUSBKXD4::ControlThread() {
  controlRunning_ = true;
  controlSignal_->Lock();
  controlThread_->SetState(1);
  while (controlFailed_ == 0 && !controlThread_->IsCloseRequested() && !closing_) {
    controlSignal_->ClearStateOnly(0);
    controlPass_.fetch_add(1);
    const int w = controlSignal_->WaitOnly(0, requestWaitMs_);
    if (w == -27 || closing_ || controlThread_->IsCloseRequested()) break;
    // An expired wait has no new request: nothing is sent again.
    if (w != 0) continue;
    timers_->Start(kControlWatch);
    int64_t n = static_cast<int64_t>(command_.size());
    int r = acbt_->Write(controlChannel_, command_.data(), &n, true, -1);
    if (r == 0) {
      n = static_cast<int64_t>(reply_.size());
      int end = 0;
      r = acbt_->Read(controlChannel_, reply_.data(), &n, &end, -1);
    }
    replyLength_ = r == 0 ? std::clamp<int64_t>(n, 0, static_cast<int64_t>(reply_.size())) : 0;
    timers_->Stop(kControlWatch);
    if (r != 0) controlFailed_ = -1;
  }
  controlRunning_ = false;
  controlSignal_->Unlock();
  controlThread_->SetState(2);
}

int32_t IoplexHUSBKXD4::ControlSub(ControlElement* element, uint32_t limitTicks) {
  // One caller at a time from posting to taking the reply: the buffers are shared.
  const std::lock_guard<std::mutex> one(controlRequestMutex_);
  const int64_t capacity = element->replyLength;
  std::memset(element->reply, 0, static_cast<size_t>(capacity));
  element->replyLength = 0;
  if (!controlRunning_ || controlFailed_ != 0) return kIoplexFailed;
  // The request's buffers are made before the thread's lock is taken: a size the host asks
  // for that cannot be had fails this request and leaves the lock free.
  std::vector<uint8_t> command, reply;
  try {
    command.assign(element->command, element->command + element->commandLength);
    reply.assign(static_cast<size_t>(capacity), 0);
  } catch (const std::exception&) {
    return kIoplexMemFull;
  }
  // The lock is free only while the thread waits; one that keeps it past the limit is stuck.
  if (controlSignal_->TryLock(TicksToMs(limitTicks), 5) != 0) {
    controlFailed_ = -1;
    return kIoplexFailed;
  }
  command_.swap(command);
  reply_.swap(reply);
  replyLength_ = 0;
  const uint32_t pass = controlPass_.load();
  controlSignal_->SignalOnly(0);
  controlSignal_->Unlock();
  sched_yield();
  uint32_t delay = 1;
  while (controlPass_.load() == pass) {
    if (!controlRunning_ || closing_ ||
        (timers_->IsRunning(kControlWatch) && timers_->Get(kControlWatch) > limitTicks)) {
      controlFailed_ = -1;
      return kIoplexFailed;
    }
    OVSleepTimeIncrease(&delay, 50);
  }
  if (controlFailed_ != 0) return kIoplexFailed;
  // The pass is over and the thread waits again: its buffers are ours to read.
  if (controlSignal_->TryLock(TicksToMs(limitTicks), 5) != 0) return kIoplexFailed;
  const int64_t n = std::min(replyLength_, capacity);
  if (n > 0) std::memcpy(element->reply, reply_.data(), static_cast<size_t>(n));
  element->replyLength = n;
  controlSignal_->Unlock();
  return 0;
}

int32_t IoplexHUSBKXD4::Control(ControlElement* element) {
  if (!IsPacketType7() || !element || !element->command || element->commandLength <= 0 || !element->reply ||
      element->replyLength <= 0)
    return kIoplexFailed;
  const CallScope scope(controlCalls_);
  if (closing_ || !opened_) return kIoplexFailed;
  const std::string_view command(reinterpret_cast<const char*>(element->command),
                                 static_cast<size_t>(element->commandLength));
  const std::string_view reset(reinterpret_cast<const char*>(kSoftResetControlCommand.data()),
                               kSoftResetControlCommand.size());
  if (command == reset) {
    SendUSBSoftReset();
    if (element->replyLength >= static_cast<int64_t>(kResetReplySize)) {
      std::memcpy(element->reply, kResetReply, kResetReplySize);
      element->replyLength = static_cast<int64_t>(kResetReplySize);
    } else {
      element->replyLength = 0;  // nothing was received into a buffer too small for the answer
    }
    return 0;
  }
  if (command == "rj") {
    if (lm_->IsJobCancel20() && lm_->IsSetupJobCancel() && !lm_->IsCancel()) lm_->SetCancel(1);
    element->replyLength = 0;
    return 0;
  }
  {
    std::lock_guard<std::mutex> g(genovMutex_);
    if (!acbt_) return kIoplexFailed;
    if (!controlChannel_) {
      void* channel = nullptr;
      if (acbt_->OpenChannel(&channel, "ORVEK-CTRL", kChannelSeconds) != 0) {
        // No request ever reached the thread over this connection: it can go at once.
        acbt_->Close();
        acbt_.reset();
        return kIoplexFailed;
      }
      controlChannel_ = channel;
    }
  }
  const int64_t capacity = element->replyLength;
  const uint32_t first = XTickCount();
  for (int i = 0; i < 100000; ++i) {
    if (closing_ || !controlRunning_) return kIoplexFailed;
    element->replyLength = capacity;
    if (const int32_t r = ControlSub(element, kRequestLimitTicks)) return r;
    if (!IsBusyReply(element->reply, element->replyLength)) return 0;
    if (Elapsed(first) > kBusyRetryTicks) return kIoplexFailed;
    OVSleep(kBusyPauseMs);
  }
  return kIoplexFailed;
}
