/*
 * Finds printers and scanners by UDP broadcast and exchanges single requests with one of them.
 * Open starts a thread that runs Browse: each interface's context sends probes, answering hosts
 * become nodes, and the nodes are queried for names. When the browse ends, the named nodes move to
 * results_, which CreateList and CreateScanner read under resultMutex_; with a callback, names are
 * also reported as they arrive. QueryDeviceID and GetStatus go through WriteAndRead instead, on a
 * separate UDPEndpoint. Both paths check datagrams with AnalyzeKXPCReadData, and Close must come
 * between two browses.
 */
#include "ioplex/net/kxpc_endpoint.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/ip.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <new>
#include <string>

#include "ioplex/address.h"
#include "ioplex/net/net_settings.h"
#include "ioplex/ticks.h"
#include "plat/bytes.h"
#include "plat/clock.h"
#include "plat/log.h"
#include "plat/plist.h"

// One host that answered a probe or was listed by hand. Its context owns it until Browse moves it
// to results_.
struct KXPCEndpoint::Node {
  sockaddr_in address{};
  uint8_t manual = 0;
  int state = 1;  // 0 done, 1 name query due, 2 scanner name query due
  // Counts finished rounds, not datagrams: when both names are wanted, a name query and a scanner
  // name query make one round.
  int queries = 0;
  uint32_t lastQuery = 0;
  uint8_t macLength = 0;
  uint8_t mac[6] = {};
  std::string name;
  std::string scanner;
  // Set once ImmediateCallBack has dealt with the name, even if another node had already reported
  // it.
  bool nameReported = false;
  bool scannerReported = false;
};

namespace {
// Ignores the port, unlike sameSender, which needs address and port to match.
bool SameAddress(const KXPCEndpoint::Node& a, const KXPCEndpoint::Node& b) {
  return a.address.sin_addr.s_addr == b.address.sin_addr.s_addr;
}
}  // namespace

// One socket with the nodes heard through it. The destructor closes the socket and frees the nodes
// still listed, so a node that is to outlive the context must be taken out of the list first.
struct KXPCEndpoint::Context {
  int fd = -1;
  sockaddr_in target{};
  bool manual = false;
  // Counts probes fully sent. At 0, ReadSub ignores the socket; at -1, Browse neither polls nor
  // writes it.
  int probes = 0;  // -1: failed
  uint32_t lastProbe = 0;
  bool broadcastMode = false;
  // At most one datagram waits per context; nothing else is written until it has gone out or
  // failed.
  bool hasPending = false;
  std::vector<uint8_t> pending;
  Node* pendingNode = nullptr;
  int pendingKind = 0;  // 0 probe, 1 name query, 2 scanner name query
  std::vector<Node*> nodes;
  ~Context() {
    if (fd >= 0) ::close(fd);
    for (Node* n : nodes) delete n;
  }
};

namespace {

// Builds the layout that AnalyzeKXPCReadData reads back: five magic bytes, the type, then four
// big-endian 16-bit fields, the last being the data length. The probe is thus 5 + 1 + 8 = 14
// bytes, a header without data.
std::vector<uint8_t> request(char type, std::initializer_list<uint8_t> rest) {
  plat::ByteWriter w;
  w.text("ORVEK");
  w.u8(static_cast<uint8_t>(type));
  for (uint8_t b : rest) w.u8(b);
  return w.take();
}

// Holds the lock for a scope. A null pointer is accepted because the constructor allocates lock_
// without throwing and may leave it null.
class Locked {
 public:
  explicit Locked(CThread* t) : t_(t) {
    if (t_) t_->Lock();
  }
  ~Locked() {
    if (t_) t_->Unlock();
  }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

 private:
  CThread* t_;
};

uint16_t kxpcPort() { return IoplexServicePort(kIoplexKXPCPort); }

bool sameSender(const sockaddr_in& a, const sockaddr_in& b) {
  return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

std::string ipText(const sockaddr_in& a) {
  char text[INET_ADDRSTRLEN] = {};
  if (!::inet_ntop(AF_INET, &a.sin_addr, text, sizeof text)) return {};
  return text;
}

}  // namespace

std::vector<uint8_t> KXPCProbeRequest() { return request('P', {0x00, 0xFF, 0x00, 0x10, 0, 0, 0, 0}); }
std::vector<uint8_t> KXPCNameQuery() { return request('Q', {0x02, 0x00, 0, 0, 0, 0, 0, 0}); }
std::vector<uint8_t> KXPCScannerNameQuery() { return request('Q', {0x04, 0x00, 0, 0, 0, 0, 0, 0}); }
// The length field says 3, and three data bytes follow: 17 bytes in all.
std::vector<uint8_t> KXPCStatusQuery() {
  return request('C', {0x02, 0x00, 0x00, 0x13, 0, 0, 0x00, 0x03, 0x01, 0x00, 0x00});
}

// Returns 0 and fills the info fields for the given kind, or returns -1 with the reason in
// info->error. A null info is allowed when only the verdict matters.
int AnalyzeKXPCReadData(const uint8_t* data, long length, int kind, KXPCReplyInfo* info) {
  KXPCReplyInfo scratch;
  if (!info) info = &scratch;
  info->error.clear();
  auto refuse = [&](const char* why) {
    info->error = why;
    return -1;
  };
  if (!data) return refuse("no datagram");
  if (length < kKXPCHeaderSize || length > kKXPCMaxPacket) return refuse("a reply has 14 to 512 bytes");
  plat::ByteReader r(data, static_cast<size_t>(length));
  char magic[5];
  uint8_t type = 0;
  uint16_t cls = 0, command = 0, zero = 0, n = 0;
  r.copy(5, magic);
  r.u8(type);
  r.u16be(cls);
  r.u16be(command);
  r.u16be(zero);
  r.u16be(n);
  if (!r.ok() || std::memcmp(magic, "ORVEK", 5) != 0) return refuse("no ORVEK magic");
  const char expected = kind == kKXPCProbeReply ? 'p' : kind == kKXPCStatusReply ? 'c' : 'q';
  if (kind < kKXPCProbeReply || kind > kKXPCStatusReply) return refuse("unknown reply kind");
  if (type != static_cast<uint8_t>(expected)) return refuse("not the expected reply type");
  if (n > kKXPCMaxData) return refuse("data length above 498");
  // Bytes after the declared data are tolerated, missing ones are not: n = 23 needs at least 37
  // bytes.
  if (kKXPCHeaderSize + n > length) return refuse("data length runs past the datagram");
  // Every field below lies inside the header and the data the reply declares.
  const size_t end = static_cast<size_t>(kKXPCHeaderSize + n);
  auto u16At = [&](size_t offset, uint16_t& out) {
    plat::ByteReader f(data, end);
    return f.skip(offset) && f.u16be(out);
  };
  switch (kind) {
    case kKXPCProbeReply: {
      // Only the high byte of the class must be zero; the low byte is free, while name replies
      // must match the whole field.
      if ((cls >> 8) != 0 || command != 0x0010) return refuse("not a probe reply");
      if (n != 21 && n != 23) return refuse("probe reply data length not 21 or 23");
      plat::ByteReader f(data, end);
      // The MAC takes bytes 15 to 20, after the header and one data byte.
      if (!f.skip(15) || !f.copy(6, info->mac)) return refuse("probe reply too short for its MAC");
      return 0;
    }
    case kKXPCNameReply:
    case kKXPCScannerNameReply: {
      const bool scanner = kind == kKXPCScannerNameReply;
      if (scanner ? n <= 10 : n < 6) return refuse("name reply data too short");
      if (cls != (scanner ? 0x0400 : 0x0200) || command != 0) return refuse("not the expected name reply");
      if (length < (scanner ? 26 : 20)) return refuse("name reply too short");
      // Position of the name's 16-bit offset field, which is itself where the offset counts from.
      // An offset of 2 is therefore the byte right after the field, and 0 is read as 2.
      const size_t at = scanner ? 23 : 17;
      uint16_t o = 0;
      if (!u16At(at, o)) return refuse("name offset outside the data");
      if (o == 0) o = 2;
      const long extra = scanner ? 10 : 4;
      if (n < o + extra) return refuse("name offset past the data");
      // Sizes the field to end exactly where the data ends. A printer reply with n = 20 and offset
      // 2 gives 20 - 2 - 3 = 15 bytes from byte 19, ending at 34 = 14 + 20. The check above keeps
      // the span at 1 or more, so the subtraction can't wrap.
      const size_t span = static_cast<size_t>(n - o - (scanner ? 9 : 3));
      plat::ByteReader f(data, end);
      std::span<const uint8_t> field;
      if (!f.skip(at + o) || !f.bytes(span, field)) return refuse("name outside the data");
      size_t len = 0;
      while (len < field.size() && field[len] != 0) ++len;
      if (!scanner && len == field.size()) return refuse("name without its closing zero");
      // Trailing blanks are cut before the length test, so a scanner name made of blanks alone
      // shrinks to length 0 and is refused.
      if (scanner) {
        if (len == field.size()) return refuse("scanner name fills its field");
        while (len > 0 && field[len - 1] == ' ') --len;
      }
      if (len < 1 || len > static_cast<size_t>(kKXPCMaxName)) return refuse("name of 1 to 63 characters expected");
      // Any host on the link can answer: the name is made valid text before it is listed.
      const std::string clean = plat::cleanDisplayText(
          std::string_view(reinterpret_cast<const char*>(field.data()), len), static_cast<size_t>(kKXPCMaxName));
      if (clean.empty()) return refuse("name holds no text");
      std::memcpy(info->name, clean.data(), clean.size());
      info->name[clean.size()] = 0;
      return 0;
    }
    default: {  // status
      // The status has its own length in bytes 16 and 17 and is measured against the bytes
      // received, not against n. A full status of 256 bytes starts at byte 18 and needs a datagram
      // of 274.
      plat::ByteReader f(data, static_cast<size_t>(length));
      uint8_t first = 0, skip = 0;
      uint16_t statusLength = 0;
      if (n < 1 || !f.skip(14) || !f.u8(first) || !f.u8(skip) || !f.u16be(statusLength))
        return refuse("status reply too short");
      if (first != 0) return refuse("status reply byte 14 not 0");
      if (statusLength < 1 || statusLength > kKXPCMaxStatus) return refuse("status length not 1 to 256");
      // The status must have arrived: a short datagram must not pass off old bytes as status.
      if (!f.copy(statusLength, info->status)) return refuse("status runs past the datagram");
      info->statusLength = statusLength;
      return 0;
    }
  }
}

// Gives an empty value unless name, address and a six-byte MAC are all there. Nodes listed by hand
// carry no MAC, so they get no dictionary. InfoScannerName takes whichever name is passed;
// ImmediateCallBack uses it for printer names too.
plat::Value CreateResolvedDictionary(const std::string& name, const sockaddr_in& address,
                                     const uint8_t* mac, uint8_t macLength) {
  if (name.empty() || !mac || macLength != 6) return {};
  const std::string ip = ipText(address);
  if (ip.empty()) return {};
  // Six pairs of digits, five colons and the closing zero make 18.
  char macText[18];
  std::snprintf(macText, sizeof macText, "%02X:%02X:%02X:%02X:%02X:%02X", mac[0], mac[1], mac[2], mac[3],
                mac[4], mac[5]);
  plat::Value d = plat::Value::dictionary();
  d.set("InfoScannerName", plat::Value::string(name));
  d.set("InfoTargetName", plat::Value::string(ip));
  d.set("InfoMACAddress", plat::Value::string(macText));
  d.set("InfoScannerTargetType", plat::Value::string("IPv4"));
  return d;
}

KXPCEndpoint::KXPCEndpoint(unsigned int extraSeconds) : extraSeconds_(extraSeconds) {
  startTick_ = XTickCount();
  lock_ = new (std::nothrow) CThread(1);
}

KXPCEndpoint::~KXPCEndpoint() {
  Close();
  delete lock_;
}

// Six tries, plus one for each started three seconds of extra time: 10 seconds give (10000 + 2999)
// / 3000 = 4 more, so 10.
int KXPCEndpoint::ExchangeTries() const {
  int tries = 6;
  if (extraSeconds_ != 0) tries += static_cast<int>((extraSeconds_ * 1000u + 2999u) / 3000u);
  return tries;
}

// Sends one request and waits for its reply, resending on timeout. A host takes precedence over
// the list. The receive buffer must hold a full packet of 512 bytes; without one, buffer_ is used.
int KXPCEndpoint::WriteAndRead(char* receive, const char* host, tcpip_addrlist_t* list,
                               const std::vector<uint8_t>& req, int kind, KXPCReplyInfo* info) {
  // One exchange at a time: buffer_ and the single unicast_ slot are shared by all callers.
  std::lock_guard<std::mutex> exchange(exchangeMutex_);
  char* buffer = receive ? receive : buffer_;
  tcpip_addrlist_t* owned = nullptr;
  if (host) {
    const std::string service = std::to_string(kxpcPort());
    owned = CreateTCPIPAddrListFromAddrString(host, service.c_str(), 1, SOCK_DGRAM, 0, 0);
    if (!owned) return -1;
    list = owned;
  }
  if (!list) return -1;
  UDPEndpoint* u = nullptr;
  {
    // Published under the lock so that Cancel, on another thread, can reach the endpoint while it
    // is blocked.
    Locked lock(lock_);
    u = new (std::nothrow) UDPEndpoint;
    unicast_ = u;
  }
  if (!u) {
    // Only a list built here from the host is released; for a caller's list, owned is still null.
    ReleaseTCPIPAddrList(owned);
    return -108;
  }
  long got = 0;
  // One byte more than the largest reply: the read keeps at most capacity - 1 bytes, and a
  // reply of the full 512 bytes must arrive whole.
  char datagram[kKXPCMaxPacket + 1];
  int rc = u->Open(kxpcPort(), list, 0, 0);
  if (rc == 0) {
    const int tries = ExchangeTries();
    for (int i = 0; i < tries; ++i) {
      rc = u->Write(reinterpret_cast<const char*>(req.data()), static_cast<long>(req.size()), 0);
      if (rc == 0) {
        // Reset on each try, because Read takes the capacity in got and leaves the received length
        // there.
        got = sizeof datagram;
        rc = u->Read(datagram, &got, 0, nullptr);
        if (rc == 0) {
          std::memcpy(buffer, datagram, static_cast<size_t>(got));
          break;
        }
      }
      // Only a timeout, code 60, leads to another try, and only while no cancel is set. Any other
      // error ends the exchange at once.
      if (rc == 60 && !cancel_.load() && i + 1 < tries) continue;
      rc = -1;
      break;
    }
  } else {
    rc = -1;
  }
  {
    // Withdrawn under the lock before the endpoint is deleted; otherwise Cancel could call into
    // freed memory.
    Locked lock(lock_);
    unicast_ = nullptr;
  }
  u->Close();
  delete u;
  ReleaseTCPIPAddrList(owned);
  if (rc != 0) return -1;
  KXPCReplyInfo scratch;
  if (!info) info = &scratch;
  // Runs after the retry loop, so a malformed reply fails the call without another try. By then
  // the receive buffer already holds that reply.
  if (AnalyzeKXPCReadData(reinterpret_cast<const uint8_t*>(buffer), got, kind, info) != 0) {
    plat::logError("KXPC: reply not understood: " + info->error);
    return -1;
  }
  return 0;
}

// The name buffer must have room for the whole of KXPCReplyInfo::name, since all of it is copied.
// On failure it is left untouched.
int KXPCEndpoint::QueryDeviceID(char* host, char* name, char* receive) {
  if (!host || !name) return -1;
  KXPCReplyInfo info;
  const int rc = WriteAndRead(receive, host, nullptr, KXPCNameQuery(), kKXPCNameReply, &info);
  if (rc != 0) return rc;
  std::memcpy(name, info.name, sizeof info.name);
  return 0;
}

// The status buffer must hold kKXPCMaxStatus bytes. It is zeroed first and statusLength_ set to 0,
// so a failed query leaves no earlier status behind.
int KXPCEndpoint::GetStatus(tcpip_addrlist_t* list, char* status) {
  if (!list || !status) return -1;
  std::memset(status, 0, kKXPCMaxStatus);
  statusLength_ = 0;
  KXPCReplyInfo info;
  const int rc = WriteAndRead(nullptr, nullptr, list, KXPCStatusQuery(), kKXPCStatusReply, &info);
  if (rc != 0) return rc;
  std::memcpy(status, info.status, static_cast<size_t>(info.statusLength));
  statusLength_ = info.statusLength;
  return 0;
}

// The flag goes up before the lock is taken, so a retry loop sees it even when no endpoint is
// published. It stays up until Close lowers it.
int KXPCEndpoint::Cancel() {
  cancel_.store(true);
  Locked lock(lock_);
  if (unicast_) unicast_->Cancel();
  return 0;
}

// Converts to ticks at 60 a second and refuses less than one second, keeping the old value: 1000
// ms gives 60, while 999 ms gives 59 and fails. So 0, which means an interval chosen by the
// browse's age, can't be set here.
int KXPCEndpoint::SetBroadcastIntervalMilliSec(int ms) {
  const long ticks = static_cast<long>(ms) * 3 / 50;
  if (ticks < 60) return -1;
  broadcastInterval_.store(static_cast<uint32_t>(ticks));
  return 0;
}

// Same conversion and lower limit, for the pause between two query rounds to one node.
int KXPCEndpoint::SetUnicastIntervalMilliSec(int ms) {
  const long ticks = static_cast<long>(ms) * 3 / 50;
  if (ticks < 60) return -1;
  unicastInterval_.store(static_cast<uint32_t>(ticks));
  return 0;
}

// Gives 0 from the start of a browse until its thread ends, then 1. The acquire load pairs with
// the release store in BrowseThread, so a caller who sees that store also sees the finished
// results.
int KXPCEndpoint::IsFirstBrowsing() { return browsing_.load(std::memory_order_acquire) ? 0 : 1; }

// Starts a browse that ends by itself after two probes per interface, its names fetched afterwards
// with CreateList and CreateScanner. It refuses while thread_ exists, so even a finished browse
// must be closed first. A manual value that isn't an array is ignored.
int KXPCEndpoint::Open(_LocalIPList* interfaces, const plat::Value& manual, unsigned char scannerNames) {
  if (thread_) return -1;
  callback_ = nullptr;
  context_ = nullptr;
  continuous_ = false;
  probeLimit_ = 2;
  wantNames_ = true;
  wantScanners_ = scannerNames != 0;
  manual_ = manual.kind() == plat::ValueKind::Array ? manual : plat::Value();
  return StartBrowse(interfaces);
}

int KXPCEndpoint::Open(_LocalIPList* interfaces, KXPCBrowseCallback callback, void* context,
                       unsigned char printerNames, unsigned char scannerNames) {
  if (thread_) return -1;
  callback_ = callback;
  context_ = context;
  // With a callback the browse has no probe limit and runs until Close or Cancel; without one it
  // ends by itself like the other Open.
  continuous_ = callback != nullptr;
  probeLimit_ = continuous_ ? 0 : 2;
  wantNames_ = printerNames != 0;
  wantScanners_ = scannerNames != 0;
  manual_ = plat::Value();
  return StartBrowse(interfaces);
}

int KXPCEndpoint::StartBrowse(_LocalIPList* interfaces) {
  // A caller's list is only borrowed, and the thread walks it, so it must stay valid until Close.
  // A list made here is released there.
  interfaces_ = interfaces;
  ownsInterfaces_ = false;
  if (!interfaces_) {
    if (const auto destination = IoplexKXPCBrowseDestination()) {
      // One loopback context: the probe never leaves the machine.
      interfaces_ = new (std::nothrow) _LocalIPList{};
      if (interfaces_) {
        interfaces_->family = 0;
        interfaces_->address = INADDR_LOOPBACK;
        // The list holds addresses in host order; CreateContexts turns them back with htonl.
        interfaces_->broadcast = ntohl(destination->s_addr);
        std::strncpy(interfaces_->interfaceName, "lo", sizeof interfaces_->interfaceName - 1);
      }
    } else {
      interfaces_ = CreateLocalIPv4AddressList(1 | 2);
    }
    ownsInterfaces_ = interfaces_ != nullptr;
  }
  if (!interfaces_) {
    Close();
    return -1;
  }
  thread_ = new (std::nothrow) XThread(1);
  if (!thread_) {
    Close();
    return -1;
  }
  noNewPrinters_ = false;
  startTick_ = XTickCount();
  // Set before the thread starts, so a caller polling right after Open sees the browse.
  browsing_.store(true, std::memory_order_release);
  if (thread_->Open(&KXPCEndpoint::BrowseThread, this) != 0) {
    browsing_.store(false);
    Close();
    return -1;
  }
  return 0;
}

int KXPCEndpoint::Close() {
  // Raised first so the browse loop leaves at its next check instead of running to its time limit.
  cancel_.store(true);
  if (thread_) {
    thread_->Close();
    delete thread_;
    thread_ = nullptr;
  }
  {
    // Freed only after the thread is gone, because Browse writes results_ as its last step.
    std::lock_guard<std::mutex> lock(resultMutex_);
    for (Node* n : results_) delete n;
    results_.clear();
  }
  if (ownsInterfaces_) ReleaseLocalIPAddressList(interfaces_);
  interfaces_ = nullptr;
  ownsInterfaces_ = false;
  browsing_.store(false);
  // Lowered again so that the next browse or exchange doesn't start out cancelled.
  cancel_.store(false);
  noNewPrinters_ = false;
  return 0;
}

// Lists the named nodes whose manual mark equals kind: 0 for those found by probe, 1 for those
// listed by hand. The value is empty, not an empty array, when there are none.
plat::Value KXPCEndpoint::CreateList(unsigned char kind) {
  std::lock_guard<std::mutex> lock(resultMutex_);
  plat::Value list = plat::Value::array();
  for (const Node* n : results_) {
    if (n->manual != kind || n->name.empty()) continue;
    const std::string ip = ipText(n->address);
    if (ip.empty()) continue;
    plat::Value entry = plat::Value::dictionary();
    entry.set("IoplexAddress", IoplexAddressCreate(IoplexAddressGetNativeType_KXPC(), plat::Value::string(n->name),
                                                   plat::Value::string(ip)));
    plat::Value ips = plat::Value::array();
    ips.append(plat::Value::string(ip));
    entry.set("IPList", ips);
    list.append(entry);
  }
  return list.size() ? list : plat::Value();
}

plat::Value KXPCEndpoint::CreateScanner() {
  if (!wantScanners_) return {};
  std::lock_guard<std::mutex> lock(resultMutex_);
  plat::Value list = plat::Value::array();
  for (const Node* n : results_) {
    if (n->scanner.empty()) continue;
    // Empty for nodes without a MAC, which leaves out those listed by hand.
    plat::Value d = CreateResolvedDictionary(n->scanner, n->address, n->mac, n->macLength);
    if (d) list.append(d);
  }
  return list.size() ? list : plat::Value();
}

// ---- the browse thread ----

void* KXPCEndpoint::BrowseThread(void* self) {
  auto* e = static_cast<KXPCEndpoint*>(self);
  e->thread_->SetState(1);
  // Nothing may be thrown out of the thread's entry function; catching here also makes sure
  // browsing_ is lowered and the state set to 2.
  try {
    e->Browse();
  } catch (...) {
    plat::logError("KXPC browse: ended by an exception");
  }
  e->browsing_.store(false, std::memory_order_release);
  e->thread_->SetState(2);
  return nullptr;
}

// Makes one context per usable IPv4 interface and one for all addresses listed by hand. It returns
// false when memory runs out, but contexts already added stay in the vector, and Browse works with
// those.
bool KXPCEndpoint::CreateContexts(std::vector<Context*>& contexts) {
  const auto destination = IoplexKXPCBrowseDestination();
  const uint16_t port = kxpcPort();
  for (_LocalIPList* i = interfaces_; i; i = i->next) {
    if (i->family != 0 || i->address == 0) continue;
    auto* c = new (std::nothrow) Context;
    if (!c) return false;
    c->fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    // Bound to the interface's own address with port 0, so the system picks a free port and
    // replies come back to this context's socket.
    local.sin_addr.s_addr = htonl(i->address);
    if (c->fd < 0 || ::bind(c->fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      delete c;
      continue;
    }
    c->target.sin_family = AF_INET;
    c->target.sin_addr.s_addr = destination ? destination->s_addr : htonl(i->broadcast);
    c->target.sin_port = htons(port);
    contexts.push_back(c);
  }
  if (manual_.kind() != plat::ValueKind::Array || manual_.size() == 0) return true;
  auto* m = new (std::nothrow) Context;
  if (!m) return false;
  m->manual = true;
  // The limit is nonzero whenever there are manual addresses, and that matters too: ReadSub drops
  // out on a context with 0 probes.
  m->probes = probeLimit_;  // never probes
  m->fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  for (size_t k = 0; k < manual_.size() && m->fd >= 0; ++k) {
    const plat::Value entry = manual_.at(k);
    if (entry.kind() != plat::ValueKind::String) continue;
    const std::string text(entry.str());
    bool ascii = text.size() < 16;
    for (char ch : text) ascii = ascii && static_cast<unsigned char>(ch) < 0x80;
    sockaddr_in a{};
    if (!ascii || GetTargetIPv4FromPrinterAddress(0, text.c_str(), &a) != 0) continue;
    auto* n = new (std::nothrow) Node;
    if (!n) break;
    // Set after the address is resolved; sameSender compares ports, so replies must come from this
    // one.
    a.sin_port = htons(port);
    n->address = a;
    n->manual = 1;
    n->state = 1;
    m->nodes.push_back(n);
  }
  if (m->fd < 0 || m->nodes.empty()) {
    delete m;
    return true;
  }
  contexts.push_back(m);
  return true;
}

void KXPCEndpoint::Browse() {
  std::vector<Context*> contexts;
  CreateContexts(contexts);
  if (!contexts.empty() && !cancel_.load()) {
    // Restarted here so the time limits count from the first probe, not from the setup before it.
    startTick_ = XTickCount();
    for (Context* c : contexts)
      if (c->probes == 0) WriteContext(*c, XTickCount());
    std::vector<pollfd> fds(contexts.size());
    while (!thread_->IsCloseRequested() && !cancel_.load()) {
      for (size_t i = 0; i < contexts.size(); ++i) {
        Context& c = *contexts[i];
        // poll skips a descriptor of -1, which keeps fds[i] and contexts[i] matched when an
        // interface has been given up. POLLOUT is asked only while a datagram waits; an idle UDP
        // socket is nearly always writable and would make poll return at once.
        const bool working = c.probes >= 0 && c.fd >= 0;
        fds[i] = {working ? c.fd : -1, static_cast<short>(working ? (POLLIN | (c.hasPending ? POLLOUT : 0)) : 0), 0};
      }
      // Short slices let the loop notice a close request and send what has fallen due even when no
      // datagram arrives.
      const int r = plat::pollFor(fds.data(), fds.size(), std::chrono::milliseconds(100));
      const uint32_t now = XTickCount();
      if (r < 0 && errno != EINTR) break;
      if (r > 0) {
        for (size_t i = 0; i < contexts.size(); ++i)
          if (fds[i].revents & POLLIN) ReadSub(*contexts[i]);
        if (callback_) ImmediateCallBack(contexts);
      }
      for (size_t i = 0; i < contexts.size(); ++i) {
        Context& c = *contexts[i];
        if (c.probes < 0) continue;
        // With nothing waiting, WriteContext runs on each pass and decides by the clock whether to
        // send. A waiting datagram is retried only once its socket is writable.
        if (!c.hasPending || (r > 0 && (fds[i].revents & POLLOUT))) WriteContext(c, now);
      }
      if (!continuous_ && IsLoopEnd(contexts, now)) break;
    }
  }
  // Two interfaces on one subnet both hear every printer: one node per printer address, the
  // names either of them learnt kept.
  std::vector<Node*> kept;
  for (Context* c : contexts) {
    for (Node*& n : c->nodes) {
      // Nodes that never gave a wanted name are dropped with their context.
      if ((wantNames_ && !n->name.empty()) || (wantScanners_ && !n->scanner.empty())) {
        Node* same = nullptr;
        for (Node* k : kept)
          if (k->manual == n->manual && SameAddress(*k, *n)) same = k;
        if (same) {
          if (same->name.empty()) same->name = n->name;
          if (same->scanner.empty()) same->scanner = n->scanner;
          continue;  // freed with its context
        }
        kept.push_back(n);
        // Taken out of the context, whose destructor would otherwise free a node now owned by
        // kept.
        n = nullptr;
      }
    }
    std::erase(c->nodes, nullptr);
    delete c;
  }
  // Replaced in one step under the lock: a reader sees the old list or the complete new one.
  std::lock_guard<std::mutex> lock(resultMutex_);
  for (Node* n : results_) delete n;
  results_ = std::move(kept);
}

// Ends the browse after 480 ticks, 8 seconds, at the latest. From 300 ticks, 5 seconds, new
// printers are no longer accepted, and the browse ends as soon as no node has a query left to
// make; with no nodes at all that is right away.
bool KXPCEndpoint::IsLoopEnd(std::vector<Context*>& contexts, uint32_t now) {
  const uint32_t elapsed = Elapsed(now);
  if (elapsed >= 480) return true;
  if (elapsed >= 300) noNewPrinters_ = true;
  if (!noNewPrinters_) return false;
  for (const Context* c : contexts) {
    if (c->probes < 0) continue;
    for (const Node* n : c->nodes)
      if (n->state != 0) return false;
  }
  return true;
}

// Sends at most one datagram per call: a waiting one first, then the interface's first probe, then
// either a query or a further probe.
void KXPCEndpoint::WriteContext(Context& c, uint32_t now) {
  if (c.probes < 0) return;
  if (c.hasPending) {
    SendPending(c, now);
    return;
  }
  if (c.manual) {
    WriteQuery(c, now);
    return;
  }
  const uint32_t elapsed = Elapsed(now);
  uint32_t interval = broadcastInterval_.load();
  // Without a set interval, probes thin out with age: every 2.5 seconds in the first minute, every
  // 5 until five minutes, then every 10.
  if (interval == 0) interval = elapsed < 3600 ? 150 : elapsed < 18000 ? 300 : 600;
  if (c.probes == 0) {
    WriteProbeBC(c, now);
    return;
  }
  uint32_t unicast = unicastInterval_.load();
  if (unicast == 0) unicast = elapsed < 3600 ? 120 : elapsed < 18000 ? 300 : 600;
  bool queryDue = false;
  // Unsigned subtraction stays right when the tick counter wraps: from 0xFFFFFFF0 to 0x10 is 32
  // ticks.
  for (const Node* n : c.nodes)
    if ((n->state == 1 || n->state == 2) && (n->queries == 0 || now - n->lastQuery >= unicast)) queryDue = true;
  // A due query goes ahead of a due probe. WriteQuery sends nothing when no node is due, so this
  // branch is also the idle one.
  if ((probeLimit_ != 0 && c.probes >= probeLimit_) || now - c.lastProbe < interval || queryDue)
    WriteQuery(c, now);
  else
    WriteProbeBC(c, now);
}

void KXPCEndpoint::WriteProbeBC(Context& c, uint32_t now) {
  if (thread_->IsCloseRequested() || cancel_.load()) return;
  // Probes and queries share the socket, so its options are switched only when the kind of traffic
  // changes. A TTL of 1 keeps the probe on the local link.
  if (!c.broadcastMode) {
    const int one = 1;
    ::setsockopt(c.fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
    ::setsockopt(c.fd, IPPROTO_IP, IP_TTL, &one, sizeof one);
    c.broadcastMode = true;
  }
  c.pending = KXPCProbeRequest();
  c.pendingNode = nullptr;
  c.pendingKind = 0;
  c.hasPending = true;
  SendPending(c, now);
}

// Queues a query for the first node that is due, and settles nodes that need no more.
void KXPCEndpoint::WriteQuery(Context& c, uint32_t now) {
  const uint32_t elapsed = Elapsed(now);
  uint32_t interval = unicastInterval_.load();
  if (interval == 0) interval = elapsed < 3600 ? 120 : elapsed < 18000 ? 300 : 600;
  Node* pick = nullptr;
  for (Node* n : c.nodes) {
    if (n->state != 1 && n->state != 2) continue;
    if (n->queries != 0 && now - n->lastQuery < interval) continue;
    // Gives a silent node up after three rounds. At 120 ticks a round, queries go out at about 0,
    // 2 and 4 seconds and the node is dropped at about 6, inside the 8-second limit. A continuous
    // browse keeps asking.
    if (!continuous_ && n->queries >= 3) {
      n->state = 0;
      continue;
    }
    pick = n;
    break;
  }
  if (!pick) return;
  int kind = 0;
  // The printer name is asked first; once it is known or not wanted, the node moves on to the
  // scanner name, and with nothing missing to state 0.
  if (pick->state == 1) {
    if (wantNames_ && pick->name.empty()) {
      kind = 1;
    } else if (wantScanners_ && pick->scanner.empty()) {
      pick->state = 2;
      kind = 2;
    } else {
      pick->state = 0;
      return;
    }
  } else if (wantScanners_ && pick->scanner.empty()) {
    kind = 2;
  } else {
    pick->state = 0;
    return;
  }
  // Undoes the probe's options, so a query isn't held to a single hop.
  if (c.broadcastMode) {
    const int zero = 0, ttl = 32;
    ::setsockopt(c.fd, SOL_SOCKET, SO_BROADCAST, &zero, sizeof zero);
    ::setsockopt(c.fd, IPPROTO_IP, IP_TTL, &ttl, sizeof ttl);
    c.broadcastMode = false;
  }
  c.pending = kind == 1 ? KXPCNameQuery() : KXPCScannerNameQuery();
  // The pointer stays valid while the datagram waits: the vector stores pointers, and nodes are
  // removed only when Browse tears the contexts down.
  c.pendingNode = pick;
  c.pendingKind = kind;
  c.hasPending = true;
  SendPending(c, now);
}

void KXPCEndpoint::SendPending(Context& c, uint32_t now) {
  const sockaddr_in& to = c.pendingNode ? c.pendingNode->address : c.target;
  const ssize_t n = ::sendto(c.fd, c.pending.data(), c.pending.size(), MSG_NOSIGNAL,
                             reinterpret_cast<const sockaddr*>(&to), sizeof to);
  if (n < 0) {
    // The datagram stays pending, and Browse tries again when the socket is writable.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return;
    // A failed probe ends the whole interface, a failed query only the node it was meant for.
    if (c.pendingKind == 0)
      c.probes = -1;  // this interface is given up
    else
      c.pendingNode->state = 0;
    c.hasPending = false;
    return;
  }
  if (static_cast<size_t>(n) < c.pending.size()) {
    c.pending.erase(c.pending.begin(), c.pending.begin() + n);
    return;
  }
  c.hasPending = false;
  if (c.pendingKind == 0) {
    // Counted once sent, so the interval runs from the real sending and not from the queueing.
    ++c.probes;
    c.lastProbe = now;
    return;
  }
  Node& node = *c.pendingNode;
  c.pendingNode = nullptr;
  // With both names wanted, the first query leaves lastQuery alone, so the node is still due and
  // its scanner query can follow without a pause. That second query closes the round, stamps the
  // time and returns the node to state 1.
  if (wantNames_ && wantScanners_) {
    if (c.pendingKind == 1) {
      node.state = 2;  // the scanner name query follows at once
    } else {
      node.lastQuery = now;
      ++node.queries;
      node.state = 1;
    }
  } else {
    node.lastQuery = now;
    ++node.queries;
  }
}

// Reads waiting datagrams, matching each to a node still being queried or, failing that, treating
// it as a possible probe reply.
void KXPCEndpoint::ReadSub(Context& c) {
  if (c.probes == 0) return;
  // A bounded drain: a flood of datagrams cannot hold the loop.
  for (int k = 0; k < 64; ++k) {
    uint8_t datagram[kKXPCMaxPacket];
    sockaddr_storage from{};
    socklen_t fromLength = sizeof from;
    const ssize_t got = ::recvfrom(c.fd, datagram, sizeof datagram, MSG_DONTWAIT,
                                   reinterpret_cast<sockaddr*>(&from), &fromLength);
    if (got < 0) return;
    if (from.ss_family != AF_INET) continue;
    const sockaddr_in sender = *reinterpret_cast<const sockaddr_in*>(&from);
    Node* node = nullptr;
    for (Node* n : c.nodes)
      if ((n->state == 1 || n->state == 2) && sameSender(n->address, sender)) node = n;
    if (node) {
      KXPCReplyInfo info;
      bool taken = false;
      // One datagram fills at most one name. The two replies carry different classes, 0x0200 and
      // 0x0400, so a scanner reply fails this test and goes on to the next.
      if (wantNames_ && node->name.empty() &&
          AnalyzeKXPCReadData(datagram, static_cast<long>(got), kKXPCNameReply, &info) == 0) {
        node->name = info.name;
        taken = true;
      }
      if (!taken && wantScanners_ && node->scanner.empty() &&
          AnalyzeKXPCReadData(datagram, static_cast<long>(got), kKXPCScannerNameReply, &info) == 0)
        node->scanner = info.name;
      // All wanted names are in, so no further query goes to this node.
      if ((!wantNames_ || !node->name.empty()) && (!wantScanners_ || !node->scanner.empty())) {
        node->state = 0;
        node->queries = 0;
      }
      continue;
    }
    // Only the interfaces' own probes find printers; the manual context asked nobody.
    if (noNewPrinters_ || c.manual) continue;
    if (sender.sin_addr.s_addr == htonl(INADDR_BROADCAST) || sender.sin_addr.s_addr == c.target.sin_addr.s_addr)
      continue;
    bool known = false;
    // Checked against nodes in any state, so a host answering the second probe isn't added twice.
    for (const Node* n : c.nodes) known = known || sameSender(n->address, sender);
    KXPCReplyInfo info;
    if (known || AnalyzeKXPCReadData(datagram, static_cast<long>(got), kKXPCProbeReply, &info) != 0) continue;
    auto* n = new (std::nothrow) Node;
    if (!n) continue;
    // Keeps the port the reply came from; later queries go to it.
    n->address = sender;
    n->manual = 0;
    // With printer names not wanted, the node starts at the scanner query.
    n->state = wantNames_ ? 1 : 2;
    n->macLength = 6;
    std::memcpy(n->mac, info.mac, 6);
    c.nodes.push_back(n);
  }
}

void KXPCEndpoint::ImmediateCallBack(std::vector<Context*>& contexts) {
  // A printer heard on two interfaces is reported once per name: the first node reports.
  auto reportedElsewhere = [&](const Node& node, bool scanner) {
    for (const Context* other : contexts)
      for (const Node* m : other->nodes)
        if (m != &node && SameAddress(*m, node) && (scanner ? m->scannerReported : m->nameReported)) return true;
    return false;
  };
  for (Context* c : contexts) {
    for (Node* n : c->nodes) {
      if (wantNames_ && !n->name.empty() && !n->nameReported) {
        // Marked before the checks, so a name that another node reported or that gives no
        // dictionary isn't tried again.
        n->nameReported = true;
        if (reportedElsewhere(*n, false)) continue;
        const plat::Value d = CreateResolvedDictionary(n->name, n->address, n->mac, n->macLength);
        // Runs on the browse thread between two polls: while the callback works, no replies are
        // read and no queries sent.
        if (d) callback_(context_, d);
      }
      if (wantScanners_ && !n->scanner.empty() && !n->scannerReported) {
        n->scannerReported = true;
        if (reportedElsewhere(*n, true)) continue;
        const plat::Value d = CreateResolvedDictionary(n->scanner, n->address, n->mac, n->macLength);
        if (d) callback_(context_, d);
      }
    }
  }
}
