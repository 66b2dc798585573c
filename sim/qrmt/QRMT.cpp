// Stand-in for the outside cloud-service plug-in: its principal class QRMT answers the two
// questions from a setting, and says in the log what it was asked.
//   OV_QRMT_INVITE, OV_QRMT_REGISTER   "1" or "0"; else the plug-in's Info.plist keys
//   "InviteAnswer" and "RegisterAnswer"; else YES.
#include <cstdlib>
#include <string>

#include "ov/wizard/QRMTProtocol.h"
#include "plat/bundle.h"
#include "plat/log.h"
#include "plat/object.h"

namespace {

bool answer(const char* env, const char* infoKey) {
  if (const char* v = std::getenv(env); v && *v) return std::string(v) != "0";
  if (auto b = plat::ClassRegistry::bundleForClass("QRMT")) {
    plat::Value v = b->objectForInfoKey(infoKey);
    if (auto flag = v.asBool()) return *flag;
    if (v.kind() == plat::ValueKind::String) return v.str() != "0";
  }
  return true;
}

class QRMT : public plat::Object, public QRMTProtocol {
 public:
  std::string className() const override { return "QRMT"; }
  bool inviteWithDeviceID(const std::string& deviceID) override {
    bool yes = answer("OV_QRMT_INVITE", "InviteAnswer");
    plat::logInfo("QRMT inviteWithDeviceID: " + deviceID + " -> " + (yes ? "YES" : "NO"));
    return yes;
  }
  bool registerWithSerialID(const std::string& serialID, const std::string& deviceID) override {
    bool yes = answer("OV_QRMT_REGISTER", "RegisterAnswer");
    plat::logInfo("QRMT registerWithSerialID: " + serialID + " deviceID: " + deviceID + " -> " + (yes ? "YES" : "NO"));
    return yes;
  }
};

}  // namespace

OV_REGISTER_CLASS(QRMT)
