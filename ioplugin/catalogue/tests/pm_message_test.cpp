/*
 * Asks a loadable test module for ink sets and paper sources through the same plug-in interface a
 * printing module offers. Each test copies the module into a fake system root, sends a question by
 * GetInkSetFromPMPluginWithPMURL or PMMessage, and then reads the counters kept inside that copy.
 * The counters show which message arrived, as which plug-in type, and whether all references were
 * given back. A refusal is reported as 0 or null.
 */
#include "ioplex/catalogue/pm_message.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "fake_driver_tree.h"
#include "ioplex/catalogue/ipm_auto.h"
#include "ioplex/catalogue/pm_message_abi.h"
#include "ioplex/info_keys.h"
#include "plat/system.h"
#include "pm_test_module.h"

using cattest::FakeDriverTree;
using plat::Value;

namespace {

constexpr const char* kClassicCore = "/Library/Printers/ORVEK/InkjetPrinter/PrintingModule/Z100_Core.plugin";
constexpr const char* kV3Module = "/Library/Printers/ORVEK/InkjetPrinter2/PMs/Vega.plugin";

// The test framework makes a new fixture for each test, so every test has its own root and its own
// copies of the module.
class InkSetTest : public ::testing::Test {
 protected:
  std::string Install(const std::string& absolute) { return tree.InstallTestPrintingModule(absolute); }
  // What the copy at path recorded; null when that copy was never loaded.
  static const PMTestModuleStats* Stats(const std::string& bundlePath) {
    // RTLD_NOLOAD gives a handle only if the copy is already loaded, so looking at the counters
    // never loads it.
    void* handle = ::dlopen((bundlePath + "/Contents/MacOS/PMTestModule").c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (!handle) return nullptr;
    auto get = reinterpret_cast<PMTestModuleStatsProc>(::dlsym(handle, PM_TEST_MODULE_STATS));
    const PMTestModuleStats* s = get ? get() : nullptr;
    ::dlclose(handle);
    // The pointer leads into the module's own memory. The handle taken above is closed again, so
    // the pointer is good only while something else keeps the copy loaded.
    return s;
  }
  // Returns void because ASSERT_NE needs that. A failed assertion leaves this helper only, not the
  // calling test, so callers check the pointer again before using it.
  static void ExpectAllReleased(const PMTestModuleStats* s) {
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->liveInstances, 0);
    EXPECT_EQ(s->liveInterfaces, 0);
    EXPECT_EQ(s->badReleases, 0);
  }
  FakeDriverTree tree;
};

// Exactly "V2" selects the newer message; "v2" or no version selects the older one. An ink set of
// 9 passes, while 10 and 12 become 0, the same result as for a module error.
TEST_F(InkSetTest, AnswersTable) {
  const std::string core = Install(kClassicCore);
  struct Row {
    const char* status;
    const char* version;  // nullptr: none
    uint64_t expected;
    uint32_t code;
  } rows[] = {
      {"INK=3", "V2", 3, kPMMessageInkSetV2},
      {"INK=9", nullptr, 9, kPMMessageInkSet},
      {"INK=4", "v2", 4, kPMMessageInkSet},
      {"INK=0", "V2", 0, kPMMessageInkSetV2},
      {"INK=10", "V2", 0, kPMMessageInkSetV2},
      {"INK=12", nullptr, 0, kPMMessageInkSet},
      {"FAIL", nullptr, 0, kPMMessageInkSet},
  };
  int loads = 0;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.status);
    const Value version = r.version ? Value::string(r.version) : Value();
    EXPECT_EQ(GetInkSetFromPMPluginWithPMURL(Value::string(core), Value::data(std::string_view(r.status)),
                                             Value::string("Z100 series"), version),
              r.expected);
    const PMTestModuleStats* s = Stats(core);
    ExpectAllReleased(s);
    if (!s) continue;
    // The copy's counter runs on from row to row, so it must be 1 after the first question and 2
    // after the second.
    EXPECT_EQ(s->loads, ++loads) << "one load per question";
    // The module notes the code before it answers, so this holds for the failing rows too.
    EXPECT_EQ(s->lastCode, r.code);
    EXPECT_EQ(s->lastType, 1);
    EXPECT_STREQ(s->lastProduct, "Z100 series");
  }
}

// Modules in the classic printing module folder are asked for type 1, the others under the ORVEK
// folder for type 2. The second and fourth rows change the letter case of the folders.
TEST_F(InkSetTest, PluginTypeFollowsTheFolderWhateverItsLetterCase) {
  struct Row {
    const char* path;
    int type;
  } rows[] = {
      {kClassicCore, 1},
      {"/Library/Printers/orvek/inkjetprinter/PRINTINGMODULE/Z200_Core.plugin", 1},
      {kV3Module, 2},
      {"/Library/Printers/Orvek/Other.plugin", 2},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.path);
    const std::string path = Install(r.path);
    // The path is given as a file URL here and as a plain path in the other tests; both forms must
    // work.
    EXPECT_EQ(GetInkSetFromPMPluginWithPMURL(Value::string("file://" + path), Value::data(std::string_view("INK=2")),
                                             Value::string("Z"), Value()),
              2u);
    const PMTestModuleStats* s = Stats(path);
    ExpectAllReleased(s);
    if (s) {
      EXPECT_EQ(s->lastType, r.type);
    }
  }
}

TEST_F(InkSetTest, NothingLoadsOutsideThePrintersFolder) {
  const std::string outside = Install("/outside/Q_Core.plugin");
  const std::string other = Install("/Library/Printers/Other/R_Core.plugin");
  const std::string target = Install("/elsewhere/S_Core.plugin");
  // The folder must exist before the link can be made, and no Install above has created it.
  ASSERT_TRUE(plat::makeDirectories(tree.At("/Library/Printers/ORVEK")).ok());
  // The link lies in the permitted folder but its target does not, so the check has to follow
  // links and cannot go by the text of the path.
  ASSERT_EQ(::symlink(target.c_str(), tree.At("/Library/Printers/ORVEK/S_Core.plugin").c_str()), 0);
  const std::string paths[] = {
      tree.At("/Library/Printers/ORVEK/../../../outside/Q_Core.plugin"),
      tree.At("/Library/Printers/ORVEK/InkjetPrinter/PrintingModule/../../../../outside/Q_Core.plugin"),
      other,
      tree.At("/Library/Printers/ORVEK/S_Core.plugin"),
      outside,
      tree.At("/Library/Printers/ORVEK/Missing_Core.plugin"),
      "/Library/Printers/ORVEK/InkjetPrinter/PrintingModule/Z100_Core.plugin",  // not under this root
  };
  for (const auto& p : paths) {
    SCOPED_TRACE(p);
    EXPECT_EQ(GetInkSetFromPMPluginWithPMURL(Value::string(p), Value::data(std::string_view("INK=5")),
                                             Value::string("Z"), Value()),
              0u);
    // Asking PMMessage directly shows that the refusal already happens when it is built, before
    // any message is sent.
    PMMessage m{Value::string(p)};
    EXPECT_FALSE(m.HasInterface());
  }
  // An ink set of 0 could also come from a module that ran and failed, so the missing counters are
  // what rules out loading.
  EXPECT_EQ(Stats(outside), nullptr) << "never loaded";
  EXPECT_EQ(Stats(other), nullptr);
  EXPECT_EQ(Stats(target), nullptr);
}

TEST_F(InkSetTest, StatusAndProductLimits) {
  const std::string core = Install(kClassicCore);
  std::string longStatus = "INK=7";
  longStatus.resize(300, 'x');
  // Marks the last of the first 256 bytes, so a copy that is one byte short would differ from the
  // expected text.
  longStatus[255] = 'E';
  EXPECT_EQ(GetInkSetFromPMPluginWithPMURL(Value::string(core), Value::data(std::string_view(longStatus)),
                                           Value::string("Z"), Value()),
            7u);
  const PMTestModuleStats* s = Stats(core);
  ASSERT_NE(s, nullptr);
  // Read by length, because the 256 bytes are all status text with no closing zero among them.
  EXPECT_EQ(std::string(s->lastStatus, 256), longStatus.substr(0, 256));

  EXPECT_EQ(GetInkSetFromPMPluginWithPMURL(Value::string(core), Value::data(std::string_view("INK=7")),
                                           Value::string(std::string(127, 'p')), Value()),
            7u);
  EXPECT_EQ(std::strlen(s->lastProduct), 127u);
  const int loads = s->loads;
  // A product name of 127 characters arrives whole, but 128 is refused with 0 and not cut short.
  EXPECT_EQ(GetInkSetFromPMPluginWithPMURL(Value::string(core), Value::data(std::string_view("INK=7")),
                                           Value::string(std::string(128, 'p')), Value()),
            0u);
  EXPECT_EQ(GetInkSetFromPMPluginWithPMURL(Value::string(core), Value::data(std::string_view("INK=7")),
                                           Value::string("\xF0\x9F\x96\xA8"), Value()),
            0u)
      << "no Mac Roman form";
  EXPECT_EQ(GetInkSetFromPMPluginWithPMURL(Value::string(core), Value::data(std::string_view("INK=7")),
                                           Value::string("Z\xC3\xA9"), Value()),
            7u);
  EXPECT_STREQ(s->lastProduct, "Z\x8E") << "Mac Roman e-acute";
  // Not an exact count, so it stays open whether a bad product name is noticed before or after the
  // module is loaded.
  EXPECT_GE(s->loads, loads);
  ExpectAllReleased(s);

  EXPECT_EQ(GetInkSetFromPMPluginWithPMURL(Value(), Value::data(std::string_view("INK=7")), Value::string("Z"), Value()), 0u);
  EXPECT_EQ(GetInkSetFromPMPluginWithPMURL(Value::string(core), Value(), Value::string("Z"), Value()), 0u);
  EXPECT_EQ(GetInkSetFromPMPluginWithPMURL(Value::string(core), Value::data(std::string_view("INK=7")), Value(), Value()), 0u);
}

TEST_F(InkSetTest, PaperSources) {
  const std::string core = Install(kClassicCore);
  {
    // The inner block ends the life of m, so the check after it can expect all references to be
    // given back.
    PMMessage m{Value::string(core)};
    ASSERT_TRUE(m.HasInterface());
    const Value sources = m.CreatePaperSourceDictionary();
    EXPECT_EQ(sources.get("Source1").str(), "Rear Tray");
    EXPECT_EQ(Stats(core)->lastCode, static_cast<uint32_t>(kPMMessagePaperSource));
  }
  ExpectAllReleased(Stats(core));
  // Without a loaded plug-in the object can still be asked, and answers null or 0.
  PMMessage none{Value::string(tree.At("/outside/None.plugin"))};
  EXPECT_TRUE(none.CreatePaperSourceDictionary().isNull());
  EXPECT_EQ(none.GetInkSetFromStatus(Value::data(std::string_view("INK=1")), Value::string("Z"), Value()), 0u);
}

// The catalogue's entry of an ink-set driver leads to its printing module.
TEST_F(InkSetTest, FromACatalogueEntry) {
  tree.AddAllIOModules();
  // Needed for the companion plug-in, which lies in another folder and so stays when the core is
  // replaced.
  tree.AddClassicModule("Z100", "", Value(), true);
  const std::string core = Install(kClassicCore);  // the module's own Info.plist replaces the one above
  // The support list lies inside the core bundle, so it is written after the module has been
  // copied there.
  tree.AddSupportList("Z100", "inks.xml", FakeDriverTree::KindData("Z100", FakeDriverTree::KindString("Z100", "21", "3")));
  Value catalogue;
  // The constructor fills the catalogue. The 21 expected below is the third part of the kind
  // string, "IJ, Z100, 21, 3, 0".
  IoplexIPMAuto(0, 0, &catalogue, nullptr, IoplexIPMAuto::Probe::Ask, IoplexIPMAuto::Purpose::Full);
  const Value entry = catalogue.get(kInfoPrinterList).at(0);
  ASSERT_EQ(entry.get(kInfoPMInfo).str(), "21");
  EXPECT_EQ(GetInkSetFromPMPluginWithPMURL(entry.get(kInfoCorePath), Value::data(std::string_view("INK=1")),
                                           entry.get(kInfoDisplayName), entry.get(kOVBrowserInkSetAPIVersion)),
            1u);
  const PMTestModuleStats* s = Stats(core);
  ASSERT_NE(s, nullptr);
  // The test passes on the version found in the entry, so the newer message code proves that the
  // catalogue marked this driver as "V2".
  EXPECT_EQ(s->lastCode, static_cast<uint32_t>(kPMMessageInkSetV2));
  ExpectAllReleased(s);
}

}  // namespace
