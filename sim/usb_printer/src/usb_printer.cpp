/*
 * Plays the device side of a USB printer: it builds descriptors from the setup, answers control
 * requests and moves bulk data. bulkOut applies faults, hang and throttle, records the bytes and
 * hands them to the 1284.4 peer or to Consume; replies made on the plain path go through Emit into
 * reads_, which bulkIn empties. mutex_ guards the changing state and is not recursive, so code
 * reached from Consume or the 1284.4 responder must not call the public methods that lock it.
 * changed() wakes waiting transfers when a knob or a reply could let them go on.
 */
#include "usb_printer/usb_printer.h"

#include <algorithm>
#include <cstring>

using plat::usb::SimStep;

namespace ovsim {

namespace {

// How far a throttled printer may run ahead of its drain rate, in bytes.
constexpr double kInputBuffer = 64 * 1024;

// Takes the hash so far as h, so hashing a stream piece by piece gives the same sum as hashing it
// whole.
uint64_t Fnv(const uint8_t* p, size_t n, uint64_t h) {
  for (size_t i = 0; i < n; ++i) {
    h ^= p[i];
    h *= 1099511628211ull;
  }
  return h;
}

// Builds a USB string descriptor: total length, type 3, then UTF-16LE. "ORVEK" gives a length of
// 12. The length must fit one byte and stay even, so text is cut after 126 characters. Each input
// byte becomes one unit, which is right for ASCII only.
std::vector<uint8_t> Utf16Descriptor(const std::string& ascii) {
  std::vector<uint8_t> d = {static_cast<uint8_t>(std::min<size_t>(2 + 2 * ascii.size(), 254)), 3};
  for (char c : ascii) {
    if (d.size() + 2 > 254) break;
    d.push_back(static_cast<uint8_t>(c));
    d.push_back(0);
  }
  return d;
}

}  // namespace

constexpr uint8_t kCommandSocket = 0x02;  // the 1284.4 printer's "ORVEK-CTRL"

SimUsbPrinter::SimUsbPrinter(UsbPrinterSetup setup) : setup_(std::move(setup)) {
  // The responder runs inside bulkOut, with mutex_ held.
  d4_.SetResponder(kCommandSocket, [this](const std::vector<uint8_t>& m) { return CommandChannelReply(m); });
}
SimUsbPrinter::~SimUsbPrinter() = default;

void SimUsbPrinter::setBusyClaims(int n) { Set(busyClaims_, n); }
void SimUsbPrinter::setDeviceIDAnswer(std::optional<std::vector<uint8_t>> raw) { Set(deviceIDAnswer_, std::move(raw)); }
void SimUsbPrinter::setDeviceIDFails(bool fail) { Set(deviceIDFails_, fail); }
void SimUsbPrinter::setPortStatus(uint8_t status) { Set(portStatus_, status); }
// Throttle, hang and read failure wake the waiters, since a transfer held under the old setting
// has to be tried again.
void SimUsbPrinter::setThrottle(double bytesPerSecond) { Set(throttle_, bytesPerSecond, true); }
void SimUsbPrinter::setHangWrites(bool hang) { Set(hang_, hang, true); }
void SimUsbPrinter::failWriteAt(int nth, int32_t code) {
  // Both fields change under one lock, so bulkOut cannot pair the new count with the old code.
  std::lock_guard lk(mutex_);
  failAt_ = nth;
  failCode_ = code;
}
void SimUsbPrinter::failReads(int32_t code) { Set(readFail_, code, true); }
void SimUsbPrinter::setKeepData(bool keep) { Set(keep_, keep); }
void SimUsbPrinter::setPlainMode(bool on) { Set(plain_, on); }

void SimUsbPrinter::setD4Mode(bool on) { Set(d4Mode_, on); }
void SimUsbPrinter::setVendorD4(bool on) { Set(vendorD4_, on); }
void SimUsbPrinter::setBusyReplies(int n) { Set(busyReplies_, n); }
void SimUsbPrinter::setStatusState(std::string st) { Set(statusState_, std::move(st)); }
void SimUsbPrinter::setStreamUntilReleased(bool on) { Set(stream_, on, true); }

// Busy answers are used up first, whatever the command. After that "st" gets a status reply in the
// form now switched on, other commands get their first two bytes back with OK, and a command
// shorter than two bytes gets an empty reply.
std::vector<uint8_t> SimUsbPrinter::CommandChannelReply(const std::vector<uint8_t>& command) {
  auto bytes = [](const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); };
  if (busyReplies_ > 0) {
    --busyReplies_;
    return bytes(":BUSY;\f");
  }
  const std::string name = command.size() >= 2 ? std::string(command.begin(), command.begin() + 2) : std::string();
  if (name == "st") {
    // The binary form knows only states 04 and 05 here; any other text becomes 0x00, while the
    // text form sends the string as it stands.
    const uint8_t state = statusState_ == "04" ? 0x04 : statusState_ == "05" ? 0x05 : 0x00;
    return bytes(binary_ ? BinaryReply(state, {}) : TextReply(statusState_, ""));
  }
  if (name.empty()) return {};
  return bytes(name + ":OK;\f");
}

// Goes straight into the queue, past Emit, so the split and join knobs do not touch these bytes.
void SimUsbPrinter::pushRead(const std::string& bytes) {
  {
    std::lock_guard lk(mutex_);
    reads_.push_back(bytes);
  }
  changed();
}

void SimUsbPrinter::pushStatus(const std::string& st, const std::string& extra) {
  std::lock_guard lk(mutex_);
  Emit(binary_ ? BinaryReply(st == "04" ? 0x04 : st == "05" ? 0x05 : 0x00, {}) : TextReply(st, extra));
}

void SimUsbPrinter::pushBinaryStatus(uint8_t state, std::vector<uint8_t> extra) {
  std::lock_guard lk(mutex_);
  Emit(BinaryReply(state, extra));
}

void SimUsbPrinter::setStatusEvery(uint64_t bytes) {
  std::lock_guard lk(mutex_);
  statusEvery_ = bytes;
  // The count starts afresh, so the first reply comes a full interval of bytes from now.
  sinceStatus_ = 0;
}
void SimUsbPrinter::setStatusInterval(plat::Duration interval) {
  std::lock_guard lk(mutex_);
  statusInterval_ = interval;
  // Starts the interval now; otherwise the first read could find a report already due.
  lastTimedStatus_ = plat::now();
}
void SimUsbPrinter::splitNextReply(size_t at) { Set(splitAt_, at); }
void SimUsbPrinter::joinNextTwoReplies() { Set(joinNext_, true); }
void SimUsbPrinter::setCancelState(std::string code) { Set(cancelState_, std::move(code)); }

std::string SimUsbPrinter::OJLStatus(int code, size_t totalLength) {
  std::string head = "@OJL STATUS CODE=" + std::to_string(code) + " DISPLAY=\"";
  // For code 10001 the head is 32 characters and fixed is 35, so a total of 120 takes 85 letters
  // of padding. A total below fixed gives no padding and a reply longer than asked.
  const size_t fixed = head.size() + 3;  // quote, CR, LF
  std::string pad = totalLength > fixed ? std::string(totalLength - fixed, 'A') : std::string();
  return head + pad + "\"\r\n";
}

std::string SimUsbPrinter::TextReply(const std::string& st, const std::string& extra) const {
  std::string r = "@BDC ST\r\nST:" + st + ";";
  if (!cancelState_.empty()) r += "CA:" + cancelState_ + ";";
  return r + extra + "\f";
}

// Each field is a type, a length and its value, and the block is preceded by its size, low byte
// first. State 4 alone gives 03 00 01 01 04; a cancel state of "81" adds 13 01 81 and makes the
// size 6.
std::string SimUsbPrinter::BinaryReply(uint8_t state, const std::vector<uint8_t>& extra) const {
  std::vector<uint8_t> fields = {0x01, 0x01, state};
  if (!cancelState_.empty()) fields.insert(fields.end(), {0x13, 0x01, uint8_t(cancelState_ == "81" ? 0x81 : cancelState_ == "A1" ? 0xA1 : 0x01)});
  fields.insert(fields.end(), extra.begin(), extra.end());
  std::string r = "@BDC ST2\r\n";
  r.push_back(static_cast<char>(fields.size() & 0xFF));
  r.push_back(static_cast<char>(fields.size() >> 8));
  r.append(fields.begin(), fields.end());
  return r;
}

// With joining asked for, the first reply is held without waking anyone, and the next one is
// appended to it to form a single queue entry. Splitting is applied after that, so a joined reply
// can be split too: a cut at 5 turns 20 bytes into entries of 5 and 15. A cut at or past the end
// of a reply stays set for a later, longer one.
void SimUsbPrinter::Emit(std::string reply) {
  if (!heldReply_.empty()) {
    reply = heldReply_ + reply;
    heldReply_.clear();
  } else if (joinNext_) {
    joinNext_ = false;
    heldReply_ = std::move(reply);
    return;
  }
  if (splitAt_ > 0 && splitAt_ < reply.size()) {
    reads_.push_back(reply.substr(0, splitAt_));
    reads_.push_back(reply.substr(splitAt_));
    splitAt_ = 0;
  } else {
    reads_.push_back(std::move(reply));
  }
  changed();
}

void SimUsbPrinter::RemoteCommand(const std::string& name, const std::vector<uint8_t>& params) {
  if (name == "ST" && params.size() >= 2) {
    // The form changes before the answer is built, so the confirmation already arrives in the new
    // form.
    binary_ = params[1] == 0x11;
    ++switches_;
    Emit(binary_ ? BinaryReply(0x04, {}) : TextReply("04", ""));
  } else if (name == "??" && !params.empty()) {
    ++echoes_;
    // The first parameter byte is not part of the echoed text.
    std::string text(params.begin() + 1, params.end());
    Emit("@BDC PS\r\n??:" + text + ";\f");
  }
}

// The printer understands remote-mode blocks wherever they stand in the stream; the rest
// is print data for it.
void SimUsbPrinter::Consume(const uint8_t* data, size_t n) {
  parse_.insert(parse_.end(), data, data + n);
  static const uint8_t kEnter[] = {0x1B, '(', 'R'};
  for (;;) {
    auto it = std::search(parse_.begin(), parse_.end(), std::begin(kEnter), std::end(kEnter));
    if (it == parse_.end()) {
      // The opening mark is three bytes long, so the last two are kept in case it is cut between
      // writes.
      if (parse_.size() > 2) parse_.erase(parse_.begin(), parse_.end() - 2);
      return;
    }
    parse_.erase(parse_.begin(), it);
    // The three-byte mark and the ten bytes compared next make 13; fewer cannot be judged yet.
    if (parse_.size() < 13) return;
    if (std::memcmp(parse_.data() + 3, "\x08\x00\x00REMOTE1", 10) != 0) {
      // Dropping one byte is enough to make the search move on, and a real block starting just
      // behind is still found.
      parse_.erase(parse_.begin());
      continue;
    }
    size_t q = 13;
    bool complete = false;
    // Commands are collected first and run only once the whole block is there. An unfinished block
    // is parsed again from its start at the next write, so running them at once would repeat their
    // replies.
    std::vector<std::pair<std::string, std::vector<uint8_t>>> commands;
    while (q + 4 <= parse_.size()) {
      if (parse_[q] == 0x1B && parse_[q + 1] == 0 && parse_[q + 2] == 0 && parse_[q + 3] == 0) {
        complete = true;
        q += 4;
        break;
      }
      // A command is two name bytes, a length with the low byte first, then that many parameters.
      // With a length of 2 it takes 6 bytes, so q goes from 13 to 19.
      const size_t len = parse_[q + 2] | (parse_[q + 3] << 8);
      if (q + 4 + len > parse_.size()) break;
      commands.emplace_back(std::string(parse_.begin() + q, parse_.begin() + q + 2),
                            std::vector<uint8_t>(parse_.begin() + q + 4, parse_.begin() + q + 4 + len));
      q += 4 + len;
    }
    if (!complete) {
      if (parse_.size() > 65536) parse_.clear();  // never ends: it was data after all
      return;
    }
    for (auto& [name, params] : commands) RemoteCommand(name, params);
    parse_.erase(parse_.begin(), parse_.begin() + q);
  }
}

std::vector<uint8_t> SimUsbPrinter::data() const { return Get(data_); }
uint64_t SimUsbPrinter::bytesWritten() const { return Get(written_); }
uint64_t SimUsbPrinter::checksum() const { return Get(sum_); }
uint64_t SimUsbPrinter::heldWrites() const { return Get(held_); }
uint64_t SimUsbPrinter::largestBulkOut() const { return Get(largestBulkOut_); }
uint64_t SimUsbPrinter::bulkOutCount() const { return Get(bulkOuts_); }
std::vector<UsbRequest> SimUsbPrinter::requests() const { return Get(requests_); }
int SimUsbPrinter::count(uint8_t type, uint8_t request) const {
  std::lock_guard lk(mutex_);
  return static_cast<int>(std::count_if(requests_.begin(), requests_.end(), [&](const UsbRequest& r) {
    return r.requestType == type && r.request == request;
  }));
}
int SimUsbPrinter::softResets() const { return Get(softResets_); }
int SimUsbPrinter::claims() const { return Get(claims_); }
int SimUsbPrinter::echoes() const { return Get(echoes_); }
int SimUsbPrinter::statusSwitches() const { return Get(switches_); }
bool SimUsbPrinter::binaryForm() const { return Get(binary_); }
bool SimUsbPrinter::isClaimed() const {
  std::lock_guard lk(mutex_);
  return claimed_[0] || claimed_[1];
}
plat::Duration SimUsbPrinter::busyTime() const { return Get(busyTime_); }
// Clears the record for a new measurement; queued replies, knobs, current claims and a half-read
// remote block stay. The checksum returns to the FNV starting value, not to zero.
void SimUsbPrinter::clearRecord() {
  std::lock_guard lk(mutex_);
  data_.clear();
  written_ = 0;
  sum_ = 14695981039346656037ull;
  bulkOuts_ = 0;
  held_ = 0;
  requests_.clear();
  softResets_ = claims_ = echoes_ = switches_ = 0;
  busyTime_ = {};
}
std::vector<uint8_t> SimUsbPrinter::currentAlternates() const {
  std::lock_guard lk(mutex_);
  return {alternate_[0], alternate_[1]};
}

uint32_t SimUsbPrinter::locationID() const { return setup_.locationID; }

// Multi-byte fields go low byte first. The string indexes 1, 2 and 3 near the end are those
// stringDescriptor serves; an empty serial puts 0 there, which tells the host there is none to ask
// for.
std::vector<uint8_t> SimUsbPrinter::deviceDescriptor() {
  return {18, 1, 0x00, 0x02, 0, 0, 0, 64,
          static_cast<uint8_t>(setup_.vendorID), static_cast<uint8_t>(setup_.vendorID >> 8),
          static_cast<uint8_t>(setup_.productID), static_cast<uint8_t>(setup_.productID >> 8),
          0x00, 0x01, 1, 2, static_cast<uint8_t>(setup_.serial.empty() ? 0 : 3), 1};
}

std::vector<uint8_t> SimUsbPrinter::configurationDescriptor() {
  if (!setup_.configuration.empty()) return setup_.configuration;
  std::vector<uint8_t> c = {9, 2, 0, 0, static_cast<uint8_t>(setup_.vendorInterface ? 2 : 1), 1, 0, 0xC0, 1};
  // At least one alternate is described even if the setup says 0. Of three bidirectional
  // alternates the first two speak protocol 1 and the last protocol 2.
  const int alts = std::max(1, setup_.printerAlternates);
  for (int a = 0; a < alts; ++a) {
    const uint8_t protocol = (setup_.bidirectional && a == alts - 1) ? 2 : 1;
    c.insert(c.end(), {9, 4, 0, static_cast<uint8_t>(a), 2, 7, 1, protocol, 0});
    c.insert(c.end(), {7, 5, 0x01, 2, 0x00, 0x02, 0});
    c.insert(c.end(), {7, 5, 0x82, 2, 0x00, 0x02, 0});
  }
  if (setup_.vendorInterface) {
    c.insert(c.end(), {9, 4, 1, 0, 2, 0xFF, 0xAA, 0x01, 0});
    c.insert(c.end(), {7, 5, 0x03, 2, 0x00, 0x02, 0});
    c.insert(c.end(), {7, 5, 0x84, 2, 0x00, 0x02, 0});
  }
  // The total length can be filled in only when all descriptors are there: one alternate without
  // the vendor interface makes 9 + 23 = 32 bytes.
  c[2] = static_cast<uint8_t>(c.size());
  c[3] = static_cast<uint8_t>(c.size() >> 8);
  return c;
}

std::vector<uint8_t> SimUsbPrinter::stringDescriptor(uint8_t index, uint16_t) {
  switch (index) {
    case 0: return {4, 3, 0x09, 0x04};
    case 1: return Utf16Descriptor("ORVEK");
    case 2: return Utf16Descriptor("Printer");
    case 3: return setup_.serial.empty() ? std::vector<uint8_t>{} : Utf16Descriptor(setup_.serial);
    default: return {};
  }
}

int32_t SimUsbPrinter::deviceRequest(uint8_t type, uint8_t request, uint16_t value, uint16_t index,
                                     uint8_t* data, uint16_t* length) {
  std::unique_lock lk(mutex_);
  // Requests are logged before they are judged, so failed and unknown ones are counted too. The
  // length is read here, so it must not be null even for a request without data.
  requests_.push_back({type, request, value, index, *length});
  if (type == 0xA1 && request == 0) {
    if (deviceIDFails_) {
      *length = 0;
      return plat::usb::kPipeStalled;
    }
    std::vector<uint8_t> answer;
    if (deviceIDAnswer_) {
      answer = *deviceIDAnswer_;
    } else {
      // The length prefix has its high byte first and counts itself: a 51-character ID is sent
      // with 00 35, which is 53.
      const size_t n = setup_.deviceID.size() + 2;
      answer = {static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
      answer.insert(answer.end(), setup_.deviceID.begin(), setup_.deviceID.end());
    }
    // A short buffer gets a cut answer whose prefix still tells the full length, so the host can
    // see that it needs more room.
    const uint16_t n = static_cast<uint16_t>(std::min<size_t>(*length, answer.size()));
    if (data && n) std::memcpy(data, answer.data(), n);
    *length = n;
    return plat::usb::kSuccess;
  }
  if (type == 0xA1 && request == 1) {
    if (data && *length >= 1) {
      data[0] = portStatus_;
      *length = 1;
    }
    return plat::usb::kSuccess;
  }
  if ((type == 0x21 || type == 0x23) && request == 2) {
    ++softResets_;
    // A soft reset drops a half-received remote block, so the bytes that follow are not read as
    // its continuation.
    parse_.clear();
    *length = 0;
    return plat::usb::kSuccess;
  }
  if (type == 0x40 && request == 4) {
    *length = 0;
    return plat::usb::kSuccess;
  }
  // The base class is called without the lock, so it can reach overrides here that take mutex_
  // without a deadlock.
  lk.unlock();
  return SimDevice::deviceRequest(type, request, value, index, data, length);
}

int32_t SimUsbPrinter::claim(uint8_t interfaceNumber) {
  std::lock_guard lk(mutex_);
  // Refused claims count as well.
  ++claims_;
  if (busyClaims_ != 0) {
    // A count of 2 refuses two claims and lets the third through to the checks below. A negative
    // count is not lowered, so it refuses until it is set again.
    if (busyClaims_ > 0) --busyClaims_;
    return plat::usb::kExclusiveAccess;
  }
  if (interfaceNumber < 2) {
    if (claimed_[interfaceNumber]) return plat::usb::kExclusiveAccess;
    claimed_[interfaceNumber] = true;
    alternate_[interfaceNumber] = 0;
  }
  return plat::usb::kSuccess;
}

void SimUsbPrinter::release(uint8_t interfaceNumber) {
  std::lock_guard lk(mutex_);
  // Ends the endless stream, so a host that drains the pipe until release does not find it still
  // running at the next claim.
  stream_ = false;
  if (interfaceNumber < 2) claimed_[interfaceNumber] = false;
}

int32_t SimUsbPrinter::setAlternate(uint8_t interfaceNumber, uint8_t alternate) {
  std::lock_guard lk(mutex_);
  requests_.push_back({0x01, 11, alternate, interfaceNumber, 0});  // as SET_INTERFACE
  if (interfaceNumber < 2) alternate_[interfaceNumber] = alternate;
  return plat::usb::kSuccess;
}

SimStep SimUsbPrinter::bulkOut(uint8_t interfaceNumber, uint8_t, const uint8_t* data, uint32_t length,
                               uint32_t* accepted) {
  std::lock_guard lk(mutex_);
  *accepted = 0;
  // Every call counts, including tries that are then held: with 3, two calls go on and the third
  // fails. It comes before the hang check, so a fault can end a held write.
  if (failAt_ > 0 && --failAt_ == 0) return {failCode_, false, {}};
  if (hang_) {
    ++held_;
    // A step with true in second place holds the transfer; nothing was accepted, so the same bytes
    // are offered again later.
    return {plat::usb::kSuccess, true, {}};
  }
  const plat::Duration now = plat::now();
  if (throttle_ > 0) {
    // A printer takes data into its input buffer while that has room; it drains at the rate.
    const auto room = std::chrono::duration_cast<plat::Duration>(std::chrono::duration<double>(kInputBuffer / throttle_));
    // budgetAt_ is the time by which all accepted data will have drained. At 65536 bytes per
    // second the buffer is worth 1 s, so with budgetAt_ 1.5 s ahead the write is held for 0.5 s.
    if (budgetAt_ > now + room) return {plat::usb::kSuccess, true, budgetAt_ - now - room};
    const auto cost = std::chrono::duration_cast<plat::Duration>(std::chrono::duration<double>(length / throttle_));
    // Starting from now after an idle spell keeps unused time from piling up as credit for a later
    // burst.
    budgetAt_ = std::max(budgetAt_, now) + cost;
    busyTime_ += cost;
  }
  ++bulkOuts_;
  largestBulkOut_ = std::max<uint64_t>(largestBulkOut_, length);
  *accepted = length;
  written_ += length;
  sum_ = Fnv(data, length, sum_);
  const bool d4 = d4Mode_ || (vendorD4_ && interfaceNumber == 1);
  // Bytes for the vendor interface in its 1284.4 mode are left out of data_ but still count in
  // written_ and the checksum.
  if (keep_ && !(vendorD4_ && interfaceNumber == 1)) data_.insert(data_.end(), data, data + length);
  // Must be set before Consume, where a derived printer reads it to tell the interfaces apart.
  consumeInterface_ = interfaceNumber;
  if (d4) {
    d4_.FromHost(std::span<const uint8_t>(data, length));
    // The 1284.4 answers stay in the peer until bulkIn fetches them and do not pass through Emit,
    // so a waiting read has to be woken here.
    changed();
  } else if (plain_) {
    Consume(data, length);
    if (statusEvery_) {
      sinceStatus_ += length;
      // One large write can owe several replies: with one every 1000 bytes, 2500 bytes give two
      // and carry 500 over.
      while (sinceStatus_ >= statusEvery_) {
        sinceStatus_ -= statusEvery_;
        Emit(binary_ ? BinaryReply(0x04, {}) : TextReply("04", ""));
      }
    }
  }
  return {};
}

SimStep SimUsbPrinter::bulkIn(uint8_t interfaceNumber, uint8_t, uint8_t* data, uint32_t capacity, uint32_t* got) {
  std::lock_guard lk(mutex_);
  *got = 0;
  // The order of the checks sets what a read sees: a set failure comes first, then the vendor
  // interface's own 1284.4 traffic, then queued replies, and only with an empty queue the stream
  // or the 1284.4 answers of interface 0.
  if (readFail_) return {readFail_, false, {}};
  if (vendorD4_ && interfaceNumber == 1) {
    *got = static_cast<uint32_t>(d4_.ToHost(data, capacity));
    if (*got == 0) return {plat::usb::kSuccess, true, std::chrono::milliseconds(2)};
    return {};
  }
  if (plain_ && statusInterval_ > plat::Duration{}) {
    const plat::Duration now = plat::now();
    // Checked only when a read is made, and a long pause gives one report, not one for each
    // interval missed.
    if (now - lastTimedStatus_ >= statusInterval_) {
      lastTimedStatus_ = now;
      Emit(binary_ ? BinaryReply(0x04, {}) : TextReply("04", ""));
    }
  }
  if (reads_.empty() && stream_) {
    const uint32_t n = std::min<uint32_t>(capacity, 64);
    std::memset(data, 'x', n);
    *got = n;
    return {};
  }
  if (reads_.empty() && d4Mode_) {
    *got = static_cast<uint32_t>(d4_.ToHost(data, capacity));
    // Replies held back by the printer's delay are looked for again soon.
    if (*got == 0) return {plat::usb::kSuccess, true, std::chrono::milliseconds(2)};
    return {};
  }
  if (reads_.empty()) {
    // A read that waits sees the next timed report when it is due, as on the wire.
    if (plain_ && statusInterval_ > plat::Duration{})
      return {plat::usb::kSuccess, true, std::max<plat::Duration>(lastTimedStatus_ + statusInterval_ - plat::now(), std::chrono::milliseconds(1))};
    // Without a time to look again, the read waits until changed() is called, as by Emit or
    // pushRead.
    return {plat::usb::kSuccess, true, {}};
  }
  std::string& front = reads_.front();
  // One read takes from one entry only, which keeps split replies apart. A 100-byte reply read
  // with room for 64 gives 64 bytes, then 36.
  const uint32_t n = static_cast<uint32_t>(std::min<size_t>(capacity, front.size()));
  std::memcpy(data, front.data(), n);
  *got = n;
  if (n == front.size())
    reads_.pop_front();
  else
    front.erase(0, n);
  return {};
}

// Nothing to undo: a held transfer has accepted no bytes, so an abort leaves no half-taken data
// here.
void SimUsbPrinter::aborted(uint8_t, uint8_t) {}

}  // namespace ovsim
