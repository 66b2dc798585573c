// Stand-in for the printer-information framework: a controller whose searches answer the
// scripted printer lists and call the delegate back after a delay on the main run loop, never,
// or at once from a thread of its own.
#include <memory>
#include <thread>

#include "plat/clock.h"
#include "plat/log.h"
#include "plat/object.h"
#include "plat/plist.h"
#include "plat/runloop.h"
#include "vantrel/OrvekPrinterAccessController.h"
#include "vantrel/vantrel_script.h"

namespace {

// Built on the first call and shared by the controllers, the printer information object and,
// through Vantrel_script, the tests. Its fields are read and written under its own mutex.
VantrelScript& script() {
  static VantrelScript s;
  return s;
}

// Printers.plist: {NoConfPrinterList, PrinterList, DelaySeconds, InformationArray,
// InformationDelaySeconds}, for the demo.
void readPrinterFile(const std::string& resourcePath) {
  auto& s = script();
  std::lock_guard<std::mutex> l(s.mutex);
  // Tested under the lock, so a script set by a test first is not overwritten by the file.
  if (s.scripted) return;
  auto file = plat::readPlistFile(resourcePath + "/Printers.plist");
  if (!file.ok()) return;
  // Each key stands alone: one that is missing or of the wrong kind leaves the earlier value in
  // place.
  if (auto v = file->get("NoConfPrinterList"); v.kind() == plat::ValueKind::Array) s.noConf = v.deepCopy();
  if (auto v = file->get("PrinterList"); v.kind() == plat::ValueKind::Array) s.printers = v.deepCopy();
  if (auto d = file->get("DelaySeconds").asReal()) s.delaySeconds = *d;
  if (auto v = file->get("InformationArray"); v.kind() == plat::ValueKind::Array) s.information = v.deepCopy();
  if (auto d = file->get("InformationDelaySeconds").asReal()) s.informationDelaySeconds = *d;
}

class OrvekPrinterAccessController : public plat::Object, public OrvekPrinterAccessControllerProtocol {
 public:
  std::string className() const override { return "OrvekPrinterAccessController"; }

  bool initWithAppFrameworkPath(const std::string& resourcePath) override {
    readPrinterFile(resourcePath);
    auto& s = script();
    // Locked only after readPrinterFile has returned, since that takes the same non-recursive
    // mutex. A refused init still counts as a controller.
    std::lock_guard<std::mutex> l(s.mutex);
    ++s.controllers;
    return !s.refuseInit;
  }
  void setDelegate(std::weak_ptr<OrvekPrinterAccessDelegate> delegate) override {
    std::lock_guard<std::mutex> l(mutex_);
    delegate_ = std::move(delegate);
  }
  // Copies the settings under the lock and releases it before acting, because the OtherThread case
  // locks the same mutex again. The search is counted even when it fails.
  int loadNoConfigPrinterList() override {
    auto& s = script();
    VantrelScript::Delivery delivery;
    double delay;
    int result;
    {
      std::lock_guard<std::mutex> l(s.mutex);
      ++s.searches;
      delivery = s.delivery;
      delay = s.delaySeconds;
      result = s.loadResult;
    }
    // A nonzero answer means no callback follows for this search.
    if (result != 0) return result;
    std::weak_ptr<OrvekPrinterAccessDelegate> d;
    {
      std::lock_guard<std::mutex> l(mutex_);
      d = delegate_;
    }
    // Holds the delegate weakly, as it was when the search began: one destroyed before delivery is
    // skipped, and a later setDelegate does not redirect this search.
    auto deliver = [d] {
      if (auto delegate = d.lock()) delegate->didLoadNoConfPrinterList();
    };
    switch (delivery) {
      case VantrelScript::Delivery::Never:
        break;
      case VantrelScript::Delivery::MainLoopAfterDelay:
        plat::RunLoop::main().addTimer(std::chrono::duration_cast<plat::Duration>(std::chrono::duration<double>(delay)),
                                       deliver);
        break;
      case VantrelScript::Delivery::OtherThread: {
        // joinDeliveries swaps this vector out under the same lock. It must run before the script
        // is destroyed, as destroying a joinable std::thread terminates the process.
        std::lock_guard<std::mutex> l(s.mutex);
        s.threads.emplace_back(deliver);
        break;
      }
    }
    return 0;
  }
  plat::Value noConfPrinterList() override {
    std::lock_guard<std::mutex> l(script().mutex);
    return script().noConf.deepCopy();
  }
  plat::Value printerList() override {
    std::lock_guard<std::mutex> l(script().mutex);
    return script().printers.deepCopy();
  }

 private:
  std::mutex mutex_;
  std::weak_ptr<OrvekPrinterAccessDelegate> delegate_;
};

}  // namespace

OV_REGISTER_CLASS(OrvekPrinterAccessController)

extern "C" __attribute__((visibility("default"))) VantrelScript* Vantrel_script() { return &script(); }
