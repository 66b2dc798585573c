// A print job through the TCP/IP handler, the link manager, the built-in TCP/IP module and
// port to a loopback sink that discards, against writing the same bytes straight to a
// socket on that sink; with a printer agent that answers at once and one that takes 500 ms
// per answer. Reports the ratio and CPU per MiB. OV_BENCH_SMALL=1 shrinks the job.
// The throttled cases give the sink a gigabit printer's pace (117 MB/s) and report how much
// of it the job used, from the first byte the sink received to the last, with the open
// check's time (the status asked before the first byte) apart; once more with a job cancel
// type set, so that status is asked during the job.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "fake_host_procs/fake_host_procs.h"
#include "ioplex/address.h"
#include "ioplex/net/net_settings.h"
#include "ioplex/net/snmp_endpoint.h"
#include "ioplex/ports/link_manager.h"
#include "ioplex/tcpip/tcpip_handler.h"
#include "ioplex/tcpip/tcpip_port.h"
#include "snmp_responder.h"

namespace {
using namespace ionet_test;

bool Small() {
  const char* s = std::getenv("OV_BENCH_SMALL");
  return s && *s && std::strcmp(s, "0") != 0;
}
int64_t JobBytes() { return Small() ? (8ll << 20) : (256ll << 20); }
constexpr long kPiece = 256 * 1024;

double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

using Clock = std::chrono::steady_clock;
constexpr double kPrinterBytesPerSecond = 117e6;

// Accepts connections one after another and throws the bytes away; throttled, it takes
// them no faster than bytesPerSecond and notes when the first and the last arrived.
class Sink {
 public:
  explicit Sink(double bytesPerSecond = 0) : rate_(bytesPerSecond) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 4);
    socklen_t n = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      static char buf[1 << 16];
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        const int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) continue;
        int64_t got = 0;
        Clock::time_point first{}, last{};
        for (;;) {
          const ssize_t n = ::recv(c, buf, sizeof buf, 0);
          if (n <= 0) break;
          last = Clock::now();
          if (got == 0) first = last;
          got += n;
          // The pace of a printer on gigabit Ethernet: sleep until these bytes are due.
          if (rate_ > 0) std::this_thread::sleep_until(first + std::chrono::duration_cast<Clock::duration>(
                                                                    std::chrono::duration<double>(got / rate_)));
        }
        ::close(c);
        {
          std::lock_guard l(m_);
          bytes_ = got;
          first_ = first;
          last_ = last;
          ++done_;
        }
      }
    });
  }
  ~Sink() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  uint16_t port() const { return port_; }
  // Waits (bounded, real time) for the connection count to reach n.
  bool WaitDone(int n) {
    for (int i = 0; i < 60000; ++i) {
      {
        std::lock_guard l(m_);
        if (done_ >= n) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }
  // Of the last connection: bytes, first and last arrival.
  int64_t bytes() {
    std::lock_guard l(m_);
    return bytes_;
  }
  Clock::time_point first() {
    std::lock_guard l(m_);
    return first_;
  }
  Clock::time_point last() {
    std::lock_guard l(m_);
    return last_;
  }
  // The share of the sink's pace the last connection used.
  double Utilisation() {
    std::lock_guard l(m_);
    const double span = std::chrono::duration<double>(last_ - first_).count();
    return span > 0 && rate_ > 0 ? bytes_ / span / rate_ : 0;
  }

 private:
  const double rate_;
  std::mutex m_;
  int64_t bytes_ = 0;
  Clock::time_point first_{}, last_{};
  int done_ = 0;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

Responder::Handler Agent(int delayMs, std::atomic<int>* statusAsked = nullptr) {
  return [delayMs, statusAsked](const Bytes& req) {
    if (delayMs) std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
    const Bytes statusOID = BerOID(ParseOID(IoplexSNMPStatusOID()));
    const bool status = std::search(req.begin(), req.end(), statusOID.begin() + 2, statusOID.end()) != req.end();
    if (status && statusAsked) ++*statusAsked;
    const Var v = status ? StringVar(IoplexSNMPStatusOID() + ".1", "@BDC ST\r\nST:04;\f")
                         : StringVar(IoplexSNMPDeviceIDOID() + ".1", "MFG:ORVEK;MDL:PX-200;");
    return std::vector<Responder::Reply>{{BerMessage("public", 0xA2, RequestIdOf(req), 0, 0, {v}), false}};
  };
}

void ThroughHandler(benchmark::State& state) {
  Sink sink;
  Responder agent(AF_INET, Agent(static_cast<int>(state.range(0))));
  IoplexSetServicePort(kIoplexSNMPPort, agent.port());
  IoplexSetServicePort(kIoplexRawPort, sink.port());
  std::vector<char> piece(kPiece, 'x');
  ovsim::RecordingErrorCallback callback;
  double cpu = 0;
  for (auto _ : state) {
    plat::Value a = plat::Value::dictionary(plat::Mutability::Mutable);
    a.set(kIoplexAddressURIKey, plat::Value::string("socket://127.0.0.1"));
    a.set(kOVResolvedNativeTypeKey, plat::Value::integer(kIoplexNativeSocket));
    const plat::Value data = IoplexAddressCreateToDataRef(a);
    IoplexHLM lm(0, data.node(), nullptr, nullptr, ovsim::RecordingErrorCallback::Callback, callback.userData(),
                 nullptr, nullptr);
    _IOMInfo d{};
    const double c0 = CpuSeconds();
    if (lm.Open(&d) != 0) {
      state.SkipWithError("open failed");
      break;
    }
    IoplexHTCPIP handler(&lm, &d);
    handler.Open(0);
    for (int64_t done = 0; done < JobBytes(); done += kPiece) {
      long n = kPiece;
      if (handler.Write(piece.data(), &n) != 0) {
        state.SkipWithError("write failed");
        break;
      }
    }
    handler.Flush(0);
    handler.Close();
    lm.Close();
    cpu += CpuSeconds() - c0;
  }
  IoplexSetServicePort(kIoplexSNMPPort, 0);
  IoplexSetServicePort(kIoplexRawPort, 0);
  const double mib = static_cast<double>(JobBytes()) / (1 << 20) * state.iterations();
  state.SetBytesProcessed(JobBytes() * state.iterations());
  state.counters["cpu_ms_per_MiB"] = mib > 0 ? cpu * 1000 / mib : 0;
}

void StraightToSocket(benchmark::State& state) {
  Sink sink;
  std::vector<char> piece(kPiece, 'x');
  double cpu = 0;
  for (auto _ : state) {
    const double c0 = CpuSeconds();
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(sink.port());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      state.SkipWithError("connect failed");
      ::close(fd);
      break;
    }
    for (int64_t done = 0; done < JobBytes();) {
      const ssize_t n = ::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL);
      if (n <= 0) break;
      done += n;
    }
    ::shutdown(fd, SHUT_WR);
    ::close(fd);
    cpu += CpuSeconds() - c0;
  }
  const double mib = static_cast<double>(JobBytes()) / (1 << 20) * state.iterations();
  state.SetBytesProcessed(JobBytes() * state.iterations());
  state.counters["cpu_ms_per_MiB"] = mib > 0 ? cpu * 1000 / mib : 0;
}

// CPU per MiB of the plain socket on the throttled sink, for the ratios below.
double gStraightCpuPerMiB = 0;

void ThrottledStraightToSocket(benchmark::State& state) {
  Sink sink(kPrinterBytesPerSecond);
  std::vector<char> piece(kPiece, 'x');
  double cpu = 0, utilisation = 0;
  int connections = 0;
  for (auto _ : state) {
    const double c0 = CpuSeconds();
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(sink.port());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      state.SkipWithError("connect failed");
      ::close(fd);
      break;
    }
    for (int64_t done = 0; done < JobBytes();) {
      const ssize_t n = ::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL);
      if (n <= 0) break;
      done += n;
    }
    ::shutdown(fd, SHUT_WR);
    ::close(fd);
    cpu += CpuSeconds() - c0;
    sink.WaitDone(++connections);
    utilisation = sink.Utilisation();
  }
  const double mib = static_cast<double>(JobBytes()) / (1 << 20) * state.iterations();
  state.SetBytesProcessed(JobBytes() * state.iterations());
  gStraightCpuPerMiB = mib > 0 ? cpu * 1000 / mib : 0;
  state.counters["cpu_ms_per_MiB"] = gStraightCpuPerMiB;
  state.counters["utilisation"] = utilisation;
}

// Arguments: the printer agent's delay per answer in ms; 1 for a job cancel type (status
// asked every 240 ticks while the job runs, so that job is four times as long to see some).
void ThrottledThroughHandler(benchmark::State& state) {
  Sink sink(kPrinterBytesPerSecond);
  std::atomic<int> statusAsked{0};
  Responder agent(AF_INET, Agent(static_cast<int>(state.range(0)), &statusAsked));
  const bool jobCancel = state.range(1) != 0;
  const int64_t jobBytes = JobBytes() * (jobCancel ? 4 : 1);
  IoplexSetServicePort(kIoplexSNMPPort, agent.port());
  IoplexSetServicePort(kIoplexRawPort, sink.port());
  std::vector<char> piece(kPiece, 'x');
  ovsim::RecordingErrorCallback callback;
  double cpu = 0, utilisation = 0, openCheck = 0;
  int connections = 0;
  for (auto _ : state) {
    plat::Value a = plat::Value::dictionary(plat::Mutability::Mutable);
    a.set(kIoplexAddressURIKey, plat::Value::string("socket://127.0.0.1"));
    a.set(kOVResolvedNativeTypeKey, plat::Value::integer(kIoplexNativeSocket));
    if (jobCancel) a.set(kIoplexAddressAttributeKey, plat::Value::string("10"));
    const plat::Value data = IoplexAddressCreateToDataRef(a);
    IoplexHLM lm(0, data.node(), nullptr, nullptr, ovsim::RecordingErrorCallback::Callback, callback.userData(),
                 nullptr, nullptr);
    if (jobCancel) {
      const uint8_t jh[] = {'J', 'H', 7, 0, 1, 2, 3, 4, 5, 6, 7};
      lm.SetupJobCancelCommand(jh);
    }
    _IOMInfo d{};
    const double c0 = CpuSeconds();
    const Clock::time_point start = Clock::now();
    if (lm.Open(&d) != 0) {
      state.SkipWithError("open failed");
      break;
    }
    IoplexHTCPIP handler(&lm, &d);
    handler.Open(0);
    for (int64_t done = 0; done < jobBytes; done += kPiece) {
      long n = kPiece;
      if (handler.Write(piece.data(), &n) != 0) {
        state.SkipWithError("write failed");
        break;
      }
    }
    handler.Flush(0);
    handler.Close();
    lm.Close();
    cpu += CpuSeconds() - c0;
    sink.WaitDone(++connections);
    utilisation = sink.Utilisation();
    openCheck = std::chrono::duration<double, std::milli>(sink.first() - start).count();
  }
  IoplexSetServicePort(kIoplexSNMPPort, 0);
  IoplexSetServicePort(kIoplexRawPort, 0);
  const double mib = static_cast<double>(jobBytes) / (1 << 20) * state.iterations();
  const double cpuPerMiB = mib > 0 ? cpu * 1000 / mib : 0;
  state.SetBytesProcessed(jobBytes * state.iterations());
  state.counters["cpu_ms_per_MiB"] = cpuPerMiB;
  state.counters["cpu_ratio"] = gStraightCpuPerMiB > 0 ? cpuPerMiB / gStraightCpuPerMiB : 0;
  state.counters["utilisation"] = utilisation;
  state.counters["open_check_ms"] = openCheck;
  state.counters["status_asked"] = statusAsked.load();
}

}  // namespace

BENCHMARK(StraightToSocket)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
// Argument: the printer agent's delay per answer in ms.
BENCHMARK(ThroughHandler)->Arg(0)->Arg(500)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(ThrottledStraightToSocket)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
// Arguments: the agent's delay per answer in ms, a job cancel type (1) or none (0).
BENCHMARK(ThrottledThroughHandler)
    ->Args({0, 0})
    ->Args({500, 0})
    ->Args({0, 1})
    ->Args({500, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);
BENCHMARK_MAIN();
