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
#include "fake_host_procs/fake_host_procs.h"
#include "ioplex/address.h"
#include "lpd_fake.h"
#include "plugin_host/ioplex_host.h"
#include "shared_usb_printer.h"
#include "tcpip_peers.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes Pattern(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>((i * 151 + 3) >> 2);
  return b;
}

struct PlugInJob {
  std::string setup;
  int32_t init = 1, open = 1, write = 1, status = 1, close = 1;
  IoplexXInfo info{};
  std::string statusText;
  int errors = 0;
};

enum class AskStatus { No, BeforeTheJob };

// Opens the address through the plug-in's connection interface, asks status when told,
// writes the job as a driver does (calling again after 1), flushes and closes.
PlugInJob Drive(const plat::Value& uri, const std::string& job, AskStatus ask) {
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
  out.init = conn.table->IoplexXPrnInitialize(conn.record, 0, &p);
  if (out.init != 0) {
    out.setup = "initialize failed";
    return out;
  }
  out.open = conn.table->IoplexXPrnOpen(conn.record);
  if (out.open == 0) {
    conn.table->IoplexXPrnGetInfo(conn.record, &out.info);
    if (ask == AskStatus::BeforeTheJob) {
      char status[256] = {};
      out.status = conn.table->IoplexXPrnStatus(conn.record, status);
      out.statusText = status;
    }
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

struct Outcome {
  std::string skip, setup;
  PlugInJob job;
  Bytes received;
  std::vector<std::string> queues;
};

Outcome PrintThroughThePlugIn(const Bytes& job) {
  Outcome out;
  out.skip = tcpip_test::EnterPrivateNetwork();
  if (!out.skip.empty()) return out;
  tcpip_test::SharedUsbPrinter shared;
  AvahiFixture avahi;
  if (!shared.host.ok() || !avahi.ok()) {
    out.setup = shared.host.ok() ? avahi.error() : "no sharing host";
    return out;
  }
  if (!avahi.Publish({"-a", "-R", "mac1.local", tcpip_test::kPrivateIPv4}) ||
      !avahi.Publish({"-s", "-H", "mac1.local", "Shared PX", "_riousbprint._tcp", std::to_string(shared.host.port()),
                      "product=(ORVEK PX-3)", "rp=px3"}) ||
      !avahi.WaitForPublished()) {
    out.setup = "avahi-publish failed";
    return out;
  }
  out.job = Drive(tcpip_test::Uri("dnssd://Shared%20PX._riousbprint._tcp.local./?bid"), std::string(job.begin(), job.end()),
                  AskStatus::No);
  out.setup = out.job.setup;
  shared.host.WaitForDisconnect(5000);
  out.received = shared.printer.Received(tcpip_test::kSharedDataSocket);
  out.queues = shared.OpenedQueues();
  return out;
}

TEST(TCPIPPlugIn, ARemoteUSBJobReachesTheSharedPrinterFoundByAvahi) {
  const Bytes job = Pattern(300000);
  Outcome out;
  // Its own thread: the namespace stays with it and whatever it starts.
  std::thread([&] { out = PrintThroughThePlugIn(job); }).join();
  if (!out.skip.empty()) GTEST_SKIP() << out.skip;
  ASSERT_TRUE(out.setup.empty()) << out.setup;
  ASSERT_EQ(out.job.init, 0);
  ASSERT_EQ(out.job.open, 0);
  EXPECT_EQ(out.job.info.ioType, 4);
  EXPECT_EQ(out.job.info.protocolClass, 2);
  EXPECT_EQ(out.job.write, 0);
  EXPECT_EQ(out.job.close, 0);
  EXPECT_EQ(out.queues, std::vector<std::string>{"px3"});
  EXPECT_TRUE(out.received == job) << out.received.size() << " bytes";
  EXPECT_EQ(out.job.errors, 0);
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
      const PlugInJob out = Drive(row.uri, job, AskStatus::BeforeTheJob);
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
