// A system root with installed drivers written by the test: classic printing modules and
// their support lists, V3 printer bundles and modules, PPD files, I/O module plug-ins, the
// test I/O plug-in and page-printer bundles. It becomes the system root while it lives.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "plat/value.h"

namespace cattest {

class FakeDriverTree {
 public:
  explicit FakeDriverTree(std::string_view osVersion = "10.9.5");
  ~FakeDriverTree();
  FakeDriverTree(const FakeDriverTree&) = delete;
  FakeDriverTree& operator=(const FakeDriverTree&) = delete;

  const std::string& root() const { return root_; }
  // An absolute path of the original system inside this root.
  std::string At(std::string_view absolute) const;
  void SetOSVersion(std::string_view version);

  // Kind data as a module's Info.plist or support list holds it.
  static plat::Value KindData(std::string_view printerName, std::string_view kindString,
                              std::string_view invitationKind = {});
  static std::string KindString(std::string_view display, std::string_view pmInfo, std::string_view attribute);

  // "<base>_Core.plugin" with the given Info.plist entries and version; the companion
  // "<base>.plugin" when asked. Returns the core path.
  std::string AddClassicModule(std::string_view base, std::string_view version, const plat::Value& info,
                               bool companion);
  void AddSupportList(std::string_view base, std::string_view file, const plat::Value& kindData);
  void AddRawFile(std::string_view absolute, std::string_view contents);
  // "<name>.data" with its SupportPrinter.xml; empty texts are left out.
  std::string AddV3Printer(std::string_view name, std::string_view version, std::string_view display,
                           std::string_view attribute, std::string_view invitationKind = {},
                           std::string_view postScript = {});
  void AddV3Module(std::string_view plugin, const std::vector<std::string>& printerNames);
  void AddPPD(std::string_view file, bool english = false);
  // "/Library/Printers/ORVEK/<bundle>.plugin" with a version ("USB", "FireWire", "PAP", "TCPIP").
  void AddIOModule(std::string_view bundle, std::string_view version);
  void AddAllIOModules(std::string_view version = "3.00");
  void AddTestIOPlugin();
  struct PageItem {
    std::string invitationKind;
    std::string deviceID;
  };
  void AddPageBundle(std::string_view bundle, const std::vector<PageItem>& items);
  // A copy of the test printing module (it answers the ink set "INK=<n>" of a status) at an
  // absolute path of the tree, such as a classic core plug-in's; returns its full path.
  std::string InstallTestPrintingModule(std::string_view absolute);

 private:
  void WritePlist(const std::string& path, const plat::Value& v);
  void MakeBundle(const std::string& path, std::string_view version, plat::Value info = plat::Value());
  std::string root_;
  std::string savedRoot_;
};

}  // namespace cattest
