// The principal class KXSF: a stateless front that hands every query to the shared objects.
#include "kxsf/airport.h"
#include "kxsf/kxsf.h"
#include "kxsf/os_version.h"
#include "kxsf/simple_ap.h"
#include "plat/api.h"
#include "plat/object.h"

namespace {

// Holds no data members, so facades are interchangeable and their state lives in the shared
// objects. Each query asks for the shared object again instead of keeping a pointer, because the
// destructor of another facade may have run the cleanup in between.
class KXSF final : public plat::Object, public KXSFIFProtocol {
 public:
  ~KXSF() override {
    // Any facade going away resets the library for every facade.
    KXSFAirPort::CleanupSharedAirPort();
    // The simple AP setup is a shared object of its own, which the cleanup call for KXSFAirPort
    // does not name, so it gets a separate one.
    KXSFSimpleAPAirPortSetup::CleanupSharedSimpleAPAirPortSetup();
  }
  std::string className() const override { return "KXSF"; }

  plat::Value GetVersion() override { return KXSFAirPort::SharedAirPort()->GetVersion(); }
  plat::Value GetNICAvailability() override { return KXSFAirPort::SharedAirPort()->GetNICAvailability(); }
  plat::Value GetWirelessLANStatus() override { return KXSFAirPort::SharedAirPort()->GetWirelessLANStatus(); }
  plat::Value GetCablelessSetupCapabilityWithHWType(const plat::Value& hwType) override {
    return KXSFAirPort::SharedAirPort()->GetCablelessSetupCapabilityWithHWType(hwType);
  }
  plat::Value GetCablelessSetupCapabilityWithHWType2(const plat::Value& hwType) override {
    return KXSFAirPort::SharedAirPort()->GetCablelessSetupCapabilityWithHWType2(hwType);
  }
  plat::Value GetDevicePropertyForXMLPath(const plat::Value& path, const plat::Value& propertyName) override {
    return KXSFAirPort::SharedAirPort()->GetDevicePropertyForXMLPath(path, propertyName);
  }
  // Unlike the other queries this one goes to the simple AP object. The second argument tells it
  // whether a hardware type was given: a null hwType passes false.
  plat::Value GetSimpleAPSetupCapabilityWithHWType(const plat::Value& hwType) override {
    return KXSFSimpleAPAirPortSetup::SharedSimpleAPAirPortSetup()->GetCablelessSetupCapabilityWithHWType(
        hwType, !hwType.isNull());
  }
  plat::Value GetWirelessLANKeychainPassword() override {
    return KXSFAirPort::SharedAirPort()->GetWirelessLANKeychainPassword();
  }
  plat::Value CheckExistWAC2Network(const plat::Value& hwType) override {
    return KXSFAirPort::SharedAirPort()->CheckExistWAC2Network(hwType);
  }
  plat::Value GetWirelessSSIDInfo(bool addPassword) override {
    return KXSFAirPort::SharedAirPort()->GetWirelessSSIDInfo(addPassword);
  }
  bool IsPCSupport5GHz() override { return KXSFAirPort::SharedAirPort()->IsPCSupport5GHz(); }
  plat::Value GetSSIDList(const plat::Value& options) override {
    return KXSFAirPort::SharedAirPort()->GetSSIDList(options);
  }
  plat::Value GetKeychainPassword(const plat::Value& ssid) override {
    return KXSFAirPort::SharedAirPort()->GetKeychainPassword(ssid);
  }
};

}  // namespace

// The class sits in an unnamed namespace, so other source files cannot name it; this line is its
// one link to the outside.
OV_REGISTER_CLASS(KXSF)

// Tests: forget the cached OS version and, with a folder, look for the Wi-Fi bundle there.
OV_EXPORT void KXSF_ResetForTesting(const char* plugInsFolder) {
  // The OS version is forgotten on every call, while a null folder is passed on as an empty
  // string.
  KXSFResetOSVersionForTesting();
  KXSFAirPort::SetPlugInsFolderForTesting(plugInsFolder ? plugInsFolder : "");
}
