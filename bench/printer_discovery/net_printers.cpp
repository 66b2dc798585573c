/*
 * Simulates a number of network printers in a forked child process, each with its own address, so
 * that discovery code can be measured without their CPU time falling on the measured process. The
 * constructor forks and waits for one status byte, which the child sends once all addresses and
 * ports are bound. From then on a single poll loop parses SNMP requests, builds the replies, holds
 * each until the printer's answer time has passed, and accepts raw connections. Two pipes are all
 * that ties the processes together: one carries the status byte, and closing the other ends the
 * child.
 */
#include "net_printers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "ioplex/net/kxpc_endpoint.h"
#include "ioplex/net/net_settings.h"
#include "ioplex/net/snmp_endpoint.h"
#include "kxpc_responder.h"
#include "private_network.h"
#include "snmp_responder.h"

namespace discbench {

namespace {

using ionet_test::Bytes;
using ionet_test::Var;

constexpr uint8_t kGet = 0xA0, kGetNext = 0xA1, kResponse = 0xA2;
constexpr uint16_t kRawPort = 9100;
// The child never outlives a benchmark run by much, even if the parent is stopped.
constexpr auto kChildLifetime = std::chrono::minutes(10);

// ---- the few BER forms an SNMP request takes ----
class Reader {
 public:
  // A view into the caller's bytes, not a copy; the buffer must outlive this reader and every
  // content reader taken from it.
  Reader(const uint8_t* p, size_t n) : p_(p), end_(p + n) {}
  // The next element's tag and content; false when it does not fit.
  bool Next(uint8_t* tag, Reader* content) {
    if (end_ - p_ < 2) return false;
    *tag = *p_++;
    // A length below 0x80 stands for itself. Otherwise the low bits give the number of length
    // bytes: 82 01 2C means two bytes, 1 * 256 + 44 = 300. The indefinite form and lengths of more
    // than two bytes are refused.
    size_t len = *p_++;
    if (len & 0x80) {
      const size_t bytes = len & 0x7F;
      if (bytes == 0 || bytes > 2 || static_cast<size_t>(end_ - p_) < bytes) return false;
      len = 0;
      for (size_t i = 0; i < bytes; ++i) len = (len << 8) | *p_++;
    }
    // Compared with what is left instead of moving the pointer first, so a false length cannot
    // lead past the end. After a failure the position may have moved already, and the reader
    // should be given up.
    if (static_cast<size_t>(end_ - p_) < len) return false;
    *content = Reader(p_, len);
    p_ += len;
    return true;
  }
  // An element with another tag is consumed too, so a failed Expect cannot be followed by a try
  // with a different tag.
  bool Expect(uint8_t tag, Reader* content) {
    uint8_t t = 0;
    return Next(&t, content) && t == tag;
  }
  bool empty() const { return p_ == end_; }
  Bytes bytes() const { return Bytes(p_, end_); }
  std::string oid() const {
    if (p_ == end_) return {};
    // The first byte holds two parts as 40 * first + second: 0x2B is 43, hence "1.3".
    std::string out = std::to_string(*p_ / 40) + "." + std::to_string(*p_ % 40);
    uint32_t v = 0;
    for (const uint8_t* q = p_ + 1; q < end_; ++q) {
      // Later parts carry seven bits per byte, with the top bit set on all but the last. 95 0B
      // gives 21 * 128 + 11 = 2699.
      v = (v << 7) | (*q & 0x7F);
      if (!(*q & 0x80)) {
        out += "." + std::to_string(v);
        v = 0;
      }
    }
    return out;
  }

 private:
  const uint8_t* p_;
  const uint8_t* end_;
};

struct Request {
  std::string community;
  uint8_t pdu = 0;
  // Kept as the raw content bytes, so the reply returns the request ID in the length and form it
  // came in.
  Bytes id;
  std::vector<std::string> oids;
};

std::optional<Request> Parse(const uint8_t* data, size_t n) {
  Reader all(data, n), message(nullptr, 0), version(nullptr, 0), community(nullptr, 0), pdu(nullptr, 0);
  // Sequence, version, community, in this order; || stops at the first element that does not fit.
  // The version number itself is not looked at.
  if (!all.Expect(0x30, &message) || !message.Expect(0x02, &version) || !message.Expect(0x04, &community))
    return std::nullopt;
  Request r;
  r.community.assign(reinterpret_cast<const char*>(community.bytes().data()), community.bytes().size());
  Reader id(nullptr, 0), status(nullptr, 0), index(nullptr, 0), list(nullptr, 0);
  // Any PDU tag is let through here, and Reply decides which ones it can answer. The two error
  // fields must be present but are not used.
  if (!message.Next(&r.pdu, &pdu) || !pdu.Expect(0x02, &id) || !pdu.Expect(0x02, &status) ||
      !pdu.Expect(0x02, &index) || !pdu.Expect(0x30, &list))
    return std::nullopt;
  r.id = id.bytes();
  while (!list.empty()) {
    Reader binding(nullptr, 0), oid(nullptr, 0);
    // Only the name is read from a binding, as a request's value carries nothing. One malformed
    // binding rejects the whole request.
    if (!list.Expect(0x30, &binding) || !binding.Expect(0x06, &oid)) return std::nullopt;
    r.oids.push_back(oid.oid());
  }
  if (r.oids.empty()) return std::nullopt;
  return r;
}

// The dot test keeps whole parts together: 1.3.6.1.2.1.1.10 begins with the text of
// 1.3.6.1.2.1.1.1 but is not under it.
bool Under(const std::string& oid, const std::string& prefix) {
  return oid == prefix || (oid.size() > prefix.size() && oid.compare(0, prefix.size(), prefix) == 0 &&
                           oid[prefix.size()] == '.');
}

// What printer i answers for one object; nothing when it has no such object.
std::optional<Var> Object(int i, uint8_t pdu, const std::string& oid) {
  struct Column {
    std::string prefix;
    uint8_t type;
    Bytes value;
  };
  const std::string model = PrinterModel(i), id = PrinterDeviceID(i);
  const auto text = [](const std::string& s) { return Bytes(s.begin(), s.end()); };
  const Column columns[] = {
      {"1.3.6.1.2.1.1.1", 0x04, text("ORVEK " + model + " network printer")},   // sysDescr
      {"1.3.6.1.2.1.1.5", 0x04, text("printer-" + std::to_string(i + 1))},       // sysName
      {"1.3.6.1.2.1.1.6", 0x04, text("Lab")},                                    // sysLocation
      {"1.3.6.1.2.1.25.3.2.1.2", 0x06, ionet_test::BerOID(ionet_test::ParseOID("1.3.6.1.2.1.25.3.1.5"))},
      {"1.3.6.1.2.1.25.3.2.1.3", 0x04, text("ORVEK " + model)},                 // hrDeviceDescr
      {"1.3.6.1.4.1.2699.1.2.1.2.1.1.3", 0x04, text(id)},                       // the 1284 device ID
      {IoplexSNMPDeviceIDOID(), 0x04, text(id)},
      {IoplexSNMPStatusOID(), 0x04, text("@BDC ST\r\nST:04;\f")},
  };
  // Taken by value because the prefix is edited below. The first column that covers the OID
  // decides the answer.
  for (Column c : columns) {
    // Our own objects' texts carry a blank between two of their parts.
    std::erase(c.prefix, ' ');
    if (!Under(oid, c.prefix)) continue;
    // A plain Get for the column itself has no value, while any row below it is answered under the
    // name asked for.
    if (pdu == kGet) return oid == c.prefix ? std::nullopt : std::optional<Var>(Var{ionet_test::ParseOID(oid), c.type, c.value});
    // GetNext: one instance per column.
    if (oid == c.prefix) return Var{ionet_test::ParseOID(c.prefix + ".1"), c.type, c.value};
    return std::nullopt;
  }
  return std::nullopt;
}

Bytes Reply(int i, const Request& r) {
  std::vector<Var> vars;
  for (size_t k = 0; k < r.oids.size(); ++k) {
    // Other PDU types are treated like an unknown object and get the same error reply.
    std::optional<Var> v = r.pdu == kGet || r.pdu == kGetNext ? Object(i, r.pdu, r.oids[k]) : std::nullopt;
    if (!v) {
      // noSuchName, as a version-1 agent says it; the bindings go back as they came.
      std::vector<Var> echo;
      for (const std::string& oid : r.oids) echo.push_back(Var{ionet_test::ParseOID(oid), 0x05, {}});
      // Error status 2 with an index counted from 1: if the second of three objects is unknown,
      // the index is 2. Values already collected are dropped, since the error covers the whole
      // request.
      return ionet_test::BerMessage(r.community, kResponse, r.id, 2, static_cast<int>(k + 1), echo);
    }
    vars.push_back(*v);
  }
  return ionet_test::BerMessage(r.community, kResponse, r.id, 0, 0, vars);
}

int Bound(int type, const std::string& address, uint16_t port) {
  // Non-blocking, because one thread serves every socket: if a datagram or connection is gone by
  // the time it is fetched, the call returns at once instead of stalling all printers.
  const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, address.c_str(), &a.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || (type == SOCK_STREAM && ::listen(fd, 64) != 0)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The child: serve until the control pipe closes. Writes one status byte first ('1': ready).
[[noreturn]] void Serve(int count, std::chrono::microseconds answerTime, int control, int ready) {
  // Both responders get their printers from the same PrinterAddress and PrinterModel functions, so
  // browse and SNMP describe the same devices.
  std::vector<sim::KxpcResponder::Printer> printers;
  for (int i = 0; i < count; ++i) {
    sim::KxpcResponder::Printer p;
    p.address = PrinterAddress(i);
    p.mac = {0x00, 0x80, 0x77, 0x4D, 0x00, static_cast<uint8_t>(i)};
    p.model = PrinterModel(i);
    p.status = {'@', 'B', 'D', 'C', ' ', 'S', 'T', '\r', '\n', 'S', 'T', ':', '0', '4', ';', 0x0C};
    printers.push_back(p);
  }
  sim::KxpcResponder kxpc(kBrowseAddress, printers, {}, kIoplexKXPCPort);
  std::vector<int> snmp, raw;
  for (int i = 0; i < count; ++i) {
    snmp.push_back(Bound(SOCK_DGRAM, PrinterAddress(i), kIoplexSNMPPort));
    raw.push_back(Bound(SOCK_STREAM, PrinterAddress(i), kRawPort));
  }
  bool ok = kxpc.ok();
  // All or nothing: a single socket that could not be bound makes the child report '0'.
  for (int i = 0; i < count; ++i) ok = ok && snmp[i] >= 0 && raw[i] >= 0;
  const char status = ok ? '1' : '0';
  // _exit skips the exit handlers and buffered output copied from the parent by fork, which would
  // otherwise run or be written twice.
  if (::write(ready, &status, 1) != 1 || !ok) ::_exit(1);
  ::close(ready);

  // Slot 0 is the control pipe, then come the SNMP sockets, then the raw ones. With 50 printers,
  // SNMP is in slots 1 to 50 and raw in 51 to 100.
  std::vector<pollfd> fds{{control, POLLIN, 0}};
  for (int i = 0; i < count; ++i) fds.push_back({snmp[i], POLLIN, 0});
  for (int i = 0; i < count; ++i) fds.push_back({raw[i], POLLIN, 0});
  using Clock = std::chrono::steady_clock;
  // A finished reply with the sender's address, kept until its time comes.
  struct Pending {
    Clock::time_point due;
    int agent;
    Bytes bytes;
    sockaddr_storage to;
    socklen_t toLength;
  };
  std::deque<Pending> pending;  // sorted by due time
  std::vector<Clock::time_point> busyUntil(static_cast<size_t>(count));
  const auto end = Clock::now() + kChildLifetime;
  while (Clock::now() < end) {
    // Wakes twice a second when idle to check the lifetime. With a reply waiting, the time left is
    // rounded up, so 1.2 ms becomes 2 and the loop does not spin just before the due time. The
    // lower bound of 0 matters, as a negative value would make poll wait forever.
    int wait = 500;
    if (!pending.empty())
      wait = static_cast<int>(std::max<int64_t>(
          0, std::chrono::ceil<std::chrono::milliseconds>(pending.front().due - Clock::now()).count()));
    if (::poll(fds.data(), fds.size(), wait) < 0) continue;
    // Any event counts: closing the other end is reported as a hang-up even though only input was
    // asked for.
    if (fds[0].revents) break;  // the parent is done (or gone)
    const auto now = Clock::now();
    for (int i = 0; i < count; ++i) {
      if (fds[1 + i].revents & POLLIN) {
        uint8_t buf[1500];
        sockaddr_storage from{};
        socklen_t n = sizeof from;
        // One datagram per printer and round; poll reports the socket again while more are queued.
        const ssize_t got = ::recvfrom(snmp[i], buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &n);
        if (got <= 0) continue;
        const std::optional<Request> r = Parse(buf, static_cast<size_t>(got));
        if (!r) continue;  // not a request: a real agent drops it too
        // One request at a time per printer, each taking the printer's answer time.
        Clock::time_point& busy = busyUntil[static_cast<size_t>(i)];
        // With an answer time of 5 ms, requests arriving at 0 and 2 ms are answered at 5 and 10
        // ms. Other printers have their own entry and are not delayed.
        busy = std::max(busy, now) + answerTime;
        pending.push_back(Pending{busy, i, Reply(i, *r), from, n});
      }
      if (fds[1 + count + i].revents & POLLIN) {
        const int c = ::accept4(raw[i], nullptr, nullptr, SOCK_CLOEXEC);
        // The connection is closed at once, since nothing is printed; it only has to succeed.
        if (c >= 0) ::close(c);
      }
    }
    // New replies are appended in printer order, not by time. The loop below stops at the first
    // one not yet due, so it relies on this sort.
    std::sort(pending.begin(), pending.end(), [](const Pending& a, const Pending& b) { return a.due < b.due; });
    while (!pending.empty() && pending.front().due <= Clock::now()) {
      const Pending& p = pending.front();
      ::sendto(snmp[static_cast<size_t>(p.agent)], p.bytes.data(), p.bytes.size(), 0,
               reinterpret_cast<const sockaddr*>(&p.to), p.toLength);
      pending.pop_front();
    }
  }
  ::_exit(0);
}

}  // namespace

std::string PrinterModel(int i) { return "PX-" + std::to_string(100 + i); }
std::string PrinterDeviceID(int i) { return "MFG:ORVEK;CMD:ESCPL2,BDC;MDL:" + PrinterModel(i) + ";CLS:PRINTER;"; }

// Failures are left in error_ instead of being thrown. The object can still be destroyed normally
// in each of these cases.
NetPrinters::NetPrinters(int count, std::chrono::microseconds answerTime) : count_(count), answerTime_(answerTime) {
  int control[2], ready[2];
  if (::pipe2(control, O_CLOEXEC) != 0) {
    error_ = "pipe";
    return;
  }
  if (::pipe2(ready, O_CLOEXEC) != 0) {
    ::close(control[0]);
    ::close(control[1]);
    error_ = "pipe";
    return;
  }
  // Taken before the fork so that the child has something to compare with.
  const pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The death signal covers only a parent that dies after the prctl call. One that died earlier
    // shows up here as a changed parent ID.
    if (::getppid() != parent) ::_exit(1);
    ::close(control[1]);
    ::close(ready[0]);
    // The child's own copy of the control pipe's write end is closed by now; while it was open,
    // the parent's close would never be seen as a hang-up. Serve does not return.
    Serve(count, answerTime_, control[0], ready[1]);
  }
  ::close(control[0]);
  ::close(ready[1]);
  // Held open as the sign that the printers are still wanted.
  control_ = control[1];
  if (pid_ < 0) {
    error_ = "fork";
    ::close(ready[0]);
    return;
  }
  char status = 0;
  pollfd p{ready[0], POLLIN, 0};
  // Waits at most 10 seconds. With the parent's write end closed, a child that dies early ends the
  // pipe, so the read returns 0 and the wait is cut short.
  if (::poll(&p, 1, 10000) != 1 || ::read(ready[0], &status, 1) != 1 || status != '1')
    error_ = "the printers could not take their addresses and ports (KXPC " + std::to_string(kIoplexKXPCPort) +
             ", SNMP 161, raw 9100)";
  ::close(ready[0]);
}

NetPrinters::~NetPrinters() {
  // The close must come before the wait: it is what ends the child's loop, and without it waitpid
  // would block until the child's lifetime ran out.
  if (control_ >= 0) ::close(control_);
  if (pid_ > 0) {
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
}

}  // namespace discbench
