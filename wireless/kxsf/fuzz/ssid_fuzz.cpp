// The SSID rules take names from the air and hardware types from files: any bytes.
#include <cstddef>
#include <cstdint>
#include <string>

#include "kxsf/ssid.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  size_t cut = size / 2;
  plat::Value ssid = plat::Value::string(text.substr(0, cut));
  plat::Value hw = plat::Value::string(text.substr(cut));
  (void)KXSFSSID_ParseWAC2SSID(ssid);
  (void)KXSFSSID_Is5GHzTempWAC2SSID(ssid);
  (void)KXSFSSID_IsValidWAC2SSIDString(ssid, hw);
  (void)KXSFSSID_HasDirectHeaderSSID(ssid);
  plat::Value prefixes = KXSFSSID_SSIDPrefixArrayForWAC2WithHWType(hw);
  (void)KXSFSSID_IsValidWAC2SSIDArray(ssid, prefixes);
  (void)KXSFSSID_SSIDForCablelessSetupWithHWType(hw);
  (void)KXSFSSID_MakeSetupSSIDString(hw, text.c_str());  // patterns other than ours are refused
  return 0;
}
