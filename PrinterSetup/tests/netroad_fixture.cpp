#include "netroad_fixture.h"

#include <unistd.h>

#include "plat/bundle.h"
#include "plat/netconfig.h"
#include "plat/plist.h"
#include "plat/system.h"

namespace {
// Any step that fails, from opening the bundle to finding the symbol, gives null, and the callers
// below turn that into an abort because they return references.
template <typename T>
T* scriptOf(const char* bundlePath, const char* symbol) {
  auto b = plat::Bundle::open(bundlePath);
  if (!b.ok() || !(*b)->load().ok()) return nullptr;
  auto fn = reinterpret_cast<T* (*)()>((*b)->symbol(symbol));
  return fn ? fn() : nullptr;
}
}  // namespace

KXSFScript& NetRoadTest::kxsf() {
  static KXSFScript* s = scriptOf<KXSFScript>(OV_SCRIPTED_KXSF, "KXSFScript_shared");
  if (!s) std::abort();
  return *s;
}

VantrelScript& NetRoadTest::vantrel() {
  static VantrelScript* s = scriptOf<VantrelScript>(OV_VANTREL_FRAMEWORK, "Vantrel_script");
  if (!s) std::abort();
  return *s;
}

plat::Value NetRoadTest::entry(const std::string& name, int ioxType) {
  plat::Value e = plat::Value::dictionary();
  if (!name.empty()) e.set("InfoPrinterName", plat::Value::string(name));
  e.set("InfoIOXType", plat::Value::integer(ioxType));
  return e;
}

void NetRoadTest::printers(std::vector<plat::Value> noConf) {
  std::lock_guard<std::mutex> l(vantrel().mutex);
  vantrel().noConf = plat::Value::array();
  for (auto& e : noConf) vantrel().noConf.append(e);
}

void NetRoadTest::SetUp() {
  PrinterSetupTest::SetUp();
  kxsf().reset();
  // Ends deliveries from an earlier test before the fields are rewritten, and outside the lock
  // taken below.
  vantrel().joinDeliveries();
  {
    auto& v = vantrel();
    std::lock_guard<std::mutex> l(v.mutex);
    v.noConf = plat::Value::array();
    v.printers = plat::Value::array();
    v.delivery = VantrelScript::Delivery::MainLoopAfterDelay;
    v.delaySeconds = 1.0;
    v.loadResult = 0;
    v.refuseInit = false;
    v.scripted = true;
    v.searches = 0;
    v.controllers = 0;
  }
  ASSERT_TRUE(plat::makeDirectories(root_ + "/private/tmp").ok());
  ASSERT_TRUE(plat::makeDirectories(contents()).ok());
}

void NetRoadTest::TearDown() {
  // Lets a held CheckExistWAC2Network return now instead of waiting out its 10 seconds during
  // teardown.
  kxsf().release();
  vantrel().joinDeliveries();
  plat::netconfig::setInterfaceSourceForTesting({});
  PrinterSetupTest::TearDown();
}

void NetRoadTest::withLibrary() {
  ASSERT_TRUE(plat::makeDirectories(contents() + "/PlugIns").ok());
  ASSERT_EQ(::symlink(OV_SCRIPTED_KXSF, (contents() + "/PlugIns/KXSF.bundle").c_str()), 0);
}

void NetRoadTest::withFramework() {
  ASSERT_TRUE(plat::makeDirectories(contents() + "/Frameworks").ok());
  ASSERT_EQ(::symlink(OV_VANTREL_FRAMEWORK, (contents() + "/Frameworks/Vantrel.framework").c_str()), 0);
}

void NetRoadTest::loadWithFramework() {
  withFramework();
  load();
}

void NetRoadTest::withTemplate(const std::string& relative, bool hardwareType) {
  plat::Value t = plat::Value::dictionary();
  if (hardwareType) t.set("HardwareType", plat::Value::string("1A2B"));
  t.set("ConnectionType", plat::Value::string("0"));
  t.set("UI", plat::Value::string("5"));
  t.set("ModelName", plat::Value::string("KX-100"));
  std::string path = root_ + "/Installer/" + relative;
  ASSERT_TRUE(plat::makeDirectories(path.substr(0, path.rfind('/'))).ok());
  ASSERT_TRUE(plat::writePlistFile(path, t).ok());
  info("orvekTempQX", relative);
  // "QX/OrvekTempQX.plist" leaves "OrvekTempQX.plist": the folder belongs to the installer side,
  // while the request in the shared folder has the bare name.
  requestName_ = relative.substr(relative.rfind('/') + 1);
}

void NetRoadTest::withSetupApplication(const std::string& reply, const std::string& code, int delayMs) {
  const std::string app = root_ + "/Installer/Marbelix Setup.app/Contents";
  ASSERT_TRUE(plat::makeDirectories(app + "/MacOS").ok());
  ASSERT_TRUE(plat::makeDirectories(app + "/Resources").ok());
  (void)::unlink((app + "/MacOS/Marbelix Setup").c_str());
  // symlink fails on an existing name, hence the unlink before it; tests call this again to change
  // the reply.
  ASSERT_EQ(::symlink(OV_SIM_MARBELIX, (app + "/MacOS/Marbelix Setup").c_str()), 0);
  plat::Value info = plat::Value::dictionary();
  info.set("CFBundleExecutable", plat::Value::string("Marbelix Setup"));
  info.set("CFBundleIdentifier", plat::Value::string("com.orvek.test.marbelix"));
  ASSERT_TRUE(plat::writePlistFile(app + "/Info.plist", info).ok());
  plat::Value s = plat::Value::dictionary();
  s.set("RecordPath", plat::Value::string(recordPath()));
  // The reply name is fixed but this one follows the template, so a template called
  // orvektempQX.plist makes both paths one file.
  s.set("RequestPath", plat::Value::string(tmp() + "/" + requestName_));
  s.set("ReplyPath", plat::Value::string(tmp() + "/orvektempQX.plist"));
  s.set("Reply", plat::Value::string(reply));
  s.set("ReturnCode", plat::Value::string(code));
  s.set("DelayMilliseconds", plat::Value::integer(delayMs));
  ASSERT_TRUE(plat::writePlistFile(app + "/Resources/Script.plist", s).ok());
  // The local dictionary hides the fixture's info(), so the call needs this.
  this->info("MarbelixSetup", "Marbelix Setup.app");
}
