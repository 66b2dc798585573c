// The simulated USB printer in KXD4 mode: it takes the entry string and its fill, cuts the
// bytes that follow into write frames, keeps each channel's payload and answers every
// complete message on the control channel with a reply frame "<two letters>:01:OK;\f"
// (or ":BUSY;\f" while busy replies are asked for). The exit-packet-mode command leaves
// KXD4: what follows is plain print data, with its remote-mode commands answered as the
// plain printer does, until the next entry string. Before the first entry it is plain.
#pragma once

#include <map>

#include "usb_printer/usb_printer.h"

namespace ovsim {

class SimKxd4Printer : public SimUsbPrinter {
 public:
  explicit SimKxd4Printer(UsbPrinterSetup setup = {});

  std::vector<uint8_t> channelData(uint8_t channel) const;
  std::vector<std::string> controlCommands() const;
  // The plain print data of interface 0 (preamble included), outside KXD4.
  std::vector<uint8_t> plainData() const;
  int entries() const;
  int exits() const;  // exit-packet-mode commands seen while in KXD4
  uint64_t fillBytes() const;
  uint64_t badFrames() const;
  void setControlBusy(int n);
  // Control replies leave as one frame split across two reads, or two in one read.
  void splitNextControlReply(size_t at) { splitNextReply(at); }
  void joinNextTwoControlReplies() { joinNextTwoReplies(); }

 protected:
  void Consume(const uint8_t* data, size_t n) override;

 private:
  void ConsumePlain(const uint8_t* data, size_t n);
  std::vector<uint8_t> in_;
  std::map<uint8_t, std::vector<uint8_t>> channels_;
  std::vector<uint8_t> message_;  // control message being assembled
  std::vector<std::string> commands_;
  std::vector<uint8_t> printed_;
  std::vector<uint8_t> tail_;  // the last plain bytes, for an entry string cut in two
  bool inKxd4_ = false;
  int entries_ = 0, exits_ = 0;
  uint64_t fill_ = 0, bad_ = 0;
  int busy_ = 0;
};

}  // namespace ovsim
