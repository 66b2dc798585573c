// The simulated USB printer in KXD4 mode: it takes the entry string and its fill, cuts the
// bytes that follow into write frames, keeps each channel's payload and answers every
// complete message on the control channel with a reply frame "<two letters>:01:OK;\f"
// (or ":BUSY;\f" while busy replies are asked for).
#pragma once

#include <map>

#include "usb_printer/usb_printer.h"

namespace ovsim {

class SimKxd4Printer : public SimUsbPrinter {
 public:
  explicit SimKxd4Printer(UsbPrinterSetup setup = {});

  std::vector<uint8_t> channelData(uint8_t channel) const;
  std::vector<std::string> controlCommands() const;
  int entries() const;
  uint64_t fillBytes() const;
  uint64_t badFrames() const;
  void setControlBusy(int n);

 protected:
  void Consume(const uint8_t* data, size_t n) override;

 private:
  std::vector<uint8_t> in_;
  std::map<uint8_t, std::vector<uint8_t>> channels_;
  std::vector<uint8_t> message_;  // control message being assembled
  std::vector<std::string> commands_;
  int entries_ = 0;
  uint64_t fill_ = 0, bad_ = 0;
  int busy_ = 0;
};

}  // namespace ovsim
