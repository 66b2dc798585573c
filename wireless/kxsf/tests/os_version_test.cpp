/*
 * Checks how a dotted version text becomes one number, and how the system's version is read from a
 * file and cached. The table calls the parser directly, while the other tests write a version file
 * under a temporary system root and ask OSVersion(). The answer is kept for the whole process, so
 * the fixture resets it after moving the root and again after putting it back.
 */
#include <gtest/gtest.h>

#include "kxsf/os_version.h"
#include "plat/system.h"

namespace {

TEST(OSVersionParse, Table) {
  struct Case {
    const char* text;
    int value;  // 0: not accepted (the caller falls back)
  };
  // The value is major * 10000 + minor * 100 + patch, with a missing patch as 0: "10.14.6" gives
  // 100000 + 1400 + 6 = 101406. Blanks around the numbers are skipped, but a three-digit minor or
  // a five-digit major is refused.
  const Case cases[] = {
      {"10.6", 100600},       {"10.4.9", 100409},     {"10.10", 101000},       {"10.12", 101200},
      {"10.14.6", 101406},    {" 10 .\t7. 5", 100705}, {"1000.1.1", 10000101}, {"10.6.", 0},
      {"10..6", 0},           {"10.123", 0},          {"12345.1", 0},          {"10", 0},
      {"10.6.1.2", 0},        {".10.6", 0},           {"10.6a", 0},            {"0.0", 0},
      {"1.", 0},              {"", 0},                {"10.6.1               more", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(KXSFParseOSVersion(c.text), c.value);
  }
}

class OSVersionFile : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = plat::makeTempDirectory("kxsf-os");
    ASSERT_TRUE(d);
    root_ = *d;
    oldRoot_ = plat::systemRoot();
    plat::setSystemRoot(root_);
    KXSFResetOSVersionForTesting();
  }
  void TearDown() override {
    plat::setSystemRoot(oldRoot_);
    KXSFResetOSVersionForTesting();
    (void)plat::removeTree(root_);
  }
  std::string root_, oldRoot_;
};

TEST_F(OSVersionFile, ReadOnceAndCached) {
  ASSERT_TRUE(plat::writeProductVersion("10.9.5"));
  EXPECT_EQ(OSVersion(), 100905);
  ASSERT_TRUE(plat::writeProductVersion("10.14"));
  EXPECT_EQ(OSVersion(), 100905);
  KXSFResetOSVersionForTesting();
  EXPECT_EQ(OSVersion(), 101400);
}

TEST_F(OSVersionFile, FallbackIsCachedToo) {
  EXPECT_EQ(OSVersion(), kKXSFOSVersionFallback);  // no file
  ASSERT_TRUE(plat::writeProductVersion("10.6"));
  // The file is valid now, but the first question already stored the fallback.
  EXPECT_EQ(OSVersion(), kKXSFOSVersionFallback);
}

TEST_F(OSVersionFile, MalformedFileFallsBack) {
  ASSERT_TRUE(plat::makeDirectories(root_ + "/System/Library/CoreServices"));
  ASSERT_TRUE(plat::writeFileAtomic(plat::resolvePath(plat::kSystemVersionPath), "<plist><dict><key>"));
  EXPECT_EQ(OSVersion(), kKXSFOSVersionFallback);
  KXSFResetOSVersionForTesting();
  ASSERT_TRUE(plat::writeProductVersion("10.6."));
  EXPECT_EQ(OSVersion(), kKXSFOSVersionFallback);
}

}  // namespace
