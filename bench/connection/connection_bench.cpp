// A kind-500 job through the connection interface into a fake host sink, on the real
// clock. Throttled to 40 MB/s (a USB 2.0 printer in practice): how busy the sink is kept,
// the host's CPU per MiB and how often Write answered 1. Unthrottled: the rate, as a
// regression figure. Cancel: from Cancel on a second thread to the return of a Write
// whose port write hangs. OV_BENCH_SMALL=1 shrinks the job for the smoke run.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "fake_host_procs/fake_host_procs.h"
#include "ioplex/address.h"
#include "plugin_host/ioplex_host.h"

namespace {

// Times whole jobs, and the end of a hung write, through the connection table of a host that is
// loaded once. Each iteration makes its own FakeHostProcs and Connection, opens, measures and
// closes, so opening and closing stay outside the reported time. The procs are declared before the
// Connection because it works through their context and table. Write and Flush answer 0 when done
// and 1 when they must be called again; anything else ends the job.
bool Small() {
  const char* s = std::getenv("OV_BENCH_SMALL");
  return s && *s && std::strcmp(s, "0") != 0;
}
// 16 pieces in the small run and 1024 in the full one. An unset or empty variable, or "0", means
// the full run.
int64_t JobBytes() { return Small() ? (4ll << 20) : (256ll << 20); }
constexpr size_t kPiece = 256 * 1024;  // what a driver hands over per Write
constexpr double kPrinterRate = 40e6;

// User plus system time of the whole process, so the work of every thread counts, the fake sink's
// included.
double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct Connection {
  ovsim::IoplexHost* host = nullptr;
  ovsim::IoplexInterface<IoplexConnectionTable> conn;
  // Kept as a member so that the node passed to Initialize outlives Open.
  plat::Value address;

  // Loaded at the first call and kept until exit. A failed load is kept too: each later Open then
  // returns false.
  static ovsim::IoplexHost* Host() {
    static std::unique_ptr<ovsim::IoplexHost> h = ovsim::IoplexHost::Load();
    return h.get();
  }
  bool Open(ovsim::FakeHostProcs& procs) {
    host = Host();
    if (!host) return false;
    conn = host->Connection();
    address = IoplexAddressCreateToDataRef(
        IoplexAddressCreate(4, plat::Value::string("PX-200"), plat::Value::string("10.0.0.9")));
    IoplexXPrnParameters p{};
    p.address = address.node();
    p.hostContext = procs.context();
    p.ioProcs = procs.table();
    if (conn.table->IoplexXPrnInitialize(conn.record, 500, &p) != 0) return false;
    return conn.table->IoplexXPrnOpen(conn.record) == 0;
  }
  void Close() {
    conn.table->IoplexXPrnClose(conn.record);
    conn.table->IoplexXPrnTerminate(conn.record);
  }
  // length goes in as the bytes offered and comes back as the bytes taken.
  int32_t Write(const uint8_t* data, long* length) {
    return conn.table->IoplexXPrnWrite(conn.record, reinterpret_cast<const char*>(data), length);
  }
  int32_t Flush() { return conn.table->IoplexXPrnFlush(conn.record, 0); }
};

// One job: returns false on a failure; counts the answers of 1.
bool RunJob(Connection& c, const std::vector<uint8_t>& piece, int64_t total, int64_t* answeredOne) {
  int64_t done = 0;
  while (done < total) {
    size_t offset = 0;
    const size_t n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(piece.size()), total - done));
    while (offset < n) {
      long length = static_cast<long>(n - offset);
      const int32_t r = c.Write(piece.data() + offset, &length);
      // An answer of 1 may still have taken bytes, so the offset moves either way. If 262144 are
      // offered and 100000 taken, the next call offers the remaining 162144.
      if (r == 1) ++*answeredOne;
      else if (r != 0) return false;
      offset += static_cast<size_t>(length);
    }
    done += static_cast<int64_t>(n);
  }
  for (int guard = 0; guard < 100000; ++guard) {
    const int32_t r = c.Flush();
    if (r == 0) return true;
    if (r != 1) return false;
    // Flush's answers of 1 join the same count as Write's.
    ++*answeredOne;
  }
  return false;
}

std::vector<uint8_t> Piece() {
  std::vector<uint8_t> v(kPiece);
  // 131 is odd, so each run of 256 bytes holds every value once: 7, 138, 13 and so on.
  for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<uint8_t>(i * 131 + 7);
  return v;
}

void Job(benchmark::State& state, double throttle) {
  const auto piece = Piece();
  const int64_t total = JobBytes();
  int64_t answeredOne = 0;
  double cpu = 0, wall = 0;
  for (auto _ : state) {
    ovsim::FakeHostProcs procs;
    procs.setIOMInfo(_IOMInfo{1, 0, 0, 0, {}});
    // The check below needs only the byte count, not the data.
    procs.setKeepData(false);
    procs.setThrottle(throttle);
    Connection c;
    if (!c.Open(procs)) {
      state.SkipWithError("open");
      return;
    }
    const double cpu0 = CpuSeconds();
    const auto t0 = std::chrono::steady_clock::now();
    const bool ok = RunJob(c, piece, total, &answeredOne);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    cpu += CpuSeconds() - cpu0;
    wall += seconds;
    c.Close();
    // Success from each call is not enough: the sink must also have received exactly total bytes.
    if (!ok || procs.bytesWritten() != static_cast<uint64_t>(total)) {
      state.SkipWithError("job incomplete");
      return;
    }
    state.SetIterationTime(seconds);
  }
  const double mib = static_cast<double>(total) * state.iterations() / (1 << 20);
  state.SetBytesProcessed(total * state.iterations());
  state.counters["cpu_ms_per_MiB"] = 1000 * cpu / mib;
  state.counters["write_answered_1"] = benchmark::Counter(static_cast<double>(answeredOne) / state.iterations());
  // Decimal megabytes, unlike the MiB used for the CPU figure.
  state.counters["MB_per_s"] = static_cast<double>(total) * state.iterations() / wall / 1e6;
  // The time the sink needs at its full rate over the time taken. 256 MiB at 40e6 bytes a second
  // need 6.71 s, so a wall time of 7 s gives about 0.96. Without a throttle there is no such rate
  // to divide by.
  if (throttle > 0)
    state.counters["sink_utilisation"] = (static_cast<double>(total) * state.iterations() / throttle) / wall;
}

void BM_Job_Throttled40MBps(benchmark::State& state) { Job(state, kPrinterRate); }
void BM_Job_Unthrottled(benchmark::State& state) { Job(state, 0); }

void BM_CancelToBlockedWriteReturn(benchmark::State& state) {
  const auto piece = Piece();
  std::vector<double> latencies;
  for (auto _ : state) {
    ovsim::FakeHostProcs procs;
    procs.setIOMInfo(_IOMInfo{1, 0, 0, 0, {}});
    procs.setKeepData(false);
    procs.setWritesBlock(true);
    Connection c;
    if (!c.Open(procs)) {
      state.SkipWithError("open");
      return;
    }
    // 0 stands for "Cancel not called". It stays so when no write blocks within 10 s, and the
    // iteration then fails below.
    std::atomic<int64_t> cancelled{0};
    std::thread b([&] {
      if (!procs.waitForBlockedWrite(std::chrono::seconds(10))) return;
      // Let thread A settle into its queue-full polling first.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      // Stamped before the call, so the latency includes Cancel itself.
      cancelled = std::chrono::steady_clock::now().time_since_epoch().count();
      c.conn.table->IoplexXPrnCancel(c.conn.record);
    });
    int32_t r = 0;
    for (int guard = 0; guard < 1000000; ++guard) {
      long length = static_cast<long>(piece.size());
      // The same piece is offered again whatever was taken, as only the return matters here. The
      // loop runs through 0 and 1 until the cancelled Write answers -1.
      r = c.Write(piece.data(), &length);
      if (r != 0 && r != 1) break;
    }
    // Taken before the join, so the other thread's ending is not measured.
    const int64_t returned = std::chrono::steady_clock::now().time_since_epoch().count();
    // Joined before Close, so that Cancel cannot still be using the record.
    b.join();
    c.Close();
    if (r != -1 || cancelled.load() == 0) {
      state.SkipWithError("cancel did not end the write");
      return;
    }
    const double ms = std::chrono::duration<double, std::milli>(
                          std::chrono::steady_clock::duration(returned - cancelled.load()))
                          .count();
    latencies.push_back(ms);
    state.SetIterationTime(ms / 1000);
  }
  double worst = 0, sum = 0;
  for (double l : latencies) {
    worst = std::max(worst, l);
    sum += l;
  }
  state.counters["latency_ms_mean"] = latencies.empty() ? 0 : sum / static_cast<double>(latencies.size());
  state.counters["latency_ms_max"] = worst;
}

}  // namespace

// One full job already takes about 6.7 s at this rate.
BENCHMARK(BM_Job_Throttled40MBps)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_Job_Unthrottled)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CancelToBlockedWriteReturn)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

BENCHMARK_MAIN();
