/*
 * Builds a temporary system root and fills it with the property lists, bundles and PPD files that
 * driver lookup reads. The constructor saves the current root, switches to the new folder and
 * writes the system version; the destructor switches back and deletes the folder. The Add methods
 * map absolute system paths into the root and end in a few writers that create parent folders
 * first and record a failed write as a test failure. The root and the cached version are shared
 * state outside the object, so trees that overlap must be destroyed in reverse order of creation.
 */
#include "fake_driver_tree.h"

#include <gtest/gtest.h>

#include "ioplex/catalogue/driver_keys.h"
#include "ioplex/os_version.h"
#include "plat/plist.h"
#include "plat/system.h"

using plat::Value;

namespace cattest {

namespace {
// "/a/b/c.plist" gives "/a/b". Without a slash rfind gives npos and the whole text comes back.
std::string Parent(const std::string& path) { return path.substr(0, path.rfind('/')); }
}  // namespace

// The old root is read in the initialiser, before the body replaces it.
FakeDriverTree::FakeDriverTree(std::string_view osVersion) : savedRoot_(plat::systemRoot()) {
  auto dir = plat::makeTempDirectory("driver-tree");
  if (!dir.ok()) {
    ADD_FAILURE() << "no temporary folder";
    // root_ stays empty here, which tells the destructor that there is no folder to delete.
    return;
  }
  root_ = *dir;
  // The root is switched before the version is written, since writeProductVersion takes no path of
  // its own.
  plat::setSystemRoot(root_);
  SetOSVersion(osVersion);
}

FakeDriverTree::~FakeDriverTree() {
  // The old root comes back before the folder is deleted, so the system root never names a deleted
  // folder. Dropping the cached version keeps this tree's version from reaching later code.
  plat::setSystemRoot(savedRoot_);
  ResetOSVersionCacheForTesting();
  if (!root_.empty()) (void)plat::removeTree(root_);
}

// Plain joining: the argument must start with a slash, and ".." parts stay in the result, which
// the path tests rely on.
std::string FakeDriverTree::At(std::string_view absolute) const { return root_ + std::string(absolute); }

void FakeDriverTree::SetOSVersion(std::string_view version) {
  if (!plat::writeProductVersion(version)) ADD_FAILURE() << "cannot write the system version";
  // Without this a version read earlier would stay in force, so a test could not change the
  // version midway.
  ResetOSVersionCacheForTesting();
}

Value FakeDriverTree::KindData(std::string_view printerName, std::string_view kindString,
                               std::string_view invitationKind) {
  Value d = Value::dictionary();
  d.set(kOVPrinterName, Value::string(printerName));
  d.set(kOVIJPrinterKind, Value::string(kindString));
  // An empty invitation kind leaves the key out, so readers meet a missing entry and not an empty
  // text.
  if (!invitationKind.empty()) d.set(kOVInvitationKind, Value::string(invitationKind));
  return d;
}

// Joins the five parts a classic kind string needs: "Z100", "21", "3" give "IJ, Z100, 21, 3, 0". A
// comma inside an argument would add a sixth part.
std::string FakeDriverTree::KindString(std::string_view display, std::string_view pmInfo,
                                       std::string_view attribute) {
  return "IJ, " + std::string(display) + ", " + std::string(pmInfo) + ", " + std::string(attribute) + ", 0";
}

void FakeDriverTree::WritePlist(const std::string& path, const Value& v) {
  if (!plat::makeDirectories(Parent(path)).ok() || !plat::writePlistFile(path, v).ok())
    ADD_FAILURE() << "cannot write " << path;
}

void FakeDriverTree::AddRawFile(std::string_view absolute, std::string_view contents) {
  const std::string path = At(absolute);
  if (!plat::makeDirectories(Parent(path)).ok() || !plat::writeFileAtomic(path, contents).ok())
    ADD_FAILURE() << "cannot write " << path;
}

// Works on a deep copy, so the caller's dictionary does not gain the version and package type.
// With an empty version, CFBundleVersion is present only if info already holds it.
void FakeDriverTree::MakeBundle(const std::string& path, std::string_view version, Value info) {
  if (info.isNull()) info = Value::dictionary();
  Value d = info.deepCopy(plat::Mutability::Mutable);
  if (!version.empty()) d.set(kCFBundleVersion, Value::string(version));
  d.set("CFBundlePackageType", Value::string("BNDL"));
  WritePlist(path + "/Contents/Info.plist", d);
}

std::string FakeDriverTree::AddClassicModule(std::string_view base, std::string_view version, const Value& info,
                                             bool companion) {
  const std::string core = At(kClassicModuleFolder) + std::string(base) + kCoreSuffix;
  MakeBundle(core, version, info);
  // The companion lies in a folder of its own, so a test can have a core plug-in without one.
  if (companion) MakeBundle(At(kClassicCompanionFolder) + std::string(base) + ".plugin", "1.00");
  return core;
}

// The list lies inside the core bundle. Missing folders are created, so this also works before the
// bundle itself has been written.
void FakeDriverTree::AddSupportList(std::string_view base, std::string_view file, const Value& kindData) {
  WritePlist(At(kClassicModuleFolder) + std::string(base) + kCoreSuffix + kSupportListSubfolder + std::string(file),
             kindData);
}

// Writes two files: Info.plist carries the version, the description carries the kind entries. Each
// empty argument drops its key, which lets a test leave out one entry at a time.
std::string FakeDriverTree::AddV3Printer(std::string_view name, std::string_view version, std::string_view display,
                                         std::string_view attribute, std::string_view invitationKind,
                                         std::string_view postScript) {
  const std::string bundle = At(kV3SupportPrinterFolder) + std::string(name) + ".data";
  MakeBundle(bundle, version);
  Value d = Value::dictionary();
  if (!display.empty()) d.set(kOVBrowserName, Value::string(display));
  if (!attribute.empty()) d.set(kOVIoplexAttribute, Value::string(attribute));
  if (!invitationKind.empty()) d.set(kOVInvitationKind, Value::string(invitationKind));
  if (!postScript.empty()) d.set(kOVPostScriptOptionSupport, Value::string(postScript));
  WritePlist(bundle + kV3Description, d);
  return bundle;
}

void FakeDriverTree::AddV3Module(std::string_view plugin, const std::vector<std::string>& printerNames) {
  const std::string path = At(kV3ModuleFolder) + std::string(plugin) + ".plugin";
  MakeBundle(path, "1.00");
  Value names = Value::array();
  for (const auto& n : printerNames) names.append(Value::string(n));
  Value d = Value::dictionary();
  d.set(kOVPrinterNameList, names);
  WritePlist(path + kV3DeviceIDList, d);
}

void FakeDriverTree::AddPPD(std::string_view file, bool english) {
  // Just the PPD header line is written, so tests can depend on the file's name and presence but
  // not on PPD entries.
  AddRawFile(std::string(english ? kPPDFolderEnglish : kPPDFolder) + std::string(file), "*PPD-Adobe: \"4.3\"\n");
}

void FakeDriverTree::AddIOModule(std::string_view bundle, std::string_view version) {
  MakeBundle(At(kOrvekFolder) + std::string(bundle) + ".plugin", version);
}

void FakeDriverTree::AddAllIOModules(std::string_view version) {
  for (const char* b : {"USB", "FireWire", "PAP", "TCPIP"}) AddIOModule(b, version);
}

void FakeDriverTree::AddTestIOPlugin() { MakeBundle(At(kTestIOPlugin), "1.00"); }

// The bundle name includes its extension, unlike in the other Add methods, so a test can also
// write one that should be passed over.
void FakeDriverTree::AddPageBundle(std::string_view bundle, const std::vector<PageItem>& items) {
  const std::string path = At(kPageLibraryFolder) + std::string(bundle);
  MakeBundle(path, "1.00");
  Value list = Value::array();
  for (const auto& i : items) {
    Value d = Value::dictionary();
    if (!i.invitationKind.empty()) d.set(kOVInvitationKind, Value::string(i.invitationKind));
    if (!i.deviceID.empty()) d.set(kPrinterBrowserDeviceID, Value::string(i.deviceID));
    list.append(d);
  }
  Value support = Value::dictionary();
  support.set(kSupportPrinterList, list);
  WritePlist(path + "/" + kPageSupportList, support);
}

// Copies at different paths are separate files, so each one loads as its own library with its own
// counters.
std::string FakeDriverTree::InstallTestPrintingModule(std::string_view absolute) {
  const std::string path = At(absolute);
  if (!plat::makeDirectories(Parent(path)).ok() || !plat::copyPath(PM_TEST_MODULE_BUNDLE, path).ok())
    ADD_FAILURE() << "cannot install the test printing module at " << path;
  return path;
}

}  // namespace cattest
