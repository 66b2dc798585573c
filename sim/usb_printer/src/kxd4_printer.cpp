#include "usb_printer/kxd4_printer.h"

#include <algorithm>
#include <cstring>

namespace ovsim {
namespace {

constexpr uint8_t kEntryTop[] = {0x00, 0x00, 0x00, 0x1B, 0x01, '@', 'O', 'J', 'L'};
constexpr size_t kEntrySize = 27;

uint32_t Be32(const uint8_t* p) { return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3]; }

std::string Frame(uint8_t channel, const std::string& payload) {
  std::string f = "KXD4";
  f += static_cast<char>(channel);
  f += static_cast<char>(1);
  const uint32_t n = static_cast<uint32_t>(payload.size() + 10);
  for (int s = 24; s >= 0; s -= 8) f += static_cast<char>(n >> s);
  return f + payload;
}

}  // namespace

SimKxd4Printer::SimKxd4Printer(UsbPrinterSetup setup) : SimUsbPrinter(std::move(setup)) {}

void SimKxd4Printer::Consume(const uint8_t* data, size_t n) {
  in_.insert(in_.end(), data, data + n);
  size_t at = 0;
  for (int guard = 0; guard < 100000 && at < in_.size(); ++guard) {
    const size_t left = in_.size() - at;
    const uint8_t* p = in_.data() + at;
    if (p[0] == 0x11) {  // the fill
      ++fill_;
      ++at;
      continue;
    }
    if (p[0] == 0x00 && left < kEntrySize) break;
    if (left >= kEntrySize && std::memcmp(p, kEntryTop, sizeof kEntryTop) == 0) {
      ++entries_;
      at += kEntrySize;
      continue;
    }
    if (left < 14) break;
    const uint32_t length = Be32(p + 6);
    if (std::memcmp(p, "KXD4", 4) != 0 || length < 14) {
      ++bad_;
      ++at;
      continue;
    }
    if (left < length) break;
    const uint8_t channel = p[4];
    const bool end = (p[5] & 1) != 0;
    auto& keep = channels_[channel];
    keep.insert(keep.end(), p + 14, p + length);
    if (channel == 0x02) {
      message_.insert(message_.end(), p + 14, p + length);
      if (end) {
        const std::string command(message_.begin(), message_.end());
        commands_.push_back(command);
        message_.clear();
        const std::string name = command.substr(0, std::min<size_t>(2, command.size()));
        if (busy_ > 0) {
          --busy_;
          Emit(Frame(0x02, name + ":BUSY;\f"));
        } else {
          Emit(Frame(0x02, name + ":01:OK;\f"));
        }
      }
    }
    at += length;
  }
  in_.erase(in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(at));
}

std::vector<uint8_t> SimKxd4Printer::channelData(uint8_t channel) const {
  std::lock_guard lk(mutex_);
  auto it = channels_.find(channel);
  return it == channels_.end() ? std::vector<uint8_t>{} : it->second;
}
std::vector<std::string> SimKxd4Printer::controlCommands() const {
  std::lock_guard lk(mutex_);
  return commands_;
}
int SimKxd4Printer::entries() const {
  std::lock_guard lk(mutex_);
  return entries_;
}
uint64_t SimKxd4Printer::fillBytes() const {
  std::lock_guard lk(mutex_);
  return fill_;
}
uint64_t SimKxd4Printer::badFrames() const {
  std::lock_guard lk(mutex_);
  return bad_;
}
void SimKxd4Printer::setControlBusy(int n) {
  std::lock_guard lk(mutex_);
  busy_ = n;
}

}  // namespace ovsim
