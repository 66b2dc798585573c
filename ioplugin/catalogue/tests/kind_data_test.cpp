/*
 * Checks how stored kind data is split into the fields of a driver entry and joined again into a
 * master kind string. The classic reader takes a dictionary with a comma-separated text, the V3
 * reader takes the path of a bundle on disk, so only its test needs a fake system root. Both
 * return false for incomplete data and accept null for outputs the caller does not want.
 */
#include <gtest/gtest.h>

#include "fake_driver_tree.h"
#include "ioplex/catalogue/driver_keys.h"
#include "ioplex/catalogue/ipm_auto.h"

using cattest::FakeDriverTree;
using plat::Value;

namespace {

// Blanks after the commas are optional and do not reach the result: " Zeta 100" is reported as
// "Zeta 100". A trailing comma makes an empty fifth part, which is refused just like a missing
// one, and so is an empty display name.
TEST(KindData, ClassicKindStringNeedsExactlyFiveParts) {
  struct Row {
    const char* kind;
    bool complete;
    const char* display = "";
    const char* pmInfo = "";
    const char* attribute = "";
  } rows[] = {
      {"IJ, Zeta 100, 21, 3, x", true, "Zeta 100", "21", "3"},
      {"IJ,Zeta,20,0,x", true, "Zeta", "20", "0"},
      {"IJ, Zeta, 20, 3", false},
      {"IJ, Zeta, 20, 3, x, y", false},
      {"IJ, Zeta, 20, 3,", false},
      {"IJ, , 20, 3, x", false},
      {"", false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.kind);
    Value name, display, pmInfo, attribute, invitation;
    // The name and the invitation kind have keys of their own and are the same for all rows; the
    // other three outputs come from the kind string.
    const bool ok = CreateInkjetNewKindBaseDataFromPMInfoPlist(FakeDriverTree::KindData("Z100", r.kind, "01"), &name,
                                                               &display, &pmInfo, &attribute, &invitation);
    ASSERT_EQ(ok, r.complete);
    if (!ok) continue;
    EXPECT_EQ(name.str(), "Z100");
    EXPECT_EQ(display.str(), r.display);
    EXPECT_EQ(pmInfo.str(), r.pmInfo);
    EXPECT_EQ(attribute.str(), r.attribute);
    EXPECT_EQ(invitation.str(), "01");
  }
}

TEST(KindData, ClassicFallsBackToThePlainKindKeyAndRejectsUnsafeNames) {
  Value d = Value::dictionary();
  d.set(kOVPrinterName, Value::string("Z200"));
  d.set(kOVPrinterKind, Value::string("IJ, Zeta 200, 20, 0, x"));
  // Starts with a value so that the test can tell an output set to null from one left untouched.
  Value display, invitation = Value::string("stale");
  ASSERT_TRUE(CreateInkjetNewKindBaseDataFromPMInfoPlist(d, nullptr, &display, nullptr, nullptr, &invitation));
  EXPECT_EQ(display.str(), "Zeta 200");
  EXPECT_TRUE(invitation.isNull()) << "no invitation kind is reported as none";
  // A name must be usable as a single path step, so dots alone, slashes and an empty text are
  // refused. The rest of the dictionary stays complete, which leaves the name as the only cause.
  for (const char* bad : {"..", ".", "a/b", "", "../../etc"}) {
    d.set(kOVPrinterName, Value::string(bad));
    EXPECT_FALSE(CreateInkjetNewKindBaseDataFromPMInfoPlist(d, nullptr, nullptr, nullptr, nullptr, nullptr)) << bad;
  }
  // The explicit length keeps the zero byte inside the text. Without it the string would end as
  // "a", which is an acceptable name.
  d.set(kOVPrinterName, Value::string(std::string("a\0b", 3)));
  EXPECT_FALSE(CreateInkjetNewKindBaseDataFromPMInfoPlist(d, nullptr, nullptr, nullptr, nullptr, nullptr));
  EXPECT_FALSE(CreateInkjetNewKindBaseDataFromPMInfoPlist(Value::array(), nullptr, nullptr, nullptr, nullptr, nullptr));
}

// The name is taken from the bundle's file name, without ".data". In the refused rows the empty
// text means that the key is missing from the description.
TEST(KindData, V3BundleNeedsDisplayNameAndAttribute) {
  FakeDriverTree tree;
  struct Row {
    const char* name;
    const char* display;
    const char* attribute;
    const char* postScript;
    bool complete;
  } rows[] = {
      {"V3A", "Vega A", "8", "1", true},
      {"V3B", "Vega B", "8", "0", true},
      {"V3C", "", "8", "", false},
      {"V3D", "Vega D", "", "", false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const std::string bundle = tree.AddV3Printer(r.name, "1.00", r.display, r.attribute, "11", r.postScript);
    Value name, display, pmInfo, attribute, invitation;
    bool ps = false;
    ASSERT_EQ(CreateInkjetNewKindBaseDataFromPMInfoPlistV3(Value::string(bundle), &name, &display, &pmInfo, &attribute,
                                                           &invitation, &ps),
              r.complete);
    if (!r.complete) continue;
    EXPECT_EQ(name.str(), r.name);
    EXPECT_EQ(display.str(), r.display);
    // The bundle holds no PMInfo entry, so the reader supplies this value itself.
    EXPECT_EQ(pmInfo.str(), "20");
    EXPECT_EQ(invitation.str(), "11");
    // The entry must be "1" to count as PostScript support; "0" is present but means no.
    EXPECT_EQ(ps, std::string(r.postScript) == "1");
  }
  tree.AddRawFile("/elsewhere/V3E.bundle/Contents/Resources/SupportPrinter.xml", "");
  EXPECT_FALSE(CreateInkjetNewKindBaseDataFromPMInfoPlistV3(Value::string(tree.At("/elsewhere/V3E.bundle")), nullptr,
                                                            nullptr, nullptr, nullptr, nullptr, nullptr))
      << "not a .data bundle";
  // Nothing is left of the name ".data" once the suffix is taken off, and no such folder exists
  // here either.
  EXPECT_FALSE(CreateInkjetNewKindBaseDataFromPMInfoPlistV3(Value::string(tree.At("/nothing/.data")), nullptr,
                                                            nullptr, nullptr, nullptr, nullptr, nullptr));
}

// Name and PMInfo are required, and without either the result is null. The attribute is optional:
// both "0" and null leave its part out, so the text ends after PMInfo.
TEST(KindData, MasterKindStringAndNameID) {
  EXPECT_EQ(CreateInkjetPMKindMasterRef(Value::string("Zeta"), Value::string("21"), Value::string("3")).str(),
            "Kind:ORVEK Inkjet;Name:Zeta;PMInfo:21;IoplexAttribute:3");
  EXPECT_EQ(CreateInkjetPMKindMasterRef(Value::string("Zeta"), Value::string("21"), Value::string("0")).str(),
            "Kind:ORVEK Inkjet;Name:Zeta;PMInfo:21");
  EXPECT_EQ(CreateInkjetPMKindMasterRef(Value::string("Zeta"), Value::string("21"), Value()).str(),
            "Kind:ORVEK Inkjet;Name:Zeta;PMInfo:21");
  EXPECT_TRUE(CreateInkjetPMKindMasterRef(Value(), Value::string("21"), Value()).isNull());
  EXPECT_TRUE(CreateInkjetPMKindMasterRef(Value::string("Zeta"), Value(), Value()).isNull());
  // NameID is found by its key between other parts, and a kind string without that key gives null.
  EXPECT_EQ(CreateNameIDRefFromPMKind(Value::string("Kind:ORVEK Inkjet;NameID:ZQ7;PMInfo:1")).str(), "ZQ7");
  EXPECT_TRUE(CreateNameIDRefFromPMKind(Value::string("Kind:ORVEK Inkjet;PMInfo:1")).isNull());
  EXPECT_TRUE(CreateNameIDRefFromPMKind(Value()).isNull());
}

}  // namespace
