// The merge's ink-set rule against the test printing module installed in a fake driver tree:
// the status goes to the module the catalogue line names, and only a module inside the
// printers folder is asked.
#include <gtest/gtest.h>

#include <string>

#include "fake_driver_tree.h"
#include "ioplex/address.h"
#include "ioplex/info_keys.h"
#include "ioplex/lists/append_list.h"
#include "plat/system.h"

using cattest::FakeDriverTree;
using plat::Value;

namespace {

constexpr const char* kCore = "/Library/Printers/ORVEK/InkjetPrinter/PrintingModule/Z100_Core.plugin";

Value S(const std::string& s) { return Value::string(s); }

_IoplexXPrnInfoAddressList* OnePrinter() {
  _IoplexXPrnInfoAddressList* head = nullptr;
  const _IOMInfo usb{.ioType = 1, .reverse = 1, .packetType = 0, .flag = 0, .specific = {}};
  PushIoplexIPrinterList(&head, usb, IoplexAddressCreate(1, S("Z100"), S("S1")), {});
  return head;
}

Value Line(const std::string& core, const char* pmInfo, const char* display) {
  Value line = Value::dictionary();
  line.set(kInfoPrinterName, S("Z100"));
  line.set(kInfoInterface, S("1"));
  line.set(kInfoPMInfo, S(pmInfo));
  line.set(kInfoDisplayName, S(display));
  line.set(kInfoPMName, S("Z100_Core.plugin"));
  line.set(kInfoCorePath, S(core));
  line.set(kOVBrowserInkSetAPIVersion, S("V2"));
  return line;
}

}  // namespace

TEST(InkSet, TheInstalledModuleChoosesTheCatalogueLine) {
  FakeDriverTree tree;
  const std::string core = tree.At(kCore);
  ASSERT_TRUE(plat::makeDirectories(core.substr(0, core.rfind('/'))).ok());
  ASSERT_TRUE(plat::copyPath(PM_TEST_MODULE_BUNDLE, core).ok());
  // A copy outside the printers folder, named through a path that starts inside it.
  const std::string outside = tree.At("/private/tmp/Z100_Core.plugin");
  ASSERT_TRUE(plat::makeDirectories(outside.substr(0, outside.rfind('/'))).ok());
  ASSERT_TRUE(plat::copyPath(PM_TEST_MODULE_BUNDLE, outside).ok());
  const std::string escaping = tree.At("/Library/Printers/ORVEK/../../../private/tmp/Z100_Core.plugin");
  struct Case {
    const char* status;
    std::string core;
    const char* display;  // nullptr: not listed
  } cases[] = {
      {"INK=2", core, "two"},
      {"INK=3", core, "three"},
      {"INK=4", core, nullptr},  // no line for ink set 4
      {"FAIL", core, nullptr},
      {"INK=2", escaping, nullptr},  // never loaded
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status + std::string(" ") + c.core);
    Value catalogue = Value::array();
    catalogue.append(Line(c.core, "2", "two"));
    catalogue.append(Line(c.core, "3", "three"));
    IoplexAppendListHooks hooks = IoplexDefaultAppendListHooks();
    hooks.readStatus = [&](const Value&, uint8_t* status) {
      const std::string text = c.status;
      std::copy(text.begin(), text.end(), status);
      return static_cast<int64_t>(text.size());
    };
    Value result = Value::array();
    IoplexXPrnInfoAppendList(catalogue, OnePrinter(), result, hooks);
    if (c.display) {
      ASSERT_EQ(result.size(), 1u);
      EXPECT_EQ(result.at(0).get(kInfoDisplayName).str(), c.display);
    } else {
      EXPECT_EQ(result.size(), 0u);
    }
  }
}
