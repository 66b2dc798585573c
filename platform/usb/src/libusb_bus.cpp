// The libusb-1.0 bus. Bulk transfers are asynchronous so that an abort from another
// thread cancels the transfer in flight; the calling thread runs libusb's events until
// its own transfer completes.
#include <libusb.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>

#include "plat/log.h"
#include "plat/usb.h"

namespace plat::usb {

namespace {

// Lists the USB interfaces libusb can see and lets callers open one, send control requests and run
// bulk transfers on it. LibusbBus::interfaces() reads the descriptors and builds LibusbInterface
// objects, which share ownership of the bus and hold a reference on their device, so they outlive
// the listing. Bulk calls go through Transfer(), which records the running transfer in inFlight_
// so that abortPipe() and close() can cancel it from other threads. Errors and transfer states
// from libusb are turned into this library's own codes before they go out. bus() hands out the
// libusb bus unless useBus() has set another.
int32_t Map(int e) {
  switch (e) {
    case LIBUSB_SUCCESS: return kSuccess;
    case LIBUSB_ERROR_BUSY: return kExclusiveAccess;
    case LIBUSB_ERROR_TIMEOUT: return kTimeout;
    case LIBUSB_ERROR_PIPE: return kPipeStalled;
    case LIBUSB_ERROR_NO_DEVICE: return kNoDevice;
    case LIBUSB_ERROR_NOT_FOUND: return kNoDevice;
    case LIBUSB_ERROR_INVALID_PARAM: return kBadArgument;
    case LIBUSB_ERROR_NO_MEM: return kNoMemory;
    case LIBUSB_ERROR_OVERFLOW: return kOverrun;
    case LIBUSB_ERROR_INTERRUPTED: return kAborted;
    default: return kError;
  }
}

// Takes the state a finished transfer ended in, where Map() takes what a libusb call returned.
// Cancelled becomes kAborted, so a caller can tell an abort from a time-out.
int32_t MapStatus(libusb_transfer_status s) {
  switch (s) {
    case LIBUSB_TRANSFER_COMPLETED: return kSuccess;
    case LIBUSB_TRANSFER_TIMED_OUT: return kTimeout;
    case LIBUSB_TRANSFER_CANCELLED: return kAborted;
    case LIBUSB_TRANSFER_STALL: return kPipeStalled;
    case LIBUSB_TRANSFER_NO_DEVICE: return kNoDevice;
    case LIBUSB_TRANSFER_OVERFLOW: return kOverrun;
    default: return kError;
  }
}

// One opened device, shared by the interfaces of that device that are open.
struct DeviceHandle {
  libusb_device_handle* handle = nullptr;
  int users = 0;
};

class LibusbBus;

// mutex_ guards the handle, the current alternate and inFlight_. It is not held while a bulk
// transfer is waited for, so another thread can abort or close meanwhile.
class LibusbInterface final : public Interface {
 public:
  // Takes its own reference on the device, because interfaces() drops the list's references before
  // the caller gets to use the object.
  LibusbInterface(std::shared_ptr<LibusbBus> bus, libusb_context* ctx, libusb_device* dev, InterfaceInfo info,
                  std::vector<std::vector<PipeInfo>> alts)
      : bus_(std::move(bus)), ctx_(ctx), dev_(libusb_ref_device(dev)), info_(info), alts_(std::move(alts)) {}
  // close() first waits out running transfers and frees the handle. The device reference goes
  // next, while bus_ still holds the context: members are destroyed only after this body.
  ~LibusbInterface() override {
    close();
    libusb_unref_device(dev_);
  }

  InterfaceInfo info() const override { return info_; }

  // Works on a closed interface too, through a handle opened just for this request. The mutex is
  // held throughout, so abortPipe() and close() wait until the request ends.
  int32_t deviceRequest(uint8_t type, uint8_t request, uint16_t value, uint16_t index, void* data,
                        uint16_t* length, uint32_t, uint32_t completionMs) override {
    std::unique_lock lk(mutex_);
    libusb_device_handle* h = handle_;
    bool temporary = false;
    if (!h) {
      if (libusb_open(dev_, &h) != 0) return kNoDevice;
      temporary = true;
    }
    const uint16_t want = length ? *length : 0;
    const int n = libusb_control_transfer(h, type, request, value, index, static_cast<unsigned char*>(data),
                                          data ? want : 0, completionMs);
    if (temporary) libusb_close(h);
    // Asking for 64 bytes and getting 18 leaves 18 here; a failed request leaves 0.
    if (length) *length = n > 0 ? static_cast<uint16_t>(n) : 0;
    return n < 0 ? Map(n) : kSuccess;
  }

  int32_t open() override {
    std::lock_guard lk(mutex_);
    if (handle_) return kExclusiveAccess;
    libusb_device_handle* h = nullptr;
    int e = libusb_open(dev_, &h);
    if (e != 0) return Map(e);
    // Must come before the claim: libusb then unbinds a kernel driver when claiming and binds it
    // again on release. The result is not checked, so opening goes on where the platform lacks
    // this.
    libusb_set_auto_detach_kernel_driver(h, 1);
    e = libusb_claim_interface(h, info_.interfaceNumber);
    if (e != 0) {
      libusb_close(h);
      return Map(e);
    }
    handle_ = h;
    current_ = 0;
    return kSuccess;
  }

  int32_t close() override {
    std::unique_lock lk(mutex_);
    if (!handle_) return kSuccess;
    // The wait below lets go of the mutex while handle_ is still set. closing_ makes Transfer()
    // turn new work away during that time, so inFlight_ can run empty.
    closing_ = true;
    // Cancelling only asks. Each transfer leaves the map in its own thread after libusb has
    // reported it finished, and the handle must stay open until then.
    for (auto& [pipe, t] : inFlight_) libusb_cancel_transfer(t);
    idle_.wait(lk, [&] { return inFlight_.empty(); });
    libusb_release_interface(handle_, info_.interfaceNumber);
    libusb_close(handle_);
    handle_ = nullptr;
    closing_ = false;
    return kSuccess;
  }

  bool isOpen() const override {
    std::lock_guard lk(mutex_);
    return handle_ != nullptr;
  }

  int32_t alternateSetting(uint8_t* alternate) override {
    std::lock_guard lk(mutex_);
    if (!alternate) return kBadArgument;
    if (!handle_) return kNotOpen;
    *alternate = current_;
    return kSuccess;
  }

  int32_t setAlternateSetting(uint8_t alternate) override {
    std::lock_guard lk(mutex_);
    if (!handle_) return kNotOpen;
    const int e = libusb_set_interface_alt_setting(handle_, info_.interfaceNumber, alternate);
    // Recorded only once libusb has accepted it, since Pipe() looks pipes up through current_.
    if (e == 0) current_ = alternate;
    return Map(e);
  }

  int32_t pipeCount(uint8_t* count) override {
    std::lock_guard lk(mutex_);
    if (!count) return kBadArgument;
    if (!handle_) return kNotOpen;
    *count = current_ < alts_.size() ? static_cast<uint8_t>(alts_[current_].size()) : 0;
    return kSuccess;
  }

  int32_t pipeProperties(uint8_t pipeRef, PipeInfo* out) override {
    std::lock_guard lk(mutex_);
    if (!out) return kBadArgument;
    if (!handle_) return kNotOpen;
    const PipeInfo* p = Pipe(pipeRef);
    if (!p) return kBadArgument;
    *out = *p;
    return kSuccess;
  }

  int32_t bulkWrite(uint8_t pipeRef, const void* data, uint32_t length, uint32_t* done, uint32_t ms) override {
    uint32_t n = length;
    // The cast serves the shared Transfer(); for an out transfer libusb only reads the buffer.
    const int32_t r = Transfer(pipeRef, kDirectionOut, const_cast<void*>(data), &n, ms);
    if (done) *done = n;
    return r;
  }

  int32_t bulkRead(uint8_t pipeRef, void* data, uint32_t* length, uint32_t ms) override {
    if (!length) return kBadArgument;
    return Transfer(pipeRef, kDirectionIn, data, length, ms);
  }

  int32_t abortPipe(uint8_t pipeRef) override {
    std::lock_guard lk(mutex_);
    if (!handle_) return kNotOpen;
    // With nothing running on the pipe this still succeeds, and a transfer started later is not
    // affected. The cancelled call returns in its own thread, with kAborted unless it finished
    // first.
    auto it = inFlight_.find(pipeRef);
    if (it != inFlight_.end()) libusb_cancel_transfer(it->second);
    return kSuccess;
  }

  int32_t clearPipeStallBothEnds(uint8_t pipeRef) override {
    std::lock_guard lk(mutex_);
    if (!handle_) return kNotOpen;
    const PipeInfo* p = Pipe(pipeRef);
    if (!p) return kBadArgument;
    return Map(libusb_clear_halt(handle_, Address(*p)));
  }

 private:
  // Bit 7 marks the in direction: number 2 gives 0x82 for in and 0x02 for out.
  static uint8_t Address(const PipeInfo& p) {
    return static_cast<uint8_t>(p.number | (p.direction == kDirectionIn ? 0x80 : 0));
  }
  // Call with mutex_ held. References count from 1, so with two pipes 1 and 2 are found while 0
  // and 3 give null. current_ is used as a position in alts_.
  const PipeInfo* Pipe(uint8_t pipeRef) const {
    if (current_ >= alts_.size() || pipeRef == 0 || pipeRef > alts_[current_].size()) return nullptr;
    return &alts_[current_][pipeRef - 1];
  }

  // Runs in whichever thread is handling libusb's events, perhaps not the one that submitted,
  // hence the atomic flag.
  static void LIBUSB_CALL Done(libusb_transfer* t) { *static_cast<std::atomic<int>*>(t->user_data) = 1; }

  // Submits under the mutex, waits without it, then locks again to clean up. *length brings the
  // wanted size in and takes the bytes moved out, also after a time-out or cancel part-way; a call
  // refused before submission leaves 0.
  int32_t Transfer(uint8_t pipeRef, uint8_t direction, void* data, uint32_t* length, uint32_t ms) {
    const uint32_t want = *length;
    *length = 0;
    if (!data && want > 0) return kBadArgument;
    // libusb takes the length as a signed int, so a larger value would turn negative in the cast
    // below.
    if (want > static_cast<uint32_t>(INT32_MAX)) return kBadArgument;
    // libusb writes to this stack variable through user_data. Once the submit has succeeded, the
    // function must not return before the flag is set.
    std::atomic<int> completed{0};
    libusb_transfer* t = nullptr;
    {
      std::lock_guard lk(mutex_);
      if (!handle_ || closing_) return kNotOpen;
      const PipeInfo* p = Pipe(pipeRef);
      if (!p || p->direction != direction || p->transferType != kTransferBulk) return kBadArgument;
      // One transfer per pipe, because inFlight_ has room for one pointer under each reference.
      if (inFlight_.count(pipeRef)) return kExclusiveAccess;
      t = libusb_alloc_transfer(0);
      if (!t) return kNoMemory;
      // With ms at 0 libusb sets no time limit, and the transfer runs until it completes, fails or
      // is cancelled.
      libusb_fill_bulk_transfer(t, handle_, Address(*p), static_cast<unsigned char*>(data),
                                static_cast<int>(want), Done, &completed, ms);
      const int e = libusb_submit_transfer(t);
      if (e != 0) {
        libusb_free_transfer(t);
        return Map(e);
      }
      // Recorded under the same lock as the submit, so an abort or close cannot come in between
      // and miss the transfer.
      inFlight_[pipeRef] = t;
    }
    while (!completed.load()) {
      // Another thread may handle this transfer's completion, so the wait is cut into slices of at
      // most 100 ms and the flag is read again after each.
      timeval tv{0, 100000};
      int c = 0;
      libusb_handle_events_timeout_completed(ctx_, &tv, &c);
    }
    const int32_t r = MapStatus(t->status);
    *length = static_cast<uint32_t>(std::max(0, t->actual_length));
    {
      // Erasing and freeing happen in one locked step: abortPipe() and close() cancel through the
      // pointers in this map and must not find a freed one.
      std::lock_guard lk(mutex_);
      inFlight_.erase(pipeRef);
      libusb_free_transfer(t);
    }
    idle_.notify_all();
    return r;
  }

  std::shared_ptr<LibusbBus> bus_;  // keeps the context alive
  libusb_context* ctx_;
  libusb_device* dev_;
  InterfaceInfo info_;
  std::vector<std::vector<PipeInfo>> alts_;
  mutable std::mutex mutex_;
  std::condition_variable idle_;
  libusb_device_handle* handle_ = nullptr;
  uint8_t current_ = 0;
  bool closing_ = false;
  std::map<uint8_t, libusb_transfer*> inFlight_;
};

class LibusbBus final : public Bus, public std::enable_shared_from_this<LibusbBus> {
 public:
  // If libusb cannot start, the object still exists with a null context, and interfaces() then
  // returns an empty list.
  LibusbBus() {
    const int e = libusb_init(&ctx_);
    if (e != 0) {
      ctx_ = nullptr;
      plat::logError(std::string("usb: libusb could not start: ") + libusb_error_name(e));
    }
  }
  ~LibusbBus() override {
    if (ctx_) libusb_exit(ctx_);
  }
  std::string name() const override { return "libusb"; }

  std::vector<InterfaceRef> interfaces() override {
    std::vector<InterfaceRef> out;
    if (!ctx_) return out;
    libusb_device** list = nullptr;
    const ssize_t count = libusb_get_device_list(ctx_, &list);
    if (count < 0) {
      plat::logError(std::string("usb: no device list: ") + libusb_error_name(static_cast<int>(count)));
      return out;
    }
    auto self = shared_from_this();
    for (ssize_t i = 0; i < count; ++i) {
      libusb_device* dev = list[i];
      libusb_device_descriptor dd{};
      // A device whose descriptors cannot be read is left out and the others are still listed. Of
      // the configurations, only the one at index 0 is read.
      if (libusb_get_device_descriptor(dev, &dd) != 0) continue;
      libusb_config_descriptor* config = nullptr;
      if (libusb_get_config_descriptor(dev, 0, &config) != 0 || !config) continue;
      InterfaceInfo base;
      base.vendorID = dd.idVendor;
      base.productID = dd.idProduct;
      const uint8_t busNumber = libusb_get_bus_number(dev);
      uint8_t ports[8] = {};
      const int depth = libusb_get_port_numbers(dev, ports, sizeof ports);
      uint32_t location = static_cast<uint32_t>(busNumber) << 24;
      // The bus number fills the top byte and each port on the way down one hex digit, up to six.
      // Bus 1, port 2, then port 3 gives 0x01230000. A negative depth, an error, leaves the bus
      // number alone.
      for (int k = 0; k < depth && k < 6; ++k) location |= static_cast<uint32_t>(ports[k] & 0x0F) << (20 - 4 * k);
      base.locationID = location;
      // Bus 1 with address 5 gives 0x105. The interfaces of one device share the key, as they are
      // copied from the same base.
      base.deviceKey = (static_cast<uint32_t>(busNumber) << 8) | libusb_get_device_address(dev);
      for (int n = 0; n < config->bNumInterfaces; ++n) {
        const libusb_interface& itf = config->interface[n];
        if (itf.num_altsetting <= 0) continue;
        InterfaceInfo info = base;
        // Number and class come from the first alternate listed, while the pipes of all alternates
        // are kept.
        info.interfaceNumber = itf.altsetting[0].bInterfaceNumber;
        info.interfaceClass = itf.altsetting[0].bInterfaceClass;
        info.interfaceSubClass = itf.altsetting[0].bInterfaceSubClass;
        info.interfaceProtocol = itf.altsetting[0].bInterfaceProtocol;
        std::vector<std::vector<PipeInfo>> alts;
        for (int a = 0; a < itf.num_altsetting; ++a) {
          std::vector<PipeInfo> pipes;
          for (int k = 0; k < itf.altsetting[a].bNumEndpoints; ++k) {
            const libusb_endpoint_descriptor& ep = itf.altsetting[a].endpoint[k];
            PipeInfo p;
            p.direction = (ep.bEndpointAddress & 0x80) ? kDirectionIn : kDirectionOut;
            p.number = ep.bEndpointAddress & 0x0F;
            p.transferType = ep.bmAttributes & 0x03;
            p.maxPacketSize = ep.wMaxPacketSize;
            p.interval = ep.bInterval;
            pipes.push_back(p);
          }
          alts.push_back(std::move(pipes));
        }
        out.push_back(std::make_shared<LibusbInterface>(self, ctx_, dev, info, std::move(alts)));
      }
      libusb_free_config_descriptor(config);
    }
    // The 1 drops the list's reference on each device; the interfaces built above keep their own.
    libusb_free_device_list(list, 1);
    return out;
  }

 private:
  libusb_context* ctx_ = nullptr;
};

std::mutex gBusMutex;
std::shared_ptr<Bus> gBus;

}  // namespace

std::shared_ptr<Bus> libusbBus() {
  // Built on the first call and kept until the program ends. It has to be owned by a shared_ptr,
  // because interfaces() calls shared_from_this().
  static std::shared_ptr<LibusbBus> bus = std::make_shared<LibusbBus>();
  return bus;
}

Bus& bus() {
  std::lock_guard lk(gBusMutex);
  // The libusb bus is chosen only when nothing is set, so calling useBus() first keeps libusb from
  // being started here.
  if (!gBus) gBus = libusbBus();
  return *gBus;
}

void useBus(std::shared_ptr<Bus> b) {
  std::lock_guard lk(gBusMutex);
  // A null pointer is allowed: the next bus() call then goes back to the libusb bus.
  gBus = std::move(b);
}

std::string resultText(int32_t r) {
  switch (r) {
    case kSuccess: return "success";
    case kError: return "general error";
    case kNoMemory: return "no memory";
    case kNoDevice: return "no such device";
    case kBadArgument: return "bad argument";
    case kExclusiveAccess: return "exclusive access";
    case kNotOpen: return "not open";
    case kTimeout: return "timed out";
    case kOverrun: return "overrun";
    case kAborted: return "aborted";
    case kNotResponding: return "not responding";
    case kPipeStalled: return "pipe stalled";
    case kTransactionTimeout: return "transaction timed out";
    // A code without a text is shown as a signed decimal, so 42 gives "error 42".
    default: return "error " + std::to_string(r);
  }
}

}  // namespace plat::usb
