// The network roads' fixture: the printer setup section on a written installer that carries
// the scripted wireless library and the printer-information framework stand-in, a set-up
// request template and the network set-up application stand-in.
#pragma once

#include <string>

#include "kxsf_script/kxsf_script.h"
#include "plat/system.h"
#include "setup_fixture.h"
#include "vantrel/vantrel_script.h"

class NetRoadTest : public PrinterSetupTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  std::string contents() const { return root_ + "/Installer/Orvek Installer.app/Contents"; }
  // Places the scripted library as the installer's KXSF.bundle.
  void withLibrary();
  // Places the printer-information framework in the installer's private frameworks.
  void withFramework();
  // A request template beside the installer, at relative (default "QX/OrvekTempQX.plist").
  void withTemplate(const std::string& relative = "QX/OrvekTempQX.plist", bool hardwareType = true);
  // The set-up application stand-in, "Marbelix Setup.app" beside the installer, and its script.
  void withSetupApplication(const std::string& reply, const std::string& code, int delayMs = 0);
  void loadWithFramework();

  static KXSFScript& kxsf();
  static VantrelScript& vantrel();
  static plat::Value entry(const std::string& name, int ioxType);
  void printers(std::vector<plat::Value> noConf);

  // The shared folder as the section resolves it: the root's /tmp where it has no /private/tmp.
  std::string tmp() const { return plat::resolvePath("/private/tmp"); }
  std::string recordPath() const { return root_ + "/record.plist"; }
  std::string requestName_ = "OrvekTempQX.plist";
};
