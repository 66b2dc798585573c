/*
 * Loads the test plug-in through XPlugin and checks which interfaces it hands out and how many
 * references each request leaves behind. The counter interface reports the instance's own count,
 * which makes the loader's retains and releases visible.
 */
#include "ioplex/xplugin.h"

#include <gtest/gtest.h>

#include "xplugin_test_plugin.h"

namespace {

// Follows the interface pointer to its table, then passes the same pointer back as the instance.
uint32_t references(void* counter) {
  return static_cast<XPluginTestCounter*>(*static_cast<void**>(counter))->References(counter);
}

TEST(XPluginLoader, NoBundleAnswersNull) {
  XPlugin p("/nonexistent/None.plugin", XPLUGIN_TEST_TYPE);
  EXPECT_FALSE(p.HasInstance());
  EXPECT_EQ(p.GetInterface(XPLUGIN_TEST_COUNTER_INTERFACE), nullptr);
  XPlugin empty("", "");
  EXPECT_EQ(empty.GetInterface(XPLUGIN_TEST_COUNTER_INTERFACE), nullptr);
  XPlugin badType(XPLUGIN_TEST_PLUGIN_PATH, "not-a-uuid");
  EXPECT_FALSE(badType.HasInstance());
  // A well-formed UUID that is no type of this plug-in, unlike the malformed text above.
  XPlugin otherType(XPLUGIN_TEST_PLUGIN_PATH, XPLUGIN_TEST_OTHER_INTERFACE);
  EXPECT_FALSE(otherType.HasInstance()) << "no factory for that type";
}

TEST(XPluginLoader, InterfacesAndReferences) {
  XPlugin p(plat::Value::string(XPLUGIN_TEST_PLUGIN_PATH), plat::Value::string(XPLUGIN_TEST_TYPE));
  ASSERT_TRUE(p.HasInstance());
  void* counter = p.GetInterface(XPLUGIN_TEST_COUNTER_INTERFACE);
  ASSERT_NE(counter, nullptr);
  EXPECT_EQ(references(counter), 2u) << "the loader's own and the caller's";
  EXPECT_EQ(p.GetInterface(XPLUGIN_TEST_OTHER_INTERFACE), nullptr);
  EXPECT_EQ(references(counter), 2u) << "a refused query leaves the count as it was";
  EXPECT_EQ(p.GetInterface("malformed"), nullptr);
  void* unknown = p.GetInterface("00000000-0000-0000-C000-000000000046");
  EXPECT_EQ(unknown, counter);
  // The plug-in's query does add a reference for IUnknown, so the count stays at 2 only if that
  // one is given back.
  EXPECT_EQ(references(counter), 2u) << "IUnknown is handed out without a reference";
  // Returns the caller's reference from the first GetInterface and leaves the loader's own.
  static_cast<XPluginTestCounter*>(*static_cast<void**>(counter))->unknown.Release(counter);
}

}  // namespace
