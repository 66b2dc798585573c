// The TCP/IP device port against loopback peers: an SNMP responder playing the printer's
// agent, a raw sink on the moved port 9100, the scripted LPD, and scripted DNS-SD.
#include "ioplex/tcpip/tcpip_port.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "ioplex/dnssd/dns_helper.h"
#include "ioplex/dnssd/net_service.h"
#include "ioplex/net/kxpc_endpoint.h"
#include "ioplex/net/lpr_endpoint.h"
#include "ioplex/net/net_settings.h"
#include "ioplex/net/snmp_endpoint.h"
#include "ioplex/ticks.h"
#include "cups_lpd_fixture.h"
#include "kxpc_responder.h"
#include "lpd_fake.h"
#include "snmp_responder.h"
#include "private_network.h"
#include "tcpip_peers.h"
#include "test_records.h"

using namespace ionet_test;
using plat::Value;
using namespace tcpip_test;

namespace {

std::string Pattern(size_t n) {
  std::string s(n, 0);
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 7) & 0xFF);
  return s;
}

int WriteAll(OVTCPIPPort& port, const std::string& data) {
  for (size_t done = 0; done < data.size();) {
    long n = static_cast<long>(std::min<size_t>(65536, data.size() - done));
    const int r = port.Write(data.data() + done, &n);
    if (r != 0) return r;
    done += static_cast<size_t>(n);
  }
  return 0;
}

// A socket address whose host answers the maker's object is a printer: raw to 9100 with
// SNMP status; one whose agent answers another object twice is a computer sharing a USB
// printer: raw to the same port, packet type 4, no status.
TEST(TCPIPPort, SocketAddressesAreClassifiedAndPrintRaw) {
  struct Row {
    const char* name;
    bool maker;
    long type;
    uint16_t packetType;
    bool status;
  } rows[] = {
      {"network printer", true, kIoplexNativeSocket, 3, true},
      {"sharing computer", false, kIoplexNativeUSBSharing, 4, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    RawSink sink;
    std::atomic<int> statusAsked{0};
    Responder agent(AF_INET, Agent(row.maker, &statusAsked));
    ASSERT_TRUE(agent.ok());
    Ports ports(agent.port(), sink.port());
    OVTCPIPPort port;
    long type = 0;
    ASSERT_EQ(port.ResolveNativeType(Uri("socket://127.0.0.1"), &type, nullptr, nullptr), 0);
    EXPECT_EQ(type, row.type);
    ASSERT_EQ(port.Open(Uri("socket://127.0.0.1")), 0);
    _IOMInfo info{};
    ASSERT_EQ(port.GetInfo(&info), 0);
    EXPECT_EQ(info.ioType, 4);
    EXPECT_EQ(info.packetType, row.packetType);
    char status[256];
    EXPECT_EQ(port.Status(status) == 0, row.status);
    if (row.status) {
      EXPECT_NE(std::string(status).find("CODE=10001"), std::string::npos);
    }
    const std::string job = Pattern(200000);
    ASSERT_EQ(WriteAll(port, job), 0);
    long tooLong = 65537;
    EXPECT_EQ(port.Write(job.data(), &tooLong), -1);
    EXPECT_EQ(port.Close(), 0);
    ASSERT_TRUE(sink.WaitClosed(1));
    EXPECT_EQ(sink.data(), job);
    EXPECT_FALSE(sink.reset());
  }
}

TEST(TCPIPPort, KnownTypesSpareTheProbe) {
  Responder agent(AF_INET, Agent(true));
  ASSERT_TRUE(agent.ok());
  Ports ports(agent.port());
  {
    OVTCPIPPort port;
    EXPECT_EQ(port.SetResolvedNativeType(kIoplexNativeSocket), 0);
    EXPECT_EQ(port.SetResolvedNativeType(kIoplexNativeUSBSharing), 0);  // the first one stays
    long type = 0;
    EXPECT_EQ(port.ResolveNativeType(Uri("socket://127.0.0.1"), &type, nullptr, nullptr), 0);
    EXPECT_EQ(type, kIoplexNativeSocket);
  }
  {
    OVTCPIPPort port;
    Value address = Uri("socket://127.0.0.1");
    address.set(kOVResolvedNativeTypeKey, Value::integer(kIoplexNativeUSBSharing));
    long type = 0;
    EXPECT_EQ(port.ResolveNativeType(address, &type, nullptr, nullptr), 0);
    EXPECT_EQ(type, kIoplexNativeUSBSharing);
  }
  {
    OVTCPIPPort port;
    long type = 0;
    EXPECT_EQ(port.ResolveNativeType(Uri("ipp://127.0.0.1/ipp"), &type, nullptr, nullptr), 0);
    EXPECT_EQ(type, kIoplexNativeIPP);
    EXPECT_EQ(port.ResolveNativeType(Value(), &type, nullptr, nullptr), -1);
    EXPECT_EQ(type, 0);
  }
  EXPECT_EQ(agent.requests(), 0);
}

std::atomic<int> gCancelCalls{0};
int32_t CancelAtOnce(void*) {
  ++gCancelCalls;
  return 1;
}

// A silent agent: the probe would go on for its tries; the caller's cancel ends it.
TEST(TCPIPPort, CancelCallbackEndsAResolution) {
  Responder agent(AF_INET, [](const Bytes&) { return std::vector<Responder::Reply>{}; });
  ASSERT_TRUE(agent.ok());
  Ports ports(agent.port());
  OVTCPIPPort port;
  long type = 99;
  gCancelCalls = 0;
  const uint32_t start = XTickCount();
  EXPECT_EQ(port.ResolveNativeType(Uri("socket://127.0.0.1"), &type, CancelAtOnce, nullptr), -1);
  EXPECT_EQ(type, 0);
  EXPECT_EQ(gCancelCalls.load(), 1);
  // One 500 ms slice and the probe's last poll, with room for a loaded machine's late
  // wake-ups; a silent agent's probe runs for seconds on its own.
  EXPECT_LE(XTickCount() - start, 180u);
}

TEST(TCPIPPort, LPRJobCarriesItsControlLines) {
  sim::LpdFake lpd;
  ASSERT_TRUE(lpd.ok());
  Responder agent(AF_INET, Agent(true));
  Ports ports(agent.port(), 0, lpd.port());
  IoplexSetLPRNames(std::string("host1"), std::string("alice"));
  OVTCPIPPort port;
  const IoplexAddress address = IoplexAddressCreate(kIoplexNativeTCPIP, Value::string("PX-200"), Value::string("127.0.0.1"));
  ASSERT_EQ(port.Open(address), 0);
  EXPECT_EQ(port.Kind(), OVTCPIPPort::DataKind::LPR);
  const std::string job = Pattern(100000);
  ASSERT_EQ(WriteAll(port, job), 0);
  char buffer[16];
  long n = sizeof buffer;
  EXPECT_EQ(port.Read(buffer, &n), -1);
  EXPECT_EQ(port.Close(), 0);
  IoplexSetLPRNames(std::nullopt, std::nullopt);
  ASSERT_TRUE(lpd.WaitForJob(5000));
  const auto got = lpd.job();
  EXPECT_EQ(got.data, job);
  EXPECT_NE(got.controlFile.find("Hhost1\n"), std::string::npos);
  EXPECT_NE(got.controlFile.find("Palice\n"), std::string::npos);
}

// A printer that answers SNMP but refuses the connection is busy: the port retries every
// second until a cancel request ends the wait with the connect error.
TEST(TCPIPPort, BusyPrinterIsRetriedUntilCancelled) {
  Responder agent(AF_INET, Agent(true));
  ASSERT_TRUE(agent.ok());
  // A port nothing listens on: bound and closed again.
  const uint16_t closed = [] {
    RawSink s;
    return s.port();
  }();
  Ports ports(agent.port(), closed);
  OVTCPIPPort port;
  ASSERT_EQ(port.SetResolvedNativeType(kIoplexNativeSocket), 0);
  ASSERT_EQ(port.Open(Uri("socket://127.0.0.1")), 0);
  std::atomic<int> result{1};
  std::thread writer([&] {
    long n = 4;
    result = port.Write("data", &n);
  });
  // Two SNMP questions mean one full retry round.
  for (int i = 0; i < 20000 && agent.requests() < 2; ++i) OVSleep(1);
  EXPECT_GE(agent.requests(), 2);
  EXPECT_EQ(result.load(), 1);
  // Without the cancel the retries never end; that it ended at once, rather than after another
  // round, shows in the questions: at most the one under way when it came (a tick bound on the
  // scaled clock is a few real milliseconds, which a loaded machine misses).
  const int asked = agent.requests();
  port.CancelRequest();
  writer.join();
  EXPECT_LE(agent.requests() - asked, 1);
  EXPECT_NE(result.load(), 0);
  EXPECT_EQ(port.Close(), 0);
}

TEST(TCPIPPort, CancelledPortRefusesOneOpen) {
  Responder agent(AF_INET, Agent(true));
  Ports ports(agent.port());
  OVTCPIPPort port;
  const IoplexAddress address = IoplexAddressCreate(kIoplexNativeTCPIP, Value::string("PX-200"), Value::string("127.0.0.1"));
  EXPECT_EQ(port.CancelOpen(), 0);
  EXPECT_EQ(port.Open(address), -1);
  EXPECT_EQ(port.Open(address), 0);
  // The port's endpoints are live: the address question refuses rather than drop them.
  Value out = Value::string("stale");
  EXPECT_EQ(port.CreateResolvedIPAddress(IoplexAddressCreateToDataRef(address), nullptr, nullptr, &out), -1);
  EXPECT_TRUE(out.isNull());
  EXPECT_EQ(port.Close(), 0);
  ASSERT_EQ(port.CreateResolvedIPAddress(IoplexAddressCreateToDataRef(address), nullptr, nullptr, &out), 0);
  const Value list = out.get(kInfoIPAddressListKey);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list.at(0).get("IPv4").str(), "127.0.0.1");
}

// Cancels from another thread while the port opens, writes and closes: the endpoint lock
// keeps every cancel off a deleted endpoint.
TEST(TCPIPPort, AbortRacingCloseIsHarmless) {
  RawSink sink;
  Responder agent(AF_INET, Agent(true));
  ASSERT_TRUE(agent.ok());
  Ports ports(agent.port(), sink.port());
  OVTCPIPPort port;
  ASSERT_EQ(port.SetResolvedNativeType(kIoplexNativeSocket), 0);
  std::atomic<bool> stop{false};
  std::thread canceller([&] {
    for (int i = 0; i < 100000 && !stop.load(); ++i) {
      port.Abort();
      port.CancelRequest();
      port.CancelOpen();
      std::this_thread::yield();
    }
  });
  const std::string data = Pattern(1000);
  for (int round = 0; round < 50; ++round) {
    if (port.Open(Uri("socket://127.0.0.1")) == 0) {
      long n = static_cast<long>(data.size());
      port.Write(data.data(), &n);
    }
    EXPECT_EQ(port.Close(), 0);
  }
  stop = true;
  canceller.join();
  // Once the cancels stop and a Close clears the last one, the port works again.
  port.Close();
  ASSERT_EQ(port.Open(Uri("socket://127.0.0.1")), 0);
  ASSERT_EQ(WriteAll(port, data), 0);
  EXPECT_EQ(port.Close(), 0);
}

TEST(TCPIPPort, AppendDelayGivesExtraSeconds) {
  struct Row {
    int seconds;
    unsigned extra;
  } rows[] = {{1, 0}, {3, 0}, {4, 3}, {6, 3}, {13, 12}, {15, 12}, {16, 12}, {18, 12}, {19, 15}, {21, 15}, {0, 15}, {-5, 15}};
  OVTCPIPPort port;
  for (const auto& row : rows) {
    port.SetAppendDelayTimeout(row.seconds);
    EXPECT_EQ(port.ExtraSeconds(), row.extra) << row.seconds;
  }
}

class ScriptedDNSSD : public ::testing::Test {
 protected:
  void SetUp() override {
    OVTCPIPPort::SetDNSSDFactoryForTesting(
        [this] { return std::make_unique<DNSHelper>(std::make_unique<ScriptedNetService>(script_.SharedScript())); });
  }
  void TearDown() override { OVTCPIPPort::SetDNSSDFactoryForTesting(nullptr); }
  ScriptedNetService script_;
};

// A raw-printing name with an LPR twin is a printer without a probe; with a remote USB
// sharing twin it is a sharing computer.
TEST_F(ScriptedDNSSD, BonjourRawPrintingIsClassifiedByItsTwins) {
  Responder agent(AF_INET, Agent(true));
  Ports ports(agent.port());
  // DNS-SD results never carry loopback addresses; these documentation addresses are
  // never reached: the twins decide without a probe.
  script_.AddService(Printer("Desk", "_pdl-datastream._tcp.", {{"product", "(ORVEK PX-1)"}}, "192.0.2.10", 9100));
  script_.AddService(Printer("Desk", "_printer._tcp.", {{"product", "(ORVEK PX-1)"}}, "192.0.2.10", 515));
  script_.AddService(Printer("Mac", "_pdl-datastream._tcp.", {{"product", "(ORVEK PX-3)"}}, "192.0.2.12", 9100));
  script_.AddService(Printer("Mac", "_riousbprint._tcp.", {{"product", "(ORVEK PX-3)"}, {"rp", "px3"}}, "192.0.2.12", 8612));
  struct Row {
    const char* name;
    long type;
    uint32_t kind;
  } rows[] = {{"Desk", kIoplexNativeBonjourRaw, 0}, {"Mac", kIoplexNativeUSBSharing, 2}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    OVTCPIPPort port;
    long type = 0;
    const Value address = Uri(std::string("dnssd://") + row.name + "._pdl-datastream._tcp.local./");
    ASSERT_EQ(port.ResolveNativeType(address, &type, nullptr, nullptr), 0);
    EXPECT_EQ(type, row.type);
  }
  EXPECT_EQ(agent.requests(), 0);
}

TEST_F(ScriptedDNSSD, RemoteUSBSharingNeedsItsQueueName) {
  script_.AddService(Printer("NoQueue", "_riousbprint._tcp.", {{"product", "(ORVEK PX-3)"}}, "192.0.2.12", 8612));
  OVTCPIPPort port;
  EXPECT_EQ(port.Open(Uri("dnssd://NoQueue._riousbprint._tcp.local./?bid")), -1);
}

// A typed-in printer: its host is asked for its KXPC name, which becomes the model of a
// dotted-address printer; the name comes from the network and is kept printable.
TEST(TCPIPPort, PrinterNameByAddress) {
  auto printer = [](const char* address, uint8_t last, std::string model) {
    sim::KxpcResponder::Printer p;
    p.address = address;
    p.mac = {0x00, 0x80, 0x77, 0x00, 0x00, last};
    p.model = std::move(model);
    return p;
  };
  sim::KxpcResponder r("127.0.0.10", {printer("127.0.0.11", 1, "ORVEK PX-100"), printer("127.0.0.12", 2, "PX\x01-2\x7F" "00\n"),
                         printer("127.0.0.1", 3, "PX-LOCAL")});
  ASSERT_TRUE(r.ok());
  IoplexSetServicePort(kIoplexKXPCPort, r.port());
  struct Row {
    const char* name;
    Value host;
    int result;
    short state;
    const char* model;
    long type;
  } rows[] = {
      {"dotted address", Value::string("127.0.0.11"), 0, 0, "ORVEK PX-100", kIoplexNativeKXPC},
      {"control characters in the name", Value::string("127.0.0.12"), 0, 0, "PX-200", kIoplexNativeKXPC},
      {"host name", Value::string("localhost"), 0, 0, "PX-LOCAL", kIoplexNativeTCPIP},
      {"not an address", Value::string("no such host!"), -1, 2, nullptr, 0},
      {"empty", Value::string(""), -1, 2, nullptr, 0},
      {"not a string", Value::integer(7), -50, 2, nullptr, 0},
      {"too long", Value::string(std::string(256, 'a')), -50, 2, nullptr, 0},
  };
  OVTCPIPPort port;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    IoplexAddress out = Value::string("stale");
    short state = 99;
    EXPECT_EQ(port.CreatePrinterNameByAddress(&out, row.host, &state), row.result);
    EXPECT_EQ(state, row.state);
    if (row.model) {
      EXPECT_TRUE(out == IoplexAddressCreate(row.type, Value::string(row.model), row.host));
    } else {
      EXPECT_TRUE(out.isNull());
    }
  }
  short state = 0;
  EXPECT_EQ(port.CreatePrinterNameByAddress(nullptr, Value::string("127.0.0.11"), &state), -50);
  IoplexSetServicePort(kIoplexKXPCPort, 0);
}

// A printer known by both an IPv4 and an IPv6 address: the SNMP probe keeps the one of the
// preferred family that answers (IPv6 for the data connection, IPv4 for the address
// question), or the other when the preferred one is silent. DNS-SD gives no loopback
// addresses, so this runs in a network namespace of its own.
TEST_F(ScriptedDNSSD, DualStackAddressesAreNarrowedToOne) {
  struct Row {
    const char* name;
    bool ipv6Answers;
    bool addressQuestion;
    int family;
  } rows[] = {
      {"both answer: the connection takes IPv6", true, false, AF_INET6},
      {"IPv6 silent: the connection takes IPv4", false, false, AF_INET},
      {"both answer: the address question takes IPv4", true, true, AF_INET},
  };
  std::string skip;
  std::thread([&] {
    skip = EnterPrivateNetwork();
    if (!skip.empty()) return;
    int index = 0;
    for (const auto& row : rows) {
      SCOPED_TRACE(row.name);
      const std::string name = "Dual" + std::to_string(index++);
      Responder v4(AF_INET, Agent(true), 0, Responder::Bind::AnyAddress);
      ASSERT_TRUE(v4.ok());
      Responder v6(AF_INET6, row.ipv6Answers ? Agent(true) : [](const Bytes&) { return std::vector<Responder::Reply>{}; },
                   v4.port(), Responder::Bind::AnyAddress);
      ASSERT_TRUE(v6.ok());
      Ports ports(v4.port());
      auto service = Printer(name, "_printer._tcp.", {{"product", "(ORVEK PX-1)"}}, kPrivateIPv4, 515);
      service.record.addresses.push_back(IPv6SocketAddress(kPrivateIPv6, 515));
      script_.AddService(service);
      const Value address = Uri("dnssd://" + name + "._printer._tcp.local./");
      OVTCPIPPort port;
      if (row.addressQuestion) {
        Value out;
        ASSERT_EQ(port.CreateResolvedIPAddress(IoplexAddressCreateToDataRef(address), nullptr, nullptr, &out), 0);
        const Value list = out.get(kInfoIPAddressListKey);
        ASSERT_EQ(list.size(), 1u);
        EXPECT_EQ(list.at(0).get("IPv4").str(), kPrivateIPv4);
      } else {
        ASSERT_EQ(port.Open(address), 0);
        const tcpip_addrlist_t* list = port.AddressList();
        ASSERT_NE(list, nullptr);
        EXPECT_EQ(list->next, nullptr);
        EXPECT_EQ(list->address.sa.sa_family, row.family);
        EXPECT_EQ(port.Close(), 0);
      }
      // The probe asked the address it kept.
      EXPECT_GE((row.family == AF_INET6 ? v6 : v4).requests(), 1);
    }
  }).join();
  if (!skip.empty()) GTEST_SKIP() << skip;
}

// net-snmp's snmpd serving the printer's objects: the probe finds a printer, status and the
// device ID come from the agent, and the job goes to the raw port.
TEST(TCPIPPort, StatusFromSnmpd) {
  Snmpd agent;
  ASSERT_TRUE(agent.ready()) << agent.error();
  RawSink sink;
  Ports ports(agent.port(), sink.port());
  OVTCPIPPort port;
  long type = 0;
  ASSERT_EQ(port.ResolveNativeType(Uri("socket://127.0.0.1"), &type, nullptr, nullptr), 0);
  EXPECT_EQ(type, kIoplexNativeSocket);
  ASSERT_EQ(port.Open(Uri("socket://127.0.0.1")), 0);
  char status[256];
  ASSERT_EQ(port.Status(status), 0);
  EXPECT_STREQ(status, "@BDC ST\r\nST:01;\f");
  char id[64];
  long length = sizeof id;
  ASSERT_EQ(port.GetDeviceID(id, &length), 0);
  ASSERT_GE(length, 2);
  EXPECT_EQ(std::string(id + 2, static_cast<size_t>(length - 2)), "MFG:ORVEK;MDL:PX-10;");
  const std::string job = Pattern(70000);
  ASSERT_EQ(WriteAll(port, job), 0);
  EXPECT_EQ(port.Close(), 0);
  ASSERT_TRUE(sink.WaitClosed(1));
  EXPECT_EQ(sink.data(), job);
}

// A real line printer daemon through the port: cups-lpd, fed by a private cupsd, answers the
// queue, the control file and the data file announcement, so the job's bytes go out. The
// data file is announced with a length no spooler takes in full, and cups-lpd reads exactly
// that many: ending the data by closing leaves the queue without a job.
TEST(TCPIPPort, CupsLpdTakesTheJobAnnouncement) {
  if (!HaveCupsLpd()) GTEST_SKIP() << "cupsd, socat or cups-lpd missing";
  CupsLpd cups;
  ASSERT_TRUE(cups.ready());
  ASSERT_TRUE(cups.Run("/usr/sbin/lpadmin", {"-p", kLPRQueueName, "-E", "-v", "file:///dev/null", "-m", "raw"}));
  Responder agent(AF_INET, Agent(true));
  ASSERT_TRUE(agent.ok());
  Ports ports(agent.port(), 0, cups.port());
  IoplexSetLPRNames(std::string("host1"), std::string("alice"));
  OVTCPIPPort port;
  const IoplexAddress address = IoplexAddressCreate(kIoplexNativeTCPIP, Value::string("PX-200"), Value::string("127.0.0.1"));
  ASSERT_EQ(port.Open(address), 0);
  EXPECT_EQ(port.Kind(), OVTCPIPPort::DataKind::LPR);
  EXPECT_EQ(WriteAll(port, "%!PS\n" + Pattern(20000)), 0);
  EXPECT_EQ(port.Close(), 0);
  IoplexSetLPRNames(std::nullopt, std::nullopt);
  const auto jobs = cups.Run("/usr/bin/lpstat", {"-W", "all", "-o", kLPRQueueName});
  ASSERT_TRUE(jobs);
  EXPECT_EQ(*jobs, "");
}

// The graceful close the handler polls: 1 while the printer has not closed its side (the
// connection stays, so the caller can ask again), except that a wait of 0 gives the
// connection up at once; 0 once the printer has closed. A write too long for one call is
// refused before any connection is made.
TEST(TCPIPPort, PortCloseWaitsForThePrinterSide) {
  // Connections complete in the kernel's backlog and are never read or closed.
  struct Listener {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    uint16_t port = 0;
    Listener() {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t n = sizeof a;
      if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 4) == 0 &&
          ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) == 0)
        port = ntohs(a.sin_port);
    }
    ~Listener() { ::close(fd); }
  } holding;
  ASSERT_NE(holding.port, 0);
  RawSink closing;
  Responder agent(AF_INET, Agent(true));
  ASSERT_TRUE(agent.ok());
  struct Row {
    const char* name;
    uint16_t port;
    long wait;
    int result;
    OVTCPIPPort::DataState state;
  } rows[] = {
      {"printer keeps its side open", holding.port, 50, 1, OVTCPIPPort::DataState::Connected},
      {"printer keeps its side open, no wait", holding.port, 0, 1, OVTCPIPPort::DataState::Closed},
      {"printer closes", closing.port(), 5000, 0, OVTCPIPPort::DataState::Closed},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Ports ports(agent.port(), row.port);
    OVTCPIPPort port;
    ASSERT_EQ(port.SetResolvedNativeType(kIoplexNativeSocket), 0);
    ASSERT_EQ(port.Open(Uri("socket://127.0.0.1")), 0);
    const std::string data = Pattern(1000);
    long tooLong = 65537;
    EXPECT_EQ(port.Write(data.data(), &tooLong), -1);
    EXPECT_EQ(port.State(), OVTCPIPPort::DataState::NotConnected);
    long n = static_cast<long>(data.size());
    ASSERT_EQ(port.Write(data.data(), &n), 0);
    EXPECT_EQ(port.PortClose(row.wait), row.result);
    EXPECT_EQ(port.State(), row.state);
    EXPECT_EQ(port.Close(), 0);
  }
  ASSERT_TRUE(closing.WaitClosed(1));
  EXPECT_EQ(closing.data(), Pattern(1000));
}

// "OVResolvedNativeType" is taken only for what SetResolvedNativeType takes; any other
// number is ignored, the printer is probed, and the job prints raw to 9100 as the address says.
TEST(TCPIPPort, OnlyResolvedTypesThePortTakesAreKeptFromTheAddress) {
  struct Row {
    const char* name;
    Value given;
    long type;
    bool probed;
  } rows[] = {
      {"raw", Value::integer(kIoplexNativeSocket), kIoplexNativeSocket, false},
      {"sharing computer", Value::integer(kIoplexNativeUSBSharing), kIoplexNativeUSBSharing, false},
      {"zero", Value::integer(0), kIoplexNativeSocket, true},
      {"plain TCP/IP (LPR)", Value::integer(kIoplexNativeTCPIP), kIoplexNativeSocket, true},
      {"IPP", Value::integer(kIoplexNativeIPP), kIoplexNativeSocket, true},
      {"negative", Value::integer(-9), kIoplexNativeSocket, true},
      {"huge", Value::integer(int64_t{1} << 40), kIoplexNativeSocket, true},
      {"not a number", Value::string("9"), kIoplexNativeSocket, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Responder agent(AF_INET, Agent(true));
    ASSERT_TRUE(agent.ok());
    Ports ports(agent.port());
    OVTCPIPPort port;
    Value address = Uri("socket://127.0.0.1");
    address.set(kOVResolvedNativeTypeKey, row.given);
    long type = 0;
    EXPECT_EQ(port.ResolveNativeType(address, &type, nullptr, nullptr), 0);
    EXPECT_EQ(type, row.type);
    EXPECT_EQ(port.ResolvedNativeType(), row.type);
    EXPECT_EQ(agent.requests() > 0, row.probed);
  }
}

// The host's arbitration time-out is given once the port has connected, after the
// endpoint's Open: it still governs the printer's first acknowledgement, 0 meaning no limit.
TEST(TCPIPPort, ArbitrationTimeOutReachesTheFirstLPRAcknowledgement) {
  sim::LpdFake lpd({sim::LpdFake::kSilent});
  ASSERT_TRUE(lpd.ok());
  Responder agent(AF_INET, Agent(true));
  ASSERT_TRUE(agent.ok());
  Ports ports(agent.port(), 0, lpd.port());
  const IoplexAddress address = IoplexAddressCreate(kIoplexNativeTCPIP, Value::string("PX-200"), Value::string("127.0.0.1"));
  struct Row {
    long seconds;
    uint32_t atLeast, below;  // ticks the first Write takes
  } rows[] = {{3, 3 * 60 - 6, 20 * 60}, {0, 60 * 60, 70 * 60}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.seconds);
    OVTCPIPPort port;
    ASSERT_EQ(port.SetArbitrationTimeout(row.seconds), 0);
    ASSERT_EQ(port.Open(address), 0);
    // No limit: only the host's kill ends the wait, a minute after the default 30 s.
    std::atomic<bool> written{false};
    std::thread killer([&] {
      const uint32_t start = XTickCount();
      while (!written.load() && XTickCount() - start < 60u * 60) OVSleep(20);
      if (!written.load()) port.Abort();
    });
    const uint32_t start = XTickCount();
    long n = 4;
    EXPECT_EQ(port.Write("data", &n), -1);
    const uint32_t took = XTickCount() - start;
    written = true;
    killer.join();
    EXPECT_GE(took, row.atLeast);
    EXPECT_LT(took, row.below);
    EXPECT_EQ(port.Close(), 0);
  }
}

// MIB exchanges from another thread (IOCTL 7) while the port opens and closes: none meets
// a deleted endpoint (ASan, TSan).
TEST(TCPIPPort, MIBCallsRacingCloseAreHarmless) {
  Responder agent(AF_INET, Agent(true));
  ASSERT_TRUE(agent.ok());
  Ports ports(agent.port());
  OVTCPIPPort port;
  ASSERT_EQ(port.SetResolvedNativeType(kIoplexNativeSocket), 0);
  std::atomic<bool> stop{false};
  std::atomic<int> answered{0};
  std::thread caller([&] {
    const Bytes get = BerMessage("public", 0xA0, BerInt(7), 0, 0, {StringVar(IoplexSNMPDeviceIDOID() + ".1", "")});
    for (int i = 0; i < 100000 && !stop.load(); ++i) {
      uint8_t reply[512];
      IoplexXPrnIOCTLKey_MIBExpandParam p{};
      p.element = ControlElement{get.data(), static_cast<int64_t>(get.size()), reply, sizeof reply};
      p.tries = 1;
      p.timeoutMs = 200;
      if (port.MIBExpand(&p) == 0) ++answered;
      int id = 0;
      port.GetSNMPRequestID(&id);
      char status[256];
      port.Status(status);
      char deviceID[256];
      long length = sizeof deviceID;
      port.GetDeviceID(deviceID, &length);
    }
  });
  for (int round = 0; round < 30; ++round) {
    EXPECT_EQ(port.Open(Uri("socket://127.0.0.1")), 0);
    OVSleep(100);  // a few real milliseconds on the scaled clock: some exchanges finish
    EXPECT_EQ(port.Close(), 0);
  }
  stop = true;
  caller.join();
  EXPECT_GT(answered.load(), 0);
}

}  // namespace
