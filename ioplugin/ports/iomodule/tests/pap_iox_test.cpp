// The built-in AppleTalk module's own rules, without a network: the address it needs, the
// answers before Open, its keys, and the error latch.
#include <gtest/gtest.h>

#include <cstring>

#include "ioplex/address.h"
#include "ioplex/iomodule/pap_iox.h"

namespace {

// Owns the prefixed key string for as long as the temporary lives, which covers the call it is
// passed to.
struct Key {
  explicit Key(const std::string& name) : ref(PlatStringCreateWithUTF8((kIoplexAttributePrefix + name).c_str())) {}
  ~Key() { PlatRelease(ref); }
  PlatRef ref;
};

// The entity is an AppleTalk name in the form object:type@zone, as in "Beta:ORVEK-A@Sales".
plat::Value AppleTalkAddress(const std::string& entity) {
  return IoplexAddressCreateToDataRef(
      IoplexAddressCreate(kIoplexNativeAppleTalk, plat::Value::string("ZQ-200"), plat::Value::string(entity)));
}

// Follows one module through its states. Only ConnectionType is answered before Initialize, and
// KillIO is refused there, as there is no port. A refused address does not spoil the module: the
// same object is then initialized with a good one. Without an Open, data calls fail while Close
// still answers 0.
TEST(PapIOX, AnswersBeforeAndWithoutOpen) {
  OVPAPX module;
  PlatRef type = nullptr;
  ASSERT_EQ(module.GetAttribute(Key("ConnectionType").ref, &type), 0);  // even before Initialize
  ASSERT_NE(type, nullptr);
  EXPECT_STREQ(PlatStringGetUTF8Ptr(type), "ORVEK AppleTalk");
  // The caller owns the string that GetAttribute returned.
  PlatRelease(type);
  EXPECT_EQ(module.SetAttribute(Key("KillIO").ref, nullptr), kIoplexAttributeNotSupported);  // no port yet

  const plat::Value noTarget = AppleTalkAddress("");
  EXPECT_EQ(module.Initialize(noTarget.node()), kIoplexMemFull);
  const plat::Value address = AppleTalkAddress("Beta:ORVEK-A@Sales");
  ASSERT_EQ(module.Initialize(address.node()), 0);
  char status[256];
  EXPECT_EQ(module.Status(nullptr), kIoplexModuleStatusFailed);
  uint32_t n = 10;
  EXPECT_EQ(module.Write("0123456789", &n), kIoplexModuleWriteFailed);  // not open
  EXPECT_EQ(module.Read(status, &n), kIoplexModuleReadFailed);
  EXPECT_EQ(module.Close(0), 0);
  EXPECT_EQ(module.SetAttribute(Key("NoSuchKey").ref, nullptr), kIoplexAttributeNotSupported);
  // Accepted although nothing is being opened, unlike an unknown key.
  EXPECT_EQ(module.SetAttribute(Key("CancelOpen").ref, nullptr), 0);
  EXPECT_EQ(module.SetAttribute(Key("SetIoplexPath").ref, "/x"), 0);
  EXPECT_EQ(module.SetAttribute(Key("ForceUniD").ref, nullptr), 0);
  EXPECT_EQ(module.SetAttribute(Key("MIBExpand").ref, nullptr), kIoplexFailed);
  EXPECT_EQ(module.GetAttribute(Key("GetKXD4DDSSize").ref, &n), kIoplexAttributeNotSupported);
  int32_t id = 0;
  EXPECT_EQ(module.GetAttribute(Key("GetSNMPRequestID").ref, &id), kIoplexFailed);  // no SNMP endpoint
  EXPECT_EQ(module.Terminate(), 0);
}

TEST(PapIOX, TheTableMakesTheModuleForAppleTalkAddresses) {
  const plat::Value address = AppleTalkAddress("Beta:ORVEK-A@Sales");
  void* module = nullptr;
  ASSERT_EQ(PAPIOXInitialize(address.node(), &module), 0);
  ASSERT_NE(module, nullptr);
  EXPECT_EQ(OVIOXTerminate(&module), 0);
  EXPECT_EQ(module, nullptr);
  const plat::Value bad = AppleTalkAddress("");
  // The module's own Initialize answers kIoplexMemFull for such an address, but the table's entry
  // turns this into kIoplexModuleOpenFailed and leaves the pointer null.
  EXPECT_EQ(PAPIOXInitialize(bad.node(), &module), kIoplexModuleOpenFailed);
  EXPECT_EQ(module, nullptr);
  EXPECT_EQ(PAPIOXInitialize(address.node(), nullptr), kIoplexModuleOpenFailed);
}

}  // namespace
