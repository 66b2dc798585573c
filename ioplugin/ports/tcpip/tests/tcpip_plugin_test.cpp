// Network jobs driven through the plug-in as a printer driver does, in a network namespace
// of the test's own: there the printer may use its real ports (9100, SNMP's 161) on
// loopback, and a computer sharing a USB printer, found by a real avahi-daemon on a private
// bus, listens on a veth pair's address (DNS-SD results never carry loopback addresses;
// avahi carries only the records).
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "avahi_fixture.h"
#include "d4_peer/d4_peer.h"
#include "fake_host_procs/fake_host_procs.h"
#include "ioplex/address.h"
#include "plat/bytes.h"
#include "plugin_host/ioplex_host.h"
#include "private_network.h"
#include "lpd_fake.h"
#include "rio_server.h"
#include "tcpip_peers.h"

namespace {

using Bytes = std::vector<uint8_t>;
constexpr uint8_t kDataSocket = 0x40;
constexpr uint8_t kHandle[4] = {0xC0, 0xFF, 0xEE, 0x01};

Bytes Pattern(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>((i * 151 + 3) >> 2);
  return b;
}

// The sharing computer hands the transactions' bytes to and from its USB printer, here an
// IEEE 1284.4 printer seen as bytes, which answers status on its command channel.
sim::RioServer::Script Bridge(sim::D4Peer& printer) {
  printer.SetResponder(0x02, [](const Bytes& m) {
    const std::string name = m.size() >= 2 ? std::string(m.begin(), m.begin() + 2) : std::string();
    const std::string reply = name == "st" ? "@BDC ST\r\nST:04;\f" : name.empty() ? "" : name + ":OK;\f";
    return Bytes(reply.begin(), reply.end());
  });
  return [&printer](const sim::RioServer::Request& q, int) -> std::optional<Bytes> {
    if (q.command == 4) {
      printer.FromHost(q.payload);
      plat::ByteWriter w;
      w.u32be(static_cast<uint32_t>(q.payload.size()));
      return sim::RioServer::Reply(4, 0, kHandle, w.take());
    }
    if (q.command == 3) {
      plat::ByteReader r(q.payload.data(), q.payload.size());
      uint32_t want = 0;
      r.u32be(want);
      Bytes data(std::min<uint32_t>(want, 8192));
      data.resize(printer.ToHost(data.data(), data.size()));
      return sim::RioServer::Reply(3, 0, kHandle, data);
    }
    return std::nullopt;
  };
}

struct Outcome {
  std::string skip, setup;
  int32_t init = 1, open = 1, write = 1, close = 1;
  IoplexXInfo info{};
  Bytes received;
  std::vector<std::string> queues;
  int errors = 0;
};

Outcome PrintThroughThePlugIn(const Bytes& job) {
  Outcome out;
  out.skip = tcpip_test::EnterPrivateNetwork();
  if (!out.skip.empty()) return out;
  sim::D4Peer printer;
  sim::RioServer::Options options;
  options.queue = "px3";
  options.bindAddress = tcpip_test::kPrivateIPv4;
  options.deviceID = "MFG:ORVEK;CMD:ESCPL2,BDC,D4;MDL:PX-3;CLS:PRINTER;";
  sim::RioServer host(options, Bridge(printer));
  AvahiFixture avahi;
  if (!host.ok() || !avahi.ok()) {
    out.setup = host.ok() ? avahi.error() : "no sharing host";
    return out;
  }
  if (!avahi.Publish({"-a", "-R", "mac1.local", tcpip_test::kPrivateIPv4}) ||
      !avahi.Publish({"-s", "-H", "mac1.local", "Shared PX", "_riousbprint._tcp", std::to_string(host.port()),
                      "product=(ORVEK PX-3)", "rp=px3"}) ||
      !avahi.WaitForPublished()) {
    out.setup = "avahi-publish failed";
    return out;
  }
  std::string error;
  auto plugin = ovsim::IoplexHost::Load(&error);
  if (!plugin) {
    out.setup = error;
    return out;
  }
  auto conn = plugin->Connection();
  ovsim::RecordingErrorCallback callback;
  plat::Value uri = plat::Value::dictionary(plat::Mutability::Mutable);
  uri.set(kIoplexAddressURIKey, plat::Value::string("dnssd://Shared%20PX._riousbprint._tcp.local./?bid"));
  uri.set(kIoplexAddressManufacturerKey, plat::Value::string("ORVEK"));
  const plat::Value address = IoplexAddressCreateToDataRef(uri);
  IoplexXPrnParameters p{};
  p.address = address.node();
  p.errorCallback = ovsim::RecordingErrorCallback::Callback;
  p.userData = callback.userData();
  out.init = conn.table->IoplexXPrnInitialize(conn.record, 0, &p);
  if (out.init == 0) out.open = conn.table->IoplexXPrnOpen(conn.record);
  if (out.open == 0) {
    conn.table->IoplexXPrnGetInfo(conn.record, &out.info);
    out.write = 0;
    size_t done = 0;
    for (int guard = 0; guard < 100000 && done < job.size() && out.write == 0; ++guard) {
      long n = static_cast<long>(std::min<size_t>(65536, job.size() - done));
      const int32_t r = conn.table->IoplexXPrnWrite(conn.record, reinterpret_cast<const char*>(job.data() + done), &n);
      done += static_cast<size_t>(std::max(0L, n));
      if (r != 0 && r != 1) out.write = r;
    }
    for (int guard = 0; guard < 100000 && out.write == 0; ++guard) {
      const int32_t r = conn.table->IoplexXPrnFlush(conn.record, 0);
      if (r == 1) continue;
      out.write = r;
      break;
    }
    out.close = conn.table->IoplexXPrnClose(conn.record);
  }
  if (out.init == 0) conn.table->IoplexXPrnTerminate(conn.record);
  out.errors = callback.count(-1);
  host.WaitForDisconnect(5000);
  out.received = printer.Received(kDataSocket);
  for (const auto& q : host.requests())
    if (q.command == 1) out.queues.emplace_back(q.payload.begin(), q.payload.end());
  return out;
}

TEST(TCPIPPlugIn, ARemoteUSBJobReachesTheSharedPrinterFoundByAvahi) {
  const Bytes job = Pattern(300000);
  Outcome out;
  // Its own thread: the namespace stays with it and whatever it starts.
  std::thread([&] { out = PrintThroughThePlugIn(job); }).join();
  if (!out.skip.empty()) GTEST_SKIP() << out.skip;
  ASSERT_TRUE(out.setup.empty()) << out.setup;
  ASSERT_EQ(out.init, 0);
  ASSERT_EQ(out.open, 0);
  EXPECT_EQ(out.info.ioType, 4);
  EXPECT_EQ(out.info.protocolClass, 2);
  EXPECT_EQ(out.write, 0);
  EXPECT_EQ(out.close, 0);
  EXPECT_EQ(out.queues, std::vector<std::string>{"px3"});
  EXPECT_TRUE(out.received == job) << out.received.size() << " bytes";
  EXPECT_EQ(out.errors, 0);
}

struct PlugInJob {
  std::string setup;
  int32_t open = 1, write = 1, status = 1, close = 1;
  IoplexXInfo info{};
  std::string statusText;
  int errors = 0;
};

// Opens the address through the plug-in's connection interface, asks status, writes the
// job as a driver does (calling again after 1), flushes and closes.
PlugInJob Drive(const plat::Value& uri, const std::string& job) {
  PlugInJob out;
  std::string error;
  auto plugin = ovsim::IoplexHost::Load(&error);
  if (!plugin) {
    out.setup = error;
    return out;
  }
  auto conn = plugin->Connection();
  ovsim::RecordingErrorCallback callback;
  const plat::Value address = IoplexAddressCreateToDataRef(uri);
  IoplexXPrnParameters p{};
  p.address = address.node();
  p.errorCallback = ovsim::RecordingErrorCallback::Callback;
  p.userData = callback.userData();
  if (conn.table->IoplexXPrnInitialize(conn.record, 0, &p) != 0) {
    out.setup = "initialize failed";
    return out;
  }
  out.open = conn.table->IoplexXPrnOpen(conn.record);
  if (out.open == 0) {
    conn.table->IoplexXPrnGetInfo(conn.record, &out.info);
    char status[256] = {};
    out.status = conn.table->IoplexXPrnStatus(conn.record, status);
    out.statusText = status;
    out.write = 0;
    size_t done = 0;
    for (int guard = 0; guard < 100000 && done < job.size() && out.write == 0; ++guard) {
      long n = static_cast<long>(std::min<size_t>(65536, job.size() - done));
      const int32_t r = conn.table->IoplexXPrnWrite(conn.record, job.data() + done, &n);
      done += static_cast<size_t>(std::max(0L, n));
      if (r != 0 && r != 1) out.write = r;
    }
    for (int guard = 0; guard < 100000 && out.write == 0; ++guard) {
      const int32_t r = conn.table->IoplexXPrnFlush(conn.record, 0);
      if (r == 1) continue;
      out.write = r;
      break;
    }
    out.close = conn.table->IoplexXPrnClose(conn.record);
  }
  conn.table->IoplexXPrnTerminate(conn.record);
  out.errors = callback.count(-1);
  return out;
}

// A printer on its real ports, its agent on 161: the probe finds the printer, status comes
// over SNMP, and the job reaches port 9100 (a "socket" address) or the LPD queue on 515 (a
// host address) byte for byte.
TEST(TCPIPPlugIn, JobsReachTheRealPorts) {
  const Bytes bytes = Pattern(300000);
  const std::string job(bytes.begin(), bytes.end());
  struct Row {
    const char* name;
    plat::Value uri;
    bool lpr;
  } rows[] = {
      {"raw port 9100", tcpip_test::Uri("socket://127.0.0.1"), false},
      {"LPR", IoplexAddressCreate(kIoplexNativeTCPIP, plat::Value::string("PX-200"), plat::Value::string("127.0.0.1")),
       true},
  };
  std::string skip;
  std::thread([&] {
    skip = tcpip_test::EnterPrivateNetwork();
    if (!skip.empty()) return;
    for (const auto& row : rows) {
      SCOPED_TRACE(row.name);
      tcpip_test::Responder agent(AF_INET, tcpip_test::Agent(true), 161);
      ASSERT_TRUE(agent.ok());
      std::optional<tcpip_test::RawSink> sink;
      std::optional<sim::LpdFake> lpd;
      if (row.lpr) {
        lpd.emplace(std::vector<int>{0, 0, 0, 0}, 515);
        ASSERT_EQ(lpd->port(), 515);
      } else {
        sink.emplace(9100);
        ASSERT_EQ(sink->port(), 9100);
      }
      const PlugInJob out = Drive(row.uri, job);
      ASSERT_TRUE(out.setup.empty()) << out.setup;
      ASSERT_EQ(out.open, 0);
      EXPECT_EQ(out.info.ioType, 4);
      EXPECT_EQ(out.info.protocolClass, 2);
      EXPECT_EQ(out.status, 0);
      EXPECT_NE(out.statusText.find("CODE=10001"), std::string::npos) << out.statusText;
      EXPECT_EQ(out.write, 0);
      EXPECT_EQ(out.close, 0);
      EXPECT_EQ(out.errors, 0);
      if (row.lpr) {
        ASSERT_TRUE(lpd->WaitForJob(5000));
        const auto got = lpd->job();
        EXPECT_TRUE(got.data == job) << got.data.size() << " bytes";
        EXPECT_NE(got.controlFile.find("\nP"), std::string::npos) << got.controlFile;
      } else {
        ASSERT_TRUE(sink->WaitClosed(1));
        EXPECT_TRUE(sink->data() == job) << sink->data().size() << " bytes";
        EXPECT_FALSE(sink->reset());
      }
    }
  }).join();
  if (!skip.empty()) GTEST_SKIP() << skip;
}

}  // namespace
