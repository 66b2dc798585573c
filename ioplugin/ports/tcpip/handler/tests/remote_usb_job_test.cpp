// A job to a USB printer that another computer shares over the network, as the dispatcher
// runs it: the link manager resolves the DNS-SD name, the TCP/IP port opens the shared
// printer by its queue name, and the 1284.4 handler speaks to the printer through it.
// DNS-SD results never carry loopback addresses, so the test runs in a network namespace
// of its own, where the sharing host has an address on a veth pair.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fake_host_procs/fake_host_procs.h"
#include "ioplex/dnssd/dns_helper.h"
#include "ioplex/dnssd/net_service.h"
#include "ioplex/ports/dispatcher.h"
#include "ioplex/ports/link_manager.h"
#include "ioplex/tcpip/tcpip_port.h"
#include "ioplex/ticks.h"
#include "shared_usb_printer.h"
#include "test_records.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes Pattern(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>((i * 131 + 7) >> 3);
  return b;
}

struct Outcome {
  std::string skip;
  int32_t open = 1, write = 1, close = 1;
  IoplexXInfo info{};
  Bytes received;
  bool initialised = false;
  bool disconnected = false;
  std::vector<std::string> queues;
  std::string trace;
  int errors = 0;
};

Outcome PrintOverRemoteUSB(const Bytes& job) {
  Outcome out;
  out.skip = tcpip_test::EnterPrivateNetwork();
  if (!out.skip.empty()) return out;
  tcpip_test::SharedUsbPrinter shared;
  sim::D4Peer& printer = shared.printer;
  sim::RioServer& host = shared.host;
  if (!host.ok()) {
    out.skip = "no sharing host on " + std::string(tcpip_test::kPrivateIPv4);
    return out;
  }
  ScriptedNetService dnssd;
  dnssd.AddService(Printer("Shared PX-3", "_riousbprint._tcp.", {{"product", "(ORVEK PX-3)"}, {"rp", "px3"}},
                           tcpip_test::kPrivateIPv4, host.port()));
  OVTCPIPPort::SetDNSSDFactoryForTesting(
      [&dnssd] { return std::make_unique<DNSHelper>(std::make_unique<ScriptedNetService>(dnssd.SharedScript())); });
  {
    plat::Value address = plat::Value::dictionary(plat::Mutability::Mutable);
    address.set(kIoplexAddressURIKey, plat::Value::string("dnssd://Shared%20PX-3._riousbprint._tcp.local./?bid"));
    address.set(kIoplexAddressManufacturerKey, plat::Value::string("ORVEK"));
    const plat::Value data = IoplexAddressCreateToDataRef(address);
    ovsim::RecordingErrorCallback callback;
    IoplexHLM lm(0, data.node(), nullptr, nullptr, ovsim::RecordingErrorCallback::Callback, callback.userData(),
                 nullptr, nullptr);
    IoplexH dispatcher(&lm);
    out.open = lm.IsReady() ? dispatcher.Open(0) : -99;
    if (out.open == 0) {
      dispatcher.GetInfo(&out.info);
      out.write = 0;
      for (size_t done = 0; done < job.size() && out.write == 0;) {
        long n = static_cast<long>(std::min<size_t>(100000, job.size() - done));
        out.write = dispatcher.Write(reinterpret_cast<const char*>(job.data() + done), &n);
        if (out.write == 1) out.write = 0;
        done += static_cast<size_t>(std::max(0L, n));
      }
      for (int i = 0; i < 100000 && out.write == 0; ++i)
        if (dispatcher.Flush(0) != 1) break;
      out.close = dispatcher.Close();
    }
    lm.Close();
    out.errors = callback.count(-1);
  }
  OVTCPIPPort::SetDNSSDFactoryForTesting(nullptr);
  out.disconnected = host.WaitForDisconnect(5000);
  out.received = printer.Received(tcpip_test::kSharedDataSocket);
  out.initialised = printer.Initialised();
  out.queues = shared.OpenedQueues();
  // What went wrong, if anything: the transactions other than reads, then the printer's log.
  for (const auto& q : host.requests())
    if (q.command != 3) out.trace += " C" + std::to_string(q.command) + "/" + std::to_string(q.length);
  out.trace += " |";
  for (const auto& e : printer.Log()) out.trace += " " + e;
  return out;
}

TEST(RemoteUSBJob, ReachesTheSharedPrinterThroughTheDispatcher) {
  const Bytes job = Pattern(200000);
  Outcome out;
  // Its own thread: the namespace stays with it and whatever it starts.
  std::thread([&] { out = PrintOverRemoteUSB(job); }).join();
  if (!out.skip.empty()) GTEST_SKIP() << out.skip;
  ASSERT_EQ(out.open, 0);
  EXPECT_EQ(out.info.ioType, 4);
  EXPECT_EQ(out.info.protocolClass, 2);  // 1284.4 over the shared printer
  EXPECT_EQ(out.write, 0);
  EXPECT_EQ(out.close, 0);
  EXPECT_EQ(out.queues, std::vector<std::string>{"px3"});
  EXPECT_TRUE(out.initialised);
  EXPECT_TRUE(out.received == job) << out.received.size() << " bytes;" << out.trace;
  EXPECT_TRUE(out.disconnected);
  EXPECT_EQ(out.errors, 0);
}

// A sharing host that stops reading or goes away in the middle of a job: Close ends by the
// cancel time-out (480 ticks) after the host's cancel, or at once when the host is gone.
struct BrokenHostOutcome {
  std::string skip;
  int32_t open = 1, write = 1;
  bool stalled = false;
  uint32_t took = 0;  // ticks from the cancel, or from the Close without one, to Close's end
  int errors = 0;
};

enum class Breakage { StopsReading, Vanishes };

BrokenHostOutcome JobOnABrokenSharingHost(const Bytes& job, Breakage breakage) {
  BrokenHostOutcome out;
  out.skip = tcpip_test::EnterPrivateNetwork();
  if (!out.skip.empty()) return out;
  std::atomic<int> writes{0};
  std::unique_ptr<tcpip_test::SharedUsbPrinter> shared;
  if (breakage == Breakage::StopsReading)
    shared = std::make_unique<tcpip_test::SharedUsbPrinter>(
        [&writes](const sim::RioServer::Request& q) { return q.command == 4 && writes.fetch_add(1) >= 20; });
  else
    shared = std::make_unique<tcpip_test::SharedUsbPrinter>(40);
  if (!shared->host.ok()) {
    out.skip = "no sharing host on " + std::string(tcpip_test::kPrivateIPv4);
    return out;
  }
  ScriptedNetService dnssd;
  dnssd.AddService(Printer("Shared PX-3", "_riousbprint._tcp.", {{"product", "(ORVEK PX-3)"}, {"rp", "px3"}},
                           tcpip_test::kPrivateIPv4, shared->host.port()));
  OVTCPIPPort::SetDNSSDFactoryForTesting(
      [&dnssd] { return std::make_unique<DNSHelper>(std::make_unique<ScriptedNetService>(dnssd.SharedScript())); });
  {
    plat::Value address = plat::Value::dictionary(plat::Mutability::Mutable);
    address.set(kIoplexAddressURIKey, plat::Value::string("dnssd://Shared%20PX-3._riousbprint._tcp.local./?bid"));
    address.set(kIoplexAddressManufacturerKey, plat::Value::string("ORVEK"));
    const plat::Value data = IoplexAddressCreateToDataRef(address);
    ovsim::RecordingErrorCallback callback;
    IoplexHLM lm(0, data.node(), nullptr, nullptr, ovsim::RecordingErrorCallback::Callback, callback.userData(),
                 nullptr, nullptr);
    IoplexH dispatcher(&lm);
    out.open = lm.IsReady() ? dispatcher.Open(0) : -99;
    if (out.open == 0) {
      std::atomic<uint32_t> cancelAt{0};
      std::thread canceller([&] {
        if (breakage != Breakage::StopsReading) return;
        for (int i = 0; i < 3000 && !shared->stall.stalled(); ++i) OVSleep(10);
        OVSleep(100);
        cancelAt = XTickCount();
        lm.SetCancel(1);
      });
      out.write = 0;
      for (size_t done = 0; done < job.size() && out.write == 0;) {
        long n = static_cast<long>(std::min<size_t>(100000, job.size() - done));
        out.write = dispatcher.Write(reinterpret_cast<const char*>(job.data() + done), &n);
        if (out.write == 1) out.write = 0;
        done += static_cast<size_t>(std::max(0L, n));
      }
      canceller.join();
      out.stalled = shared->stall.stalled();
      if (breakage == Breakage::Vanishes) cancelAt = XTickCount();
      dispatcher.Close();
      out.took = XTickCount() - cancelAt.load();
    }
    lm.Close();
    out.errors = callback.count(-1);
  }
  OVTCPIPPort::SetDNSSDFactoryForTesting(nullptr);
  return out;
}

TEST(RemoteUSBJob, CancelThenCloseOnAHostThatStopsReadingEndsAtTheCancelTimeOut) {
  const Bytes job = Pattern(8 << 20);
  BrokenHostOutcome out;
  std::thread([&] { out = JobOnABrokenSharingHost(job, Breakage::StopsReading); }).join();
  if (!out.skip.empty()) GTEST_SKIP() << out.skip;
  ASSERT_EQ(out.open, 0);
  EXPECT_TRUE(out.stalled);
  EXPECT_LE(out.took, 480u + 180);
}

TEST(RemoteUSBJob, AHostThatVanishesMidJobFailsItAndCloseEndsAtOnce) {
  const Bytes job = Pattern(8 << 20);
  BrokenHostOutcome out;
  std::thread([&] { out = JobOnABrokenSharingHost(job, Breakage::Vanishes); }).join();
  if (!out.skip.empty()) GTEST_SKIP() << out.skip;
  ASSERT_EQ(out.open, 0);
  EXPECT_NE(out.write, 0);
  EXPECT_GE(out.errors, 1);
  EXPECT_LE(out.took, 240u);
}

}  // namespace
