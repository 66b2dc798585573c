// The link manager over the adapter and the test module plug-in: what it sends the module
// at creation, cancel's abort becoming the kill byte, the module path of kinds 2 and 3,
// and data moved byte for byte through a module that takes little at a time.
#include <gtest/gtest.h>

#include "ioplex/build_traits.h"

#include <memory>
#include <string>
#include <vector>

#include "fake_host_procs/fake_host_procs.h"
#include "ioplex/address.h"
#include "ioplex/iomodule/module_adapter.h"
#include "ioplex/ports/link_manager.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Without an attribute the key is left out altogether. The text is hex: "40" sets bit 0x40.
plat::Value TestAddress(const char* attribute = nullptr) {
  IoplexAddress a = IoplexAddressCreate(kIoplexNativeTest, plat::Value(), plat::Value::string("Recorder"));
  if (attribute) a.set(kIoplexAddressAttributeKey, plat::Value::string(attribute));
  return IoplexAddressCreateToDataRef(a);
}

// Takes over one reference without retaining it and releases it at the end of the scope. Copying
// is forbidden because two copies would release the same reference twice.
struct Ref {
  PlatRef ref;
  explicit Ref(PlatRef r) : ref(r) {}
  ~Ref() { PlatRelease(ref); }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
};

// The test module's path is set outside the fixture's own data, so SetUp sets it again before each
// test; a test may then point it elsewhere without upsetting the next.
struct LinkAdapterTest : testing::Test {
  void SetUp() override { OVSetTestIOModulePath(TEST_MODULE_BUNDLE); }
  void TearDown() override { OVSetTestIOModulePath(""); }

  std::unique_ptr<IoplexHLM> Make(long kind, const plat::Value& address, const char* path = nullptr) {
    // Kinds 0, 2 and 4 are given the error callback, the others null. The callback's user data
    // belongs to the fixture, so a link manager must be gone before the fixture is; the tests keep
    // theirs in locals.
    const bool callback = kind == 0 || kind == 2 || kind == 4;
    return std::make_unique<IoplexHLM>(kind, address.node(), nullptr, nullptr,
                                       callback ? ovsim::RecordingErrorCallback::Callback : nullptr,
                                       callback ? errors.userData() : nullptr, nullptr, path);
  }
  // Returns the attribute keys the module has recorded so far. The strings are copied because the
  // array they belong to is released on return, so a list taken earlier doesn't grow with later
  // calls.
  static std::vector<std::string> Keys(IoplexHLM& lm) {
    PlatRef a = nullptr;
    EXPECT_EQ(lm.GetAttribute("TestModuleKeys", &a), 0);
    Ref keep(a);
    std::vector<std::string> out;
    for (size_t i = 0; i < PlatArrayGetCount(a); ++i) out.emplace_back(PlatStringGetUTF8Ptr(PlatArrayGetValueAtIndex(a, i)));
    return out;
  }
  // Returns the kill value of each Close in order. An entry that can't be read as a number stays
  // -1, which matches neither a plain close (0) nor a kill (1).
  static std::vector<int32_t> Kills(IoplexHLM& lm) {
    PlatRef a = nullptr;
    EXPECT_EQ(lm.GetAttribute("TestModuleCloseKills", &a), 0);
    Ref keep(a);
    std::vector<int32_t> out;
    for (size_t i = 0; i < PlatArrayGetCount(a); ++i) {
      int32_t n = -1;
      PlatNumberGetInt32(PlatArrayGetValueAtIndex(a, i), &n);
      out.push_back(n);
    }
    return out;
  }
  static bool Has(const std::vector<std::string>& keys, const std::string& key) {
    return std::find(keys.begin(), keys.end(), key) != keys.end();
  }

  ovsim::RecordingErrorCallback errors;
};

}  // namespace

// The keys are read with no Open before them, so what is found was sent while the link manager was
// being created.
TEST_F(LinkAdapterTest, CreationTellsTheModuleWhatTheConnectionIs) {
  struct Row {
    const char* name;
    long kind;
    const char* attribute;
    bool forceUniD, appendDelay;
  };
  const Row rows[] = {
      {"kind 0", 0, nullptr, false, false},
      {"kind 500 is one-way", 500, nullptr, true, false},
      {"attribute bit 0x40", 0, "40", false, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto lm = Make(row.kind, TestAddress(row.attribute));
    ASSERT_TRUE(lm->IsReady());
    const auto keys = Keys(*lm);
    EXPECT_EQ(Has(keys, "ForceUniD"), row.forceUniD);
    EXPECT_EQ(Has(keys, "AppendDelayTimeoutV1"), row.appendDelay);
    // The attribute bit must show on both sides: the key reaches the module, and the link manager
    // itself reports a delay of 25 instead of 0.
    EXPECT_EQ(lm->AppendDelayTimeout(), row.appendDelay ? 25 : 0);
  }
  // A test address whose plug-in is missing leaves the link manager not ready.
  OVSetTestIOModulePath("/nonexistent/Test64.plugin");
  EXPECT_FALSE(Make(0, TestAddress())->IsReady());
}

// Four open and close rounds on one link manager: plain, after SetCancel(1), after SetCancel2(5),
// and plain again. The module should see kills of 0, 1, 1, 0.
TEST_F(LinkAdapterTest, CancelMakesTheNextCloseKill) {
  auto lm = Make(500, TestAddress());
  ASSERT_TRUE(lm->IsReady());
  _IOMInfo info{};
  ASSERT_EQ(lm->Open(&info), 0);
  EXPECT_EQ(info.ioType, 1);
  EXPECT_EQ(lm->Close(), 0);
  ASSERT_EQ(lm->Open(&info), 0);
  EXPECT_EQ(lm->SetCancel(1), 0);
  EXPECT_EQ(lm->Close(), 0);
  // Withdraws the cancel before the connection is opened again.
  lm->SetCancel(0);
  ASSERT_EQ(lm->Open(&info), 0);
  EXPECT_EQ(lm->SetCancel2(5), 0);
  EXPECT_EQ(lm->Close(), 0);
  lm->SetCancel(0);
  ASSERT_EQ(lm->Open(&info), 0);  // Open clears the abort
  EXPECT_EQ(lm->Close(), 0);
  EXPECT_EQ(Kills(*lm), (std::vector<int32_t>{0, 1, 1, 0}));
  const auto keys = Keys(*lm);
  // One CancelRequest for each of the two cancels; the SetCancel(0) calls must add none.
  EXPECT_EQ(std::count(keys.begin(), keys.end(), "CancelRequest"), 2);
  EXPECT_EQ(lm->KillIO(), -9787);  // the test module does not know it, but hears it
  EXPECT_EQ(lm->USBSoftReset(), 0);
  // Read afresh, as the earlier list was copied before KillIO and the soft reset were sent.
  const auto after = Keys(*lm);
  EXPECT_TRUE(Has(after, "KillIO"));
  EXPECT_TRUE(Has(after, "USBIOMSoftReset"));
}

// The 64-bit build hands the module path of kinds 2 and 3 to the module; the 32-bit build
// opens the same connections without it.
TEST_F(LinkAdapterTest, ModulePathOfKindsTwoAndThree) {
  const std::string path = "/Library/Printers/ORVEK/IOModules";
  for (long kind : {2L, 3L}) {
    SCOPED_TRACE(kind);
    auto lm = Make(kind, TestAddress(), path.c_str());
    ASSERT_TRUE(lm->IsReady());
    PlatRef got = nullptr;
    if (!kIoplex32BitBuild) {
      ASSERT_EQ(lm->GetAttribute("TestModuleIoplexPath", &got), 0);
      Ref keep(got);
      EXPECT_EQ(std::string(PlatStringGetUTF8Ptr(got)), path);
    } else {
      // The module answers -9787 when it was given no path. The connection must still open and
      // close, and the key itself must not have been sent.
      EXPECT_EQ(lm->GetAttribute("TestModuleIoplexPath", &got), -9787) << "the path reached the module";
      _IOMInfo info{};
      EXPECT_EQ(lm->Open(&info), 0);
      EXPECT_EQ(lm->Close(), 0);
      EXPECT_FALSE(Has(Keys(*lm), "SetIoplexPath"));
    }
  }
}

// At 777 bytes a call, 100000 bytes need at least 129 calls: 128 full ones carry 99456, and 544
// are left. The link manager has to keep offering the rest until all is taken.
TEST_F(LinkAdapterTest, DataMovesByteExactThroughAModuleThatTakesLittle) {
  auto lm = Make(500, TestAddress());
  ASSERT_TRUE(lm->IsReady());
  Ref limit(PlatNumberCreateInt32(777));
  ASSERT_EQ(lm->SetAttribute("TestModuleWriteLimit", limit.ref), 0);
  _IOMInfo info{};
  ASSERT_EQ(lm->Open(&info), 0);
  Bytes data(100000);
  // The first term alone would repeat every 256 bytes. Adding i / 251 shifts the pattern, so byte
  // 0 is 0 but byte 256 is 1, and a lost, repeated or swapped piece shows up in the comparison.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + i / 251);
  // n goes in as the size offered and comes back as the count taken.
  long n = static_cast<long>(data.size());
  ASSERT_EQ(lm->Write(data.data(), &n), 0);
  EXPECT_EQ(n, static_cast<long>(data.size()));
  PlatRef record = nullptr;
  ASSERT_EQ(lm->GetAttribute("TestModuleRecord", &record), 0);
  Ref keep(record);
  // The lengths must agree before the bytes are compared, since the comparison runs over the full
  // length of data and would read past a shorter record.
  ASSERT_EQ(PlatDataGetLength(record), data.size());
  EXPECT_TRUE(std::equal(data.begin(), data.end(), PlatDataGetBytePtr(record)));
  EXPECT_EQ(lm->Close(), 0);
}
