/*
 * Plays a networked AppleTalk printer on one background thread. Run polls five sockets, which
 * carry session opening and status, the open session, name lookups, zone lists and SNMP, and
 * passes each datagram to its handler while holding mutex_. A session starts in OnListener, which
 * accepts the open and sends the first data request through AskForData. OnConnection then gathers
 * the reply pieces, appends them to stats_.data and asks again until the client marks end of file.
 * Handlers touch stats_ and settings_ without locking because Run already holds the mutex, while
 * the public setters and stats() take it themselves.
 */
#include "sim/appletalk_printer.h"

#include <poll.h>

#include <algorithm>
#include <chrono>
#include <string_view>

#include "plat/bytes.h"
#include "plat/clock.h"

namespace sim {

namespace {

constexpr uint8_t kTReq = 0x40, kTResp = 0x80, kTRel = 0xC0, kXO = 0x20, kEOM = 0x10;

// Builds one ATP packet: an 8-byte header (control, bitmap or sequence number, big-endian
// transaction id, four user bytes), then the data. The 8 recurs as the offset of the data wherever
// packets are read.
std::vector<uint8_t> atp(uint8_t control, uint8_t bitmap, uint16_t tid, const uint8_t user[4],
                         const std::vector<uint8_t>& data = {}) {
  plat::ByteWriter w;
  w.u8(control);
  w.u8(bitmap);
  w.u16be(tid);
  w.bytes(user, 4);
  w.bytes(data);
  return w.take();
}

// The length has to fit one byte, so longer text is cut: 300 characters go out as the byte 255 and
// the first 255 characters.
std::vector<uint8_t> pascal(const std::string& text) {
  std::vector<uint8_t> out;
  const size_t n = text.size() > 255 ? 255 : text.size();
  out.push_back(static_cast<uint8_t>(n));
  out.insert(out.end(), text.begin(), text.begin() + static_cast<long>(n));
  return out;
}

}  // namespace

AppleTalkPrinter::AppleTalkPrinter(Settings settings) : settings_(std::move(settings)) {
  // The pieces of a reply are tracked in an 8-bit bitmap, so a quantum above 8 could not be
  // expressed in AskForData.
  if (settings_.flowQuantum > 8) settings_.flowQuantum = 8;
}

AppleTalkPrinter::~AppleTalkPrinter() { stop(); }

double AppleTalkPrinter::Now() const { return std::chrono::duration<double>(plat::now()).count(); }

// Fails as soon as a needed socket cannot be opened; sockets opened before that stay open until
// stop(). The zone and SNMP sockets are opened just when the settings call for them.
bool AppleTalkPrinter::start() {
  if (!listener_.open(3, settings_.listenerSocket, settings_.node)) return false;
  if (!names_.open(2, 2, settings_.node)) return false;
  if (!settings_.routerZones.empty() && !zones_.open(3, 6, settings_.node)) return false;
  if (!settings_.deviceIDOID.empty() || !settings_.tunnelOID.empty()) {
    if (!snmp_.open(8, 8, settings_.node)) return false;
    if (!settings_.deviceIDOID.empty()) agent_.set(settings_.deviceIDOID + ".1", settings_.deviceID);
    if (!settings_.statusOID.empty()) agent_.set(settings_.statusOID + ".1", settings_.snmpStatus);
    tunnelBusyLeft_ = settings_.tunnelBusy;
    // The callback runs inside agent_.answer, called from OnSnmp under the mutex, so it must not
    // lock mutex_ again. With tunnelBusy at 2, the first two commands get the busy text and the
    // third gets tunnelReply.
    if (!settings_.tunnelOID.empty())
      agent_.setTunnel(settings_.tunnelOID, [this](const std::vector<uint8_t>& command) {
        stats_.tunnelCommands.push_back(command);
        stats_.tunnelTimes.push_back(Now());
        if (tunnelBusyLeft_ > 0) {
          --tunnelBusyLeft_;
          return std::string(":BUSY;\f");
        }
        return settings_.tunnelReply;
      });
  }
  // State is reset before the thread starts, since Run reads it at once. start_ is the zero point
  // for openTimes and endOfFileTime; tunnelTimes hold plain Now() values.
  vanished_ = false;
  start_ = Now();
  stop_ = false;
  thread_ = std::thread([this] { Run(); });
  return true;
}

void AppleTalkPrinter::stop() {
  stop_ = true;
  // The thread must be gone before the sockets are closed, because Run looks at them outside the
  // mutex while it builds the poll set.
  if (thread_.joinable()) thread_.join();
  connection_.close();
  listener_.close();
  names_.close();
  zones_.close();
  snmp_.close();
}

// Sets a flag and no more: Run closes the sockets on its next pass, without telling the client, so
// the printer simply falls silent.
void AppleTalkPrinter::vanish() { vanished_ = true; }

AppleTalkPrinter::Stats AppleTalkPrinter::stats() {
  // Run changes stats_ under the same mutex, so the copy is one consistent snapshot.
  std::lock_guard<std::mutex> lock(mutex_);
  return stats_;
}

void AppleTalkPrinter::setStatus(const std::string& status) {
  std::lock_guard<std::mutex> lock(mutex_);
  settings_.status = status;
}

void AppleTalkPrinter::setBusyOpens(int n) {
  std::lock_guard<std::mutex> lock(mutex_);
  settings_.busyOpens = n;
}

void AppleTalkPrinter::closeConnection() {
  std::lock_guard<std::mutex> lock(mutex_);
  closeWanted_ = true;
}

// Drops every loseEvery-th datagram, counted over all sockets together: with 3, the third, sixth
// and ninth are lost. Zero or less turns loss off. Run calls it after the header check, so
// unreadable datagrams do not count.
bool AppleTalkPrinter::Lose() {
  if (settings_.loseEvery <= 0) return false;
  if (++received_ % settings_.loseEvery != 0) return false;
  ++stats_.lost;
  return true;
}

void AppleTalkPrinter::Run() {
  uint8_t buffer[plat::ddp::kMaxDatagram + 1];
  while (!stop_.load()) {
    if (vanished_.load()) {
      std::lock_guard<std::mutex> lock(mutex_);
      connection_.close();
      listener_.close();
      names_.close();
      zones_.close();
      snmp_.close();
      connected_ = false;
      askPending_ = false;
    }
    plat::ddp::Socket* sockets[5] = {&listener_, &connection_, &names_, &zones_, &snmp_};
    pollfd p[5];
    // A closed socket gets descriptor -1, which poll skips, so the indexes stay fixed: 0 listener,
    // 1 connection, 2 names, 3 zones, 4 SNMP.
    for (int i = 0; i < 5; ++i) p[i] = {sockets[i]->isOpen() ? sockets[i]->fd() : -1, POLLIN, 0};
    // The 20 ms limit bounds how long a stop, a vanish, a wanted close or an overdue retry waits
    // when no traffic comes in.
    plat::pollFor(p, 5, std::chrono::milliseconds(20));
    std::lock_guard<std::mutex> lock(mutex_);
    for (int i = 0; i < 5; ++i) {
      plat::ddp::Socket& s = *sockets[i];
      // isOpen is asked again because OnListener, earlier in this same pass, may have closed
      // connection_ and failed to reopen it.
      if (!s.isOpen() || !(p[i].revents & POLLIN)) continue;
      // At most 64 datagrams are taken per socket and pass, so a flood on one cannot starve the
      // others or the timers below.
      for (int k = 0; k < 64; ++k) {
        const ssize_t n = s.receive(buffer, sizeof buffer);
        if (n < 0) break;
        auto h = plat::ddp::readHeader(std::span<const uint8_t>(buffer, static_cast<size_t>(n)));
        if (!h || Lose()) continue;
        const uint8_t* body = buffer + plat::ddp::kHeaderSize;
        const size_t len = static_cast<size_t>(n) - plat::ddp::kHeaderSize;
        if (i == 2) {
          OnNames(body, len);
          continue;
        }
        if (i == 4) {
          OnSnmp(h->source, body, len);
          continue;
        }
        // The three ATP handlers read the header bytes without checking, so shorter packets must
        // stop here. Names and SNMP bodies are not ATP and check their own lengths.
        if (len < 8) continue;
        if (i == 0) OnListener(h->source, body, len);
        else if (i == 1) OnConnection(h->source, body, len);
        else OnZones(h->source, body, len);
      }
    }
    if (connected_ && closeWanted_) {
      closeWanted_ = false;
      // Function 6 closes the session from the printer's side. It is sent once and the session
      // counts as over without waiting for the client's answer.
      const uint8_t user[4] = {stats_.connectionID, 6, 0, 0};
      const auto packet = atp(kTReq | kXO, 0x01, nextTid_++, user);
      connection_.sendTo(client_, packet.data(), packet.size());
      connected_ = false;
      askPending_ = false;
    }
    // No complete reply came in time, so the same request is repeated for the pieces still
    // missing.
    if (connected_ && askPending_ && Now() > askDeadline_) AskForData(true);
  }
}

// Splits data into packets of up to 512 bytes, numbered from 0, with EOM on the last: 1200 bytes
// become 512, 512 and 176. Empty data still yields one packet, as the client needs an answer.
// Eight packets are the limit, so bytes past 4096 are not sent. With cache set, the packets are
// kept for ResendCached.
void AppleTalkPrinter::Respond(plat::ddp::Socket& s, const plat::ddp::Address& to, uint16_t tid, const uint8_t user[4],
                               const std::vector<uint8_t>& data, bool cache) {
  Cached c{to, tid, {}};
  const size_t quantum = 512;
  size_t at = 0;
  int seq = 0;
  do {
    const size_t n = data.size() - at > quantum ? quantum : data.size() - at;
    std::vector<uint8_t> piece(data.begin() + static_cast<long>(at), data.begin() + static_cast<long>(at + n));
    at += n;
    const bool last = at >= data.size() || seq == 7;
    c.packets.push_back(atp(static_cast<uint8_t>(kTResp | (last ? kEOM : 0)), static_cast<uint8_t>(seq), tid, user, piece));
    ++seq;
  } while (at < data.size() && seq < 8);
  for (const auto& packet : c.packets) s.sendTo(to, packet.data(), packet.size());
  if (cache) {
    // Replies whose release never arrives would pile up, so the oldest of 32 makes room.
    if (cache_.size() >= 32) cache_.erase(cache_.begin());
    cache_.push_back(std::move(c));
  }
}

// Answers a repeated request from the stored packets, so that its effect happens once. The bitmap
// selects the pieces: 0x05 resends packets 0 and 2. Returns true for a known transaction even if
// no bit matches a packet, which tells the caller not to process it anew.
bool AppleTalkPrinter::ResendCached(plat::ddp::Socket& s, const plat::ddp::Address& to, uint16_t tid, uint8_t bitmap) {
  for (const Cached& c : cache_) {
    if (!(c.to == to) || c.tid != tid) continue;
    for (size_t i = 0; i < c.packets.size(); ++i)
      if (bitmap & (1u << i)) s.sendTo(to, c.packets[i].data(), c.packets[i].size());
    return true;
  }
  return false;
}

void AppleTalkPrinter::OnListener(const plat::ddp::Address& from, const uint8_t* p, size_t n) {
  const uint16_t tid = static_cast<uint16_t>((p[2] << 8) | p[3]);
  if ((p[0] & 0xC0) == kTRel) {
    // The release says the client has the whole reply, so the stored copy is no longer needed.
    std::erase_if(cache_, [&](const Cached& c) { return c.to == from && c.tid == tid; });
    return;
  }
  if ((p[0] & 0xC0) != kTReq || settings_.silent) return;
  // Must come before the function is looked at: a repeated OpenConn would otherwise be counted
  // twice and refused as busy by the very session it opened.
  if (ResendCached(listener_, from, tid, p[1])) return;
  const uint8_t function = p[5];
  if (function == 8) {  // SendStatus
    ++stats_.statusRequests;
    const uint8_t user[4] = {0, 9, 0, 0};
    // Four zero bytes precede the status string; shortStatus sends these alone.
    std::vector<uint8_t> data(4, 0);
    if (!settings_.shortStatus) {
      const auto text = pascal(settings_.status);
      data.insert(data.end(), text.begin(), text.end());
    }
    // Not cached, so a repeated status request gets the status of the moment and counts again.
    Respond(listener_, from, tid, user, data, false);
    return;
  }
  // An open needs four data bytes after the header, the last of them read as p[11].
  if (function != 1 || n < 12) return;  // OpenConn
  ++stats_.opens;
  stats_.openWaitFields.push_back(static_cast<uint16_t>((p[10] << 8) | p[11]));
  stats_.openTimes.push_back(Now() - start_);
  uint16_t result = 0;
  // With busyOpens at 2, two opens are refused with 0xFFFF and the third is judged on whether a
  // session is running.
  if (settings_.busyOpens > 0) {
    --settings_.busyOpens;
    result = 0xFFFF;
  } else if (connected_) {
    result = 0xFFFF;
  } else {
    // The socket of an ended session stays open for late repeats, so it is replaced only now.
    connection_.close();
    if (!connection_.open(3, 0, settings_.node)) result = 0xFFFF;
  }
  if (result == 0) {
    connected_ = true;
    stats_.connectionID = p[4];
    // Data requests go to the socket the client names in its open packet, not to the one the open
    // came from.
    client_ = {from.net, from.node, p[8]};
    // AskForData raises the sequence before sending, so the first request carries 1.
    sequence_ = 0;
    stats_.data.clear();
    stats_.pieces.clear();
    stats_.endOfFile = false;
    staleSent_ = false;
    AskForData(false);
  }
  const uint8_t user[4] = {p[4], 2, 0, 0};
  // The reply names the session's socket, the flow quantum and the big-endian result, followed by
  // the status as a Pascal string. A refusal carries the status too.
  std::vector<uint8_t> data = {connection_.isOpen() ? connection_.local().socket : uint8_t{0}, settings_.flowQuantum,
                               static_cast<uint8_t>(result >> 8), static_cast<uint8_t>(result)};
  const auto text = pascal(settings_.status);
  data.insert(data.end(), text.begin(), text.end());
  Respond(listener_, from, tid, user, data, true);
}

// Requests the next block of print data. A fresh request takes a new sequence number and
// transaction id and forgets the old pieces; a repeat keeps all three, so the client can recognise
// it and pieces already received still count.
void AppleTalkPrinter::AskForData(bool again) {
  if (!again) {
    // Wraps from 65535 to 1, so 0 is never sent as a sequence number.
    sequence_ = sequence_ == 65535 ? 1 : static_cast<uint16_t>(sequence_ + 1);
    askTid_ = nextTid_++;
    got_.assign(settings_.flowQuantum, {});
    have_.assign(settings_.flowQuantum, false);
    lastSeq_ = -1;
    ++stats_.dataRequestsSent;
  }
  // Asks just for missing pieces. With quantum 4 the first request has 0x0F; if pieces 0 and 2
  // arrived and 2 carried EOM, the repeat has 0x02, as piece 3 does not exist.
  uint8_t bitmap = 0;
  for (int i = 0; i < settings_.flowQuantum; ++i)
    if (!have_[static_cast<size_t>(i)] && (lastSeq_ < 0 || i <= lastSeq_)) bitmap = static_cast<uint8_t>(bitmap | (1u << i));
  const uint8_t user[4] = {stats_.connectionID, 3, static_cast<uint8_t>(sequence_ >> 8), static_cast<uint8_t>(sequence_)};
  const auto packet = atp(kTReq | kXO, bitmap, askTid_, user);
  connection_.sendTo(client_, packet.data(), packet.size());
  askPending_ = true;
  askDeadline_ = Now() + settings_.retrySeconds;
}

void AppleTalkPrinter::OnConnection(const plat::ddp::Address& from, const uint8_t* p, size_t n) {
  const uint16_t tid = static_cast<uint16_t>((p[2] << 8) | p[3]);
  const uint8_t kind = p[0] & 0xC0;
  if (kind == kTRel) {
    std::erase_if(cache_, [&](const Cached& c) { return c.to == from && c.tid == tid; });
    return;
  }
  if (kind == kTReq) {
    if (ResendCached(connection_, from, tid, p[1])) return;
    const uint8_t function = p[5];
    if (function == 5) {
      ++stats_.tickles;
    } else if (function == 6) {
      ++stats_.closeRequests;
      const uint8_t user[4] = {p[4], 7, 0, 0};
      Respond(connection_, from, tid, user, {}, true);
      // connection_ stays open here, so a repeated close request can still be answered from the
      // cache.
      connected_ = false;
      askPending_ = false;
    } else if (function == 3 && connected_) {
      const size_t take = settings_.backChannel.size() > 512 ? 512 : settings_.backChannel.size();
      std::vector<uint8_t> data(settings_.backChannel.begin(), settings_.backChannel.begin() + static_cast<long>(take));
      // Bytes leave the back channel as they are sent, so an exactly-once request repeated by the
      // client must be served from the cache, which is why the XO bit decides on caching.
      settings_.backChannel.erase(0, take);
      const uint8_t user[4] = {p[4], 4, 0, 0};
      Respond(connection_, from, tid, user, data, (p[0] & kXO) != 0);
    }
    return;
  }
  // A response: to the stale request, or to the SendData in flight.
  if (staleTid_ && tid == staleTid_) {
    stats_.staleAnswered = true;
    return;
  }
  // Drops late or doubled responses to a request that is already complete or replaced.
  if (!askPending_ || tid != askTid_) return;
  const int seq = p[1];
  if (seq >= settings_.flowQuantum) return;
  if (!have_[static_cast<size_t>(seq)]) {
    have_[static_cast<size_t>(seq)] = true;
    // The first copy wins. The header is stored along with the data, because the end-of-file byte
    // is read from it below.
    got_[static_cast<size_t>(seq)].assign(p, p + n);
  }
  if (p[0] & kEOM) lastSeq_ = seq;
  // EOM may end the reply early: seen on piece 1, two pieces suffice. Until it is seen, the full
  // quantum is awaited.
  const int last = lastSeq_ >= 0 ? lastSeq_ : settings_.flowQuantum - 1;
  for (int i = 0; i <= last; ++i)
    if (!have_[static_cast<size_t>(i)]) return;
  // Whole: release it and take the data.
  const uint8_t zero[4] = {0, 0, 0, 0};
  // Lets the client discard the reply it holds for resending.
  const auto rel = atp(kTRel, 0, askTid_, zero);
  connection_.sendTo(client_, rel.data(), rel.size());
  askPending_ = false;
  size_t piece = 0;
  bool eof = false;
  for (int i = 0; i <= last; ++i) {
    const auto& packet = got_[static_cast<size_t>(i)];
    // End of file is taken from the user bytes of the first piece only.
    if (i == 0) eof = packet[6] != 0;
    stats_.data.insert(stats_.data.end(), packet.begin() + 8, packet.end());
    piece += packet.size() - 8;
  }
  if (piece) stats_.pieces.push_back(piece);
  // Runs before the next request goes out, with the new bytes already in stats_.data.
  CheckRemoteSwitch();
  if (eof) {
    stats_.endOfFile = true;
    stats_.endOfFileTime = Now() - start_;
    return;
  }
  // Once per session, repeats the sequence number just consumed under a new transaction id, to
  // record whether the client answers a request it has already served. It has to precede
  // AskForData, which moves sequence_ on.
  if (settings_.staleRepeat && !staleSent_) {
    staleSent_ = true;
    staleTid_ = nextTid_++;
    const uint8_t user[4] = {stats_.connectionID, 3, static_cast<uint8_t>(sequence_ >> 8), static_cast<uint8_t>(sequence_)};
    const auto packet = atp(kTReq | kXO, 0xFF, staleTid_, user);
    connection_.sendTo(client_, packet.data(), packet.size());
  }
  AskForData(false);
}

void AppleTalkPrinter::OnSnmp(const plat::ddp::Address& from, const uint8_t* p, size_t n) {
  ++stats_.snmpRequests;
  const std::vector<uint8_t> reply = agent_.answer(p, n);
  if (!reply.empty()) snmp_.sendTo(from, reply.data(), reply.size());
}

// The remote-mode switch that asks for status replies: ESC ( R, "REMOTE1", "ST" 02 00 00 02.
void AppleTalkPrinter::CheckRemoteSwitch() {
  // The switch acts once, so a status set later through setStatus is not overwritten by the next
  // block.
  if (stats_.remoteSwitchSeen || settings_.remoteStatus.empty()) return;
  static const uint8_t kSwitch[] = {'R', 'E', 'M', 'O', 'T', 'E', '1'};
  static const uint8_t kStatus[] = {'S', 'T', 0x02, 0x00, 0x00, 0x02};
  const auto& d = stats_.data;
  // Searches all data of the session rather than the newest block, so a command split between two
  // blocks is found. The status command counts only after the mode switch.
  const auto at = std::search(d.begin(), d.end(), std::begin(kSwitch), std::end(kSwitch));
  if (at == d.end()) return;
  if (std::search(at, d.end(), std::begin(kStatus), std::end(kStatus)) == d.end()) return;
  stats_.remoteSwitchSeen = true;
  settings_.status = settings_.remoteStatus;
}

namespace {

// Ignores case for ASCII letters alone; other bytes must match exactly.
bool sameText(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const char x = (a[i] >= 'a' && a[i] <= 'z') ? static_cast<char>(a[i] - 32) : a[i];
    const char y = (b[i] >= 'a' && b[i] <= 'z') ? static_cast<char>(b[i] - 32) : b[i];
    if (x != y) return false;
  }
  return true;
}

// Fails on a length above 32 or on text running past the packet.
bool readPascal(plat::ByteReader& r, std::string& out) {
  uint8_t n = 0;
  std::span<const uint8_t> text;
  if (!r.u8(n) || n > 32 || !r.bytes(n, text)) return false;
  out.assign(text.begin(), text.end());
  return true;
}

}  // namespace

void AppleTalkPrinter::OnNames(const uint8_t* p, size_t n) {
  // Recorded before any filter, so lookups that get no answer show up as well.
  stats_.lastLookup.assign(p, p + n);
  if (!settings_.answersNames || n < 2) return;
  const uint8_t function = p[0] >> 4;
  if (function != 1 && function != 2) return;
  plat::ByteReader r(p + 2, n - 2);
  plat::ddp::Address reply;
  uint8_t enumerator = 0;
  std::string object, type, zone;
  // The tuple carries the asker's own address. Replies go there and not to the datagram's sender,
  // so a lookup passed on by a router is still answered directly.
  r.u16be(reply.net);
  r.u8(reply.node);
  r.u8(reply.socket);
  r.u8(enumerator);
  if (!r.ok() || !readPascal(r, object) || !readPascal(r, type) || !readPascal(r, zone)) return;
  if (zone != "*" && !sameText(zone, settings_.zone)) return;
  uint8_t index = 0;
  for (const std::string& entity : settings_.names) {
    // Counted before matching, so an entity keeps its number whatever the lookup: the third name
    // answers as 3 even when it is the sole match.
    ++index;
    const size_t colon = entity.find(':');
    const std::string ourObject = entity.substr(0, colon);
    const std::string ourType = colon == std::string::npos ? std::string() : entity.substr(colon + 1);
    if (object != "=" && !sameText(object, ourObject)) continue;
    if (!sameText(type, ourType)) continue;
    plat::ByteWriter w;
    // Function 3, a reply, with one tuple; each matching entity gets a datagram of its own. The
    // next byte returns the lookup's id so the asker can pair them.
    w.u8(0x31);
    w.u8(p[1]);
    // The address given out is the listener's, where status requests and opens are taken.
    w.u16be(listener_.local().net);
    w.u8(listener_.local().node);
    w.u8(listener_.local().socket);
    w.u8(index);
    const std::string* parts[3] = {&ourObject, &ourType, &settings_.zone};
    for (const std::string* part : parts) {
      w.u8(static_cast<uint8_t>(part->size()));
      w.text(*part);
    }
    names_.sendTo(reply, w.data(), w.size());
  }
}

void AppleTalkPrinter::OnZones(const plat::ddp::Address& from, const uint8_t* p, size_t) {
  if ((p[0] & 0xC0) != kTReq || p[4] != 8) return;
  const uint16_t start = static_cast<uint16_t>((p[6] << 8) | p[7]);
  stats_.zoneStartIndexes.push_back(start);
  std::vector<uint8_t> data;
  uint16_t count = 0;
  // The start index counts from 1, and 0 is treated like 1: a request for 21 begins at element 20.
  size_t i = start == 0 ? 0 : start - 1u;
  for (; i < settings_.routerZones.size() && count < settings_.zonesPerReply; ++i, ++count) {
    const std::string& z = settings_.routerZones[i];
    // Stops before the data would pass 578 bytes. i then still points at the unsent zone, so the
    // last flag stays 0 and the client can ask on from there.
    if (data.size() + 1 + z.size() > 578) break;
    data.push_back(static_cast<uint8_t>(z.size()));
    data.insert(data.end(), z.begin(), z.end());
  }
  const uint8_t last = i >= settings_.routerZones.size() ? 1 : 0;
  const uint8_t user[4] = {last, 0, static_cast<uint8_t>(count >> 8), static_cast<uint8_t>(count)};
  const uint16_t tid = static_cast<uint16_t>((p[2] << 8) | p[3]);
  const auto packet = atp(kTResp | kEOM, 0, tid, user, data);
  zones_.sendTo(from, packet.data(), packet.size());
}

}  // namespace sim
