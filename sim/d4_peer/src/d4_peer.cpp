// The simulated IEEE 1284.4 printer.
#include "d4_peer/d4_peer.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "ioplex/printer_commands.h"

namespace sim {

using d4::Transaction;

// GetSocketID matches these names exactly. HandlePacket also compares ORVEK-DATA and
// ORVEK-DOWNCONTENT by name to tell print data from commands, so renaming an entry changes both.
D4Peer::D4Peer()
    : services_{{"ORVEK-CTRL", 0x02}, {"ORVEK-DATA", 0x40}, {"ORVEK-XCTRL", 0x21},
                {"ORVEK-DOWNCONTENT", 0x22}, {"ORVEK-MIB", 0x03}} {}

// The caller holds mutex_. The queue is strictly first in, first out: ToHost looks only at the
// front entry, so a delayed reply also holds back whatever is queued behind it, even if that is
// already due.
void D4Peer::Emit(std::vector<uint8_t> bytes, bool delayed) {
  const plat::Duration due = plat::now() + (delayed ? delay_ : plat::Duration{0});
  // The offset must fall inside the packet. Offset 6 cuts a 10-byte packet into 6 and 4 bytes and
  // then switches itself off; a packet of 6 bytes or fewer goes out whole and leaves the offset
  // set for a later one.
  if (splitAt_ > 0 && splitAt_ < bytes.size()) {
    out_.push_back({due, std::vector<uint8_t>(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(splitAt_))});
    out_.push_back({due, std::vector<uint8_t>(bytes.begin() + static_cast<std::ptrdiff_t>(splitAt_), bytes.end())});
    splitAt_ = 0;
    return;
  }
  out_.push_back({due, std::move(bytes)});
}

void D4Peer::QueueRaw(std::span<const uint8_t> bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  Emit({bytes.begin(), bytes.end()}, false);
}

// Bytes collect in in_, so the host may cut packets and switch strings at any point. Each pass
// takes one whole item off the front, and an unfinished one waits for the next call.
void D4Peer::FromHost(std::span<const uint8_t> bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  in_.insert(in_.end(), bytes.begin(), bytes.end());
  // Outside packet mode only the two switch strings mean anything.
  for (int guard = 0; guard < 100000 && !in_.empty(); ++guard) {
    const auto& enter = d4::kEnterPacketModeCommand;
    const auto& leave = kExitPacketModeCommand;
    // Both switch strings are looked for before any packet framing, and in either mode, so they
    // are recognised wherever an item may start.
    if (in_.size() >= leave.size() && std::equal(leave.begin(), leave.end(), in_.begin())) {
      in_.erase(in_.begin(), in_.begin() + leave.size());
      packetMode_ = false;
      // Nothing sets this back, so ExitedPacketMode tells whether the string ever arrived, even
      // after a later return to packet mode.
      exited_ = true;
      continue;
    }
    if (in_.size() >= enter.size() && std::equal(enter.begin(), enter.end(), in_.begin())) {
      in_.erase(in_.begin(), in_.begin() + enter.size());
      // The string is consumed but mode and channels stay as they were, so the host sees plain
      // silence and has to try again.
      if (ignoreEnter_ > 0) {
        --ignoreEnter_;
        continue;
      }
      packetMode_ = true;
      // A new session starts without channels. This also drops received data, message lists and
      // anything Send queued earlier, while the log and the error counters carry on.
      channels_.clear();
      // Queued ahead of the reply, so the text is read first even when a reply delay is set. It
      // stays configured and precedes every later answer too.
      if (!textBeforeEnter_.empty()) Emit(textBeforeEnter_, false);
      Transaction t;
      t.command = d4::kEnterPacketModeReply;
      // Looked up under the reply byte, unlike the commands in HandleTransaction, which use the
      // request byte. FailNext must be given kEnterPacketModeReply to reach it, and packetMode_ is
      // already on by then, whatever the result says.
      t.result = TakeResult(d4::kEnterPacketModeReply);
      Reply(t);
      continue;
    }
    if (!packetMode_) {
      if (in_.size() < enter.size()) return;  // may still become a switch string
      // Dropping a single byte at a time finds a switch string at any offset: three stray bytes
      // before it take three passes.
      in_.erase(in_.begin());
      continue;
    }
    if (in_.size() < d4::kHeaderSize) return;
    const d4::PacketHeader h = d4::ReadHeader(in_.data());
    // The length includes the header, so a smaller value cannot be real. With no way to tell where
    // the next packet starts, everything buffered is discarded.
    if (h.length < d4::kHeaderSize) {
      ++protocolErrors_;
      in_.clear();
      return;
    }
    if (in_.size() < h.length) return;
    std::vector<uint8_t> packet(in_.begin(), in_.begin() + h.length);
    in_.erase(in_.begin(), in_.begin() + h.length);
    HandlePacket(packet);
  }
}

// A scripted result is used once and then forgotten; 0 means success.
uint8_t D4Peer::TakeResult(uint8_t command) {
  auto it = failNext_.find(command);
  if (it == failNext_.end()) return 0;
  const uint8_t r = it->second;
  failNext_.erase(it);
  return r;
}

// The only path that applies the SetReplyDelay time. Channel data, raw bytes and commands the
// printer starts itself are due at once.
void D4Peer::Reply(Transaction t) { Emit(d4::EncodeTransaction(t, 1), true); }

void D4Peer::HandlePacket(const std::vector<uint8_t>& packet) {
  const d4::PacketHeader h = d4::ReadHeader(packet.data());
  if (h.psid == d4::kTransactionSocket) {
    Transaction t;
    std::string error;
    // A transaction that cannot be decoded is counted and gets no answer.
    if (!d4::DecodeTransaction(packet, &t, &error)) {
      ++protocolErrors_;
      return;
    }
    HandleTransaction(t);
    return;
  }
  auto it = channels_.find(h.psid);
  if (it == channels_.end() || !it->second.open) {
    ++protocolErrors_;
    return;
  }
  Channel& c = it->second;
  // Data sent without credit is still accepted and only counted as a violation. The branch also
  // keeps the unsigned credit from wrapping below zero.
  if (c.creditToHost == 0) {
    ++violations_;
  } else {
    --c.creditToHost;
  }
  // The agreed size covers header and payload together, so the whole packet is compared. An
  // oversized packet is counted but still processed.
  if (packet.size() > c.hostToPrinter) ++protocolErrors_;
  if (keepData_) c.received.insert(c.received.end(), packet.begin() + d4::kHeaderSize, packet.end());
  c.receivedCount += packet.size() - d4::kHeaderSize;
  // Credit for the printer's own data rides in the header of host packets. The sum is formed as
  // int and capped: 65530 + 10 gives 65535 instead of wrapping to 4.
  c.creditFromHost = static_cast<uint16_t>(std::min<int>(0xFFFF, c.creditFromHost + h.credit));
  // Messages are kept for the command channels; print data is only counted.
  const bool dataService = std::any_of(services_.begin(), services_.end(), [&](const Service& v) {
    return v.socket == h.psid && (v.name == "ORVEK-DATA" || v.name == "ORVEK-DOWNCONTENT");
  });
  // For print data the message stays empty, so its end flag raises the message count but makes no
  // log entry, no list entry and no call to a responder.
  if (!dataService) {
    c.message.insert(c.message.end(), packet.begin() + d4::kHeaderSize, packet.end());
  }
  if (h.control & d4::kEndOfMessage) {
    ++c.messages;
    if (!c.message.empty()) {
      // A message "rs01" on socket 0x02 is logged as "M02:rs". A zero byte among the first two
      // ends the text early.
      char head[16];
      std::snprintf(head, sizeof head, "M%02X:%.2s", h.psid, reinterpret_cast<const char*>(c.message.data()));
      log_.push_back(c.message.size() >= 2 ? head : std::string(head, 4));
      c.messageList.push_back(c.message);
      auto r = responders_.find(h.psid);
      // Setting an empty function therefore turns answering off. The answer is queued like data
      // from Send and leaves only when the host has given credit.
      if (r != responders_.end() && r->second) {
        std::vector<uint8_t> answer = r->second(c.message);
        if (!answer.empty()) c.pending.emplace_back(std::move(answer), true);
      }
      c.message.clear();
    }
  }
  // Needed even without an answer, because the header's credit may have released data that was
  // already waiting.
  Pump();
}

// Builds the reply from the request: same command with the reply bit, same socket. Cases that
// return early send nothing; those that break reach Reply and Pump at the end.
void D4Peer::HandleTransaction(const Transaction& t) {
  commands_.push_back(t.command);
  char entry[8];
  std::snprintf(entry, sizeof entry, "T%02X", t.command);
  log_.push_back(entry);
  Transaction r;
  r.command = static_cast<uint8_t>(t.command | d4::kReplyBit);
  r.psid = r.ssid = t.psid;
  switch (t.command) {
    case d4::kInit:
      r.result = TakeResult(d4::kInit);
      r.revision = t.revision;
      initialised_ = r.result == 0;
      break;
    case d4::kGetSocketID: {
      r.result = TakeResult(d4::kGetSocketID);
      r.name = t.name;
      auto s = std::find_if(services_.begin(), services_.end(), [&](const Service& v) { return v.name == t.name; });
      if (s == services_.end()) {
        // An unknown name overrides a scripted result.
        r.result = 1;
      } else {
        r.socketId = s->socket;
      }
      if (socketIdWithoutName_) r.name.clear();
      break;
    }
    case d4::kOpenChannel: {
      r.result = TakeResult(d4::kOpenChannel);
      // A scripted result comes first and does not use up a refusal. With FailNext set to 5 and
      // RefuseOpens(1), the first open answers 5, the second is refused and the third succeeds.
      if (r.result == 0 && refuse_ > 0) {
        --refuse_;
        r.result = d4::kResultRefusedForNow;
      }
      if (r.result == 0) {
        // Any socket number is accepted, whether or not it is in services_. Reopening resets sizes
        // and credit but keeps received data and pending sends.
        Channel& c = channels_[t.psid];
        c.open = true;
        // If the host asks for 1024 and the cap is 512, it gets 512. The other direction is
        // granted as asked.
        c.hostToPrinter = std::min<uint16_t>(t.hostToPrinter, grantCap_);
        c.printerToHost = t.printerToHost;
        c.creditToHost = 0;
        c.creditFromHost = 0;
        r.hostToPrinter = c.hostToPrinter;
        r.printerToHost = c.printerToHost;
        r.credit = openCredit_;
        // Must equal the credit in the reply, or the violation count would no longer match what
        // the host was told.
        c.creditToHost = openCredit_;
      }
      break;
    }
    case d4::kCloseChannel: {
      r.result = TakeResult(d4::kCloseChannel);
      auto it = channels_.find(t.psid);
      if (it == channels_.end() || !it->second.open) {
        if (r.result == 0) r.result = d4::kResultNoSuchSocket;
      } else {
        // Only the flag changes, so Received and Messages still work after the close.
        it->second.open = false;
      }
      break;
    }
    case d4::kCredit: {
      r.result = TakeResult(d4::kCredit);
      auto it = channels_.find(t.psid);
      if (it == channels_.end() || !it->second.open) {
        r.result = d4::kResultNoSuchSocket;
      } else if (r.result == 0) {
        it->second.creditFromHost = static_cast<uint16_t>(std::min<int>(0xFFFF, it->second.creditFromHost + t.credit));
      }
      break;
    }
    case d4::kCreditRequest: {
      ++creditRequests_;
      // A lost request is still counted and logged, but returns before TakeResult, so a scripted
      // result waits for the next one.
      if (lose_ > 0) {
        --lose_;
        return;
      }
      r.result = TakeResult(d4::kCreditRequest);
      auto it = channels_.find(t.psid);
      if (it == channels_.end() || !it->second.open) {
        r.result = d4::kResultNoSuchSocket;
      } else if (r.result == 0) {
        uint16_t grant = creditPerRequest_;
        // A late grant is a successful reply with 0 credit; the host has to ask again.
        if (late_ > 0) {
          --late_;
          grant = 0;
        }
        r.credit = grant;
        it->second.creditToHost = static_cast<uint16_t>(std::min<int>(0xFFFF, it->second.creditToHost + grant));
      }
      break;
    }
    // The reply alone does not leave packet mode; the exit string, or the host's reply to an Exit
    // from SendExit, does.
    case d4::kExit:
      ++exitCommands_;
      r.result = TakeResult(d4::kExit);
      break;
    default:
      // Replies from the host are recorded and return here, since answering a reply would confuse
      // the exchange.
      if (t.command == (d4::kCredit | d4::kReplyBit)) {  // the host answers our Credit command
        lastCreditReply_ = t.result;
        return;
      }
      if (t.command == (d4::kExit | d4::kReplyBit)) {  // the host answers our Exit
        ++exitReplies_;
        packetMode_ = false;
        return;
      }
      ++protocolErrors_;
      return;
  }
  Reply(r);
  // Runs after Reply so that data released by a Credit command queues behind the reply to it.
  Pump();
}

// The caller holds mutex_. Each packet costs one credit. With a size of 64 and the standard's
// 6-byte header, 130 bytes leave as 58, 58 and 14; with only two credits the last 14 wait. The end
// flag goes on the final piece alone.
void D4Peer::Pump() {
  for (auto& [socket, c] : channels_) {
    while (c.open && c.creditFromHost > 0 && !c.pending.empty()) {
      auto& [bytes, end] = c.pending.front();
      const size_t room = c.printerToHost > d4::kHeaderSize ? c.printerToHost - d4::kHeaderSize : 0;
      // Without this, a size that leaves no payload room would spend every credit on empty
      // packets.
      if (room == 0) break;
      const size_t n = std::min(room, bytes.size());
      const bool last = n == bytes.size();
      Emit(d4::EncodeDataPacket(socket, std::span<const uint8_t>(bytes).subspan(0, n), last && end), false);
      --c.creditFromHost;
      if (last) {
        c.pending.erase(c.pending.begin());
      } else {
        bytes.erase(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
      }
    }
  }
}

size_t D4Peer::ToHost(uint8_t* out, size_t max) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (out_.empty() || max == 0) return 0;
  if (join_) {
    size_t n = 0;
    // Joins due packets up to max and ignores SetSplit. Packets of 10 and 12 bytes with max 16 are
    // read as 16 and then 6. It stops at the first entry not yet due, which keeps the order.
    while (!out_.empty() && out_.front().due <= plat::now() && n < max) {
      Out& o = out_.front();
      const size_t k = std::min(max - n, o.bytes.size());
      std::memcpy(out + n, o.bytes.data(), k);
      n += k;
      o.bytes.erase(o.bytes.begin(), o.bytes.begin() + static_cast<std::ptrdiff_t>(k));
      if (o.bytes.empty()) out_.erase(out_.begin());
    }
    return n;
  }
  Out& first = out_.front();
  if (first.due > plat::now()) return 0;
  // One packet per read, as a bulk pipe delivers it, unless split smaller.
  size_t n = std::min(max, first.bytes.size());
  if (split_ > 0) n = std::min(n, split_);
  std::memcpy(out, first.bytes.data(), n);
  // The rest stays at the front, so a 20-byte packet read 8 at a time gives 8, 8 and 4, never
  // mixed with the next packet.
  first.bytes.erase(first.bytes.begin(), first.bytes.begin() + static_cast<std::ptrdiff_t>(n));
  if (first.bytes.empty()) out_.erase(out_.begin());
  return n;
}

void D4Peer::Send(uint8_t socket, std::span<const uint8_t> bytes, bool end) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Works before the channel is open: the entry is created closed, and the data waits for an open
  // and credit.
  channels_[socket].pending.emplace_back(std::vector<uint8_t>(bytes.begin(), bytes.end()), end);
  Pump();
}

std::vector<uint8_t> D4Peer::Received(uint8_t socket) {
  std::lock_guard<std::mutex> lock(mutex_);
  return channels_[socket].received;
}
int D4Peer::MessagesReceived(uint8_t socket) {
  std::lock_guard<std::mutex> lock(mutex_);
  return channels_[socket].messages;
}
void D4Peer::RefuseOpens(int times) { std::lock_guard<std::mutex> l(mutex_); refuse_ = times; }
void D4Peer::GrantLate(int times) { std::lock_guard<std::mutex> l(mutex_); late_ = times; }
void D4Peer::LoseCreditRequests(int times) { std::lock_guard<std::mutex> l(mutex_); lose_ = times; }
void D4Peer::SetCreditPerRequest(uint16_t n) { std::lock_guard<std::mutex> l(mutex_); creditPerRequest_ = n; }
void D4Peer::SetReplyDelay(plat::Duration d) { std::lock_guard<std::mutex> l(mutex_); delay_ = d; }
// A second call for the same command replaces the first; results do not queue up.
void D4Peer::FailNext(uint8_t command, uint8_t result) { std::lock_guard<std::mutex> l(mutex_); failNext_[command] = result; }
void D4Peer::CapGrantedSize(uint16_t bytes) { std::lock_guard<std::mutex> l(mutex_); grantCap_ = bytes; }
void D4Peer::SetSplit(size_t bytes) { std::lock_guard<std::mutex> l(mutex_); split_ = bytes; }
void D4Peer::SendErrorPacket(uint8_t socket) {
  std::lock_guard<std::mutex> l(mutex_);
  Transaction t;
  t.command = d4::kError;
  t.socketId = socket;
  Emit(d4::EncodeTransaction(t, 0), false);
}
// The host's answer comes back through HandleTransaction and shows in LastCreditReplyResult.
void D4Peer::SendCreditCommand(uint8_t socket, uint16_t credit) {
  std::lock_guard<std::mutex> l(mutex_);
  Transaction t;
  t.command = d4::kCredit;
  t.psid = t.ssid = socket;
  t.credit = credit;
  Emit(d4::EncodeTransaction(t, 0), false);
}
void D4Peer::SetOpenCredit(uint16_t n) { std::lock_guard<std::mutex> l(mutex_); openCredit_ = n; }
void D4Peer::SplitNextReplyAt(size_t offset) { std::lock_guard<std::mutex> l(mutex_); splitAt_ = offset; }
void D4Peer::JoinReplies(bool on) { std::lock_guard<std::mutex> l(mutex_); join_ = on; }
void D4Peer::SetTextBeforeEnterReply(std::span<const uint8_t> bytes) {
  std::lock_guard<std::mutex> l(mutex_);
  textBeforeEnter_.assign(bytes.begin(), bytes.end());
}
void D4Peer::IgnoreEnterCommands(int times) { std::lock_guard<std::mutex> l(mutex_); ignoreEnter_ = times; }
void D4Peer::AnswerSocketIDWithoutName(bool on) { std::lock_guard<std::mutex> l(mutex_); socketIdWithoutName_ = on; }
void D4Peer::SetResponder(uint8_t socket, Responder responder) {
  std::lock_guard<std::mutex> l(mutex_);
  responders_[socket] = std::move(responder);
}
// Packet mode lasts until the host's Exit reply arrives, not just until this command is queued.
void D4Peer::SendExit() {
  std::lock_guard<std::mutex> l(mutex_);
  Transaction t;
  t.command = d4::kExit;
  Emit(d4::EncodeTransaction(t, 1), false);
}
// Affects only the bytes Received returns; BytesReceived and the message records continue.
void D4Peer::SetKeepData(bool keep) { std::lock_guard<std::mutex> l(mutex_); keepData_ = keep; }
uint64_t D4Peer::BytesReceived(uint8_t socket) { std::lock_guard<std::mutex> l(mutex_); return channels_[socket].receivedCount; }
int D4Peer::ExitReplies() { std::lock_guard<std::mutex> l(mutex_); return exitReplies_; }
std::vector<std::vector<uint8_t>> D4Peer::Messages(uint8_t socket) {
  std::lock_guard<std::mutex> l(mutex_);
  return channels_[socket].messageList;
}
std::vector<std::string> D4Peer::Log() { std::lock_guard<std::mutex> l(mutex_); return log_; }
void D4Peer::ClearLog() { std::lock_guard<std::mutex> l(mutex_); log_.clear(); }
bool D4Peer::InPacketMode() { std::lock_guard<std::mutex> l(mutex_); return packetMode_; }
bool D4Peer::ExitedPacketMode() { std::lock_guard<std::mutex> l(mutex_); return exited_; }
bool D4Peer::Initialised() { std::lock_guard<std::mutex> l(mutex_); return initialised_; }
bool D4Peer::ChannelOpen(uint8_t socket) {
  std::lock_guard<std::mutex> l(mutex_);
  // Uses find, so asking about an unknown socket adds no entry.
  auto it = channels_.find(socket);
  return it != channels_.end() && it->second.open;
}
int D4Peer::LastCreditReplyResult() { std::lock_guard<std::mutex> l(mutex_); return lastCreditReply_; }
int D4Peer::ExitCommands() { std::lock_guard<std::mutex> l(mutex_); return exitCommands_; }
int D4Peer::CreditViolations() { std::lock_guard<std::mutex> l(mutex_); return violations_; }
int D4Peer::ProtocolErrors() { std::lock_guard<std::mutex> l(mutex_); return protocolErrors_; }
int D4Peer::CreditRequests() { std::lock_guard<std::mutex> l(mutex_); return creditRequests_; }
std::vector<uint8_t> D4Peer::Commands() { std::lock_guard<std::mutex> l(mutex_); return commands_; }
uint16_t D4Peer::HostCreditFor(uint8_t socket) { std::lock_guard<std::mutex> l(mutex_); return channels_[socket].creditToHost; }

}  // namespace sim
