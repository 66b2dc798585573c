// Writes through the SBP-2 and PPDT units into the simulated printers, on the real clock.
// Small writes: transactions per second, bounded by the 10 ms spacing between a unit's
// transactions (about 100 a second). Large writes: MiB per second through one ORB each,
// the copy into the ORB's own buffer included.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "firewire_printer/printers.h"
#include "ioplex/firewire/match_port.h"
#include "ioplex/firewire/units.h"
#include "plat/firewire_sim.h"

namespace {

simfw::FwPrinterOptions Options() {
  simfw::FwPrinterOptions o;
  o.companyID = OVFWCompanyID();
  return o;
}

template <typename Printer, typename Unit>
struct Rig {
  Rig() {
    printer.setKeepData(false);
    printer.attach(*bus);
    plat::firewire::useBus(bus);
    const auto luns = plat::firewire::bus().services("IOFireWireSBP2LUN");
    if constexpr (std::is_same_v<Unit, OVFWSBP2>) {
      ok = unit.Initialize(luns.at(0), luns.at(1)) == 0;
    } else {
      ok = unit.Initialize(luns.at(0)) == 0;
    }
    ok = ok && unit.Open(-1) == 0;
  }
  ~Rig() {
    unit.Close(0);
    unit.Terminate();
    plat::firewire::useBus(nullptr);
  }
  std::shared_ptr<plat::firewire::SimBus> bus = std::make_shared<plat::firewire::SimBus>();
  Printer printer{Options()};
  Unit unit;
  bool ok = false;
};

template <typename Printer, typename Unit>
void Writes(benchmark::State& state) {
  Rig<Printer, Unit> rig;
  if (!rig.ok) {
    state.SkipWithError("the unit did not open");
    return;
  }
  const size_t size = static_cast<size_t>(state.range(0));
  const size_t header = std::is_same_v<Unit, OVFWPPDT> ? 4 : 0;
  std::vector<uint8_t> buffer(size + header, 0x5A);
  buffer[0] = header ? OVFWPPDT::kSend : 0x5A;
  for (auto _ : state) {
    int32_t length = static_cast<int32_t>(buffer.size());
    if (rig.unit.Write(buffer.data(), &length) != 0) {
      state.SkipWithError("write failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

BENCHMARK_TEMPLATE(Writes, simfw::SimSbp2Printer, OVFWSBP2)->Arg(64)->Arg(1 << 20)->UseRealTime()->MinTime(0.3);
BENCHMARK_TEMPLATE(Writes, simfw::SimPpdtPrinter, OVFWPPDT)->Arg(64)->Arg(1 << 20)->UseRealTime()->MinTime(0.3);

}  // namespace

BENCHMARK_MAIN();
