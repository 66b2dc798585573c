// The USB IEEE 1284.4 link: callers post request flags, the worker serves them one at a
// time and alone touches the printer, the channel records and the buffers.
#include "ioplex/usbd4/usb_d4_link.h"

#include <sched.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

#include "ioplex/address.h"
#include "ioplex/os_version.h"
#include "ioplex/ports/link_manager.h"
#include "ioplex/printer_commands.h"

namespace {

// kDeviceIO runs around the calls into the I/O module, and waiting callers read it to notice a
// call that hangs. kWriteWatch runs from the first data found until the queue is empty.
enum Watch { kWriteWatch = 0, kReadTask = 1, kDeviceIO = 2, kFlushResignal = 3 };
constexpr uint32_t kEnterGiveUpTicks = 3600;
// How long the initial emptying of the printer's output may take on USB before the port is closed
// under it and opened again.
constexpr uint32_t kDrainStuckTicks = 180;
// Twelve retries mean up to thirteen sends, with 500 ms between them.
constexpr int kStepRetries = 12;
constexpr int kControlOpenRetries = 12;
// The data channel is asked for five times at most; after that the refusal goes back to the
// caller, which has its own waiting loop.
constexpr int kDataOpenRetries = 4;
// 131072 bytes per device write. With 61440-byte packets a batch holds two, since a third would
// bring it to 184320.
constexpr size_t kBatchLimit = 0x20000;
constexpr size_t kReceiveLimit = 4096;
// What is left of a 512-byte packet once the header is taken off.
constexpr size_t kCommandRoom = 512 - d4::kHeaderSize;
constexpr uint16_t kControlPacket = 512;
constexpr uint16_t kDataReadPacket = 4096;
constexpr const char kDataService[] = "ORVEK-DATA";

uint32_t Since(uint32_t start) { return XTickCount() - start; }

// Credit the printer hands out is added without ever wrapping the signed field.
int16_t AddCredit(int16_t have, int add) { return static_cast<int16_t>(std::clamp(have + add, -1, 0x7FFF)); }

}  // namespace

IoplexHUSBD4Common::IoplexHUSBD4Common(IoplexHLM* linkManager, long kind)
    : lm_(linkManager), kind_(kind) {
  // Another kind leaves service_ empty, and OpenTransaction refuses to start without a service
  // name.
  const char* name = kind == kKindMIB ? "ORVEK-MIB" : kind == kKindControl ? "ORVEK-CTRL" : nullptr;
  if (name) service_.assign(name, name + std::strlen(name));
  const bool before105 = OSVersion() < 100500;
  leaveWait_ = before105 ? 300 : 600;
  if (lm_) {
    usb_ = lm_->IsUSBAddress();
    const bool sharing = !usb_ && lm_->IsUSBSharingRemoteIO();
    const bool large = (lm_->AttributeBits() & kIoplexAttributeLargeChunks) != 0;
    // Local USB gets the shortest time-outs, a sharing host a longer one, and other links the
    // longest, since their replies have further to travel.
    busTimeout_ = usb_ ? 600 : sharing ? 1800 : 3600;
    answerTimeout_ = usb_ ? (before105 ? 300 : 600) : 2100;
    // 61440 bytes are asked for only with the large chunks attribute on USB or a sharing host. The
    // printer may still grant less.
    dataAsk_ = (usb_ || sharing) && large ? 61440 : 4096;
    batch_ = usb_ || sharing;
    firstBackoffMs_ = usb_ ? 1 : 4;
    slowReading_ = !usb_ && !sharing;
    // On USB the first packet-mode switch may go unanswered without breaking the link; OpenTask
    // then sends it once more.
    softFirst_ = usb_;
    dropLoneByte_ = lm_->NativeType() == kIoplexNativeUSBSharing;
  } else {
    slowReading_ = false;  // the fuzz target reads nothing
  }
  // The reader is built again here because dropLoneByte_ is known only after the link manager has
  // been asked.
  reader_ = d4::PacketReader(dropLoneByte_);
}

IoplexHUSBD4Common::~IoplexHUSBD4Common() { CloseTransaction(0); }

bool IoplexHUSBD4Common::IsUSBLike() const { return usb_; }

// Bounded at 200000 sleeps of 1 ms, so a caller that does not leave cannot block the close
// forever.
void IoplexHUSBD4Common::WaitForCallers(const std::atomic<int>& calls) {
  for (int i = 0; i < 200000 && calls.load() > 0; ++i) OVSleep(1);
}

// The failure sticks: the worker serves nothing more and waiting callers leave. It is lifted by
// ResetState, or by OpenTransaction once it has replaced a hung port.
void IoplexHUSBD4Common::MarkFailed() { failed_.store(-1); }

void IoplexHUSBD4Common::FreeQueue() {
  delete queue_;
  queue_ = nullptr;
}

// Touches fields that belong to the worker, so it runs just before a worker is created or after it
// has been closed.
void IoplexHUSBD4Common::ResetState() {
  requests_ = 0;
  dataWriteRunning_ = writeStop_ = printerExit_ = false;
  initSeen_ = waitingInit_ = flushPosted_ = false;
  closing_ = packetMode_ = entering_ = false;
  failed_ = 0;
  drainState_ = 0;
  // A socket of 0 means not known yet, which BySocket and OpenTask rely on.
  for (ChannelInfo* ch : {&transaction_, &control_, &data_}) {
    ch->open = false;
    ch->socket = 0;
    ch->sendCredit = ch->owed = 0;
    ch->hostToPrinter = 0;
    ch->printerToHost = ch->grantedAtOpen = 0;
    ch->backoffMs = 0;
  }
  control_.askHostToPrinter = control_.askPrinterToHost = kControlPacket;
  data_.askHostToPrinter = dataAsk_;
  data_.askPrinterToHost = kDataReadPacket;
  transactionCredit_ = 2;
  await_ = Await::None;
}

// ---- posting and waiting ----

bool IoplexHUSBD4Common::Post(Request r) {
  if (!worker_) return false;
  // The bit is set and the signal given under the lock that the worker holds while it looks for
  // requests and decides to sleep, so a request cannot slip in between unnoticed.
  worker_->Lock();
  uint32_t old = requests_.load();
  // A request that is already pending also gets its repost bit. If kDataWrite is posted while the
  // worker is finishing that very task, Clear removes just the repost bit and the task runs once
  // more, so fresh data is not left lying in the queue.
  while (!requests_.compare_exchange_weak(old, old | r | ((old & r) ? (r << kRepostShift) : 0u))) {
  }
  worker_->SignalOnlyWithSignalFlag();
  worker_->Unlock();
  sched_yield();
  return true;
}

// Takes away the repost bit if there is one and the request itself otherwise. A request posted
// twice therefore needs two calls before Pending turns false.
void IoplexHUSBD4Common::Clear(Request r) {
  const uint32_t again = static_cast<uint32_t>(r) << kRepostShift;
  uint32_t old = requests_.load();
  while (!requests_.compare_exchange_weak(old, (old & again) ? (old & ~again) : (old & ~static_cast<uint32_t>(r)))) {
  }
}

// True says that the request is no longer posted, not that it succeeded; callers read the result
// fields and failed_ afterwards. stop() runs on the waiting thread and ends the wait without
// withdrawing the request.
template <typename Stop>
bool IoplexHUSBD4Common::WaitFor(Request r, Stop stop) {
  uint32_t delay = 2;
  // Bounded: every caller's stop() holds a deadline, and a device I/O that hangs past the
  // bus time-out ends the wait here.
  for (;;) {
    // Tested first, so a request finished just before a time-out still counts as finished.
    if (!Pending(r)) return true;
    if (timers_ && timers_->Get(kDeviceIO) > busTimeout_) {
      MarkFailed();
      return false;
    }
    if (stop()) return false;
    OVSleepTimeIncrease(&delay, 25);
  }
}

// Waits in small steps and looks before each one. With 100 ms and steps of 30 the sleeps are 30,
// 30, 30 and 10. A watchCancel of 0 makes a closing link the only reason to stop early.
int32_t IoplexHUSBD4Common::ShortWaitTimer(unsigned ms, unsigned stepMs, unsigned char watchCancel) {
  const unsigned step = std::max(1u, stepMs);
  for (unsigned waited = 0; waited < ms; waited += step) {
    if (closing_.load() || (watchCancel && lm_ && lm_->IsCancel())) return kIoplexCancelled;
    OVSleep(std::min(step, ms - waited));
  }
  return 0;
}

// ---- the worker ----

void* IoplexHUSBD4Common::WorkerEntry(void* self) noexcept {
  auto* link = static_cast<IoplexHUSBD4Common*>(self);
  // An exception that left this noexcept function would end the process. Marking the link as
  // failed lets the callers waiting on the worker go.
  try {
    link->Worker();
  } catch (...) {
    link->MarkFailed();
    link->worker_->SetState(2);
  }
  return nullptr;
}

void IoplexHUSBD4Common::Worker() {
  // The lowest position wins when several requests are pending. Leaving and closing come first so
  // that a close is not held up behind data, and an exchange goes ahead of a data packet so that
  // status still gets through during a long job.
  static constexpr Request kOrder[] = {kLeave, kCloseControl, kCloseData, kEnter, kExchange,
                                       kOpenControl, kOpenData, kDataWrite, kDataRead};
  worker_->SetState(1);
  while (!worker_->IsCloseRequested()) {
    worker_->Lock();
    // A failed link sleeps even with requests posted; otherwise the loop would spin on work it
    // refuses to do.
    if (requests_.load() == 0 || failed_.load() != 0) worker_->WaitOnlyWithSignalFlag();
    worker_->Unlock();
    // Looks a second time before going back to the lock, which catches a request posted right
    // after the last one was served.
    for (int empty = 0; empty < 2 && !worker_->IsCloseRequested() && failed_.load() == 0;) {
      const uint32_t pending = requests_.load();
      const Request* next = std::find_if(std::begin(kOrder), std::end(kOrder), [&](Request r) { return (pending & r) != 0; });
      if (next == std::end(kOrder)) {
        ++empty;
        continue;
      }
      empty = 0;
      Serve(*next);
    }
  }
  worker_->SetState(2);
}

void IoplexHUSBD4Common::Serve(Request r) {
  int32_t result = 0;
  switch (r) {
    case kLeave:
      // The result is stored before Clear runs at the end, because the caller reads it as soon as
      // the request is gone.
      result = CloseTask();
      closeResult_ = result;
      break;
    case kCloseControl:
      result = CloseChannelTask(&control_);
      closeResult_ = result;
      break;
    case kCloseData:
      result = CloseChannelTask(&data_);
      closeResult_ = result;
      break;
    case kEnter:
      result = OpenTask();
      // Set before the request is cleared: OpenTransaction tests both the request and this flag.
      if (result == 0) packetMode_ = true;
      break;
    case kExchange:
      result = ControlTask();
      // Returning without Clear leaves the request posted. The task is called again, but a request
      // higher in the order can go in between.
      if (result == 1) return;  // credit first: served again
      exchangeResult_ = result;
      break;
    case kOpenControl:
    case kOpenData:
      result = OpenChannelTask(r == kOpenControl ? &control_ : &data_, r == kOpenControl ? kControlOpenRetries : kDataOpenRetries);
      // Keeps the raw value, so that the caller can tell a refusal (1) from success after result
      // has been set to 0.
      openResult_ = result;
      // A refusal or a cancel is the caller's to report, not a broken link.
      if (result == 1 || (result < 0 && lm_->IsCancel() && !printerExit_)) result = 0;
      break;
    case kDataWrite:
      result = DataWriteTask();
      if (result == 1) return;
      break;
    case kDataRead:
      result = DataReadTask();
      if (result == 1) return;
      readResult_ = result;
      break;
  }
  // The failure is recorded before the request disappears, so a caller that sees its request done
  // also sees that the link broke.
  if (result < 0) MarkFailed();
  Clear(r);
}

// ---- device I/O ----

int32_t IoplexHUSBD4Common::WriteRaw(const uint8_t* bytes, size_t length) {
  long n = static_cast<long>(length);
  // Runs just for the length of the device call, so a reading above the bus time-out points to
  // this call hanging.
  timers_->Start(kDeviceIO);
  const int32_t r = lm_->Write(bytes, &n);
  timers_->Stop(kDeviceIO);
  // A short write is as bad as an error: the printer would be left in the middle of a packet and
  // misread what follows.
  if (r != 0 || n != static_cast<long>(length)) {
    MarkFailed();
    return kIoplexFailed;
  }
  return 0;
}

// Mode 0 sends and waits, 1 only sends and 2 only waits. The result is 0 for an accepted reply, 1
// for a printer that asks to retry later or for a soft time-out, and negative for a failure.
int32_t IoplexHUSBD4Common::D4Transaction(int mode, const uint8_t* packet, size_t length, uint32_t ticks, bool soft,
                                          Await await, uint8_t command) {
  if (mode != 2 && WriteRaw(packet, length) != 0) return kIoplexFailed;
  if (mode == 1) return 0;
  // Set before the buffered bytes are parsed, since the parser judges a packet by what is being
  // awaited.
  await_ = await;
  awaitedCommand_ = command;
  answered_ = false;
  verdict_ = 0;
  auto done = [&](int32_t r) {
    await_ = Await::None;
    awaitedCommand_ = d4::kNoCommand;
    return r;
  };
  // An earlier read may have brought more than its own reply, so the buffer is looked at before
  // the device is asked again.
  if (ParseReceived() < 0) return done(kIoplexFailed);
  // A control or data packet that came along with an earlier reply is already stored; without this
  // test the loop would wait for one that does not come again.
  if ((await == Await::Control && controlReplied_) || (await == Await::Data && dataArrived_)) answered_ = true;
  const uint32_t start = XTickCount();
  uint32_t backoff = firstBackoffMs_;
  while (!answered_) {
    if (worker_->IsCloseRequested()) return done(kIoplexFailed);
    if (Since(start) > ticks) {
      // A soft time-out leaves the link usable, so the caller can repeat the packet.
      if (soft) return done(1);
      MarkFailed();
      return done(kIoplexFailed);
    }
    if (slowReading_) OVSleep(50);
    const size_t held = reader_.Buffered();
    // 4096 buffered bytes without a complete packet leave no room to read further, so the stream
    // counts as broken.
    if (held >= kReceiveLimit) {
      MarkFailed();
      return done(kIoplexFailed);
    }
    long n = static_cast<long>(kReceiveLimit - held);
    timers_->Start(kDeviceIO);
    const int32_t r = lm_->Read(receive_, &n);
    timers_->Stop(kDeviceIO);
    if (r != 0 || n < 0) {
      MarkFailed();
      return done(kIoplexFailed);
    }
    if (n > 0) {
      if (!reader_.Append(std::span<const uint8_t>(receive_, static_cast<size_t>(n))) || ParseReceived() < 0)
        return done(kIoplexFailed);
      // Incoming bytes bring the pause back to its shortest, as the rest of the reply is likely
      // close behind.
      backoff = firstBackoffMs_;
    } else if (!slowReading_) {
      OVSleepTimeIncrease(&backoff, 25);
    }
  }
  return done(verdict_);
}

int32_t IoplexHUSBD4Common::SendTransaction(const d4::Transaction& t, uint32_t ticks, bool soft) {
  // The header carries one credit, which the printer needs to send its reply.
  const std::vector<uint8_t> packet = d4::EncodeTransaction(t, 1);
  if (packet.empty()) return kIoplexFailed;
  transactionCredit_ = AddCredit(transactionCredit_, -1);
  // While this is set the parser skips replies that do not match, so answers left over from before
  // Init do not end the open.
  if (t.command == d4::kInit) waitingInit_ = true;
  const int32_t r = D4Transaction(0, packet.data(), packet.size(), ticks, soft, Await::Transaction, t.command);
  waitingInit_ = false;
  return r;
}

// Allows the printer to send n more packets on this channel. The callers record the grant in owed
// themselves before they call.
int32_t IoplexHUSBD4Common::CBT_Credit(ChannelInfo* ch, uint16_t n) {
  d4::Transaction t;
  t.command = d4::kCredit;
  t.psid = t.ssid = ch->socket;
  t.credit = n;
  return SendTransaction(t, busTimeout_);
}

int32_t IoplexHUSBD4Common::CBT_RequestCredit(ChannelInfo* ch) {
  // Sleeps before asking if the last request brought nothing. On USB the pauses run 1, 2, 4, 8, 16
  // and 25 ms; elsewhere they start at 4.
  if (ch->backoffMs) OVSleep(ch->backoffMs);
  d4::Transaction t;
  t.command = d4::kCreditRequest;
  t.psid = t.ssid = ch->socket;
  const int32_t r = SendTransaction(t, busTimeout_);
  if (r != 0) return kIoplexFailed;
  // A reply without credit is not an error; the result is 0 and the task simply asks again later.
  if (ch->sendCredit > 0) {
    ch->backoffMs = 0;
  } else {
    ch->backoffMs = ch->backoffMs == 0 ? firstBackoffMs_ : std::min<uint32_t>(ch->backoffMs * 2, 25);
  }
  return 0;
}

// ---- what the printer sent ----

IoplexHUSBD4Common::ChannelInfo* IoplexHUSBD4Common::BySocket(uint8_t socket) {
  // The test against 0 keeps a packet for socket 0 from matching a channel whose number has not
  // been learned yet.
  if (control_.socket != 0 && socket == control_.socket) return &control_;
  if (data_.socket != 0 && socket == data_.socket) return &data_;
  return nullptr;
}

int32_t IoplexHUSBD4Common::ParseReceived() {
  // One read can hold several packets, so the loop goes on until the reader needs more bytes. An
  // incomplete packet stays in the reader.
  for (int guard = 0; guard < 4096; ++guard) {
    d4::Packet p;
    switch (reader_.Take(&p)) {
      case d4::PacketReader::Next::NeedMore: return 0;
      case d4::PacketReader::Next::Error: return kIoplexFailed;
      case d4::PacketReader::Next::Packet: break;
    }
    const int32_t r = p.header.psid == d4::kTransactionSocket ? ParseTransaction(p) : ParseChannel(p);
    if (r < 0) return r;
  }
  return 0;
}

int32_t IoplexHUSBD4Common::ParseTransaction(const d4::Packet& p) {
  d4::Transaction t;
  std::string why;
  if (!d4::DecodeTransaction(p.bytes, &t, &why)) return kIoplexFailed;
  transactionCredit_ = AddCredit(transactionCredit_, p.header.credit);
  // A bad verdict still returns 0, because the bytes were parsed properly. D4Transaction passes
  // the verdict on, and the negative return is kept for a broken conversation.
  auto answer = [&](int32_t verdict) {
    if (await_ == Await::Transaction) {
      answered_ = true;
      verdict_ = verdict;
    }
    return 0;
  };
  if (t.command == d4::kExit) {
    // The printer ends packet mode: it gets its reply now, and every later step fails.
    printerExit_ = true;
    d4::Transaction reply;
    reply.command = d4::kExit | d4::kReplyBit;
    const std::vector<uint8_t> bytes = d4::EncodeTransaction(reply, 1);
    transactionCredit_ = AddCredit(transactionCredit_, -1);
    if (lm_ && WriteRaw(bytes.data(), bytes.size()) != 0) return kIoplexFailed;
    // Ends a wait for a control or data reply as well, which would otherwise run into its
    // time-out.
    if (await_ != Await::None) {
      answered_ = true;
      verdict_ = kIoplexFailed;
    }
    return 0;
  }
  // Apart from Exit, a transaction that nobody is waiting for breaks the protocol and fails the
  // link.
  if (await_ != Await::Transaction) return kIoplexFailed;
  switch (d4::CheckReply(awaitedCommand_, t, &why)) {
    case d4::ReplyVerdict::Unexpected:
      // A late answer to a packet-mode switch sent twice.
      if (t.command == d4::kEnterPacketModeReply) return 0;
      if (waitingInit_) return 0;  // the Init reply is read on for
      return kIoplexFailed;
    case d4::ReplyVerdict::RetryLater: return answer(1);
    case d4::ReplyVerdict::Failed: return answer(kIoplexFailed);
    case d4::ReplyVerdict::Accepted: break;
  }
  switch (t.command & ~d4::kReplyBit) {
    case d4::kInit: initSeen_ = true; break;
    case d4::kOpenChannel: {
      // The open request carries the channel's own socket number, so the reply leads back to the
      // right record.
      ChannelInfo* ch = BySocket(t.psid);
      if (!ch) return kIoplexFailed;
      // Never more than asked, and room for a payload behind the header.
      const uint16_t out = std::min(t.hostToPrinter, ch->askHostToPrinter);
      const uint16_t in = std::min(t.printerToHost, ch->askPrinterToHost);
      // A packet no larger than its header could carry no payload, and the size calculation in
      // ControlTask would come to 0 or wrap around.
      if (out <= d4::kHeaderSize || in <= d4::kHeaderSize) return kIoplexFailed;
      ch->hostToPrinter = out;
      ch->printerToHost = in;
      ch->grantedAtOpen = t.credit;
      ch->sendCredit = AddCredit(0, t.credit);
      ch->owed = 0;
      ch->open = true;
      break;
    }
    case d4::kCreditRequest: {
      ChannelInfo* ch = BySocket(t.psid);
      if (!ch) return kIoplexFailed;
      ch->sendCredit = AddCredit(ch->sendCredit, t.credit);
      break;
    }
    // The reply is matched by the name it repeats, which lets one case serve both the control and
    // the data service.
    case d4::kGetSocketID: {
      const std::string name(t.name);
      if (name == std::string(service_.begin(), service_.end())) {
        control_.socket = t.socketId;
      } else if (name == kDataService) {
        data_.socket = t.socketId;
      } else {
        return answer(kIoplexFailed);
      }
      break;
    }
    default: break;  // CloseChannel, Credit, Exit and the packet-mode answer carry nothing more
  }
  return answer(0);
}

// A channel packet may come in the same read as the transaction reply before it (the
// printer answers the credit it was granted at once): it is kept for its pending request.
int32_t IoplexHUSBD4Common::ParseChannel(const d4::Packet& p) {
  ChannelInfo* ch = BySocket(p.header.psid);
  if (!ch || !ch->open) return kIoplexFailed;
  const auto payload = p.payload();
  if (ch == &control_) {
    // A reply is accepted only while its exchange is pending, and just one: a second would
    // overwrite the buffer that the caller is about to copy.
    if (!(Pending(kExchange) || testExchangePending_) || controlReplied_) return kIoplexFailed;
    // The packet used up one of the credits granted to the printer, while its header may bring new
    // ones for this side.
    ch->owed = AddCredit(ch->owed, -1);
    ch->sendCredit = AddCredit(ch->sendCredit, p.header.credit);
    if (!replyWanted_) {
      replyLength_ = 0;  // a caller without a reply buffer only needs the exchange done
    } else if (replyExpected_ >= 0 && payload.size() <= static_cast<size_t>(replyExpected_)) {
      std::memcpy(reply_, payload.data(), payload.size());
      replyLength_ = static_cast<long>(payload.size());
    } else {
      // A reply that does not fit is marked by -1 and not copied. The exchange still counts as
      // answered, so ControlTransaction fails for its caller but the link stays up.
      replyExpected_ = -1;
    }
    controlReplied_ = true;
    if (await_ == Await::Control) answered_ = true;
  } else {
    if (!(Pending(kDataRead) || testReadPending_) || dataArrived_) return kIoplexFailed;
    ch->owed = AddCredit(ch->owed, -1);
    ch->sendCredit = AddCredit(ch->sendCredit, p.header.credit);
    // An oversized packet is dropped in the same manner: readLength_ becomes -1 and
    // ReadTransaction fails, without marking the link as broken.
    if (payload.size() > static_cast<size_t>(std::max<long>(0, readCapacity_))) {
      readLength_ = -1;
    } else {
      std::memcpy(readArea_, payload.data(), payload.size());
      readLength_ = static_cast<long>(payload.size());
    }
    dataArrived_ = true;
    if (await_ == Await::Data) answered_ = true;
  }
  return 0;
}

// Runs the parser on given bytes without a printer. The first call sets up two open channels with
// made-up sockets; later calls keep the credits and buffered bytes, so a packet can be spread over
// several calls.
int32_t IoplexHUSBD4Common::ParseForTesting(std::span<const uint8_t> bytes, bool pendingControl, bool pendingRead,
                                            uint8_t awaited) {
  if (control_.socket == 0) {
    ResetState();
    control_.socket = 0x02;
    data_.socket = 0x40;
    control_.open = data_.open = true;
    control_.askHostToPrinter = control_.askPrinterToHost = kControlPacket;
    reader_.Reset();
  }
  testExchangePending_ = pendingControl;
  testReadPending_ = pendingRead;
  controlReplied_ = dataArrived_ = false;
  await_ = pendingControl ? Await::Control : pendingRead ? Await::Data : Await::Transaction;
  awaitedCommand_ = awaited;
  waitingInit_ = awaited == d4::kInit;
  replyExpected_ = 64;
  replyWanted_ = true;
  readCapacity_ = 64;
  if (!reader_.Append(bytes)) return kIoplexFailed;
  const int32_t r = ParseReceived();
  return r < 0 ? r : verdict_;
}

// ---- the tasks ----

int32_t IoplexHUSBD4Common::OpenTask() {
  // The credit that the transaction channel starts out with, before the printer has granted some
  // of its own.
  transactionCredit_ = 2;
  control_.sendCredit = control_.owed = data_.sendCredit = data_.owed = 0;
  data_.hostToPrinter = 0;
  // Besides forgetting old numbers, the zeros let the steps below recognise that a socket has been
  // learned.
  control_.socket = data_.socket = 0;
  initSeen_ = printerExit_ = false;
  reader_.Reset();

  // Whatever the printer still had to say belongs to an older conversation.
  timers_->Start(kDeviceIO);
  // Reads until the printer has nothing more to say. The device watch covers the whole loop and
  // not a single read, so a steady stream can also count as stuck.
  for (int guard = 0; guard < 1000000; ++guard) {
    long n = static_cast<long>(sizeof receive_);
    if (lm_->Read(receive_, &n) != 0) {
      timers_->Stop(kDeviceIO);
      // Tells OpenTransaction that the failure came from this stage, in which case it may open the
      // port again.
      drainState_ = -1;
      return kIoplexFailed;
    }
    if (n <= 0) break;
    if (worker_->IsCloseRequested()) break;
  }
  timers_->Stop(kDeviceIO);
  drainState_ = 0;

  const auto& enter = d4::kEnterPacketModeCommand;
  int32_t r = D4Transaction(0, enter.data(), enter.size(), answerTimeout_, softFirst_, Await::Transaction,
                            d4::kEnterPacketMode);
  // Reached only after a soft time-out or a request to retry. The second switch is sent with a
  // hard limit; a late answer to the first is ignored by the parser.
  if (r == 1) {
    if (ShortWaitTimer(500, 50, 1) != 0) return kIoplexCancelled;
    r = D4Transaction(0, enter.data(), enter.size(), answerTimeout_, false, Await::Transaction, d4::kEnterPacketMode);
  }
  if (r != 0) return kIoplexFailed;

  // Sends, then checks whether the wanted effect has come about, because an accepted reply alone
  // does not prove it. A printer exit, a failed link or a cancel ends the retries.
  auto step = [&](auto send, auto done) -> int32_t {
    for (int tries = 0;; ++tries) {
      if (printerExit_) return kIoplexFailed;
      if (send() == 0 && done()) return 0;
      if (failed_.load() != 0 || printerExit_ || tries >= kStepRetries) return kIoplexFailed;
      if (ShortWaitTimer(500, 50, 1) != 0) return kIoplexCancelled;
    }
  };
  d4::Transaction init;
  init.command = d4::kInit;
  init.revision = d4::kInitRevision;
  // Init has to come first; the sockets are asked for only once it has been answered.
  r = step([&] { return SendTransaction(init, busTimeout_, true); }, [&] { return initSeen_.load(); });
  if (r != 0) return r;
  d4::Transaction ask;
  ask.command = d4::kGetSocketID;
  ask.name.assign(service_.begin(), service_.end());
  r = step([&] { return SendTransaction(ask, busTimeout_, true); }, [&] { return control_.socket != 0; });
  if (r != 0) return r;
  ask.name = kDataService;
  // Both sockets are fetched here, although the data channel itself is opened much later.
  return step([&] { return SendTransaction(ask, busTimeout_, true); }, [&] { return data_.socket != 0; });
}

int32_t IoplexHUSBD4Common::OpenChannelTask(ChannelInfo* ch, int retries) {
  if (ch->open) return 0;
  for (int tries = 0;; ++tries) {
    if (printerExit_) return kIoplexFailed;
    d4::Transaction t;
    t.command = d4::kOpenChannel;
    t.psid = t.ssid = ch->socket;
    t.hostToPrinter = ch->askHostToPrinter;
    t.printerToHost = ch->askPrinterToHost;
    const int32_t r = SendTransaction(t, busTimeout_);
    // The open flag is set by the parser when it handles the reply, so both conditions are needed.
    if (r == 0 && ch->open) return 0;
    // A request to retry later is the one answer worth repeating; after 1 is returned from here
    // the caller decides how long to go on.
    if (r != 1 || printerExit_) return kIoplexFailed;
    if (tries >= retries) return 1;
    if (ShortWaitTimer(500, 50, 1) != 0) return kIoplexCancelled;
  }
}

int32_t IoplexHUSBD4Common::CloseChannelTask(ChannelInfo* ch) {
  if (!ch->open) return 0;
  // A printer that has already left packet mode would not answer the request.
  if (printerExit_) return kIoplexFailed;
  d4::Transaction t;
  t.command = d4::kCloseChannel;
  t.psid = t.ssid = ch->socket;
  const int32_t r = SendTransaction(t, busTimeout_);
  if (r != 0) return kIoplexFailed;
  ch->open = false;
  return 0;
}

int32_t IoplexHUSBD4Common::ControlTask() {
  // Nothing can be sent without credit. Returning 1 keeps the exchange posted, and the next call
  // looks again.
  if (control_.sendCredit <= 0) return CBT_RequestCredit(&control_) == 0 ? 1 : kIoplexFailed;
  // The last command packet grants one credit itself, so owed normally goes from 0 to 1 and back
  // to 0. At -1 the printer has sent one packet more than it was granted, and a separate Credit
  // evens that out first.
  if (control_.owed == -1) {
    control_.owed = 1;
    return CBT_Credit(&control_, 1) == 0 ? 1 : kIoplexFailed;
  }
  control_.owed = AddCredit(control_.owed, 1);
  controlReplied_ = false;
  // The payload size per packet: a granted 512 leaves 506 bytes.
  const size_t room = control_.hostToPrinter.load() - d4::kHeaderSize;
  const uint32_t start = XTickCount();
  size_t sent = 0;
  // Large enough, because the parser caps the granted size at the 512 bytes that this channel asks
  // for.
  uint8_t packet[512];
  while (sent < commandLength_) {
    if (Since(start) > busTimeout_) {
      MarkFailed();
      return kIoplexFailed;
    }
    if (control_.sendCredit <= 0) {
      if (CBT_RequestCredit(&control_) != 0) return kIoplexFailed;
      continue;
    }
    // With a granted size of 64 a 100-byte command goes out as 58 and then 42 bytes. The last
    // packet alone carries the end flag and the credit for the reply.
    const size_t n = std::min(room, commandLength_ - sent);
    const bool last = sent + n == commandLength_;
    d4::WriteHeader(packet, {control_.socket, control_.socket, static_cast<uint16_t>(n + d4::kHeaderSize),
                             static_cast<uint8_t>(last ? 1 : 0), static_cast<uint8_t>(last ? d4::kEndOfMessage : 0)});
    std::memcpy(packet + d4::kHeaderSize, commandPacket_ + d4::kHeaderSize + sent, n);
    control_.sendCredit = AddCredit(control_.sendCredit, -1);
    if (WriteRaw(packet, n + d4::kHeaderSize) != 0) return kIoplexFailed;
    sent += n;
  }
  // Mode 2 sends nothing more and just waits for the reply.
  return D4Transaction(2, nullptr, 0, busTimeout_, false, Await::Control, 0) == 0 ? 0 : kIoplexFailed;
}

int32_t IoplexHUSBD4Common::DataWriteTask() {
  // The queued data stays where it is; the request is merely dropped so that nothing further goes
  // to the printer.
  if (writeStop_.load()) {
    dataWriteRunning_ = false;
    return 0;
  }
  if (!queue_) return kIoplexFailed;
  // A nonzero answer means that no chunk is ready. Clearing dataWriteRunning_ is one of the
  // conditions on which FlushTransaction reports the data as gone.
  if (queue_->CanReadStart() != 0) {
    timers_->Stop(kWriteWatch);
    dataWriteRunning_ = false;
    // exchange() empties the hook before it is called, so it runs once even if it leads back here.
    if (idleWriteHook_) std::exchange(idleWriteHook_, nullptr)();
    return 0;
  }
  dataWriteRunning_ = true;
  // Not restarted while it runs, so it shows how long sending has gone on without the queue
  // running dry.
  if (!timers_->IsRunning(kWriteWatch)) timers_->Start(kWriteWatch);
  if (data_.sendCredit <= 0) return CBT_RequestCredit(&data_) == 0 ? 1 : kIoplexFailed;
  // Written straight into the bytes that the queue keeps free at the front of its chunks, which
  // saves a copy.
  auto header = [&](uint8_t* at, int64_t length, bool end) {
    d4::WriteHeader(at, {data_.socket, data_.socket, static_cast<uint16_t>(length), 0,
                         static_cast<uint8_t>(end ? d4::kEndOfMessage : 0)});
  };
  if (batch_) {
    if (batch_buffer_.size() < kBatchLimit) batch_buffer_.resize(kBatchLimit);
    size_t used = 0, last = 0;
    while (data_.sendCredit > 0 && queue_->CanReadStart() == 0) {
      uint8_t* chunk = nullptr;
      int64_t length = 0;
      queue_->ReadStart(&chunk, &length);
      // A chunk with nothing behind its header room is skipped and costs no credit.
      if (!chunk || length <= static_cast<int64_t>(d4::kHeaderSize)) {
        queue_->ReadEnd();
        continue;
      }
      // The chunk is left without ReadEnd, so it stays in the queue for the next batch.
      if (used + static_cast<size_t>(length) > kBatchLimit) break;
      header(chunk, length, false);
      std::memcpy(batch_buffer_.data() + used, chunk, static_cast<size_t>(length));
      last = used;
      used += static_cast<size_t>(length);
      data_.sendCredit = AddCredit(data_.sendCredit, -1);
      queue_->ReadEnd();
    }
    if (used == 0) return 1;
    // Byte 5 of the header holds the flags. The packets were written without the end flag, and it
    // is set here on the last one once the batch is known to be complete.
    batch_buffer_[last + 5] = d4::kEndOfMessage;
    return WriteRaw(batch_buffer_.data(), used) == 0 ? 1 : kIoplexFailed;
  }
  uint8_t* chunk = nullptr;
  int64_t length = 0;
  queue_->ReadStart(&chunk, &length);
  if (!chunk || length <= static_cast<int64_t>(d4::kHeaderSize)) {
    queue_->ReadEnd();
    return 1;
  }
  // Without batching the end flag goes on the packet that uses up the last credit, where sending
  // has to pause anyway.
  header(chunk, length, data_.sendCredit == 1);
  data_.sendCredit = AddCredit(data_.sendCredit, -1);
  const int32_t r = WriteRaw(chunk, static_cast<size_t>(length));
  // The chunk is sent from the queue's own memory, so it may be released only after the write has
  // returned.
  queue_->ReadEnd();
  return r == 0 ? 1 : kIoplexFailed;
}

int32_t IoplexHUSBD4Common::DataReadTask() {
  // First grants the printer one credit and returns 1; the next call waits for the packet. If the
  // data came together with the credit reply, that wait ends at once.
  if (data_.owed <= 0 && !dataArrived_) {
    data_.owed = 1;
    return CBT_Credit(&data_, 1) == 0 ? 1 : kIoplexFailed;
  }
  return D4Transaction(2, nullptr, 0, busTimeout_, false, Await::Data, 0) == 0 ? 0 : kIoplexFailed;
}

int32_t IoplexHUSBD4Common::CloseTask() {
  if (printerExit_) return kIoplexFailed;
  // Data is closed before control. A channel that is not open counts as closed.
  if (CloseChannelTask(&data_) != 0 || CloseChannelTask(&control_) != 0) return kIoplexFailed;
  if (kind_ == kKindMIB) {
    d4::Transaction t;
    t.command = d4::kExit;
    if (SendTransaction(t, busTimeout_) != 0) return kIoplexFailed;
  }
  if (packetType_ == 5 || packetType_ == 7) {
    if (WriteRaw(kExitPacketModeCommand.data(), kExitPacketModeCommand.size()) != 0) return kIoplexFailed;
  }
  // Cleared after the printer has been told, so a failure above leaves the flag set for the caller
  // to see.
  packetMode_ = false;
  return 0;
}

// ---- the callers ----

int32_t IoplexHUSBD4Common::OpenTransaction() {
  // An existing worker means that the link is up or was not taken down, so a second open is
  // refused.
  if (!lm_ || service_.empty() || packetMode_.load() || worker_) return kIoplexFailed;
  ResetState();
  packetType_ = lm_->Descriptor().packetType;
  timers_ = new (std::nothrow) IoplexTimer;
  worker_ = new (std::nothrow) XThread(0);
  // CloseTransaction copes with a half-built link: it checks whether the worker is open and
  // deletes whatever was allocated.
  if (!timers_ || !worker_ || worker_->InitCheck() != 0 || worker_->Open(WorkerEntry, this) != 0) {
    CloseTransaction(0);
    return kIoplexFailed;
  }
  const uint32_t begin = XTickCount();
  // Lets CloseTransaction send a proper leave even though packet mode was not confirmed, since the
  // printer may have switched already.
  entering_ = true;
  for (int round = 0; round < 2; ++round) {
    drainState_ = 1;
    Post(kEnter);
    bool drainStuck = false;
    WaitFor(kEnter, [&] {
      // Looks at the first round on USB alone. Leaving the wait does not stop the worker, which is
      // still inside the device call.
      if (usb_ && round == 0 && drainState_.load() == 1 && timers_->Get(kDeviceIO) > kDrainStuckTicks) {
        drainStuck = true;
        return true;
      }
      return lm_->IsCancel() || Since(begin) > kEnterGiveUpTicks;
    });
    const bool done = !Pending(kEnter);
    // The request being gone is not enough: a failed switch clears it as well, so the failure flag
    // and packet mode are tested too.
    if (done && failed_.load() == 0 && !lm_->IsCancel() && packetMode_.load()) {
      entering_ = false;
      return 0;
    }
    const bool reopen = usb_ && round == 0 && !lm_->IsCancel() &&
                        (drainStuck || (done && failed_.load() != 0 && drainState_.load() != 0));
    if (!reopen) break;
    // The port is closed under the hanging drain, which ends it; then a fresh port.
    lm_->Close();
    WaitFor(kEnter, [&] { return Since(begin) > kEnterGiveUpTicks; });
    // A worker that has not come out of the old port must not have a new one opened underneath it.
    if (Pending(kEnter)) break;
    // The failure belonged to the old port and has to go, or the worker would refuse the second
    // round.
    failed_ = 0;
    if (ShortWaitTimer(3000, 50, 1) != 0) break;
    // A copy is taken because the port is opened again from the link manager's own descriptor.
    _IOMInfo descriptor = lm_->Descriptor();
    if (lm_->Open(&descriptor) != 0) break;
  }
  entering_ = false;
  CloseTransaction(0);
  return kIoplexFailed;
}

int32_t IoplexHUSBD4Common::CloseTransaction(unsigned char hard) {
  int32_t result = 0;
  if (worker_ && worker_->IsOpen()) {
    closing_ = true;
    // Read before the leave request, which closes the channel and clears the flag.
    const bool dataWasOpen = data_.open.load();
    // Drops what is still posted, so the worker finds the leave next once its present task has
    // ended.
    requests_.store(0);
    bool timedOut = false;
    if (failed_.load() == 0 && (packetMode_.load() || entering_.load())) {
      Post(kLeave);
      const uint32_t start = XTickCount();
      for (uint32_t guard = 0; Pending(kLeave) && failed_.load() == 0; ++guard) {
        // Over a sharing host the worker may wait in the network endpoint: the cancel
        // time-out's KillIO below is what ends that wait.
        const bool cancelTimedOut = !usb_ && lm_->IsCancelTimeout();
        // Four ways out of the wait: a hanging device call, the overall leave limit, a cancel
        // time-out on links other than local USB, and a bound on the loop.
        if (timers_->Get(kDeviceIO) > busTimeout_ || Since(start) > leaveWait_ || cancelTimedOut || guard > 10000000) {
          timedOut = true;
          break;
        }
        OVSleep(2);
      }
    }
    // A failed, overdue or hard close cannot count on an orderly goodbye, so pending I/O is killed
    // and the USB side reset. The result is then kIoplexFailed, even if the leave itself went
    // well.
    if (failed_.load() != 0 || timedOut || (hard && dataWasOpen)) {
      if (!lm_->IsIndirectLink()) lm_->KillIO();
      lm_->USBSoftReset();
      result = kIoplexFailed;
    }
    // Has to come before the deletes below, because the worker uses the timers and the queue until
    // it ends.
    worker_->Close();
  }
  delete worker_;
  worker_ = nullptr;
  delete timers_;
  timers_ = nullptr;
  FreeQueue();
  ResetState();
  return result;
}

int32_t IoplexHUSBD4Common::OpenControlTransaction() {
  if (control_.open.load() || failed_.load() != 0 || !packetMode_.load() || !worker_) return kIoplexFailed;
  if (lm_->IsCancel()) return kIoplexFailed;
  Post(kOpenControl);
  // On success the request is gone and the channel flag is set; a refusal also clears the request
  // but leaves the channel closed, hence the separate tests below.
  WaitFor(kOpenControl, [&] { return failed_.load() != 0 || closing_.load() || lm_->IsCancelTimeout(); });
  int32_t r = kIoplexFailed;
  if (failed_.load() != 0 || Pending(kOpenControl)) {
    r = kIoplexFailed;
  } else if (control_.open.load()) {
    r = 0;
  } else if (openResult_.load() == 1) {
    r = 1;
  }
  // Withdraws a request that may still be posted and closes a channel that the worker might have
  // opened in the meantime.
  if (r != 0) CloseControlTransaction();
  return r;
}

int32_t IoplexHUSBD4Common::OpenDataTransaction() {
  if (data_.open.load() || failed_.load() != 0 || !packetMode_.load() || !worker_) return kIoplexFailed;
  if (lm_->IsCancel()) return kIoplexFailed;
  // Lifts the stop that a job cancel may have left behind, otherwise the worker would drop the new
  // job's data.
  writeStop_ = false;
  Post(kOpenData);
  WaitFor(kOpenData, [&] { return failed_.load() != 0 || closing_.load() || lm_->IsCancelTimeout(); });
  int32_t r = kIoplexFailed;
  if (failed_.load() != 0 || Pending(kOpenData)) {
    r = kIoplexFailed;
  } else if (data_.open.load()) {
    // The worker is between tasks: the old queue is no longer read.
    FreeQueue();
    // The chunk size is what the printer granted, so one queue chunk becomes one packet.
    const int64_t chunk = data_.hostToPrinter.load();
    // A total of 65536 with 4096-byte chunks gives 16 chunks. With 61440-byte chunks the division
    // gives 1, which is raised to 3.
    const int64_t count = std::max<int64_t>(3, lm_->RingQueueTotalSize() / chunk);
    queue_ = new (std::nothrow) RingQueue(chunk, 1, static_cast<int64_t>(d4::kHeaderSize), count, 0, 0);
    if (queue_ && queue_->InitCheck() == 0) {
      flushPosted_ = false;
      // Cleared after the new queue exists, so a flush does not judge it by the state of the old
      // one.
      dataWriteRunning_ = false;
      r = 0;
    } else {
      FreeQueue();
    }
  } else if (openResult_.load() == 1) {
    r = 1;
  }
  if (r != 0) CloseDataTransaction();
  return r;
}

int32_t IoplexHUSBD4Common::CloseControlTransaction() {
  // Noted before Drop clears the bits. A withdrawn open may already be on its way, so the channel
  // is closed even if it does not look open yet.
  const bool pending = Pending(kOpenControl) || Pending(kExchange);
  Drop(kOpenControl | kExchange);
  int32_t r = 0;
  // While closing, leaving packet mode closes the channel.
  if (closing_.load()) return kIoplexFailed;
  if (worker_ && packetMode_.load() && (control_.open.load() || pending)) {
    Post(kCloseControl);
    const uint32_t start = XTickCount();
    const bool done = WaitFor(kCloseControl, [&] { return failed_.load() != 0 || Since(start) > busTimeout_; });
    // A close that gets no answer leaves the printer in an unknown state, so the whole link is
    // given up.
    if (!done && failed_.load() == 0) MarkFailed();
    if (!done || failed_.load() != 0 || closeResult_.load() != 0) r = kIoplexFailed;
  }
  control_.open = false;
  return r;
}

int32_t IoplexHUSBD4Common::CloseDataTransaction() {
  const bool pending = Pending(kOpenData) || Pending(kDataWrite) || Pending(kDataRead);
  // Withdraws the data requests first; a task that is already running still ends before the worker
  // turns to the close.
  Drop(kOpenData | kDataWrite | kDataRead);
  int32_t r = 0;
  if (closing_.load()) return kIoplexFailed;
  if (worker_ && packetMode_.load() && (data_.open.load() || pending)) {
    Post(kCloseData);
    const uint32_t start = XTickCount();
    const bool done = WaitFor(kCloseData, [&] { return failed_.load() != 0 || Since(start) > busTimeout_; });
    if (!done || failed_.load() != 0 || closeResult_.load() != 0) r = kIoplexFailed;
  }
  data_.open = false;
  return r;
}

int32_t IoplexHUSBD4Common::ControlTransaction(ControlElement* element, unsigned ticks) {
  if (!element || !element->command || element->commandLength <= 0) return kIoplexFailed;
  // One exchange at a time, because command, reply and their lengths live in single fields shared
  // with the worker.
  if (failed_.load() != 0 || !packetMode_.load() || !control_.open.load() || Pending(kExchange) || !worker_)
    return kIoplexFailed;
  // One command packet holds 506 bytes behind its header.
  if (static_cast<uint64_t>(element->commandLength) > kCommandRoom) return kIoplexFailed;
  if (element->reply && element->replyLength < 1) return kIoplexFailed;
  long expected = 0;
  if (element->reply) {
    // The smaller of the caller's buffer and the link's own is the largest reply that can be
    // accepted.
    expected = static_cast<long>(std::min<int64_t>(element->replyLength, sizeof reply_));
    std::memset(element->reply, 0, static_cast<size_t>(element->replyLength));
  }
  // Command and expectations are filled in before Post, since the worker may start on them right
  // away.
  std::memcpy(commandPacket_ + d4::kHeaderSize, element->command, static_cast<size_t>(element->commandLength));
  commandLength_ = static_cast<size_t>(element->commandLength);
  replyExpected_ = expected;
  replyWanted_ = element->reply != nullptr;
  replyLength_ = 0;
  exchangeResult_ = 0;
  Post(kExchange);
  // A ticks value of 0 stands for the bus time-out.
  const uint32_t limit = ticks ? ticks : busTimeout_;
  const uint32_t start = XTickCount();
  const bool done = WaitFor(kExchange, [&] { return failed_.load() != 0 || closing_.load() || Since(start) > limit; });
  // replyExpected_ below 0 is the parser's mark for a reply that was too long. The reply length is
  // set to 0 so that the caller does not read stale bytes.
  if (!done || exchangeResult_.load() != 0 || replyExpected_ < 0 || failed_.load() != 0) {
    if (element->reply) element->replyLength = 0;
    return kIoplexFailed;
  }
  if (element->reply) {
    std::memcpy(element->reply, reply_, static_cast<size_t>(replyLength_));
    element->replyLength = replyLength_;
  }
  return 0;
}

int32_t IoplexHUSBD4Common::WriteTransaction(const char* data, long* length) {
  if (failed_.load() != 0 || !data || !length || !queue_ || !data_.open.load()) {
    if (length) *length = 0;
    return kIoplexFailed;
  }
  // New data makes an earlier flush request stale, so the next Flush has to post its own.
  flushPosted_ = false;
  const long asked = *length;
  const int64_t taken = queue_->Write(data, asked);
  *length = static_cast<long>(std::max<int64_t>(0, taken));
  // A full queue wakes the worker too: the chunks it holds are waiting to go.
  if (queue_->CanSignal() || *length < asked) Post(kDataWrite);
  // Catches a link that broke while the data was being queued; the bytes taken are reported in
  // length all the same.
  return failed_.load();
}

int32_t IoplexHUSBD4Common::FlushTransaction() {
  if (!queue_ || failed_.load() != 0 || !data_.open.load()) return kIoplexFailed;
  // An empty queue alone is not enough: the last chunk may still be on its way, or a posted
  // request may not have been looked at yet.
  if (queue_->IsEmpty() && !dataWriteRunning_.load() && !Pending(kDataWrite)) return 0;
  if (!flushPosted_.load()) {
    flushPosted_ = true;
    queue_->SetFlush();
    Post(kDataWrite);
    timers_->Start(kFlushResignal);
  } else if (!Pending(kDataWrite) && timers_->Get(kFlushResignal) > 60 && !queue_->IsEmpty()) {
    queue_->SetFlush();
    Post(kDataWrite);
    timers_->Reset(kFlushResignal);
    ++flushResignals_;
  }
  return 1;
}

int32_t IoplexHUSBD4Common::ReadTransaction(char* buffer, long* length) {
  // Reading waits for no one: a pending write or another read makes it fail at once and set the
  // length to 0.
  if (!buffer || !length || *length <= 0 || Pending(kDataWrite) || Pending(kDataRead) || failed_.load() != 0 ||
      !data_.open.load() || !worker_) {
    if (length) *length = 0;
    return kIoplexFailed;
  }
  std::memset(buffer, 0, static_cast<size_t>(*length));
  readCapacity_ = std::min<long>(*length, sizeof readArea_);
  readLength_ = 0;
  // Reset before Post, because the parser refuses a data packet while an earlier one still counts
  // as arrived.
  dataArrived_ = false;
  readResult_ = 0;
  timers_->Start(kReadTask);
  Post(kDataRead);
  const bool done = WaitFor(kDataRead, [&] {
    return failed_.load() != 0 || closing_.load() || lm_->IsCancel() || timers_->Get(kReadTask) > busTimeout_;
  });
  timers_->Stop(kReadTask);
  // A negative length marks a packet larger than the caller's room. No part of it is handed over.
  if (!done || readResult_.load() != 0 || readLength_ < 0 || failed_.load() != 0) {
    *length = 0;
    return kIoplexFailed;
  }
  std::memcpy(buffer, readArea_, static_cast<size_t>(readLength_));
  *length = readLength_;
  return 0;
}

int32_t IoplexHUSBD4Common::TabCommon() {
  if (failed_.load() != 0) return kIoplexFailed;
  if (queue_) queue_->Mark(kRingQueueMarkBoundary);
  return 0;
}

// Unlike WriteTransaction this blocks until everything is queued, so it ends on a failure, a close
// or a cancel. It serves the preamble, which must not be queued in part.
int32_t IoplexHUSBD4Common::WriteToFIFO(const char* data, long length) {
  if (!queue_ || !data || length < 0) return kIoplexFailed;
  flushPosted_ = false;
  int64_t done = 0;
  for (int guard = 0; done < length && guard < 1000000; ++guard) {
    if (failed_.load() != 0 || closing_.load() || (lm_ && lm_->IsCancel())) return kIoplexFailed;
    const int64_t n = queue_->Write(data + done, length - done);
    done += std::max<int64_t>(0, n);
    // A full queue also wakes the worker, as only sending can make room.
    if (queue_->CanSignal() || n <= 0) Post(kDataWrite);
    if (n <= 0) OVSleep(2);
  }
  return done == length ? 0 : kIoplexFailed;
}

int32_t IoplexHUSBD4Common::WriteToFIFO(char fill, long count) {
  if (!queue_ || count < 0) return kIoplexFailed;
  flushPosted_ = false;
  int64_t left = count;
  for (int guard = 0; left > 0 && guard < 1000000; ++guard) {
    if (failed_.load() != 0 || closing_.load() || (lm_ && lm_->IsCancel())) return kIoplexFailed;
    const int64_t before = left;
    // The return value is what is still to be written, not what was taken; no change means that
    // the queue was full.
    left = queue_->WriteFillData(static_cast<uint8_t>(fill), left);
    if (queue_->CanSignal() || left == before) Post(kDataWrite);
    if (left == before) OVSleep(2);
  }
  return left == 0 ? 0 : kIoplexFailed;
}

// False before the link has timers, so a status check is not due on a link that is down.
bool IoplexHUSBD4Common::IsWriteTimerFired(unsigned ticks) { return timers_ && timers_->Get(kWriteWatch) > ticks; }
void IoplexHUSBD4Common::ResetWriteTimer() {
  if (timers_) timers_->Reset(kWriteWatch);
}
