/*
 * Holds the data handling common to both simulated printers, and the printer with separate data
 * and status units. A write passes from DataTarget to Sink, which applies the accept plan, the
 * reset trigger and the false residual in that order; reads of queued replies go through Give.
 * StatusTarget answers from its own text and log. Test settings and results meet in the shared
 * knobs, whose mutex Sink takes itself, while Log and Give expect the caller to hold it.
 */
#include <algorithm>

#include "firewire_printer/printers.h"
#include "firewire_printer/rom_builder.h"
#include "fw_target.h"

namespace simfw {

using plat::firewire::SimAnswer;
using plat::firewire::SimCommand;
using plat::firewire::SimTarget;


SimFwPrinterBase::~SimFwPrinterBase() = default;

void SimFwPrinterBase::setAcceptPlan(std::vector<uint32_t> bytesPerOrb) {
  std::lock_guard lk(knobs_->mu);
  knobs_->plan.assign(bytesPerOrb.begin(), bytesPerOrb.end());
}

void SimFwPrinterBase::setSilent(bool on) {
  {
    std::lock_guard lk(knobs_->mu);
    knobs_->silent = on;
  }
  // Runs without the lock, since commands looked at again need the mutex.
  if (!on) {
    for (auto& u : units_) u->changed();  // held commands are looked at again
  }
}

void SimFwPrinterBase::setLoginBusy(uint32_t count) { Set(knobs_->loginBusy, count); }
void SimFwPrinterBase::setLoginSilent(bool on) { Set(knobs_->loginSilent, on); }
void SimFwPrinterBase::setLogoutSilent(bool on) { Set(knobs_->logoutSilent, on); }
void SimFwPrinterBase::setKeepData(bool on) { Set(knobs_->keep, on); }
uint64_t SimFwPrinterBase::receivedCount() const { return Get(knobs_->count); }
void SimFwPrinterBase::reportResidualOnce(uint32_t residual) {
  std::lock_guard lk(knobs_->mu);
  knobs_->bogus = true;
  knobs_->bogusResidual = residual;
}
// The limit is compared with the total received so far, not counted from this call: with 500 bytes
// received and a limit of 400, the next write resets the bus. Zero disarms it.
void SimFwPrinterBase::resetBusAfter(uint64_t bytes, bool reconnect) {
  std::lock_guard lk(knobs_->mu);
  knobs_->resetAt = bytes;
  knobs_->resetReconnect = reconnect;
}
std::vector<uint8_t> SimFwPrinterBase::received() const { return Get(knobs_->received); }
std::vector<LoggedCommand> SimFwPrinterBase::commands() const { return Get(knobs_->log); }
uint32_t SimFwPrinterBase::taskSetAborts() const { return Get(knobs_->aborts); }

void SimFwPrinterBase::Log(const SimCommand& c, const SimAnswer& a) {
  // Turning off keep stops this log as well as the stored data, so long runs do not grow.
  if (knobs_->keep) knobs_->log.push_back({c.commandBlock, c.length, a.residual, c.fromTarget()});
}

SimAnswer SimFwPrinterBase::Sink(SimTarget& t, const SimCommand& c) {
  bool reset = false, reconnect = true;
  SimAnswer a;
  {
    std::lock_guard lk(knobs_->mu);
    if (knobs_->silent) return Held();
    uint32_t take = c.length;
    // Each write uses up one plan entry, even a write that then triggers the reset; an entry of 0
    // takes nothing.
    if (!knobs_->plan.empty()) {
      take = std::min(take, knobs_->plan.front());
      knobs_->plan.pop_front();
    }
    // The write that reaches the limit is dropped whole: not stored, counted or logged. With a
    // limit of 1000, 900 received and 200 arriving, the count stays 900. Clearing resetAt makes
    // the trigger fire once.
    if (knobs_->resetAt && knobs_->count + take >= knobs_->resetAt) {
      knobs_->resetAt = 0;
      reset = true;
      reconnect = knobs_->resetReconnect;
    } else {
      if (c.data && knobs_->keep) knobs_->received.insert(knobs_->received.end(), c.data, c.data + take);
      knobs_->count += take;
      a.residual = c.length - take;
      // Only the reported residual is false; the data and the count above reflect what was really
      // taken.
      if (knobs_->bogus) {
        knobs_->bogus = false;
        a.residual = knobs_->bogusResidual;
      }
      Log(c, a);
    }
  }
  if (reset) {
    // Asked for after the lock is released, because login() and loginEnded() take the same mutex.
    t.requestBusReset(reconnect);
    return Held();
  }
  return a;
}

// The caller holds the knobs' mutex. Bytes handed out leave the queue, and the rest waits for the
// next read: with 10 queued, a read of 4 has residual 0, then a read of 8 gets 6 and has residual
// 2.
SimAnswer SimFwPrinterBase::Give(const SimCommand& c, std::deque<uint8_t>& from) {
  const uint32_t n = static_cast<uint32_t>(std::min<size_t>(c.length, from.size()));
  for (uint32_t i = 0; i < n && c.data; ++i) c.data[i] = from[i];
  from.erase(from.begin(), from.begin() + n);
  SimAnswer a;
  a.residual = c.length - n;
  Log(c, a);
  return a;
}

class SimSbp2Printer::DataTarget final : public FwTarget {
 public:
  DataTarget(SimSbp2Printer& p) : FwTarget(p.knobs_), p_(p) {}
  SimAnswer command(const SimCommand& c) override {
    if (c.commandBlock.size() < 12) return Rejected(c.length);
    // No lock is held here because Sink takes it; the reply branch below must lock for Give.
    if (c.commandBlock[0] == 0x02 && !c.fromTarget()) return p_.Sink(*this, c);
    if (c.commandBlock[0] == 0x03 && c.fromTarget()) {
      std::lock_guard lk(k_->mu);
      if (k_->silent) return Held();
      return p_.Give(c, replies);
    }
    return Rejected(c.length);
  }
  std::deque<uint8_t> replies;  // under the knobs' mutex

 private:
  SimSbp2Printer& p_;
};

// Shares the login, logout and abort knobs through FwTarget, but obeys its own silent flag and
// keeps its own log, so setSilent() and setKeepData() do not affect status reads.
class SimSbp2Printer::StatusTarget final : public FwTarget {
 public:
  StatusTarget(SimSbp2Printer& p) : FwTarget(p.knobs_) {}
  SimAnswer command(const SimCommand& c) override {
    std::lock_guard lk(k_->mu);
    if (silent) return Held();
    if (c.commandBlock.size() < 12 || c.commandBlock[0] != 0x03 || !c.fromTarget()) return Rejected(c.length);
    log.push_back({c.commandBlock, c.length, 0, true});
    std::deque<uint8_t> none;
    // An empty read succeeds with its whole length as residual.
    if (emptyReads) {
      --emptyReads;
      SimAnswer a;
      a.residual = c.length;
      log.back().residual = a.residual;
      return a;
    }
    // The text is copied, not used up, so each read starts at its beginning: 20 bytes of text give
    // a read of 64 residual 44, and a read of 8 gets the first 8 every time.
    std::deque<uint8_t> text(status.begin(), status.end());
    const uint32_t n = static_cast<uint32_t>(std::min<size_t>(c.length, text.size()));
    for (uint32_t i = 0; i < n && c.data; ++i) c.data[i] = text[i];
    SimAnswer a;
    a.residual = c.length - n;
    log.back().residual = a.residual;
    return a;
  }
  std::string status;
  uint32_t emptyReads = 0;
  bool silent = false;
  std::vector<LoggedCommand> log;
};

SimSbp2Printer::SimSbp2Printer(FwPrinterOptions options) : options_(std::move(options)) {
  dataTarget_ = std::make_shared<DataTarget>(*this);
  statusTarget_ = std::make_shared<StatusTarget>(*this);
}

void SimSbp2Printer::attach(plat::firewire::SimBus& bus, bool withDataUnit) {
  // The ROM lists both logical units whatever withDataUnit says; the flag only decides which units
  // are added to the node.
  node_ = bus.addNode(options_.guid, BuildPrinterRom({options_.guid, options_.companyID, false, options_.deviceID}));
  for (uint32_t lun = withDataUnit ? 0 : 1; lun < 2; ++lun) {
    auto unit = node_->addUnit(UnitProperties(options_, lun, 0x5029, 0x5029),
                               lun == 0 ? std::static_pointer_cast<SimTarget>(dataTarget_)
                                        : std::static_pointer_cast<SimTarget>(statusTarget_));
    (lun == 0 ? data_ : status_) = unit;
    units_.push_back(unit);
  }
}

void SimSbp2Printer::queueReply(const std::string& bytes) {
  {
    std::lock_guard lk(knobs_->mu);
    dataTarget_->replies.insert(dataTarget_->replies.end(), bytes.begin(), bytes.end());
  }
  // Before attach(), or without a data unit, the reply just stays queued.
  if (data_) data_->changed();
}

// Replaces both the text and any empty reads still left from an earlier call.
void SimSbp2Printer::setStatusText(const std::string& text, uint32_t emptyReads) {
  std::lock_guard lk(knobs_->mu);
  statusTarget_->status = text;
  statusTarget_->emptyReads = emptyReads;
}

void SimSbp2Printer::setStatusSilent(bool on) {
  {
    std::lock_guard lk(knobs_->mu);
    statusTarget_->silent = on;
  }
  if (status_) status_->changed();
}

std::vector<LoggedCommand> SimSbp2Printer::statusCommands() const { return Get(statusTarget_->log); }

}  // namespace simfw
