// Names of a printer's set-up networks: built from its hardware type (a string of
// hexadecimal digits), recognised, and read back for their flag characters.
// Pure functions; a null Value stands for nil.
#pragma once

#include <string>
#include <string_view>

#include "plat/value.h"

// "DIRECT-" names, WAC2 set-up names (long and short form) and the ad hoc set-up name.
inline constexpr std::string_view kKXSFSSIDDirectHeader = "DIRECT-";
inline constexpr std::string_view kKXSFSSIDWAC2LongHeader = "DIRECT-orvek-setup-";
inline constexpr std::string_view kKXSFSSIDWAC2ShortHeader = "DIRECT-orvek-";
inline constexpr const char* kKXSFSSIDWAC2LongPattern = "DIRECT-orvek-setup-%.8x-";
inline constexpr const char* kKXSFSSIDWAC2ShortPattern = "DIRECT-orvek-%.4x-0-";
inline constexpr const char* kKXSFSSIDCablelessPattern = "orvek-setup-%.8x";
inline constexpr size_t kKXSFSSIDWAC2LongLength = 29;   // "DIRECT-orvek-setup-12345678-0"
inline constexpr size_t kKXSFSSIDWAC2ShortLength = 23;  // "DIRECT-orvek-1234-0-000"

// The hardware type read as hexadecimal (leading blanks, optional 0x, at least one digit;
// overflow gives 0xFFFFFFFF). False when it is not a string or has no digit.
bool KXSFSSID_ScanHardwareType(const plat::Value& hwType, uint32_t* out);

// Library rules.
plat::Value KXSFSSID_MakeSetupSSIDString(const plat::Value& hwType, const char* pattern);
plat::Value KXSFSSID_SSIDPrefixArrayForWAC2WithHWType(const plat::Value& hwType);
bool KXSFSSID_IsValidWAC2SSIDString(const plat::Value& ssid, const plat::Value& hwType);
plat::Value KXSFSSID_ParseWAC2SSID(const plat::Value& ssid);
bool KXSFSSID_Is5GHzTempWAC2SSID(const plat::Value& ssid);
plat::Value KXSFSSID_SSIDForCablelessSetupWithHWType(const plat::Value& hwType);  // data
plat::Value KXSFSSID_PasswordForWAC2SetupWithHWType(const plat::Value& hwType);

// Wi-Fi bundle rules.
bool KXSFSSID_HasDirectHeaderSSID(const plat::Value& ssid);
bool KXSFSSID_IsValidWAC2SSIDArray(const plat::Value& ssid, const plat::Value& prefixes);

// Length in characters (UTF-16 units) of UTF-8 text.
size_t KXSFSSID_CharacterLength(std::string_view utf8);

// The WAC2 set-up passphrase is a product constant the printers expect, so it is a
// setting, never a literal here: a 12-character fixed part and the order (four digits
// 0-3) in which the hardware type's last four hexadecimal digits follow it. Read from
// "/Library/Preferences/com.orvek.KXSF.plist" (keys "WAC2PassphraseFixedPart",
// "WAC2PassphraseDigitOrder") under the system root, unless set here.
void KXSFSSID_SetWAC2PassphraseSetting(std::string fixedPart, std::string digitOrder);
void KXSFSSID_ClearWAC2PassphraseSetting();
