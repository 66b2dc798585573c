// A wireless library whose answers a test scripts, for the cases the real one cannot show on
// this machine: an answer that comes late, and queries counted one by one.
#include "kxsf/kxsf.h"
#include "kxsf_script.h"
#include "plat/object.h"

namespace {

// One script serves the whole library: the objects created by name and the pointer exported below
// reach the same instance, so a test can change answers after the section holds its object.
KXSFScript& script() {
  static KXSFScript s;
  return s;
}

// Queries go through answer(), and their arguments are dropped, except in CheckExistWAC2Network,
// which records its own.
class ScriptedKXSF : public plat::Object, public KXSFIFProtocol {
 public:
  std::string className() const override { return "KXSF"; }
  plat::Value GetVersion() override { return answer("GetVersion"); }
  plat::Value GetNICAvailability() override { return answer("GetNICAvailability"); }
  plat::Value GetWirelessLANStatus() override { return answer("GetWirelessLANStatus"); }
  plat::Value GetCablelessSetupCapabilityWithHWType(const plat::Value&) override {
    return answer("GetCablelessSetupCapabilityWithHWType");
  }
  plat::Value GetCablelessSetupCapabilityWithHWType2(const plat::Value&) override {
    return answer("GetCablelessSetupCapabilityWithHWType2");
  }
  plat::Value GetDevicePropertyForXMLPath(const plat::Value&, const plat::Value&) override {
    return answer("GetDevicePropertyForXMLPath");
  }
  plat::Value GetSimpleAPSetupCapabilityWithHWType(const plat::Value&) override {
    return answer("GetSimpleAPSetupCapabilityWithHWType");
  }
  plat::Value GetWirelessLANKeychainPassword() override { return answer("GetWirelessLANKeychainPassword"); }
  plat::Value CheckExistWAC2Network(const plat::Value& hwType) override {
    auto& s = script();
    std::unique_lock<std::mutex> l(s.mutex);
    // A deep copy keeps the argument as it was at the call, whatever the caller does to it later.
    s.wac2Arguments.push_back(hwType.deepCopy());
    ++s.wac2Waiting;
    // The wait gives up the mutex, so release() can clear the flag. Without a hold the condition
    // is already true and the call goes straight on.
    s.released.wait_for(l, std::chrono::seconds(10), [&s] { return !s.holdWAC2; });
    --s.wac2Waiting;
    // answer() locks the same mutex, which is not recursive, so keeping it would deadlock. A held
    // call is therefore not counted until the hold ends.
    l.unlock();
    return answer("CheckExistWAC2Network");
  }
  plat::Value GetWirelessSSIDInfo(bool) override { return answer("GetWirelessSSIDInfo"); }
  bool IsPCSupport5GHz() override {
    // Called for the count alone; the result comes from supports5GHz.
    answer("IsPCSupport5GHz");
    std::lock_guard<std::mutex> l(script().mutex);
    return script().supports5GHz;
  }
  plat::Value GetSSIDList(const plat::Value&) override { return answer("GetSSIDList"); }
  plat::Value GetKeychainPassword(const plat::Value&) override { return answer("GetKeychainPassword"); }

 private:
  static plat::Value answer(const std::string& query) {
    auto& s = script();
    std::lock_guard<std::mutex> l(s.mutex);
    s.calls.push_back(query);
    auto it = s.answers.find(query);
    // The mutable copy lets the caller change its answer without altering the script.
    return it == s.answers.end() ? plat::Value() : it->second.deepCopy(plat::Mutability::Mutable);
  }
};

}  // namespace

OV_REGISTER_CLASS_AS(ScriptedKXSF, "KXSF")

extern "C" __attribute__((visibility("default"))) KXSFScript* KXSFScript_shared() { return &script(); }
