// FireWire printers on the simulated bus.
//  - SimSbp2Printer: logical unit 0 takes print data (command 0x02) and gives replies (0x03),
//    logical unit 1 gives status text (0x03).
//  - SimPpdtPrinter: one logical unit; queue 0 connects the "ORVEK-CTRL" and "ORVEK-DATA"
//    services and hands out their queue IDs; the data service takes print data, the control
//    service takes commands and gives replies.
// Both take data by an accept plan (bytes per ORB, the rest left as residual), can be silent
// (hold every ORB), busy at login, and reset the bus once a byte count is reached.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "plat/firewire_sim.h"

namespace simfw {

struct LoggedCommand {
  std::vector<uint8_t> block;
  uint32_t length = 0;
  uint32_t residual = 0;
  bool fromTarget = false;
};

// What both printers share: the data sink and its knobs.
class SimFwPrinterBase {
 public:
  virtual ~SimFwPrinterBase();
  std::shared_ptr<plat::firewire::SimNode> node() const { return node_; }
  void setAcceptPlan(std::vector<uint32_t> bytesPerOrb);  // then everything
  void setSilent(bool on);                               // hold every command
  void setLoginBusy(uint32_t count);                     // the next count logins answer busy
  void setLoginSilent(bool on);
  void setLogoutSilent(bool on);
  void resetBusAfter(uint64_t bytes, bool reconnect = true);  // once
  void reportResidualOnce(uint32_t residual);
  void setKeepData(bool on);  // off: data is counted, not kept (long runs)
  uint64_t receivedCount() const;  // the next write reports this, whatever it took
  std::vector<uint8_t> received() const;
  std::vector<LoggedCommand> commands() const;
  uint32_t taskSetAborts() const;

 protected:
  struct Knobs {
    mutable std::mutex mu;
    std::deque<uint32_t> plan;
    bool silent = false;
    uint32_t loginBusy = 0;
    bool loginSilent = false;
    bool logoutSilent = false;
    uint64_t resetAt = 0;
    bool resetReconnect = true;
    std::vector<uint8_t> received;
    std::vector<LoggedCommand> log;
    uint32_t aborts = 0;
    bool keep = true;
    uint64_t count = 0;
    bool bogus = false;
    uint32_t bogusResidual = 0;
  };
  // A knob or a count, under the knobs' mutex.
  template <class T, class V>
  void Set(T& field, V&& value) {
    std::lock_guard lk(knobs_->mu);
    field = std::forward<V>(value);
  }
  template <class T>
  T Get(const T& field) const {
    std::lock_guard lk(knobs_->mu);
    return field;
  }
  // Takes print data from a command: accept plan, reset trigger; fills the answer.
  plat::firewire::SimAnswer Sink(plat::firewire::SimTarget& t, const plat::firewire::SimCommand& c);
  plat::firewire::SimAnswer Give(const plat::firewire::SimCommand& c, std::deque<uint8_t>& from);
  void Log(const plat::firewire::SimCommand& c, const plat::firewire::SimAnswer& a);
  std::shared_ptr<Knobs> knobs_ = std::make_shared<Knobs>();
  std::shared_ptr<plat::firewire::SimNode> node_;
  std::vector<std::shared_ptr<plat::firewire::SimUnit>> units_;
  friend class FwTarget;
};

struct FwPrinterOptions {
  uint64_t guid = 0x0011223344556677ull;
  uint32_t companyID = 0;
  std::string deviceID = "MFG:Orvek;CMD:ORVEKSCRIPT;MDL:Model FW-1;CLS:PRINTER;";
  uint32_t firmwareRevision = 0x0100;
};

class SimSbp2Printer : public SimFwPrinterBase {
 public:
  explicit SimSbp2Printer(FwPrinterOptions options);
  // Adds the node and both units to the bus (the units' GUID only on the node entry);
  // without the data unit, only logical unit 1.
  void attach(plat::firewire::SimBus& bus, bool withDataUnit = true);
  std::shared_ptr<plat::firewire::SimUnit> dataUnit() const { return data_; }
  std::shared_ptr<plat::firewire::SimUnit> statusUnit() const { return status_; }
  void queueReply(const std::string& bytes);
  // Each status read gives this text; the first emptyReads reads give nothing.
  void setStatusText(const std::string& text, uint32_t emptyReads = 0);
  void setStatusSilent(bool on);
  std::vector<LoggedCommand> statusCommands() const;

 private:
  class DataTarget;
  class StatusTarget;
  FwPrinterOptions options_;
  std::shared_ptr<plat::firewire::SimUnit> data_, status_;
  std::shared_ptr<DataTarget> dataTarget_;
  std::shared_ptr<StatusTarget> statusTarget_;
};

class SimPpdtPrinter : public SimFwPrinterBase {
 public:
  static constexpr uint8_t kControlOut = 0x10, kControlIn = 0x11, kDataOut = 0x20, kDataIn = 0x21;
  explicit SimPpdtPrinter(FwPrinterOptions options);
  void attach(plat::firewire::SimBus& bus);
  std::shared_ptr<plat::firewire::SimUnit> unit() const { return unit_; }
  void queueControlReply(const std::string& bytes);
  // Each status command ("st" 01 00 01) that finds no reply queued is answered with this
  // text, as a printer answers every status request; empty: only what was queued.
  void setStatusReply(const std::string& text);
  // The same for the reset command ("rs" 01 00 01).
  void setResetReply(const std::string& text);
  std::vector<uint8_t> controlReceived() const;
  // Connect replies leave out the inbound queue ID.
  void setOmitInboundQueue(bool on);
  // Terminate and disconnect requests are never answered.
  void setSilentTermination(bool on);
  // The next count data-service connects are refused, as a busy printer refuses them.
  void refuseDataConnects(uint32_t count);
  uint32_t refusedDataConnects() const;
  bool connected(int service) const;  // 0 control, 1 data
  // Queue-0 requests as received (connect, disconnect 0x83, terminate 0x82).
  std::vector<std::vector<uint8_t>> queue0Requests() const;
  uint32_t finalOrbs() const;

 private:
  class Target;
  FwPrinterOptions options_;
  std::shared_ptr<plat::firewire::SimUnit> unit_;
  std::shared_ptr<Target> target_;
};

}  // namespace simfw
