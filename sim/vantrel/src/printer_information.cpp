// Stand-in for the printer information object: a load ends after the scripted delay on the
// main run loop with the scripted "informationArray", or never.
#include <chrono>

#include "plat/local_notify.h"
#include "plat/object.h"
#include "plat/runloop.h"
#include "vantrel/Vantrel.h"
#include "vantrel/vantrel_script.h"

extern "C" VantrelScript* Vantrel_script();

namespace {

class Vantrel : public plat::Object, public VantrelProtocol {
 public:
  std::string className() const override { return "Vantrel"; }

  void loadPrinterInformation() override {
    VantrelScript& s = *Vantrel_script();
    plat::Value information;
    double delay;
    {
      std::lock_guard<std::mutex> l(s.mutex);
      ++s.informationLoads;
      if (s.informationNever) return;
      information = s.information.deepCopy();
      delay = s.informationDelaySeconds;
    }
    plat::RunLoop::main().addTimer(
        std::chrono::duration_cast<plat::Duration>(std::chrono::duration<double>(delay)), [information] {
          plat::Value info = plat::Value::dictionary();
          if (!information.isNull()) info.set("informationArray", information);
          plat::notify::LocalCenter::defaultCenter().post(kVantrelPrinterAccessDidEndNotification, info);
        });
  }
};

}  // namespace

// alloc/init answers nil when the script refuses it.
namespace {
const bool kRegistered = plat::ClassRegistry::add("Vantrel", []() -> std::shared_ptr<plat::Object> {
  VantrelScript& s = *Vantrel_script();
  std::lock_guard<std::mutex> l(s.mutex);
  if (s.refuseInformation) return nullptr;
  return std::make_shared<Vantrel>();
});
}  // namespace
