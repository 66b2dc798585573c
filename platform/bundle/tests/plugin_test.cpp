// The plug-in model as a host uses it: factories for a type, instance creation, and the
// instance's IUnknown-style counting, through the C functions and the C++ class.
#include <gtest/gtest.h>

#include <string>

#include "plat/bundle.h"
#include "plat/log.h"
#include "plat/plist.h"
#include "plat/plugin.h"
#include "plat/system.h"
#include "test_bundle_api.h"

// Drives the plug-in C functions and the C++ plug-in class against the test bundle on disk:
// factories are looked up by type, instances are made from a factory and a type, and their
// references are balanced by hand through the function table. Identifiers are built from text and
// held by a small owner that releases them at scope end. The fixture opens the plug-in for each of
// its tests; the other tests open a path themselves or need none. Instance counts are asked for by
// factory alone, so tests bring them back to zero.
extern "C" int ovPlugInHeaderIsC(void);

namespace {

// A reference the test owns.
struct Ref {
  PlatRef ref;
  // Takes over the caller's reference without adding one, so pass the result of a create or find
  // call, not a borrowed pointer.
  explicit Ref(PlatRef r) : ref(r) {}
  ~Ref() { PlatRelease(ref); }
  // A copy would release the same reference twice.
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  operator PlatRef() const { return ref; }
};

// The caller owns the result, so wrap it in a Ref.
PlatRef uuid(const char* text) { return PlatUUIDCreateFromString(text); }

PlatUUIDBytes bytes(const char* text) {
  PlatUUIDBytes b{};
  // A text that does not parse fails the test here without stopping it.
  EXPECT_TRUE(PlatUUIDBytesFromString(text, &b)) << text;
  return b;
}

// An instance begins with a pointer to its function table, so one read through the instance
// pointer gives the functions.
const OVTestGreeterInterface* table(void* instance) { return *static_cast<OVTestGreeterInterface**>(instance); }

class PlugInTest : public ::testing::Test {
 protected:
  void SetUp() override {
    plugIn_ = PlatPlugInCreate(OV_TEST_BUNDLE_PATH);
    // A fatal failure here keeps the test body from running, so the tests use plugIn_ unchecked;
    // TearDown still runs.
    ASSERT_NE(plugIn_, nullptr);
  }
  void TearDown() override { PlatPlugInRelease(plugIn_); }
  PlatPlugInRef plugIn_ = nullptr;
};

TEST(PlugInHeader, CompilesAsCAndNamesIUnknown) {
  EXPECT_EQ(ovPlugInHeaderIsC(), 1);
  // The groups before C000 hold 4 + 2 + 2 bytes, so its C0 is byte 8, the one the C file compares.
  Ref iunknown(uuid("00000000-0000-0000-C000-000000000046"));
  EXPECT_TRUE(PlatUUIDEqualBytes(iunknown, kPlatIUnknownUUID.byte));
}

TEST(PlugInHeader, UUIDBytesFromText) {
  PlatUUIDBytes b{};
  EXPECT_TRUE(PlatUUIDBytesFromString("00000000-0000-0000-c000-000000000046", &b));
  EXPECT_TRUE(PlatUUIDBytesEqual(b, kPlatIUnknownUUID));
  // A valid text has 36 characters. These are empty, one digit short (35), one digit long (37),
  // without hyphens (32), and of the right length but with a G that is no hex digit.
  for (const char* bad : {"", "00000000-0000-0000-C000-00000000004", "00000000-0000-0000-C000-0000000000467",
                          "0000000000000000C000000000000046", "G0000000-0000-0000-C000-000000000046"}) {
    EXPECT_FALSE(PlatUUIDBytesFromString(bad, &b)) << bad;
  }
  EXPECT_FALSE(PlatUUIDBytesFromString(nullptr, &b));
}

TEST_F(PlugInTest, FindsTheFactoriesOfAType) {
  Ref type(uuid(OV_TEST_TYPE_UUID));
  Ref factories(PlatPlugInFindFactoriesForType(plugIn_, type));
  ASSERT_EQ(PlatGetKind(factories), kPlatKindArray);
  // The type lists three factories; the third is not in CFPlugInFactories.
  ASSERT_EQ(PlatArrayGetCount(factories), 2u);
  Ref first(uuid(OV_TEST_FACTORY_UUID));
  Ref second(uuid(OV_TEST_MISSING_FACTORY_UUID));
  EXPECT_TRUE(PlatEqual(PlatArrayGetValueAtIndex(factories, 0), first));
  // A factory whose function is not exported is still listed; only creating an instance through it
  // fails.
  EXPECT_TRUE(PlatEqual(PlatArrayGetValueAtIndex(factories, 1), second));

  Ref other(uuid(OV_TEST_GREETER_UUID));
  Ref none(PlatPlugInFindFactoriesForType(plugIn_, other));
  // A UUID that is no type of the plug-in gives an empty array, while a null argument gives null.
  EXPECT_EQ(PlatArrayGetCount(none), 0u);
  EXPECT_EQ(PlatPlugInFindFactoriesForType(plugIn_, nullptr), nullptr);
  EXPECT_EQ(PlatPlugInFindFactoriesForType(nullptr, type), nullptr);
}

TEST_F(PlugInTest, CreatesAnInstanceAndCountsItsReferences) {
  Ref type(uuid(OV_TEST_TYPE_UUID));
  Ref factory(uuid(OV_TEST_FACTORY_UUID));
  void* instance = PlatPlugInInstanceCreate(plugIn_, factory, type);
  ASSERT_NE(instance, nullptr);
  const OVTestGreeterInterface* t = table(instance);
  EXPECT_EQ(t->RetainCount(instance), 1u);
  EXPECT_EQ(PlatPlugInGetInstanceCountForFactory(factory), 1);

  auto bundle = plat::Bundle::open(OV_TEST_BUNDLE_PATH);
  ASSERT_TRUE(bundle);
  // The live counter is inside the bundle, so it is reached by symbol name and cast to the
  // function type both sides share.
  auto live = reinterpret_cast<OVTestLiveInstancesFunction>(bundle.value()->symbol("OVTestBundleLiveInstances"));
  ASSERT_NE(live, nullptr);
  EXPECT_EQ(live(), 1);

  // A known interface hands out the instance with one more reference.
  void* greeter = nullptr;
  EXPECT_EQ(t->base.QueryInterface(instance, bytes(OV_TEST_GREETER_UUID), &greeter), kPlatQueryOk);
  ASSERT_EQ(greeter, instance);
  EXPECT_STREQ(table(greeter)->Greeting(greeter), "hello from the plug-in");
  EXPECT_EQ(t->RetainCount(instance), 2u);

  void* unknown = nullptr;
  EXPECT_EQ(t->base.QueryInterface(instance, kPlatIUnknownUUID, &unknown), kPlatQueryOk);
  EXPECT_EQ(t->RetainCount(instance), 3u);

  // An interface it does not have leaves the count and clears the out pointer.
  void* none = instance;
  EXPECT_EQ(t->base.QueryInterface(instance, bytes(OV_TEST_TYPE_UUID), &none), kPlatQueryNoInterface);
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(t->RetainCount(instance), 3u);

  // The count goes 3, 4, 3, 2, 1, 0. The three pointers name one object, so a reference may be
  // given back through whichever is at hand. After the last release the instance is gone and only
  // the counters may be asked.
  EXPECT_EQ(t->base.AddRef(instance), 4u);
  EXPECT_EQ(t->base.Release(instance), 3u);
  EXPECT_EQ(t->base.Release(unknown), 2u);
  EXPECT_EQ(table(greeter)->base.Release(greeter), 1u);
  EXPECT_EQ(t->base.Release(instance), 0u);
  EXPECT_EQ(live(), 0);
  EXPECT_EQ(PlatPlugInGetInstanceCountForFactory(factory), 0);
}

TEST_F(PlugInTest, TypeAndFactoryMayBeGivenAsText) {
  // A string object in lower case, where the plug-in's own text is upper case: the match is by
  // UUID value, not by spelling.
  Ref type(PlatStringCreateWithUTF8("6b1f2c3a-8e4d-4f5a-9b21-3c7d5e6f7a01"));
  Ref factory(PlatStringCreateWithUTF8(OV_TEST_FACTORY_UUID));
  void* instance = PlatPlugInInstanceCreate(plugIn_, factory, type);
  ASSERT_NE(instance, nullptr);
  EXPECT_EQ(table(instance)->base.Release(instance), 0u);
}

TEST_F(PlugInTest, RefusedInstanceCreationsSayWhy) {
  struct Case {
    const char* factory;
    const char* type;
    const char* why;  // part of the logged error
  };
  // The second factory exists but is registered for no type; the last one is good, but the UUID
  // asked for names an interface instead of a type.
  const Case cases[] = {
      {OV_TEST_MISSING_FACTORY_UUID, OV_TEST_TYPE_UUID, "does not export its factory function 'OVTestBundleMissingFactory'"},
      {OV_TEST_UNTYPED_FACTORY_UUID, OV_TEST_TYPE_UUID, "does not create type"},
      {"6B1F2C3A-8E4D-4F5A-9B21-3C7D5E6F7AFF", OV_TEST_TYPE_UUID, "has no factory"},
      {OV_TEST_FACTORY_UUID, OV_TEST_GREETER_UUID, "does not create type"},
  };
  for (const Case& c : cases) {
    Ref factory(uuid(c.factory));
    Ref type(uuid(c.type));
    plat::startLogCapture();
    // An ASSERT would leave the function with the log capture still running.
    EXPECT_EQ(PlatPlugInInstanceCreate(plugIn_, factory, type), nullptr) << c.factory;
    const auto lines = plat::stopLogCapture();
    std::string all;
    for (const auto& l : lines) all += l + "\n";
    EXPECT_NE(all.find(c.why), std::string::npos) << c.factory << " logged:\n" << all;
  }
  Ref type(uuid(OV_TEST_TYPE_UUID));
  Ref text(PlatStringCreateWithUTF8("not a uuid"));
  EXPECT_EQ(PlatPlugInInstanceCreate(plugIn_, text, type), nullptr);
  EXPECT_EQ(PlatPlugInInstanceCreate(plugIn_, nullptr, type), nullptr);
  EXPECT_EQ(PlatPlugInInstanceCreate(nullptr, text, type), nullptr);
}

TEST(PlugIn, MalformedEntriesAreSkippedAndNamed) {
  auto p = plat::PlugIn::open(OV_TEST_BUNDLE_PATH);
  ASSERT_TRUE(p) << p.error().message;
  std::string all;
  for (const auto& problem : p.value()->problems()) all += problem + "\n";
  EXPECT_NE(all.find("'not-a-factory-uuid' is not a UUID"), std::string::npos) << all;
  EXPECT_NE(all.find("'not-a-type-uuid' is not a UUID"), std::string::npos) << all;
  EXPECT_NE(all.find("unknown factory 6B1F2C3A-8E4D-4F5A-9B21-3C7D5E6F7A09"), std::string::npos) << all;
  // Factory identifiers in lower case still match.
  EXPECT_EQ(p.value()->factoryFunctionName(plat::Value::string(OV_TEST_UNTYPED_FACTORY_UUID)),
            "OVTestBundleUntypedFactory");
}

TEST(PlugIn, PathsThatAreNoPlugInGiveNull) {
  auto dir = plat::makeTempDirectory("ov-plugin-test");
  ASSERT_TRUE(dir);
  const std::string root = dir.value();
  ASSERT_TRUE(plat::makeDirectories(root + "/NotABundle.plugin"));
  ASSERT_TRUE(plat::makeDirectories(root + "/Broken.plugin/Contents"));
  // The key element is never closed, so the property list does not parse.
  ASSERT_TRUE(plat::writeFileAtomic(root + "/Broken.plugin/Contents/Info.plist", "<plist><dict><key>x</dict>"));
  // A plug-in with a factory but no executable: creation is refused with the reason.
  ASSERT_TRUE(plat::makeDirectories(root + "/Empty.plugin/Contents"));
  auto info = plat::parsePlist(
      "<plist version=\"1.0\"><dict><key>CFPlugInFactories</key><dict>"
      "<key>" OV_TEST_FACTORY_UUID "</key><string>F</string></dict>"
      "<key>CFPlugInTypes</key><dict><key>" OV_TEST_TYPE_UUID "</key><array><string>" OV_TEST_FACTORY_UUID
      "</string></array></dict></dict></plist>");
  ASSERT_TRUE(info) << info.error().message;
  ASSERT_TRUE(plat::writePlistFile(root + "/Empty.plugin/Contents/Info.plist", info.value()));

  // In turn: no directory at all, a directory without an Info.plist, and one whose Info.plist is
  // malformed.
  for (const std::string& path : {root + "/missing.plugin", root + "/NotABundle.plugin", root + "/Broken.plugin"}) {
    EXPECT_EQ(PlatPlugInCreate(path.c_str()), nullptr) << path;
  }
  EXPECT_EQ(PlatPlugInCreate(nullptr), nullptr);
  EXPECT_EQ(PlatPlugInCreate(""), nullptr);

  auto empty = plat::PlugIn::open(root + "/Empty.plugin");
  // Opening needs only a readable Info.plist; the executable is first missed when an instance is
  // created.
  ASSERT_TRUE(empty) << empty.error().message;
  auto made = empty.value()->createInstance(plat::Value::string(OV_TEST_FACTORY_UUID),
                                            plat::Value::string(OV_TEST_TYPE_UUID));
  ASSERT_FALSE(made);
  EXPECT_NE(made.error().message.find("has no executable"), std::string::npos) << made.error().message;
  EXPECT_TRUE(plat::removeTree(root));
}

TEST(PlugIn, InstanceCountsPerFactory) {
  Ref a(uuid("11111111-2222-3333-4444-555555555555"));
  // The same identifier as a string must share one count with the UUID object.
  Ref sameAsText(PlatStringCreateWithUTF8("11111111-2222-3333-4444-555555555555"));
  EXPECT_EQ(PlatPlugInGetInstanceCountForFactory(a), 0);
  PlatPlugInAddInstanceForFactory(a);
  PlatPlugInAddInstanceForFactory(sameAsText);
  EXPECT_EQ(PlatPlugInGetInstanceCountForFactory(a), 2);
  // Two adds gave 2, so three removes go 1, 0, 0.
  PlatPlugInRemoveInstanceForFactory(a);
  PlatPlugInRemoveInstanceForFactory(a);
  PlatPlugInRemoveInstanceForFactory(a);  // one too many: stays at zero
  EXPECT_EQ(PlatPlugInGetInstanceCountForFactory(a), 0);
  // Adding for a null factory is ignored, so its count stays at zero.
  PlatPlugInAddInstanceForFactory(nullptr);
  EXPECT_EQ(PlatPlugInGetInstanceCountForFactory(nullptr), 0);
}

}  // namespace
