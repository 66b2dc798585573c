/*
 * Asks many network printers one SNMP question each, at the same time and on one thread, and
 * stores each reply in the printer's entry. InitializeList picks a command and an address per
 * entry, OpenSocket makes one UDP socket per address family, Loop sends, polls and decodes, and
 * TerminateList writes the replies back. Targets of a family share a socket, so a reply is matched
 * by its sender's address. A target is done once it has answered or failed; a silent one is asked
 * again until time runs out or a close is requested.
 */
#include "ioplex/lists/tcpip_multi.h"

#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "ioplex/info_keys.h"
#include "ioplex/net/net_settings.h"
#include "ioplex/net/snmp_endpoint.h"
#include "ioplex/net/snmp_packet.h"
#include "ioplex/os_version.h"
#include "ioplex/ticks.h"
#include "plat/clock.h"
#include "plat/log.h"
#include "plat/plist.h"

using plat::Value;

namespace {

constexpr int32_t kIPv6FromVersion = 100500;
constexpr uint32_t kBusyRetryTicks = 60;
constexpr int kPollMs = 100;
constexpr size_t kMaxDatagram = 512;
constexpr uint8_t kCDCommand[] = {0x63, 0x64, 0x01, 0x00, 0x00};
constexpr const char kBusyMark[] = ":BUSY;\f";

struct CommandInfo {
  int tag;
  int requestID;
  const char* key;
};

// Must stay in step with OIDFor: Encode takes the tag and request ID from here and the OID from
// there, and both treat the device ID as the default.
CommandInfo Info(int command) {
  switch (command) {
    case IoplexITCPIPMulti::kCommandStatus: return {kSNMPGetNextRequest, 10, kInfoStatus};
    case IoplexITCPIPMulti::kCommandCD: return {kSNMPGetRequest, 16, kInfoD4CDReply};
    case IoplexITCPIPMulti::kCommandPageSerial: return {kSNMPGetNextRequest, 22, kInfoPagePrinterSerialNo};
    default: return {kSNMPGetNextRequest, 20, kInfoDeviceID};
  }
}

std::string OIDFor(int command) {
  switch (command) {
    case IoplexITCPIPMulti::kCommandStatus: return IoplexSNMPStatusOID();
    case IoplexITCPIPMulti::kCommandCD: return IoplexSNMPTunnelOID();
    case IoplexITCPIPMulti::kCommandPageSerial: return IoplexSNMPStatus5OID();
    default: return IoplexSNMPDeviceIDOID();
  }
}

bool EndsWith(std::string_view s, char c) { return !s.empty() && s.back() == c; }

// Address and port must both match, and for IPv6 the scope too, since the same link-local address
// can exist on several links. Other families do not match.
bool SameAddress(const sockaddr_storage& a, socklen_t aLength, const sockaddr_storage& b) {
  if (a.ss_family != b.ss_family) return false;
  if (a.ss_family == AF_INET) {
    const auto& x = reinterpret_cast<const sockaddr_in&>(a);
    const auto& y = reinterpret_cast<const sockaddr_in&>(b);
    return x.sin_port == y.sin_port && x.sin_addr.s_addr == y.sin_addr.s_addr;
  }
  if (a.ss_family == AF_INET6 && aLength >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    const auto& x = reinterpret_cast<const sockaddr_in6&>(a);
    const auto& y = reinterpret_cast<const sockaddr_in6&>(b);
    return x.sin6_port == y.sin6_port && x.sin6_scope_id == y.sin6_scope_id &&
           std::memcmp(&x.sin6_addr, &y.sin6_addr, sizeof x.sin6_addr) == 0;
  }
  return false;
}

}  // namespace

struct IoplexITCPIPMulti::Impl {
  struct Target {
    Value entry;
    int command = 0;
    sockaddr_storage address{};
    socklen_t addressLength = 0;
    uint32_t lastSend = 0;  // 0: never
    uint32_t due = 0;       // a busy printer's next send
    bool sent = false;
    bool done = false;      // answered or given up
    Value reply;
  };
  struct Group {
    int family = 0;
    int fd = -1;
    bool blocked = false;  // a send is waiting for the socket
    std::vector<Target*> targets;
  };

  XThread* stop = nullptr;
  uint32_t retryTicks = 0;
  bool ipv6 = false;
  SNMPPacket packet;
  std::vector<std::unique_ptr<Target>> targets;
  std::vector<Group> groups;

  bool Stopped() const { return stop && stop->IsCloseRequested(); }

  bool InitializeList(int kind, Value& entries) {
    const std::string port = std::to_string(IoplexServicePort(kIoplexSNMPPort));
    for (const Value& entry : entries.items()) {
      const int command = IoplexITCPIPMulti::CommandFor(kind, entry);
      // An entry that no command fits, or that has no usable address, gets no target and is left
      // as it was.
      if (command == 0) continue;
      const Value ips = entry.get("IPList");
      if (ips.kind() != plat::ValueKind::Array || ips.size() == 0) continue;
      auto target = std::make_unique<Target>();
      bool found = false, v6 = false;
      for (const Value& text : ips.items()) {
        if (text.kind() != plat::ValueKind::String) continue;
        addrinfo hints{};
        hints.ai_family = ipv6 ? AF_UNSPEC : AF_INET;
        hints.ai_socktype = SOCK_DGRAM;
        // Numeric only, so getaddrinfo makes no name lookup that could block; a host name in the
        // list is passed over.
        hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
        addrinfo* list = nullptr;
        const std::string host(text.str());
        if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &list) != 0) continue;
        for (addrinfo* a = list; a && !v6; a = a->ai_next) {
          if (a->ai_addrlen > sizeof target->address) continue;
          if (a->ai_family != AF_INET && a->ai_family != AF_INET6) continue;
          std::memcpy(&target->address, a->ai_addr, a->ai_addrlen);
          target->addressLength = a->ai_addrlen;
          found = true;
          v6 = a->ai_family == AF_INET6;
        }
        ::freeaddrinfo(list);
        if (v6) break;  // the first IPv6 address wins; else the last IPv4 one
      }
      if (!found) continue;
      target->entry = entry;
      target->command = command;
      Group* group = nullptr;
      for (Group& g : groups)
        if (g.family == target->address.ss_family) group = &g;
      if (!group) {
        groups.push_back(Group{target->address.ss_family, -1, false, {}});
        group = &groups.back();
      }
      targets.push_back(std::move(target));
    }
    // Groups hold pointers into targets, which no longer moves.
    for (auto& t : targets)
      for (Group& g : groups)
        if (g.family == t->address.ss_family) g.targets.push_back(t.get());
    return !targets.empty();
  }

  bool OpenSocket() {
    for (Group& g : groups) {
      g.fd = ::socket(g.family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (g.fd < 0) {
        // All or nothing: sockets already made are closed, and Run then skips the loop.
        CloseSockets();
        return false;
      }
    }
    return true;
  }

  void CloseSockets() {
    for (Group& g : groups) {
      if (g.fd >= 0) ::close(g.fd);
      g.fd = -1;
    }
  }

  bool Encode(const Target& t, char* out, int* length) {
    const CommandInfo info = Info(t.command);
    // The CD command travels inside a tunnel request; the others are plain requests for one OID.
    // Both are told the size of the caller's buffer.
    if (t.command == kCommandCD)
      return SNMPTunnelBuildRequest(&packet, info.requestID, kCDCommand, sizeof kCDCommand, out, length,
                                    static_cast<int>(kMaxDatagram)) == 0;
    if (packet.SetpacketTable(info.requestID, info.tag, OIDFor(t.command).c_str()) != 0) return false;
    return packet.Encode(out, length, 0, static_cast<int>(kMaxDatagram)) == 0;
  }

  // Sends to every due target of the group, until the socket would block.
  void WriteTask(Group& g) {
    g.blocked = false;
    for (Target* t : g.targets) {
      if (Stopped()) return;
      if (t->done) continue;
      const uint32_t now = XTickCount();
      // Unsigned subtraction stays right when the tick counter wraps: sent at 0xFFFFFFF0 and now
      // at 0x10 makes 32 ticks.
      if (t->sent && now - t->lastSend < retryTicks) continue;
      // The signed difference does the same for a time ahead: with due at 160 and now at 100 it is
      // -60, so the target waits.
      if (t->due != 0 && static_cast<int32_t>(now - t->due) < 0) continue;
      char buffer[kMaxDatagram];
      int length = 0;
      if (!Encode(*t, buffer, &length)) {
        // Without this the target would be tried again at each pass and could hold Loop to its
        // full time.
        t->done = true;
        continue;
      }
      const ssize_t n = ::sendto(g.fd, buffer, static_cast<size_t>(length), MSG_NOSIGNAL,
                                 reinterpret_cast<const sockaddr*>(&t->address), t->addressLength);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        // Loop then also polls for writing. This target was not marked sent, so the next pass
        // tries it again.
        g.blocked = true;
        return;
      }
      if (n != length) {
        t->done = true;
        continue;
      }
      t->sent = true;
      t->lastSend = now == 0 ? 1 : now;
      t->due = 0;
    }
  }

  void Decode(Target& t, const uint8_t* data, size_t length) {
    // A reply that does not decode, reports an error, or carries another OID or type ends the
    // target without a reply; it is not asked again.
    if (packet.Decode(reinterpret_cast<const char*>(data), static_cast<int>(length), 0) != 0) {
      t.done = true;
      return;
    }
    IoplexsnmpPack* pack = packet.GetPack();
    IoplexsnmpBinding* b = packet.GetBinding(0);
    const bool ok = pack->errorStatus == 0 && pack->errorIndex == 0 && b &&
                    CompareOIDStrAndOID(OIDFor(t.command).c_str(), b->subids, b->count) &&
                    b->valueType == kSNMPTypeOctetString;
    if (!ok) {
      packet.ReleaseDecodeBindings();
      t.done = true;
      return;
    }
    const size_t n = static_cast<size_t>(b->valueLength < 0 ? 0 : b->valueLength);
    // The bytes are copied before the bindings are released, because b points into them. An
    // oversized value copies nothing and is refused below.
    std::vector<uint8_t> value(b->value.bytes, b->value.bytes + (n > kMaxDatagram ? 0 : n));
    packet.ReleaseDecodeBindings();
    if (n < 1 || n > kMaxDatagram) {
      t.done = true;
      return;
    }
    if (t.command == kCommandCD) {
      // The first byte stands apart from the text and is removed below; its low four bits must be
      // 0. So 0x10 passes and 0x11 ends the target.
      if (value.size() < 2 || (value[0] & 0x0F) != 0) {
        t.done = true;
        return;
      }
      value.erase(value.begin());
      const std::string_view text(reinterpret_cast<const char*>(value.data()), value.size());
      if (text.find(kBusyMark) != std::string_view::npos) {
        // Asked again a second later.
        t.sent = false;
        // With sent cleared the retry wait no longer applies, so due alone sets the next send. A
        // sum of 0 is moved to 1 because 0 means no time is set.
        t.due = XTickCount() + kBusyRetryTicks;
        if (t.due == 0) t.due = 1;
        return;
      }
    }
    t.reply = t.command == kCommandDeviceID
                  ? Value::string(plat::cleanDisplayText(
                        std::string_view(reinterpret_cast<const char*>(value.data()), value.size())))
                  : Value::data(std::span<const uint8_t>(value.data(), value.size()));
    t.done = true;
  }

  void ReadTask(Group& g) {
    // Bounded: a non-blocking socket drains what has come, at most one pass per target.
    for (size_t i = 0; i <= g.targets.size(); ++i) {
      // One byte more than allowed, so an oversized datagram shows as 513 bytes and is dropped
      // instead of being taken cut short.
      uint8_t buffer[kMaxDatagram + 1];
      sockaddr_storage from{};
      socklen_t fromLength = sizeof from;
      const ssize_t n =
          ::recvfrom(g.fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
      if (n < 0) return;
      if (n < 1 || static_cast<size_t>(n) > kMaxDatagram) continue;
      for (Target* t : g.targets) {
        // A datagram from a sender that was not asked, or whose target is already done, matches
        // nothing and is dropped.
        if (t->done || !SameAddress(from, fromLength, t->address)) continue;
        Decode(*t, buffer, static_cast<size_t>(n));
        break;
      }
    }
  }

  bool Pending() const {
    for (const auto& t : targets)
      if (!t->done) return true;
    return false;
  }

  void Loop(uint32_t totalTicks) {
    const uint32_t start = XTickCount();
    for (Group& g : groups) WriteTask(g);
    // Ends early once no target is pending. The first sends come before this test, so even a total
    // of 0 sends one round, without reading an answer.
    while (XTickCount() - start < totalTicks && !Stopped() && Pending()) {
      std::vector<pollfd> fds;
      // Rebuilt each time because blocked changes; fds[i] belongs to groups[i]. Write readiness is
      // asked for only while a send waits, since an idle UDP socket is normally writable and would
      // end the poll at once.
      for (Group& g : groups)
        fds.push_back(pollfd{g.fd, static_cast<short>(POLLIN | (g.blocked ? POLLOUT : 0)), 0});
      // The short wait bounds how late a close, a retry or a busy printer's time is noticed.
      const int r = plat::pollFor(fds.data(), fds.size(), std::chrono::milliseconds(kPollMs));
      if (r < 0) {
        if (errno == EINTR) continue;
        break;
      }
      for (size_t i = 0; i < groups.size(); ++i) {
        if (fds[i].revents & POLLIN) ReadTask(groups[i]);
        // Retries and busy printers come due with time, so every group sends again.
        WriteTask(groups[i]);
      }
    }
    CloseSockets();
  }

  // Runs after a stop or a failed start as well, so replies that came in time are kept. Clearing
  // both lists lets Run start afresh.
  void TerminateList() {
    for (auto& t : targets)
      if (!t->reply.isNull()) t->entry.set(Info(t->command).key, t->reply);
    targets.clear();
    groups.clear();
  }
};

IoplexITCPIPMulti::IoplexITCPIPMulti(XThread* stop, uint32_t retryTicks) : impl_(std::make_unique<Impl>()) {
  impl_->stop = stop;
  impl_->retryTicks = retryTicks;
  impl_->ipv6 = OSVersion() >= kIPv6FromVersion;
}

IoplexITCPIPMulti::~IoplexITCPIPMulti() { impl_->CloseSockets(); }

int IoplexITCPIPMulti::CommandFor(int kind, const Value& entry) {
  switch (kind) {
    case kStatus:
      return kCommandStatus;
    case kDeviceID:
      return kCommandDeviceID;
    case kByPrinterType: {
      const Value type = entry.get(kInfoPrinterType);
      const Value invitation = entry.get(kInfoInvitationKind);
      if (type.kind() != plat::ValueKind::String || invitation.kind() != plat::ValueKind::String) return 0;
      // Inkjet goes by the last character, so "21" fits and "10" does not, while a page printer
      // needs exactly "1".
      if (plat::equalsCaseInsensitive(type.str(), kInfoPrinterTypeInkjet) && EndsWith(invitation.str(), '1'))
        return kCommandCD;
      if (plat::equalsCaseInsensitive(type.str(), kInfoPrinterTypePage) && invitation.str() == "1")
        return kCommandPageSerial;
      return 0;
    }
    default:
      return 0;
  }
}

void IoplexITCPIPMulti::Run(int kind, Value& entries, uint32_t totalTicks) {
  if (kind < kStatus || kind > kDeviceID || entries.kind() != plat::ValueKind::Array) return;
  // The order matters: the groups from InitializeList tell OpenSocket which sockets to make. With
  // no targets, neither sockets nor the loop are used.
  if (impl_->InitializeList(kind, entries) && impl_->OpenSocket()) impl_->Loop(totalTicks);
  impl_->TerminateList();
}

void AppendInfoIoplexITCPIPMulti(int kind, Value& entries, XThread* stop, uint32_t retryTicks, uint32_t totalTicks) {
  IoplexITCPIPMulti multi(stop, retryTicks);
  multi.Run(kind, entries, totalTicks);
}
