/*
 * Parses the byte stream in two states. Outside KXD4, ConsumePlain looks for the entry string and
 * passes the other bytes to the base class's remote-command reader; inside it, Consume cuts in_
 * into fill, entry and exit strings and frames, and answers finished control messages through
 * Emit. Unfinished input waits in tail_ or in_, so a string or frame may span several writes. The
 * base class calls Consume with mutex_ held, while the public getters take that lock themselves
 * and must not be called from the parser.
 */
#include "usb_printer/kxd4_printer.h"

#include <algorithm>
#include <iterator>
#include <cstring>

namespace ovsim {
namespace {

// The entry and exit strings differ only in bytes 21 to 25, so the parser needs all 27 bytes
// before it can tell them apart.
constexpr size_t kEntrySize = 27;
constexpr uint8_t kEntry[kEntrySize] = {0x00, 0x00, 0x00, 0x1B, 0x01, '@', 'O', 'J', 'L', ' ', '1', '2', '8', '4',
                                        '.',  '4',  0x0A, '@',  'O',  'J', 'L', 0x09, 0x09, 0x09, 0x09, 0x09, 0x0A};
// The exit-packet-mode command: the same opening, blanks where the entry has tabs.
constexpr uint8_t kExit[kEntrySize] = {0x00, 0x00, 0x00, 0x1B, 0x01, '@', 'O', 'J', 'L', ' ', '1', '2', '8', '4',
                                       '.',  '4',  0x0A, '@',  'O',  'J', 'L', ' ',  ' ',  ' ',  ' ',  ' ',  0x0A};

uint32_t Be32(const uint8_t* p) { return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3]; }

// A reply has a 10-byte header and its big-endian length counts that header: "ab:01:OK;\f" is 10
// bytes, so the length field holds 20. Frames from the host are read with a 14-byte header
// instead.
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

// Plain bytes reach the remote-command reader at once; the last 26 of them are kept so an
// entry string cut between two writes is still found, and taken back out of the plain
// record when it is.
void SimKxd4Printer::ConsumePlain(const uint8_t* data, size_t n) {
  std::vector<uint8_t> window(tail_);
  window.insert(window.end(), data, data + n);
  const auto it = std::search(window.begin(), window.end(), std::begin(kEntry), std::end(kEntry));
  if (it == window.end()) {
    if (KeepsData()) printed_.insert(printed_.end(), data, data + n);
    SimUsbPrinter::Consume(data, n);
    const size_t keep = std::min(window.size(), kEntrySize - 1);
    tail_.assign(window.end() - static_cast<std::ptrdiff_t>(keep), window.end());
    return;
  }
  const size_t at = static_cast<size_t>(it - window.begin());
  // Counts the new bytes ahead of the entry string. With 26 bytes in tail_ and the string found at
  // 20, it is 0 and the last 6 recorded bytes are taken back below. The inner limits keep the
  // sizes from going below zero when less was recorded than tail_ holds.
  const size_t before = at > tail_.size() ? at - tail_.size() : 0;
  if (KeepsData()) {
    printed_.resize(printed_.size() - std::min(printed_.size(), tail_.size() - std::min(at, tail_.size())));
    printed_.insert(printed_.end(), data, data + before);
  }
  if (before) SimUsbPrinter::Consume(data, before);
  ++entries_;
  inKxd4_ = true;
  tail_.clear();
  in_.assign(it + kEntrySize, window.end());
}

void SimKxd4Printer::Consume(const uint8_t* data, size_t n) {
  if (ConsumeInterface() != 0) return;
  if (!inKxd4_) {
    ConsumePlain(data, n);
    if (!inKxd4_) return;
    n = 0;  // what followed the entry string waits in in_
  }
  if (n) in_.insert(in_.end(), data, data + n);
  size_t at = 0;
  // At most 100000 steps are taken in one call; whatever is left stays in in_ for the next.
  for (int guard = 0; guard < 100000 && at < in_.size(); ++guard) {
    const size_t left = in_.size() - at;
    const uint8_t* p = in_.data() + at;
    if (p[0] == 0x11) {  // the fill
      ++fill_;
      ++at;
      continue;
    }
    // A zero byte may open an entry or exit string, so the decision waits for all of it.
    if (p[0] == 0x00 && left < kEntrySize) break;
    if (left >= kEntrySize && std::memcmp(p, kEntry, kEntrySize) == 0) {
      ++entries_;
      at += kEntrySize;
      continue;
    }
    if (left >= kEntrySize && std::memcmp(p, kExit, kEntrySize) == 0) {
      ++exits_;
      at += kEntrySize;
      inKxd4_ = false;
      std::vector<uint8_t> rest(in_.begin() + static_cast<std::ptrdiff_t>(at), in_.end());
      // in_ is emptied first because ConsumePlain refills it when the rest holds another entry
      // string; the nested call then parses that. The return skips the final erase, as at no
      // longer fits in_.
      in_.clear();
      ConsumePlain(rest.data(), rest.size());
      if (inKxd4_) Consume(nullptr, 0);
      return;
    }
    if (left < 14) break;
    const uint32_t length = Be32(p + 6);
    // Recovers by moving on one byte at a time, so five stray bytes add five to bad_.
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
      // Control messages may span frames; bit 0 of the flag byte marks the last one, and only then
      // is a reply sent.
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
std::vector<uint8_t> SimKxd4Printer::plainData() const { return Get(printed_); }
int SimKxd4Printer::exits() const { return Get(exits_); }
std::vector<std::string> SimKxd4Printer::controlCommands() const { return Get(commands_); }
int SimKxd4Printer::entries() const { return Get(entries_); }
uint64_t SimKxd4Printer::fillBytes() const { return Get(fill_); }
uint64_t SimKxd4Printer::badFrames() const { return Get(bad_); }
void SimKxd4Printer::setControlBusy(int n) { Set(busy_, n); }

}  // namespace ovsim
