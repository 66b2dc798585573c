// Time to the complete list and CPU for 50 network printers on 127.0.1.1-50: our V3 list
// with status (one KXPC browse, then one SNMP fan-out), and the printing system's snmp
// backend given a private snmp.conf that names the same 50 agents. The agents answer on
// port 161, which needs the right to bind it; without it only our side runs (on a free port).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "ioplex/info_keys.h"
#include "ioplex/lists/builders.h"
#include "ioplex/net/kxpc_endpoint.h"
#include "ioplex/net/net_settings.h"
#include "ioplex/net/snmp_endpoint.h"
#include "ioplex/net/snmp_packet.h"
#include "kxpc_responder.h"
#include "plat/value.h"
#include "snmp_responder.h"

extern char** environ;

namespace {

constexpr int kPrinters = 50;
constexpr const char* kCupsSnmp = "/usr/lib/cups/backend/snmp";

std::string PrinterAddress(int i) { return "127.0.1." + std::to_string(i + 1); }
std::string Model(int i) { return "PX-" + std::to_string(100 + i); }

// User plus system time in seconds. RUSAGE_SELF sums all threads of this process; RUSAGE_CHILDREN
// counts a child only once it has been waited for.
double CpuSeconds(int who) {
  rusage u{};
  getrusage(who, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// 50 agents on one port: our status object, and what the printing system's backend asks
// (the device type, description, 1284 device ID and location).
class Agents {
 public:
  // Opens one UDP socket per printer address. The first bind that fails ends the constructor
  // without starting the thread, which leaves fds_ short and makes ok() false.
  explicit Agents(uint16_t port) {
    ::pipe(stop_);
    for (int i = 0; i < kPrinters; ++i) {
      const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(port);
      ::inet_pton(AF_INET, PrinterAddress(i).c_str(), &a.sin_addr);
      if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return;
      }
      // With port 0 the first bind takes a free port; its number is read back and the other 49
      // addresses bind the same one, so one port setting reaches every agent.
      if (port == 0) {
        socklen_t n = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
        port = ntohs(a.sin_port);
      }
      fds_.push_back(fd);
    }
    port_ = port;
    // Started last, when fds_ and port_ have their final values; Run can then read them without a
    // lock.
    thread_ = std::thread([this] { Run(); });
  }
  ~Agents() {
    // The byte makes poll return with the stop pipe readable, which ends Run. The join has to come
    // before the closes, because Run polls these descriptors until it returns.
    if (::write(stop_[1], "x", 1) != 1) {
    }
    if (thread_.joinable()) thread_.join();
    for (int fd : fds_) ::close(fd);
    ::close(stop_[0]);
    ::close(stop_[1]);
  }
  bool ok() const { return static_cast<int>(fds_.size()) == kPrinters; }
  uint16_t port() const { return port_; }

 private:
  void Run() {
    SNMPPacket packet;
    // Bounded by the stop pipe.
    for (;;) {
      // Slot 0 is the stop pipe and agent i sits in slot i + 1, the offset used when the results
      // are read below.
      std::vector<pollfd> p{{stop_[0], POLLIN, 0}};
      for (int fd : fds_) p.push_back({fd, POLLIN, 0});
      if (::poll(p.data(), p.size(), 1000) < 0) continue;
      if (p[0].revents) return;
      for (size_t i = 0; i < fds_.size(); ++i) {
        if (!(p[i + 1].revents & POLLIN)) continue;
        uint8_t buf[1500];
        sockaddr_storage from{};
        socklen_t n = sizeof from;
        const ssize_t got = ::recvfrom(fds_[i], buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &n);
        if (got <= 0 || packet.Decode(reinterpret_cast<const char*>(buf), static_cast<int>(got), 0) != 0) continue;
        const IoplexsnmpBinding* b = packet.GetBinding(0);
        // The text is copied into a string before the bindings are released, so oid stays valid
        // for the comparisons that follow.
        const std::string oid = b && b->text ? b->text : "";
        packet.ReleaseDecodeBindings();
        const ionet_test::Bytes request(buf, buf + got);
        ionet_test::Var v;
        const std::string model = Model(static_cast<int>(i));
        // rfind with position 0 is a prefix test, so a request for the column and one for a row
        // under it both match. The answer names row 1 in either case.
        if (oid.rfind("1.3.6.1.2.1.25.3.2.1.2", 0) == 0) {  // hrDeviceType: a printer
          v.oid = ionet_test::ParseOID("1.3.6.1.2.1.25.3.2.1.2.1");
          v.type = 0x06;
          v.value = ionet_test::BerOID(ionet_test::ParseOID("1.3.6.1.2.1.25.3.1.5"));
        } else if (oid.rfind(IoplexSNMPStatusOID().substr(0, 8), 0) == 0 && oid.find("1.2.2.1.1.1.4") != std::string::npos) {
          // This object is recognised by the first eight characters of its OID and a run of
          // numbers inside it, not by comparing the whole text.
          v = ionet_test::StringVar(IoplexSNMPStatusOID() + ".1", "@BDC ST\r\nST:04;\f");
        } else if (oid.rfind("1.3.6.1.4.1.2699.1.2.1.2.1.1.3", 0) == 0) {
          v = ionet_test::StringVar(oid, "MFG:ORVEK;MDL:" + model + ";CMD:ESCPL2;");
        } else if (oid.rfind("1.3.6.1.2.1.25.3.2.1.3", 0) == 0) {
          v = ionet_test::StringVar(oid, "ORVEK " + model);
        } else {
          // Any other object is answered with "Lab" under the name asked for, so these agents
          // never report an unknown object. An empty OID gets the system location instance.
          v = ionet_test::StringVar(oid.empty() ? "1.3.6.1.2.1.1.6.0" : oid, "Lab");
        }
        // 0xA2 is the SNMP response tag. The request ID is taken from the incoming bytes, because
        // a manager matches an answer to its question by it; both error fields are 0.
        const auto reply = ionet_test::BerMessage("public", 0xA2, ionet_test::RequestIdOf(request), 0, 0, {v});
        ::sendto(fds_[i], reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), n);
      }
    }
  }
  std::vector<int> fds_;
  int stop_[2] = {-1, -1};
  uint16_t port_ = 0;
  std::thread thread_;
};

// The models are the same Model(i) names that the responder and the agents report, so a discovered
// printer can be matched to its catalogue line.
plat::Value Catalogue() {
  plat::Value list = plat::Value::array();
  for (int i = 0; i < kPrinters; ++i) {
    plat::Value line = plat::Value::dictionary();
    line.set(kInfoPrinterName, plat::Value::string(Model(i)));
    line.set(kInfoInterface, plat::Value::string("8"));
    list.append(line);
  }
  plat::Value c = plat::Value::dictionary();
  c.set(kInfoPrinterList, list);
  return c;
}

// Runs the whole list call against responders in this same process, reached through changed
// service ports.
void BM_V3ListWithStatus(benchmark::State& state) {
  std::vector<sim::KxpcResponder::Printer> printers;
  for (int i = 0; i < kPrinters; ++i) {
    sim::KxpcResponder::Printer p;
    p.address = PrinterAddress(i);
    p.mac = {0x00, 0x80, 0x77, 0x01, 0x00, static_cast<uint8_t>(i)};
    p.model = Model(i);
    printers.push_back(p);
  }
  sim::KxpcResponder kxpc("127.0.0.10", printers);
  Agents agents(kIoplexSNMPPort);
  // Set up even when port 161 could be bound; it is used only when the first group is incomplete.
  Agents fallback(0);
  const Agents& used = agents.ok() ? agents : fallback;
  if (!kxpc.ok() || !used.ok()) {
    state.SkipWithError("loopback printers could not be set up");
    return;
  }
  // The ports and the browse destination must be in place before the list is created, as the call
  // itself takes no address or port for the printers.
  IoplexSetServicePort(kIoplexKXPCPort, kxpc.port());
  IoplexSetServicePort(kIoplexSNMPPort, used.port());
  in_addr browse{};
  ::inet_pton(AF_INET, "127.0.0.10", &browse);
  IoplexSetKXPCBrowseDestination(browse);
  const plat::Value catalogue = Catalogue();
  size_t listed = 0, withStatus = 0;
  double cpu = 0;
  for (auto _ : state) {
    // The responders run in this process too, so the CPU time of the agents' thread is part of
    // cpu_s.
    const double before = CpuSeconds(RUSAGE_SELF);
    const plat::Value list = CreateIoplexIListImmediateV3(catalogue, kInfoInterfaceTCPIP, 1, nullptr);
    cpu += CpuSeconds(RUSAGE_SELF) - before;
    listed = list.get(kInfoPrinterList).size();
    withStatus = 0;
    // Recounted from 0 in each pass; the counters below report the last list, while cpu_s is the
    // average over all passes.
    for (const plat::Value& e : list.get(kInfoPrinterList).items()) withStatus += e.contains(kInfoStatus) ? 1 : 0;
  }
  state.counters["printers"] = static_cast<double>(listed);
  state.counters["with_status"] = static_cast<double>(withStatus);
  state.counters["cpu_s"] = cpu / static_cast<double>(state.iterations());
  // Undone while kxpc and both agent groups still exist, so the settings do not go on naming ports
  // whose sockets are closed.
  IoplexSetServicePort(kIoplexKXPCPort, 0);
  IoplexSetServicePort(kIoplexSNMPPort, 0);
  IoplexSetKXPCBrowseDestination(std::nullopt);
}

void BM_CupsSnmpBackend(benchmark::State& state) {
  if (::access(kCupsSnmp, X_OK) != 0) {
    state.SkipWithError("no snmp backend");
    return;
  }
  // There is no fallback port here: the configuration written below gives the backend addresses
  // only, so the agents have to be on the standard port.
  Agents agents(kIoplexSNMPPort);
  if (!agents.ok()) {
    state.SkipWithError("port 161 cannot be bound here");
    return;
  }
  // The backend lists a printer once a print port answers: a raw port that takes connections.
  std::vector<int> rawPorts;
  for (int i = 0; i < kPrinters; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(9100);
    ::inet_pton(AF_INET, PrinterAddress(i).c_str(), &a.sin_addr);
    // Nobody accepts on these sockets. The kernel completes a connection from the listen backlog
    // by itself, which is enough for a port that only has to answer. A port that cannot be bound
    // is left out without ending the run.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 8) == 0) {
      rawPorts.push_back(fd);
    } else {
      ::close(fd);
    }
  }
  // The process ID in the name keeps two runs at the same time from sharing a configuration
  // directory.
  const std::string root = std::filesystem::temp_directory_path() / ("cups-snmp-" + std::to_string(::getpid()));
  std::filesystem::create_directories(root);
  {
    // The enclosing block closes the stream, so the file is complete on disk before the backend is
    // started.
    std::ofstream conf(root + "/snmp.conf");
    for (int i = 0; i < kPrinters; ++i) conf << "Address " << PrinterAddress(i) << "\n";
    conf << "Community public\nMaxRunTime 20\n" << (std::getenv("OV_BENCH_DEBUG") ? "DebugLevel 3\n" : "");
  }
  size_t lines = 0;
  double cpu = 0;
  for (auto _ : state) {
    int out[2];
    // Close-on-exec keeps both pipe ends out of the backend; the duplicate made as descriptor 1
    // does not carry the flag and becomes its standard output.
    if (::pipe2(out, O_CLOEXEC) != 0) break;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    const std::string serverRoot = "CUPS_SERVERROOT=" + root;
    // The backend's whole environment is this one variable, which points it at the private
    // directory; nothing is inherited from the benchmark.
    std::vector<char*> env{const_cast<char*>(serverRoot.c_str()), nullptr};
    char* argv[] = {const_cast<char*>(kCupsSnmp), nullptr};
    const double before = CpuSeconds(RUSAGE_CHILDREN);
    pid_t pid = -1;
    // After a failed start the write end is closed below with no child holding it, so the first
    // read returns 0 and the loop ends with no lines.
    if (posix_spawn(&pid, kCupsSnmp, &actions, nullptr, argv, env.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    // The list is complete at the 50th device line; the backend may go on until its run time.
    lines = 0;
    // Holds an unfinished line between reads, as a read may stop in the middle of one.
    std::string pending;
    char buf[4096];
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (lines < kPrinters && std::chrono::steady_clock::now() < deadline) {
      pollfd p{out[0], POLLIN, 0};
      // The 200 ms limit brings the loop back to the deadline check when the backend stays silent.
      if (::poll(&p, 1, 200) <= 0) continue;
      const ssize_t n = ::read(out[0], buf, sizeof buf);
      if (n <= 0) break;
      pending.append(buf, static_cast<size_t>(n));
      // Counts and removes each finished line: "a\nb\nc" adds 2 and leaves "c" for the next read.
      for (size_t at; (at = pending.find('\n')) != std::string::npos; pending.erase(0, at + 1)) ++lines;
    }
    // Stopping the backend is kept out of the time to the complete list.
    state.PauseTiming();
    // The check matters beyond the failed start itself: kill with -1 would signal every process
    // this user may signal.
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      int status = 0;
      ::waitpid(pid, &status, 0);
    }
    ::close(out[0]);
    // Read after waitpid, since the backend's CPU time is added to RUSAGE_CHILDREN only then.
    cpu += CpuSeconds(RUSAGE_CHILDREN) - before;
    state.ResumeTiming();
  }
  state.counters["printers"] = static_cast<double>(lines);
  state.counters["cpu_s"] = cpu / static_cast<double>(state.iterations());
  for (int fd : rawPorts) ::close(fd);
  std::filesystem::remove_all(root);
}

}  // namespace

// One pass each, in wall-clock time: most of the wait is for answers or for another process, which
// this thread's CPU time would not show.
BENCHMARK(BM_V3ListWithStatus)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_CupsSnmpBackend)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK_MAIN();
