// Time to the complete list and CPU for 50 network printers (5 with OV_BENCH_SMALL=1), all in
// a network namespace of the benchmark's own: our discovery session (list type 11 over TCP/IP
// with a catalogue naming every model: the KXPC browse), the V3 list with status (the browse,
// then an SNMP fan-out asking each printer found), the SNMP fan-out alone asking every printer
// its device ID, and the printing system's snmp backend listing the same agents from a private
// snmp.conf. The printers run in a child process, so each side's CPU is its own. Prints the
// ratios at the end. Where namespaces are refused it says so and measures nothing.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "ioplex/dnssd/mdns_client.h"
#include "ioplex/info_keys.h"
#include "ioplex/lists/builders.h"
#include "ioplex/lists/discovery_session.h"
#include "ioplex/lists/tcpip_multi.h"
#include "ioplex/net/net_settings.h"
#include "net_printers.h"
#include "plat/value.h"
#include "private_network.h"

using plat::Value;

namespace {

constexpr const char* kSnmpBackend = "/usr/lib/cups/backend/snmp";
// Bounds on one side's run: far beyond what either needs.
constexpr auto kBackendLimit = std::chrono::seconds(60);
constexpr auto kBackendExitGrace = std::chrono::seconds(3);
constexpr uint32_t kFanOutRetryTicks = 60, kFanOutTotalTicks = 900;

// A printer's SNMP agent answers one request at a time, each in this long, as a printer's own
// processor would (OV_BENCH_ANSWER_US; 0: at once).
constexpr int kAnswerMicroseconds = 1000;

int gPrinters = 50;

struct Side {
  bool ran = false;
  double wallMs = 0, cpuMs = 0;
  size_t listed = 0;
};
Side gSession, gV3, gFanOut, gBackend;

bool Small() {
  const char* s = std::getenv("OV_BENCH_SMALL");
  return s && *s && *s != '0';
}

double Ms(std::chrono::steady_clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }
double CpuMs(const rusage& u) {
  return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}
double SelfCpuMs() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return CpuMs(u);
}

Value Catalogue() {
  Value list = Value::array();
  for (int i = 0; i < gPrinters; ++i) {
    Value line = Value::dictionary();
    line.set(kInfoPrinterName, Value::string(discbench::PrinterModel(i)));
    line.set(kInfoInterface, Value::string("8"));
    line.set(kInfoPMInfo, Value::string("0"));
    line.set(kInfoDisplayName, Value::string(discbench::PrinterModel(i)));
    line.set(kInfoPMName, Value::string("PM"));
    list.append(line);
  }
  Value c = Value::dictionary();
  c.set(kInfoPrinterList, list);
  return c;
}

void Record(benchmark::State& state, Side& side, double wallMs, double cpuMs, size_t listed) {
  side.ran = true;
  side.wallMs = wallMs;
  side.cpuMs = cpuMs;
  side.listed = listed;
  state.counters["printers"] = static_cast<double>(listed);
  state.counters["cpu_ms"] = cpuMs;
  if (listed != static_cast<size_t>(gPrinters))
    state.SkipWithError(("listed " + std::to_string(listed) + " of " + std::to_string(gPrinters)).c_str());
}

// Open returns once the first pass has published: that result is the complete list.
void DiscoverySession(benchmark::State& state) {
  const Value catalogue = Catalogue();
  double wall = 0, cpu = 0;
  size_t listed = 0;
  for (auto _ : state) {
    IoplexXPrnInfoSearchRecordB record{};
    record.catalogue = catalogue.node();
    record.interfaces = kInfoInterfaceTCPIP;
    record.intervalSeconds = 3600;
    const double cpu0 = SelfCpuMs();
    const auto t0 = std::chrono::steady_clock::now();
    IoplexXPrnInfo session(11, &record);
    const Value list = session.IsValid() ? Value::share(session.GetList()) : Value();
    wall = Ms(std::chrono::steady_clock::now() - t0);
    cpu = SelfCpuMs() - cpu0;
    listed = list.get(kInfoPrinterList).size();
  }
  Record(state, gSession, wall, cpu, listed);
}

// The V3 list with status: the KXPC browse, then one SNMP fan-out asking each printer found.
void V3ListWithStatus(benchmark::State& state) {
  const Value catalogue = Catalogue();
  double wall = 0, cpu = 0;
  size_t listed = 0;
  for (auto _ : state) {
    const double cpu0 = SelfCpuMs();
    const auto t0 = std::chrono::steady_clock::now();
    const Value list = CreateIoplexIListImmediateV3(catalogue, kInfoInterfaceTCPIP, kIoplexInfoOptionV3Status, nullptr);
    wall = Ms(std::chrono::steady_clock::now() - t0);
    cpu = SelfCpuMs() - cpu0;
    listed = 0;
    for (const Value& e : list.get(kInfoPrinterList).items()) listed += e.contains(kInfoStatus) ? 1 : 0;
  }
  Record(state, gV3, wall, cpu, listed);
}

void SnmpFanOut(benchmark::State& state) {
  double wall = 0, cpu = 0;
  size_t listed = 0;
  for (auto _ : state) {
    Value entries = Value::array();
    for (int i = 0; i < gPrinters; ++i) {
      Value ips = Value::array();
      ips.append(Value::string(discbench::PrinterAddress(i)));
      Value e = Value::dictionary();
      e.set("IPList", ips);
      entries.append(e);
    }
    const double cpu0 = SelfCpuMs();
    const auto t0 = std::chrono::steady_clock::now();
    AppendInfoIoplexITCPIPMulti(IoplexITCPIPMulti::kDeviceID, entries, nullptr, kFanOutRetryTicks, kFanOutTotalTicks);
    wall = Ms(std::chrono::steady_clock::now() - t0);
    cpu = SelfCpuMs() - cpu0;
    listed = 0;
    for (int i = 0; i < gPrinters; ++i)
      listed += entries.at(i).get(kInfoDeviceID).str() == discbench::PrinterDeviceID(i) ? 1 : 0;
  }
  Record(state, gFanOut, wall, cpu, listed);
}

// The backend prints one "network" line per printer it found; the list is complete at the
// line of the last agent. Its CPU is read from its own exit (it stops by itself once every
// address is done; late it is told to).
void SnmpBackend(benchmark::State& state) {
  if (::access(kSnmpBackend, X_OK) != 0) {
    state.SkipWithError("no snmp backend at /usr/lib/cups/backend/snmp");
    return;
  }
  const std::filesystem::path root =
      std::filesystem::temp_directory_path() / ("discbench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(root);
  {
    std::ofstream conf(root / "snmp.conf");
    for (int i = 0; i < gPrinters; ++i) conf << "Address " << discbench::PrinterAddress(i) << "\n";
    conf << "Community public\nMaxRunTime 30\n";
    if (std::getenv("OV_BENCH_DEBUG")) conf << "DebugLevel 3\n";
  }
  double wall = 0, cpu = 0, exitMs = 0;
  std::set<std::string> found;
  for (auto _ : state) {
    found.clear();
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) {
      state.SkipWithError("pipe");
      break;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    const std::string serverRoot = "CUPS_SERVERROOT=" + root.string();
    char* env[] = {const_cast<char*>(serverRoot.c_str()), const_cast<char*>("PATH=/usr/bin:/bin"), nullptr};
    char* argv[] = {const_cast<char*>("snmp"), nullptr};
    pid_t pid = -1;
    const auto t0 = std::chrono::steady_clock::now();
    if (posix_spawn(&pid, kSnmpBackend, &actions, nullptr, argv, env) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    std::string pending;
    bool open = pid > 0;
    while (open && found.size() < static_cast<size_t>(gPrinters) &&
           std::chrono::steady_clock::now() - t0 < kBackendLimit) {
      pollfd p{out[0], POLLIN, 0};
      if (::poll(&p, 1, 200) <= 0) continue;
      char buf[4096];
      const ssize_t n = ::read(out[0], buf, sizeof buf);
      if (n <= 0) {
        open = false;
        break;
      }
      pending.append(buf, static_cast<size_t>(n));
      for (size_t at; (at = pending.find('\n')) != std::string::npos; pending.erase(0, at + 1)) {
        const std::string line = pending.substr(0, at);
        if (std::getenv("OV_BENCH_DEBUG")) std::fprintf(stderr, "backend: %s\n", line.c_str());
        // network socket://10.77.0.7 "make and model" "info" "device ID" "location"
        if (line.rfind("network ", 0) != 0) continue;
        const size_t host = line.find("://");
        if (host == std::string::npos) continue;
        const size_t stop = line.find_first_of(":/ ", host + 3);
        found.insert(line.substr(host + 3, stop - host - 3));
      }
    }
    wall = Ms(std::chrono::steady_clock::now() - t0);
    state.PauseTiming();
    if (pid > 0) {
      rusage u{};
      int status = 0;
      pid_t done = 0;
      // The smoke run does not wait for the backend's last idle wait.
      const auto grace = std::chrono::steady_clock::now() + (Small() ? std::chrono::seconds(0) : kBackendExitGrace);
      while ((done = ::wait4(pid, &status, WNOHANG, &u)) == 0 && std::chrono::steady_clock::now() < grace)
        ::usleep(5000);
      if (done == 0) {
        ::kill(pid, SIGTERM);
        done = ::wait4(pid, &status, 0, &u);
      }
      exitMs = Ms(std::chrono::steady_clock::now() - t0);
      cpu = CpuMs(u);
    }
    ::close(out[0]);
    state.ResumeTiming();
  }
  std::filesystem::remove_all(root);
  state.counters["exit_ms"] = exitMs;
  Record(state, gBackend, wall, cpu, found.size());
}

void Ratio(const char* what, const Side& ours) {
  const size_t all = static_cast<size_t>(gPrinters);
  if (!ours.ran || !gBackend.ran || ours.listed != all || gBackend.listed != all || gBackend.wallMs <= 0) {
    std::printf("%-18s no ratio: a side did not run or list every printer\n", what);
    return;
  }
  std::printf("%-18s %8.1f ms  %7.1f ms CPU   backend %8.1f ms  %7.1f ms CPU   ratio time %.3g  CPU %.3g\n", what,
              ours.wallMs, ours.cpuMs, gBackend.wallMs, gBackend.cpuMs, ours.wallMs / gBackend.wallMs,
              gBackend.cpuMs > 0 ? ours.cpuMs / gBackend.cpuMs : 0.0);
}

}  // namespace

int main(int argc, char** argv) {
  gPrinters = Small() ? 5 : 50;
  // Before any thread: the namespace and the printers' fork take a single-threaded process.
  const std::string refused = discbench::EnterPrivateNetwork();
  if (!refused.empty()) {
    std::printf("printer_discovery_bench: skipped: %s\n", refused.c_str());
    return 0;
  }
  const char* answer = std::getenv("OV_BENCH_ANSWER_US");
  const std::chrono::microseconds answerTime(answer ? std::atoi(answer) : kAnswerMicroseconds);
  discbench::NetPrinters printers(gPrinters, answerTime);
  if (!printers.ok()) {
    std::printf("printer_discovery_bench: skipped: %s\n", printers.error().c_str());
    return 0;
  }
  in_addr browse{};
  ::inet_pton(AF_INET, discbench::kBrowseAddress, &browse);
  IoplexSetKXPCBrowseDestination(browse);
  // No DNS-SD daemon lives in the namespace: the session browses KXPC alone.
  IoplexSetFacadeFactoryForTesting([](const char*) { return std::unique_ptr<mDNSClient>(); });

  benchmark::Initialize(&argc, argv);
  const std::string n = "/" + std::to_string(gPrinters);
  using Run = void (*)(benchmark::State&);
  const std::pair<const char*, Run> runs[] = {
      {"DiscoverySession", DiscoverySession},
      {"V3ListWithStatus", V3ListWithStatus},
      {"SnmpFanOut", SnmpFanOut},
      {"SnmpBackend", SnmpBackend}};
  for (const auto& [name, fn] : runs) {
    // The smoke run keeps to one KXPC browse (5 s each); the V3 list's parts run there too.
    if (Small() && fn == V3ListWithStatus) continue;
    benchmark::RegisterBenchmark((name + n).c_str(), fn)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  std::printf("\n%d printers, ours beside the snmp backend (time to the complete list):\n", gPrinters);
  Ratio("discovery session", gSession);
  if (gV3.ran) Ratio("V3 list, status", gV3);
  Ratio("SNMP fan-out", gFanOut);
  IoplexSetFacadeFactoryForTesting({});
  IoplexSetKXPCBrowseDestination(std::nullopt);
  return 0;
}
