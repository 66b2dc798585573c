// The simulated bus: interfaces over SimDevice objects, with transfers that wait on the
// process clock and end on abort, close or time-out.
#include "plat/usb_sim.h"

#include <algorithm>
#include <cstring>
#include <set>

#include "plat/bytes.h"
#include "plat/clock.h"

namespace plat::usb {

namespace {

// Presents SimDevice objects as USB interfaces. SimBus::interfaces() asks each device for its
// descriptors, walks them and builds one SimInterface per interface number. A bulk call loops in
// SimInterface::Transfer(): it asks the device for a step and, if that is pending, sleeps on the
// bus's condition variable until a change, an abort, a close, a removal or a deadline wakes it.
// The bus mutex guards the state they share and is let go before device code is called, because a
// device may call changed(), which takes that mutex.
struct AltSetting {
  uint8_t alternate = 0;
  uint8_t cls = 0, subClass = 0, protocol = 0;
  std::vector<PipeInfo> pipes;
};

// The alternates of one interface number, read from a configuration descriptor. The walk
// stops at the bytes there are and at a length below 2.
std::vector<AltSetting> ParseInterface(const std::vector<uint8_t>& config, uint8_t number) {
  std::vector<AltSetting> alts;
  ByteReader r(config.data(), config.size());
  // Endpoint descriptors carry no interface number; they belong to the interface descriptor before
  // them. This remembers whether that one was ours.
  bool inOurs = false;
  while (r.remaining() >= 2) {
    const size_t start = r.position();
    uint8_t length = 0, type = 0;
    r.u8(length);
    r.u8(type);
    // The two header bytes are already read, hence the + 2. With 7, 5, 0x81 left at the end,
    // length is 7 but only 1 + 2 bytes exist, so the walk stops.
    if (length < 2 || length > r.remaining() + 2) break;
    // A reader limited to this one descriptor, so its fields cannot run into the next.
    ByteReader d(config.data() + start, length);
    d.skip(2);
    if (type == 4 && length >= 9) {
      uint8_t n = 0, alt = 0, eps = 0, c = 0, s = 0, p = 0;
      d.u8(n), d.u8(alt), d.u8(eps), d.u8(c), d.u8(s), d.u8(p);
      inOurs = n == number;
      if (inOurs) alts.push_back({alt, c, s, p, {}});
    } else if (type == 5 && length >= 7 && inOurs && !alts.empty()) {
      uint8_t address = 0, attributes = 0, interval = 0;
      uint16_t maxPacket = 0;
      d.u8(address), d.u8(attributes), d.u16le(maxPacket), d.u8(interval);
      PipeInfo pipe;
      pipe.direction = (address & 0x80) ? kDirectionIn : kDirectionOut;
      pipe.number = address & 0x0F;
      pipe.transferType = attributes & 0x03;
      pipe.maxPacketSize = maxPacket;
      pipe.interval = interval;
      alts.back().pipes.push_back(pipe);
    }
    // Moves on by the descriptor's own length, whatever was read of it, so types not handled here
    // are stepped over.
    r.rewind(start);
    r.skip(length);
  }
  return alts;
}

// Uses the same walk and the same stops as ParseInterface(). The set gives each number once, in
// ascending order, so an interface with three alternates still makes one entry.
std::set<uint8_t> InterfaceNumbers(const std::vector<uint8_t>& config) {
  std::set<uint8_t> numbers;
  ByteReader r(config.data(), config.size());
  while (r.remaining() >= 2) {
    const size_t start = r.position();
    uint8_t length = 0, type = 0;
    r.u8(length);
    r.u8(type);
    if (length < 2 || length > r.remaining() + 2) break;
    uint8_t n = 0;
    if (type == 4 && length >= 9 && r.u8(n)) numbers.insert(n);
    r.rewind(start);
    r.skip(length);
  }
  return numbers;
}

}  // namespace

// Shared by the bus and the interfaces made from it. After remove() has dropped it from the bus's
// list, interfaces still reach it and see the removed flag.
struct SimBus::Entry {
  std::shared_ptr<SimDevice> device;
  uint32_t key = 0;
  bool removed = false;  // under the bus mutex
};

namespace {

class SimInterface final : public Interface {
 public:
  SimInterface(std::shared_ptr<SimBus> bus, std::shared_ptr<SimBus::Entry> entry, uint8_t number,
               std::vector<AltSetting> alts, InterfaceInfo info)
      : bus_(std::move(bus)), entry_(std::move(entry)), number_(number), alts_(std::move(alts)), info_(info) {}
  ~SimInterface() override { close(); }

  InterfaceInfo info() const override { return info_; }

  int32_t deviceRequest(uint8_t type, uint8_t request, uint16_t value, uint16_t index, void* data,
                        uint16_t* length, uint32_t, uint32_t) override {
    if (Removed()) return kNoDevice;
    uint16_t zero = 0;
    return entry_->device->deviceRequest(type, request, value, index, static_cast<uint8_t*>(data),
                                         length ? length : &zero);
  }

  int32_t open() override {
    std::unique_lock lk(bus_->mutex());
    if (entry_->removed) return kNoDevice;
    if (open_) return kExclusiveAccess;
    // claim() is device code and runs unlocked. open_ is set only if the device agrees.
    lk.unlock();
    const int32_t r = entry_->device->claim(number_);
    lk.lock();
    if (r == kSuccess) open_ = true;
    return r;
  }

  int32_t close() override {
    std::unique_lock lk(bus_->mutex());
    if (!open_) return kSuccess;
    open_ = false;
    // Every pipe's counter moves, so each running transfer finds its remembered value out of date
    // and ends with kAborted.
    for (auto& g : abortGen_) ++g;
    bus_->cv().notify_all();
    // Transfers in flight see the close at their next look; this bounds the wait.
    bus_->cv().wait(lk, [&] { return inFlight_ == 0; });
    lk.unlock();
    // The device hears of the release only after the last transfer has left, so no bulk step on
    // this interface is still running then.
    entry_->device->release(number_);
    return kSuccess;
  }

  bool isOpen() const override {
    std::lock_guard lk(bus_->mutex());
    return open_;
  }

  int32_t alternateSetting(uint8_t* alternate) override {
    if (!alternate) return kBadArgument;
    std::lock_guard lk(bus_->mutex());
    if (!open_) return kNotOpen;
    *alternate = current_;
    return kSuccess;
  }

  int32_t setAlternateSetting(uint8_t alternate) override {
    {
      std::lock_guard lk(bus_->mutex());
      if (!open_) return kNotOpen;
      if (!FindAlt(alternate)) return kBadArgument;
    }
    // The device decides, outside the lock. If it refuses, current_ and with it the pipe
    // references stay as they were.
    const int32_t r = entry_->device->setAlternate(number_, alternate);
    if (r == kSuccess) {
      std::lock_guard lk(bus_->mutex());
      current_ = alternate;
    }
    return r;
  }

  int32_t pipeCount(uint8_t* count) override {
    if (!count) return kBadArgument;
    std::lock_guard lk(bus_->mutex());
    if (!open_) return kNotOpen;
    const AltSetting* a = FindAlt(current_);
    *count = a ? static_cast<uint8_t>(std::min<size_t>(a->pipes.size(), 31)) : 0;
    return kSuccess;
  }

  int32_t pipeProperties(uint8_t pipeRef, PipeInfo* out) override {
    if (!out) return kBadArgument;
    std::lock_guard lk(bus_->mutex());
    if (!open_) return kNotOpen;
    const PipeInfo* p = Pipe(pipeRef);
    if (!p) return kBadArgument;
    *out = *p;
    return kSuccess;
  }

  int32_t bulkWrite(uint8_t pipeRef, const void* data, uint32_t length, uint32_t* done,
                    uint32_t timeoutMs) override {
    uint32_t moved = 0;
    const int32_t r = Transfer(pipeRef, kDirectionOut, const_cast<void*>(data), length, &moved, timeoutMs);
    if (done) *done = moved;
    return r;
  }

  int32_t bulkRead(uint8_t pipeRef, void* data, uint32_t* length, uint32_t timeoutMs) override {
    if (!length) return kBadArgument;
    uint32_t got = 0;
    const int32_t r = Transfer(pipeRef, kDirectionIn, data, *length, &got, timeoutMs);
    *length = got;
    return r;
  }

  int32_t abortPipe(uint8_t pipeRef) override {
    uint8_t endpoint = 0;
    {
      std::lock_guard lk(bus_->mutex());
      if (!open_) return kNotOpen;
      const PipeInfo* p = Pipe(pipeRef);
      if (!p) return kBadArgument;
      endpoint = Address(*p);
      // Transfers compare this counter with the value they saw at their start, so an abort ends
      // those already running and leaves later ones alone.
      ++abortGen_[pipeRef & 31];
      bus_->cv().notify_all();
    }
    // Called after the lock is dropped, and also when no transfer was running on the pipe.
    entry_->device->aborted(number_, endpoint);
    return kSuccess;
  }

  int32_t clearPipeStallBothEnds(uint8_t pipeRef) override {
    uint8_t endpoint = 0;
    {
      std::lock_guard lk(bus_->mutex());
      if (!open_) return kNotOpen;
      const PipeInfo* p = Pipe(pipeRef);
      if (!p) return kBadArgument;
      endpoint = Address(*p);
    }
    entry_->device->stallCleared(number_, endpoint);
    return kSuccess;
  }

 private:
  static uint8_t Address(const PipeInfo& p) {
    return static_cast<uint8_t>(p.number | (p.direction == kDirectionIn ? 0x80 : 0));
  }
  bool Removed() {
    std::lock_guard lk(bus_->mutex());
    return entry_->removed;
  }
  const AltSetting* FindAlt(uint8_t alt) const {
    for (const auto& a : alts_)
      if (a.alternate == alt) return &a;
    return nullptr;
  }
  // Call with the bus mutex held. References count from 1 within the current alternate, and 0 or
  // one past the end gives null.
  const PipeInfo* Pipe(uint8_t pipeRef) const {
    const AltSetting* a = FindAlt(current_);
    if (!a || pipeRef == 0 || pipeRef > a->pipes.size()) return nullptr;
    return &a->pipes[pipeRef - 1];
  }

  // A read ends with the first bytes that arrive; a write goes on until all bytes are taken.
  // *moved holds what was transferred even when the result is an error.
  int32_t Transfer(uint8_t pipeRef, uint8_t direction, void* data, uint32_t length, uint32_t* moved,
                   uint32_t timeoutMs) {
    *moved = 0;
    if (!data && length > 0) return kBadArgument;
    std::unique_lock lk(bus_->mutex());
    if (entry_->removed) return kNoDevice;
    if (!open_) return kNotOpen;
    const PipeInfo* p = Pipe(pipeRef);
    if (!p || p->direction != direction || p->transferType != kTransferBulk) return kBadArgument;
    const uint8_t endpoint = Address(*p);
    const uint64_t abortAt = abortGen_[pipeRef & 31];
    // A time-out of 0 means no deadline. The deadline is fixed once here, so repeated wake-ups do
    // not extend it.
    const Duration deadline = timeoutMs ? deadlineAfter(std::chrono::milliseconds(timeoutMs)) : kNever;
    ++inFlight_;
    int32_t result = kSuccess;
    auto* bytes = static_cast<uint8_t*>(data);
    for (;;) {
      if (abortGen_[pipeRef & 31] != abortAt || !open_) {
        result = kAborted;
        break;
      }
      if (entry_->removed) {
        result = kNoDevice;
        break;
      }
      // Read before the device is asked, so a change made between its answer and the wait is not
      // lost. If this is 7, the device has nothing and data then arrives, the count is 8 and the
      // wait ends at once.
      const uint64_t generation = bus_->generation();
      lk.unlock();
      uint32_t n = 0;
      SimStep step;
      if (direction == kDirectionOut) {
        // Offers only the rest: if 4 of 10 bytes were taken, the next step gets 6 bytes from
        // offset 4.
        step = entry_->device->bulkOut(number_, endpoint, bytes + *moved, length - *moved, &n);
        // Keeps a device that reports more than it was offered from pushing *moved past length.
        n = std::min(n, length - *moved);
      } else {
        step = entry_->device->bulkIn(number_, endpoint, bytes, length, &n);
        n = std::min(n, length);
      }
      lk.lock();
      *moved += n;
      if (step.result != kSuccess) {
        result = step.result;
        break;
      }
      // A zero-length read ends after one successful step, since no byte could ever arrive to end
      // it.
      if (direction == kDirectionIn && (n > 0 || length == 0)) break;
      if (direction == kDirectionOut && *moved >= length) break;
      // Without pending the device is asked again straight away, so one that cannot go on has to
      // say pending to get a wait.
      if (!step.pending) continue;
      Duration wake = deadline;
      // retryAfter can only bring the wake-up forward. Waking for it before the deadline is no
      // time-out; the loop simply asks the device again.
      if (step.retryAfter.count() > 0) wake = std::min(wake, deadlineAfter(step.retryAfter));
      clock().waitUntil(bus_->cv(), lk, wake, [&] {
        return bus_->generation() != generation || abortGen_[pipeRef & 31] != abortAt || !open_ ||
               entry_->removed;
      });
      // An abort or close seen at the same moment wins over the time-out: the check at the top of
      // the loop then returns kAborted.
      if (deadline != kNever && now() >= deadline && abortGen_[pipeRef & 31] == abortAt && open_) {
        result = kTimeout;
        break;
      }
    }
    // Counted down under the mutex and announced, because close() waits for this to reach 0.
    --inFlight_;
    bus_->cv().notify_all();
    return result;
  }

  std::shared_ptr<SimBus> bus_;
  std::shared_ptr<SimBus::Entry> entry_;
  uint8_t number_;
  std::vector<AltSetting> alts_;
  InterfaceInfo info_;
  bool open_ = false;
  uint8_t current_ = 0;
  // One abort counter per pipe reference; slot 0 is not used by a valid reference below 32.
  uint64_t abortGen_[32] = {};
  int inFlight_ = 0;
};

}  // namespace

SimDevice::~SimDevice() = default;

std::vector<uint8_t> SimDevice::stringDescriptor(uint8_t, uint16_t) { return {}; }

// Reads the descriptor type from the high byte of value and its index from the low byte: 0x0302
// asks for string 2, with the language in index. length must not be null, as each path writes to
// it.
int32_t SimDevice::deviceRequest(uint8_t requestType, uint8_t request, uint16_t value, uint16_t index,
                                 uint8_t* data, uint16_t* length) {
  if (requestType == 0x80 && request == 6) {
    std::vector<uint8_t> d;
    switch (value >> 8) {
      case 1: d = deviceDescriptor(); break;
      case 2: d = configurationDescriptor(); break;
      case 3: d = stringDescriptor(static_cast<uint8_t>(value & 0xFF), index); break;
      default: break;
    }
    if (d.empty()) {
      *length = 0;
      return kPipeStalled;
    }
    // Sends no more than was asked for. A caller wanting 9 bytes of a 32-byte configuration gets
    // the first 9 and a length of 9.
    const uint16_t n = static_cast<uint16_t>(std::min<size_t>(*length, d.size()));
    if (n && data) std::memcpy(data, d.data(), n);
    *length = data ? n : 0;
    return kSuccess;
  }
  *length = 0;
  return kPipeStalled;
}

int32_t SimDevice::claim(uint8_t) { return kSuccess; }
void SimDevice::release(uint8_t) {}
int32_t SimDevice::setAlternate(uint8_t, uint8_t) { return kSuccess; }
// The base device takes everything at once and drops it, so a write succeeds in one step.
SimStep SimDevice::bulkOut(uint8_t, uint8_t, const uint8_t*, uint32_t length, uint32_t* accepted) {
  *accepted = length;
  return {};
}
// The base device never has data, so a read waits until its time-out, an abort, a close or a
// removal.
SimStep SimDevice::bulkIn(uint8_t, uint8_t, uint8_t*, uint32_t, uint32_t* got) {
  *got = 0;
  return {kSuccess, true, {}};
}
void SimDevice::aborted(uint8_t, uint8_t) {}
void SimDevice::stallCleared(uint8_t, uint8_t) {}

// Does nothing before the device is added or once the bus is gone. It takes the bus mutex, so it
// must not be called with that held.
void SimDevice::changed() {
  if (auto bus = bus_.lock()) bus->notify();
}

SimBus::SimBus() = default;
SimBus::~SimBus() = default;

void SimBus::notify() {
  std::lock_guard lk(mutex_);
  ++generation_;
  cv_.notify_all();
}

void SimBus::add(std::shared_ptr<SimDevice> device) {
  if (!device) return;
  // Needs the bus to be owned by a shared_ptr; otherwise the link stays empty and changed() wakes
  // nobody.
  device->bus_ = weak_from_this();
  auto e = std::make_shared<Entry>();
  e->device = std::move(device);
  std::lock_guard lk(mutex_);
  // The counter is static and goes on across buses, so a device removed and added again gets a new
  // key.
  static uint32_t nextKey = 0x100;
  e->key = nextKey++;
  devices_.push_back(std::move(e));
}

void SimBus::remove(const std::shared_ptr<SimDevice>& device) {
  std::lock_guard lk(mutex_);
  for (auto it = devices_.begin(); it != devices_.end(); ++it) {
    if ((*it)->device == device) {
      (*it)->removed = true;
      devices_.erase(it);
      break;
    }
  }
  // Wakes blocked transfers, which find the removed flag at the top of their loop and end with
  // kNoDevice.
  ++generation_;
  cv_.notify_all();
}

std::vector<InterfaceRef> SimBus::interfaces() {
  std::vector<std::shared_ptr<Entry>> entries;
  {
    std::lock_guard lk(mutex_);
    // Works on a copy so that the devices can be asked for descriptors without the lock. One
    // removed meanwhile is still listed, but its entry is marked.
    entries = devices_;
  }
  std::vector<InterfaceRef> out;
  auto self = shared_from_this();
  for (const auto& e : entries) {
    const std::vector<uint8_t> dd = e->device->deviceDescriptor();
    const std::vector<uint8_t> config = e->device->configurationDescriptor();
    InterfaceInfo base;
    ByteReader r(dd.data(), dd.size());
    // The vendor number starts at byte 8 of the device descriptor, low byte first: 0x34, 0x12
    // gives 0x1234. A descriptor too short for that leaves the defaults.
    if (r.skip(8)) {
      r.u16le(base.vendorID);
      r.u16le(base.productID);
    }
    base.locationID = e->device->locationID();
    base.deviceKey = e->key;
    for (uint8_t n : InterfaceNumbers(config)) {
      std::vector<AltSetting> alts = ParseInterface(config, n);
      InterfaceInfo info = base;
      info.interfaceNumber = n;
      for (const auto& a : alts) {
        // The class is taken from alternate 0, wherever it stands in the list.
        if (a.alternate == 0) {
          info.interfaceClass = a.cls, info.interfaceSubClass = a.subClass, info.interfaceProtocol = a.protocol;
          break;
        }
      }
      // Each listing makes new objects with their own open state, so between two objects for the
      // same interface only the device's claim() can refuse.
      out.push_back(std::make_shared<SimInterface>(self, e, n, std::move(alts), info));
    }
  }
  return out;
}

}  // namespace plat::usb
