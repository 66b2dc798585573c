// A simulated USB printer on the simulated bus, for tests, benchmarks and the demo.
//
//   auto printer = std::make_shared<ovsim::SimUsbPrinter>(ovsim::UsbPrinterSetup{...});
//   bus->add(printer);
//
// It serves the descriptors and device ID the test chooses, answers the printer-class
// requests, refuses claims while "busy", records every byte sent to it (with a throttle
// and faults) and, in plain mode, understands the job preamble and the remote-mode
// commands: it answers the status switch and the echo, and produces status replies by
// rule. In IEEE 1284.4 mode the bulk pipes carry the simulated 1284.4 printer (sim::D4Peer,
// the one printer side every 1284.4 test talks to), whose command channel answers the
// status, reset, job-cancel and black-print commands. Other protocol modes (KXD4) derive
// from it and override Consume, answering through Emit. Every knob may be turned from any
// thread.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "d4_peer/d4_peer.h"
#include "plat/clock.h"
#include "plat/usb_sim.h"

namespace ovsim {

struct UsbPrinterSetup {
  uint16_t vendorID = 0x3A41;  // the default vendor setting of the ports
  uint16_t productID = 0x0100;
  uint32_t locationID = 0x14100000;
  std::string deviceID = "MFG:ORVEK;CMD:ESCPL2,BDC;MDL:Model 100;CLS:PRINTER;";
  std::string serial;          // empty: no serial-number string
  int printerAlternates = 1;   // alternates of interface 0; the last is class 7/1/2
  bool bidirectional = true;   // false: the printer alternates speak protocol 1 only
  bool vendorInterface = false;  // interface 1: class 0xFF/0xAA/0x01
  std::vector<uint8_t> configuration;  // non-empty: sent as it stands
};

struct UsbRequest {
  uint8_t requestType, request;
  uint16_t value, index, length;
};

class SimUsbPrinter : public plat::usb::SimDevice {
 public:
  explicit SimUsbPrinter(UsbPrinterSetup setup = {});
  ~SimUsbPrinter() override;

  // ---- knobs ----
  // The next n claims answer busy (-1: until set again).
  void setBusyClaims(int n);
  // The GET_DEVICE_ID answer as raw bytes (length prefix included), instead of the text.
  void setDeviceIDAnswer(std::optional<std::vector<uint8_t>> raw);
  void setDeviceIDFails(bool fail);
  void setPortStatus(uint8_t status);
  // Sink speed in bytes per second of the process clock (0: unthrottled).
  void setThrottle(double bytesPerSecond);
  // Bulk OUT takes nothing until released or aborted.
  void setHangWrites(bool hang);
  // The nth bulk OUT from now (1-based) fails with code (stall by default).
  void failWriteAt(int nth, int32_t code = plat::usb::kPipeStalled);
  void failReads(int32_t code);  // 0: reads work
  void setKeepData(bool keep);
  // Plain mode on by default; off: the printer only records.
  void setPlainMode(bool on);
  // IEEE 1284.4 mode: bytes go to the 1284.4 printer and its answers come back; text
  // pushed with pushRead still leaves first.
  void setD4Mode(bool on);
  // The vendor interface (interface 1) speaks IEEE 1284.4 to the same 1284.4 printer while
  // interface 0 keeps its own mode, as the control interface of a two-interface printer;
  // its bytes stay out of data().
  void setVendorD4(bool on);
  sim::D4Peer& d4() { return d4_; }
  // Command-channel commands answered ":BUSY;\f" this many times first.
  void setBusyReplies(int n);
  // The state the command channel's status replies carry ("04" idle).
  void setStatusState(std::string st);
  // Bulk IN always has bytes for the host until the interface is released.
  void setStreamUntilReleased(bool on);

  // ---- the read side ----
  void pushRead(const std::string& bytes);
  // A status reply of the current form now ("@BDC ST" text unless the binary form was
  // switched on). st is the two-digit state ("04" idle, "00"/"05" busy or error).
  void pushStatus(const std::string& st = "04", const std::string& extraFields = "");
  void pushBinaryStatus(uint8_t state, std::vector<uint8_t> extraFields = {});
  // A reply every n bytes of print data (0: off).
  void setStatusEvery(uint64_t bytes);
  // A reply at a read when this much of the process clock passed since the last such
  // reply, as a printer in remote mode reports on its own (zero: off).
  void setStatusInterval(plat::Duration interval);
  // The next reply is cut after `at` bytes: its rest comes with the next read.
  void splitNextReply(size_t at);
  // Replies wait and leave with the next one in a single read.
  void joinNextTwoReplies();
  // "@OJL STATUS CODE" reply with CR LF so that the reply is totalLength bytes long.
  static std::string OJLStatus(int code, size_t totalLength = 120);
  // The replies answer "CA:81" (cancelled at the printer) while set.
  void setCancelState(std::string code);

  // ---- record ----
  std::vector<uint8_t> data() const;
  uint64_t bytesWritten() const;
  uint64_t checksum() const;  // FNV-1a 64 of every byte written
  uint64_t bulkOutCount() const;
  uint64_t heldWrites() const;  // bulk OUT steps held by setHangWrites
  uint64_t largestBulkOut() const;
  std::vector<UsbRequest> requests() const;
  int count(uint8_t requestType, uint8_t request) const;
  int softResets() const;
  int claims() const;
  int echoes() const;
  int statusSwitches() const;
  bool binaryForm() const;
  bool isClaimed() const;
  plat::Duration busyTime() const;  // time the sink spent taking data
  void clearRecord();

  // ---- SimDevice ----
  uint32_t locationID() const override;
  std::vector<uint8_t> deviceDescriptor() override;
  std::vector<uint8_t> configurationDescriptor() override;
  std::vector<uint8_t> stringDescriptor(uint8_t index, uint16_t language) override;
  int32_t deviceRequest(uint8_t requestType, uint8_t request, uint16_t value, uint16_t index, uint8_t* data,
                        uint16_t* length) override;
  int32_t claim(uint8_t interfaceNumber) override;
  void release(uint8_t interfaceNumber) override;
  int32_t setAlternate(uint8_t interfaceNumber, uint8_t alternate) override;
  plat::usb::SimStep bulkOut(uint8_t interfaceNumber, uint8_t endpoint, const uint8_t* data, uint32_t length,
                             uint32_t* accepted) override;
  plat::usb::SimStep bulkIn(uint8_t interfaceNumber, uint8_t endpoint, uint8_t* data, uint32_t capacity,
                            uint32_t* got) override;
  void aborted(uint8_t interfaceNumber, uint8_t endpoint) override;

  std::vector<uint8_t> currentAlternates() const;  // per interface

 protected:
  // What the printer makes of the bytes sent to it (called with mutex_ held); the plain
  // mode's remote-command reader by default.
  virtual void Consume(const uint8_t* data, size_t n);
  // Queues a reply for bulk IN, with the split and join knobs applied (mutex_ held).
  void Emit(std::string reply);
  std::string TextReply(const std::string& st, const std::string& extra) const;
  std::string BinaryReply(uint8_t state, const std::vector<uint8_t>& extra) const;
  const UsbPrinterSetup& Setup() const { return setup_; }
  // The interface whose bytes Consume is given (mutex_ held).
  uint8_t ConsumeInterface() const { return consumeInterface_; }
  bool KeepsData() const { return keep_; }  // mutex_ held
  mutable std::mutex mutex_;
  // A knob set or a count read under mutex_; a knob that changes what the device would do
  // now wakes its waiters (wake).
  template <class T, class V>
  void Set(T& field, V&& value, bool wake = false) {
    {
      std::lock_guard lk(mutex_);
      field = std::forward<V>(value);
    }
    if (wake) changed();
  }
  template <class T>
  T Get(const T& field) const {
    std::lock_guard lk(mutex_);
    return field;
  }

 private:
  void RemoteCommand(const std::string& name, const std::vector<uint8_t>& params);
  std::vector<uint8_t> CommandChannelReply(const std::vector<uint8_t>& command);  // mutex_ held

  const UsbPrinterSetup setup_;
  int busyClaims_ = 0;
  std::optional<std::vector<uint8_t>> deviceIDAnswer_;
  bool deviceIDFails_ = false;
  uint8_t portStatus_ = 0x18;
  double throttle_ = 0;
  plat::Duration budgetAt_{0};
  bool hang_ = false;
  int failAt_ = 0;
  int32_t failCode_ = 0;
  int32_t readFail_ = 0;
  bool keep_ = true;
  bool plain_ = true;
  uint64_t statusEvery_ = 0;
  uint64_t sinceStatus_ = 0;
  plat::Duration statusInterval_{};
  plat::Duration lastTimedStatus_{};
  size_t splitAt_ = 0;
  bool joinNext_ = false;
  std::string heldReply_;
  std::string cancelState_;
  std::deque<std::string> reads_;  // each entry leaves in one bulk IN at most
  bool binary_ = false;
  std::vector<uint8_t> parse_;     // plain-mode bytes not yet understood

  std::vector<uint8_t> data_;
  uint64_t written_ = 0;
  uint64_t sum_ = 14695981039346656037ull;
  uint64_t bulkOuts_ = 0;
  uint64_t held_ = 0;
  std::vector<UsbRequest> requests_;
  int softResets_ = 0, claims_ = 0, echoes_ = 0, switches_ = 0;
  bool claimed_[2] = {false, false};
  uint8_t alternate_[2] = {0, 0};
  plat::Duration busyTime_{0};
  uint64_t largestBulkOut_ = 0;
  bool d4Mode_ = false, stream_ = false, vendorD4_ = false;
  uint8_t consumeInterface_ = 0;
  int busyReplies_ = 0;
  std::string statusState_ = "04";
  sim::D4Peer d4_;
};

}  // namespace ovsim
