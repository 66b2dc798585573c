// Loopback test peers for the SNMP client: a scripted UDP responder, a small BER builder
// that does not share code with the codec under test, and net-snmp's snmpd run by a test.
#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ioplex/net/addrlist.h"

namespace ionet_test {

using Bytes = std::vector<uint8_t>;

// ---- BER, written out by hand ----
struct Var {
  std::vector<uint32_t> oid;
  uint8_t type = 0x05;  // 0x02, 0x04, 0x05, 0x06 or anything else
  Bytes value;          // content bytes as they go on the wire
};
Bytes BerLength(size_t n);
Bytes BerTLV(uint8_t tag, const Bytes& content);
Bytes BerInt(int64_t v);
Bytes BerOID(const std::vector<uint32_t>& oid);
Bytes BerMessage(const std::string& community, uint8_t pduTag, const Bytes& requestId,
                 int errorStatus, int errorIndex, const std::vector<Var>& vars);
std::vector<uint32_t> ParseOID(const std::string& dotted);  // "1.3.6" (blanks ignored)
Var StringVar(const std::string& oid, const std::string& text);
// The request id's content bytes of a request (empty when it cannot be found).
Bytes RequestIdOf(const Bytes& request);

// ---- scripted responder on 127.0.0.1 or ::1 ----
class Responder {
 public:
  struct Reply {
    Bytes bytes;
    bool fromOtherPort = false;  // sent from a second socket
  };
  using Handler = std::function<std::vector<Reply>(const Bytes& request)>;
  // Loopback, or every address: only in a network namespace the test made.
  enum class Bind { Loopback, AnyAddress };
  // port 0: a free one.
  Responder(int family, Handler handler, uint16_t port = 0, Bind bind = Bind::Loopback);
  ~Responder();
  uint16_t port() const { return port_; }
  int requests() const { return requests_.load(); }
  std::vector<Bytes> received();
  // The responder's address as a one-node list (caller releases).
  tcpip_addrlist_t* AddressList() const;
  bool ok() const { return fd_ >= 0; }

 private:
  void Run();
  int family_;
  Handler handler_;
  int fd_ = -1;
  int other_ = -1;
  int stop_[2] = {-1, -1};
  uint16_t port_ = 0;
  std::atomic<int> requests_{0};
  std::mutex mutex_;
  std::vector<Bytes> received_;
  std::thread thread_;
};

// A UDP port that is free on 127.0.0.1 (and ::1) right now.
uint16_t FreeUdpPort();

// ---- net-snmp's snmpd on a loopback port ----
class Snmpd {
 public:
  // writeCommunity: the rwcommunity snmpd accepts.
  explicit Snmpd(const std::string& writeCommunity = "qirta-test");
  ~Snmpd();
  bool ready() const { return ready_; }
  uint16_t port() const { return port_; }
  const std::string& error() const { return error_; }
  std::string log() const;

 private:
  std::string dir_;
  uint16_t port_ = 0;
  pid_t pid_ = -1;
  bool ready_ = false;
  std::string error_;
};

}  // namespace ionet_test
