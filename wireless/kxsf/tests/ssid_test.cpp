/*
 * Checks the naming rules of set-up networks against fixed tables. A hardware type string is
 * turned into two name prefixes, an ad hoc name and a passphrase, and network names are then
 * parsed or recognised by length, character position and prefix. The recognition table feeds one
 * name to four predicates, so a row shows where their rules part. The passphrase test works on a
 * shared setting, which it clears before and after its own cases.
 */
#include <gtest/gtest.h>

#include "kxsf/ssid.h"

namespace {

using plat::Value;

Value S(const char* s) { return Value::string(s); }

struct Names {
  Value hw;
  const char* longPrefix;   // nullptr: every builder gives nil
  const char* shortPrefix;
  const char* adHoc;
};

TEST(SSIDRules, NamesFromHardwareTypes) {
  // The text is read as leading hex digits after optional white space and 0x, so "12zz" gives 0x12
  // and a bare "0x" gives 0. The long prefix pads the number to eight digits and the short one to
  // four. Clamping nine F digits to 32 bits and dropping the high ones both give ffffffff, so that
  // row does not tell them apart. An integer value is refused even when the number itself would
  // fit.
  const Names cases[] = {
      {S("1A2B"), "DIRECT-orvek-setup-00001a2b-", "DIRECT-orvek-1a2b-0-", "orvek-setup-00001a2b"},
      {S("0x1A2B"), "DIRECT-orvek-setup-00001a2b-", "DIRECT-orvek-1a2b-0-", "orvek-setup-00001a2b"},
      {S(" \t1a2b"), "DIRECT-orvek-setup-00001a2b-", "DIRECT-orvek-1a2b-0-", "orvek-setup-00001a2b"},
      {S("12zz"), "DIRECT-orvek-setup-00000012-", "DIRECT-orvek-0012-0-", "orvek-setup-00000012"},
      {S("12345"), "DIRECT-orvek-setup-00012345-", "DIRECT-orvek-12345-0-", "orvek-setup-00012345"},
      {S("FFFFFFFFF"), "DIRECT-orvek-setup-ffffffff-", "DIRECT-orvek-ffffffff-0-", "orvek-setup-ffffffff"},
      {S("0x"), "DIRECT-orvek-setup-00000000-", "DIRECT-orvek-0000-0-", "orvek-setup-00000000"},
      {S(""), nullptr, nullptr, nullptr},
      {S("zz"), nullptr, nullptr, nullptr},
      {S("-1"), nullptr, nullptr, nullptr},
      {Value(), nullptr, nullptr, nullptr},
      {Value::integer(0x1a2b), nullptr, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.hw.str()));
    Value prefixes = KXSFSSID_SSIDPrefixArrayForWAC2WithHWType(c.hw);
    Value adHoc = KXSFSSID_SSIDForCablelessSetupWithHWType(c.hw);
    if (!c.longPrefix) {
      EXPECT_TRUE(prefixes.isNull());
      EXPECT_TRUE(adHoc.isNull());
      EXPECT_TRUE(KXSFSSID_MakeSetupSSIDString(c.hw, kKXSFSSIDCablelessPattern).isNull());
      continue;
    }
    // This has to stop the test on a wrong size, because the next lines index both elements.
    ASSERT_EQ(prefixes.size(), 2u);
    EXPECT_EQ(prefixes.at(0).str(), c.longPrefix);
    EXPECT_EQ(prefixes.at(1).str(), c.shortPrefix);
    ASSERT_EQ(adHoc.kind(), plat::ValueKind::Data);
    // The ad hoc name is raw bytes, so the string is built with an explicit length and does not
    // count on a terminator.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(adHoc.bytes().data()), adHoc.size()), c.adHoc);
  }
}

TEST(SSIDRules, PatternsOtherThanOneHexFieldAreRefused) {
  EXPECT_TRUE(KXSFSSID_MakeSetupSSIDString(S("1a2b"), "%s").isNull());
  EXPECT_TRUE(KXSFSSID_MakeSetupSSIDString(S("1a2b"), "%.4x-%.4x").isNull());
  EXPECT_TRUE(KXSFSSID_MakeSetupSSIDString(S("1a2b"), "plain").isNull());
  EXPECT_TRUE(KXSFSSID_MakeSetupSSIDString(S("1a2b"), nullptr).isNull());
  // The precision is a minimum, not a limit: 0x1a2b needs four digits, so %.2x prints all four,
  // and the last y is plain text after the field.
  EXPECT_EQ(KXSFSSID_MakeSetupSSIDString(S("1a2b"), "x%.2xy").str(), "x1a2by");
}

// The short form is 23 characters, with the version at index 18 and the three flags at 20 to 22.
// The long form is 29 characters and has one flag, at index 28.
TEST(SSIDRules, ParseByLengthAlone) {
  Value shortForm = KXSFSSID_ParseWAC2SSID(S("DIRECT-orvek-1a2b-0-110"));
  ASSERT_EQ(shortForm.size(), 4u);
  EXPECT_EQ(shortForm.get("SSIDFormatVersion").str(), "0");
  EXPECT_EQ(shortForm.get("WiFiDirectIs5GHz").str(), "1");
  EXPECT_EQ(shortForm.get("PrinterSupport5GHz").str(), "1");
  EXPECT_EQ(shortForm.get("PrinterSupportWPA3").str(), "0");

  Value longForm = KXSFSSID_ParseWAC2SSID(S("DIRECT-orvek-setup-00001a2b-1"));
  ASSERT_EQ(longForm.size(), 1u);
  EXPECT_EQ(longForm.get("WiFiDirectIs5GHz").str(), "1");

  EXPECT_TRUE(KXSFSSID_ParseWAC2SSID(S("DIRECT-orvek-1a2b-0-1100")).isNull());  // 24
  EXPECT_TRUE(KXSFSSID_ParseWAC2SSID(Value()).isNull());
  // Positions count characters, not bytes.
  Value wide = KXSFSSID_ParseWAC2SSID(S("DIRECT-\xc3\xa9rvek-1a2b-0-1\xc3\xa9" "0"));
  // This name is 23 characters but 25 bytes, so a byte count would refuse it. Its altered brand
  // part is accepted too, since parsing does not look at the prefix. The literal is split so that
  // the final 0 is not read as part of the hex escape.
  ASSERT_EQ(wide.size(), 4u);
  EXPECT_EQ(wide.get("PrinterSupport5GHz").str(), "\xc3\xa9");
}

TEST(SSIDRules, RecognisingSetupNetworks) {
  struct Case {
    const char* ssid;
    bool string1a2b;  // KXSFSSID_IsValidWAC2SSIDString with 1A2B
    bool array1a2b;   // KXSFSSID_IsValidWAC2SSIDArray with 1A2B's prefixes
    bool temp5GHz;
    bool direct;
  };
  // The 5 GHz column ignores the hardware type, so the 1a2c row is still true there. The abcdef
  // row has 29 characters, so its flag is read at index 28, which holds f and not 1.
  const Case cases[] = {
      {"DIRECT-orvek-1a2b-0-110", true, true, true, true},
      {"DIRECT-orvek-setup-00001a2b-1", true, true, true, true},
      {"DIRECT-orvek-setup-00001a2b-0", true, true, false, true},
      {"DIRECT-orvek-1a2b-0-100", true, true, true, true},
      {"DIRECT-orvek-1a2b-0-010", true, true, false, true},
      // The two rules differ on purpose: the short prefix with the long length.
      {"DIRECT-orvek-1a2b-0-110abcdef", true, false, false, true},
      {"DIRECT-orvek-1a2c-0-110", false, false, true, true},
      {"DIRECT-orvek-1a2b-0-11", false, false, false, true},
      {"DIRECT-xy", false, false, false, true},
      {"direct-orvek-1a2b-0-110", false, false, false, false},
      {"home", false, false, false, false},
  };
  Value prefixes = KXSFSSID_SSIDPrefixArrayForWAC2WithHWType(S("1A2B"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ssid);
    EXPECT_EQ(KXSFSSID_IsValidWAC2SSIDString(S(c.ssid), S("1A2B")), c.string1a2b);
    EXPECT_EQ(KXSFSSID_IsValidWAC2SSIDArray(S(c.ssid), prefixes), c.array1a2b);
    EXPECT_EQ(KXSFSSID_Is5GHzTempWAC2SSID(S(c.ssid)), c.temp5GHz);
    EXPECT_EQ(KXSFSSID_HasDirectHeaderSSID(S(c.ssid)), c.direct);
  }
  // A hardware type that yields no number matches nothing, even when the network name is well
  // formed.
  EXPECT_FALSE(KXSFSSID_IsValidWAC2SSIDString(S("DIRECT-orvek-1a2b-0-110"), S("")));
  EXPECT_FALSE(KXSFSSID_IsValidWAC2SSIDString(Value(), S("1A2B")));
  EXPECT_FALSE(KXSFSSID_IsValidWAC2SSIDArray(Value(), prefixes));
  EXPECT_FALSE(KXSFSSID_Is5GHzTempWAC2SSID(Value()));
  EXPECT_FALSE(KXSFSSID_HasDirectHeaderSSID(Value()));
}

TEST(SSIDRules, LongHardwareTypeKeepsTheShortLengthRule) {
  // 0x12345 makes a 21-character short prefix; a 23-character name with it still passes.
  Value prefixes = KXSFSSID_SSIDPrefixArrayForWAC2WithHWType(S("12345"));
  EXPECT_TRUE(KXSFSSID_IsValidWAC2SSIDArray(S("DIRECT-orvek-12345-0-11"), prefixes));
  // A third flag digit makes 24 characters, and the accepted length does not grow with the
  // hardware type.
  EXPECT_FALSE(KXSFSSID_IsValidWAC2SSIDArray(S("DIRECT-orvek-12345-0-110"), prefixes));
}

TEST(SSIDRules, PassphraseComesFromTheSetting) {
  KXSFSSID_ClearWAC2PassphraseSetting();
  KXSFSSID_SetWAC2PassphraseSetting("fixedpart-12", "3120");
  Value p = KXSFSSID_PasswordForWAC2SetupWithHWType(S("1A2B"));
  // The second setting lists digit positions in output order: 3, 1, 2, 0 applied to 1a2b picks b,
  // a, 2, 1. For 12345 the last four digits, 2345, are used and give 5342.
  EXPECT_EQ(p.str(), "fixedpart-12ba21");
  EXPECT_EQ(KXSFSSID_PasswordForWAC2SetupWithHWType(S("12345")).str(), "fixedpart-125342");
  EXPECT_TRUE(KXSFSSID_PasswordForWAC2SetupWithHWType(S("zz")).isNull());
  EXPECT_TRUE(KXSFSSID_PasswordForWAC2SetupWithHWType(Value()).isNull());
  // With a fixed part this short the result is null, although the same hardware type gave a
  // passphrase above.
  KXSFSSID_SetWAC2PassphraseSetting("short", "0123");
  EXPECT_TRUE(KXSFSSID_PasswordForWAC2SetupWithHWType(S("1A2B")).isNull());
  KXSFSSID_ClearWAC2PassphraseSetting();
}

}  // namespace
