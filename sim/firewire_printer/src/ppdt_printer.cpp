/*
 * Simulates a printer whose single logical unit carries a control and a data service over separate
 * queues. The unit's target sorts commands by their first two bytes: queue 0 takes connect,
 * disconnect and terminate requests, and a service's queues work only after its connect was
 * accepted. Print data goes on to the base class's Sink, and control replies leave through Give.
 * Target and printer share their state under the knobs' mutex, which is not recursive, so it
 * matters who holds it at each call.
 */
#include <algorithm>
#include <iterator>

#include "firewire_printer/printers.h"
#include "firewire_printer/rom_builder.h"
#include "fw_target.h"

namespace simfw {

using plat::firewire::SimAnswer;
using plat::firewire::SimCommand;
using plat::Value;

class SimPpdtPrinter::Target final : public FwTarget {
 public:
  explicit Target(SimPpdtPrinter& p) : FwTarget(p.knobs_), p_(p) {}
  // Connections and an unread queue-0 answer end with the login, so the host must connect again;
  // queued control replies and recorded requests stay.
  void loginEnded() override {
    std::lock_guard lk(k_->mu);
    connected[0] = connected[1] = false;
    pendingReply.clear();
  }

  // Silence is tested before the queues, so connects are held too. Byte 0 equal to 0x20 selects
  // queue 0 whatever byte 1 holds; kDataOut has the same value but is compared with byte 1.
  SimAnswer command(const SimCommand& c) override {
    if (c.commandBlock.size() < 12) return Rejected(c.length);
    const uint8_t op = c.commandBlock[0], queue = c.commandBlock[1];
    {
      // Queue0, Log and Give need this mutex held, but Sink locks it itself, so the block must end
      // before Sink is called.
      std::lock_guard lk(k_->mu);
      if (k_->silent) return Held();
      if (op == 0x20) return Queue0(c);
      if (queue == kControlOut && !c.fromTarget() && connected[0]) {
        if (c.data) control.insert(control.end(), c.data, c.data + c.length);
        static constexpr uint8_t kStatus[] = {'s', 't', 0x01, 0x00, 0x01};
        static constexpr uint8_t kReset[] = {'r', 's', 0x01, 0x00, 0x01};
        // Looks for the command anywhere in this one ORB and queues the text if no reply waits.
        // With both commands in one ORB and both texts set, only the status text is queued, since
        // it fills the queue first.
        const auto answer = [&](const auto& command, const std::string& text) {
          if (c.data && !text.empty() && replies.empty() &&
              std::search(c.data, c.data + c.length, std::begin(command), std::end(command)) != c.data + c.length)
            replies.insert(replies.end(), text.begin(), text.end());
        };
        answer(kStatus, statusReply);
        answer(kReset, resetReply);
        SimAnswer a;
        p_.Log(c, a);
        return a;
      }
      if (queue == kControlIn && c.fromTarget() && connected[0]) return p_.Give(c, replies);
      if (queue == kDataIn && c.fromTarget() && connected[1]) {
        std::deque<uint8_t> none;
        return p_.Give(c, none);
      }
      if (queue == kDataOut && op == 0x82 && connected[1]) {
        ++finals;
        SimAnswer a;
        a.residual = c.length;
        p_.Log(c, a);
        return a;
      }
      if (queue != kDataOut || c.fromTarget() || !connected[1]) return Rejected(c.length);
    }
    return p_.Sink(*this, c);
  }

  bool connected[2] = {false, false};
  bool omitInbound = false, silentTermination = false;
  uint32_t dataRefusals = 0, refused = 0;
  std::deque<uint8_t> replies;
  std::string statusReply, resetReply;
  std::vector<uint8_t> control, pendingReply;
  std::vector<std::vector<uint8_t>> requests;
  uint32_t finals = 0;

 private:
  // Caller holds the knobs' mutex.
  SimAnswer Queue0(const SimCommand& c) {
    SimAnswer a;
    if (c.fromTarget()) {
      // A read clears the answer even if it fetched only part of it. With 16 bytes pending, a read
      // of 32 has residual 16 and the next one gets nothing.
      const uint32_t n = static_cast<uint32_t>(std::min<size_t>(c.length, pendingReply.size()));
      if (c.data) std::copy_n(pendingReply.begin(), n, c.data);
      pendingReply.clear();
      a.residual = c.length - n;
      p_.Log(c, a);
      return a;
    }
    const std::vector<uint8_t> req(c.data, c.data + (c.data ? c.length : 0));
    requests.push_back(req);
    p_.Log(c, a);
    if (req.size() >= 24 && req[0] == 0x81 && req[4] == 0x04 && req[7] <= 1) {
      const int service = req[7];
      bool nameOk = req[8] == 0x80 && req[11] == 10 &&
                    std::string(req.begin() + 12, req.begin() + 22) == (service ? "ORVEK-DATA" : "ORVEK-CTRL");
      if (service == 1 && nameOk && dataRefusals > 0) {
        --dataRefusals;
        ++refused;
        nameOk = false;  // a busy printer answers the connect with a non-zero status
      }
      // Replaces an answer not yet read. An accepted data connect gives 81 00 00 00 02 00 00 20 03
      // 00 00 21 00 00 00 00. A refused one still names the queues, but its second byte is 1.
      pendingReply = {0x81, static_cast<uint8_t>(nameOk ? 0 : 1), 0, 0, 0x02, 0, 0,
                      static_cast<uint8_t>(service ? kDataOut : kControlOut)};
      if (!omitInbound) {
        pendingReply.insert(pendingReply.end(), {0x03, 0, 0, static_cast<uint8_t>(service ? kDataIn : kControlIn)});
      }
      pendingReply.insert(pendingReply.end(), {0, 0, 0, 0});
      if (nameOk) connected[service] = true;
      a.dependent = {0, 0x80};  // status byte 9 bit 7: a reply waits
      return a;
    }
    if (req.size() >= 12 && (req[0] == 0x83 || req[0] == 0x82)) {
      if (silentTermination) {
        requests.pop_back();
        k_->log.pop_back();
        return Held();
      }
      // The service is named by its outbound queue. Only 0x83 closes it; 0x82 or an unknown queue
      // is acknowledged without any change.
      const int service = req[7] == kDataOut ? 1 : req[7] == kControlOut ? 0 : -1;
      if (service >= 0 && req[0] == 0x83) connected[service] = false;
      return a;
    }
    return Rejected(c.length);
  }

  SimPpdtPrinter& p_;
};

SimPpdtPrinter::SimPpdtPrinter(FwPrinterOptions options) : options_(std::move(options)) {
  // The target keeps a reference to this printer, so the printer must outlive any command the bus
  // can still send.
  target_ = std::make_shared<Target>(*this);
}

void SimPpdtPrinter::attach(plat::firewire::SimBus& bus) {
  node_ = bus.addNode(options_.guid, BuildPrinterRom({options_.guid, options_.companyID, true, options_.deviceID}));
  Value p = UnitProperties(options_, 0, options_.companyID, 1);
  p.set("GUID", Value::integer(static_cast<int64_t>(options_.guid)));
  unit_ = node_->addUnit(p, target_);
  units_.push_back(unit_);
}

void SimPpdtPrinter::queueControlReply(const std::string& bytes) {
  {
    std::lock_guard lk(knobs_->mu);
    target_->replies.insert(target_->replies.end(), bytes.begin(), bytes.end());
  }
  // Called after the lock is released, because commands looked at again enter command(), which
  // takes the same mutex.
  if (unit_) unit_->changed();
}

void SimPpdtPrinter::setStatusReply(const std::string& text) { Set(target_->statusReply, text); }

void SimPpdtPrinter::setResetReply(const std::string& text) { Set(target_->resetReply, text); }

std::vector<uint8_t> SimPpdtPrinter::controlReceived() const { return Get(target_->control); }

void SimPpdtPrinter::setOmitInboundQueue(bool on) { Set(target_->omitInbound, on); }

void SimPpdtPrinter::setSilentTermination(bool on) { Set(target_->silentTermination, on); }

// Replaces whatever is left of an earlier count.
void SimPpdtPrinter::refuseDataConnects(uint32_t count) { Set(target_->dataRefusals, count); }

uint32_t SimPpdtPrinter::refusedDataConnects() const { return Get(target_->refused); }

bool SimPpdtPrinter::connected(int service) const {
  std::lock_guard lk(knobs_->mu);
  return service >= 0 && service < 2 && target_->connected[service];
}

std::vector<std::vector<uint8_t>> SimPpdtPrinter::queue0Requests() const { return Get(target_->requests); }

uint32_t SimPpdtPrinter::finalOrbs() const { return Get(target_->finals); }

}  // namespace simfw
