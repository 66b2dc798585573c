// Printer addresses: a mutable dictionary of string keys whose "Printer URI" names the
// connection. Addresses cross interfaces and threads as XML property-list data.
// Every Create or Copy result belongs to the caller; a null Value stands for NULL.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "plat/value.h"

using IoplexAddress = plat::Value;

inline constexpr const char* kIoplexAddressManufacturerKey = "MANUFACTURER:";
inline constexpr const char* kIoplexAddressModelKey = "MODEL:";
inline constexpr const char* kIoplexAddressSerialKey = "SERN:";
inline constexpr const char* kIoplexAddressCommandSetKey = "COMMAND SET:";
inline constexpr const char* kIoplexAddressProductKey = "OVProduct:";
inline constexpr const char* kIoplexAddressURIKey = "Printer URI";
inline constexpr const char* kIoplexAddressURITrumpKey = "Printer URI Trump";
inline constexpr const char* kIoplexAddressLocationKey = "Location";
inline constexpr const char* kIoplexAddressDeviceIDKey = "USBIOMGetDeviceID";
inline constexpr const char* kIoplexAddressAttributeKey = "IoplexAttribute:";
inline constexpr const char* kIoplexAddressInstanceKey = "Address";
inline constexpr const char* kIoplexManufacturer = "ORVEK";

enum IoplexNativeType : int32_t {
  kIoplexNativeUnknown = 0,
  kIoplexNativeUSB = 1,
  kIoplexNativeFireWire = 2,
  kIoplexNativeAppleTalk = 3,
  kIoplexNativeTCPIP = 4,
  kIoplexNativeTCPIP2 = 5,
  kIoplexNativeBonjourLPR = 6,
  kIoplexNativeLPD = 7,
  kIoplexNativeIPP = 8,
  kIoplexNativeSocket = 9,
  kIoplexNativeUSBSharing = 10,
  kIoplexNativeBluetooth = 11,
  kIoplexNativeTCPIP3 = 12,
  kIoplexNativeBonjourRaw = 13,
  kIoplexNativeBonjourIPP = 15,
  kIoplexNativeUSBScanner = 300,
  kIoplexNativeTest = 1000,
  kIoplexNativeKXPC = 2000,
};

enum : uint32_t {
  kBonjourLPR = 1,         // "_printer._tcp."
  kBonjourUSBSharing = 2,  // "_riousbprint._tcp."
  kBonjourRaw = 4,         // "_pdl-datastream._tcp."
  kBonjourIPP = 8,         // "_ipp._tcp."
  kBonjourIPPS = 16,       // "_ipps._tcp."
  kBonjourScanner = 32,    // "_scanner._tcp."
};

extern "C" {
typedef struct IoplexNativeAddressInfo {
  int32_t ioKind;
  int32_t supported;
  uint8_t f1, f2, f3, f4, f5, f6;  // f2 port name readable, f3 shown in lists, f4 short name
} IoplexNativeAddressInfo;
static_assert(sizeof(IoplexNativeAddressInfo) == 16, "IoplexNativeAddressInfo layout");
}

// Creation (kind 1 USB, 2 FireWire, 3 AppleTalk, 4/5/12/2000 TCP/IP, 1000 test).
// Kind 2's second is the GUID as a number; the others take strings.
IoplexAddress IoplexAddressCreate(int32_t kind, const plat::Value& first, const plat::Value& second);
IoplexAddress IoplexAddressCreateAppleUSBSharingAddress(const plat::Value& model, const plat::Value& fullName,
                                                        const plat::Value& location, const plat::Value& suffix,
                                                        const plat::Value& deviceID);
IoplexAddress IoplexAddressCreateCopy(const IoplexAddress& address);
plat::Value IoplexAddressCreateToDataRef(const IoplexAddress& address);
IoplexAddress IoplexAddressCreateFromDataRef(const plat::Value& data);
plat::Value IoplexAddressCreateAppendAttribute(const plat::Value& addressData, const plat::Value& hexString);
void IoplexAddressSetValue(IoplexAddress& address, std::string_view logicalKey, const plat::Value& value);

// Classification.
int32_t IoplexAddressGetNativeType(const IoplexAddress& address);
int32_t IoplexAddressGetTCPIPAddressType(const IoplexAddress& address, int32_t* nativeType);
inline int32_t IoplexAddressGetNativeType_USB() { return kIoplexNativeUSB; }
inline int32_t IoplexAddressGetNativeType_KXPC() { return kIoplexNativeKXPC; }
int32_t IoplexNativeAddressGetInfo(const IoplexAddress& address, IoplexNativeAddressInfo* info);
bool CheckAppleBonjourServiceType(const IoplexAddress& address, std::string_view serviceType);
bool IoplexAddressIsUSBSharingRemoteIOMode(const IoplexAddress& address);
bool IsBonjourIPP_IPPS(const IoplexAddress& address);
bool IoplexAddressIsTestTopSaveQuit(const IoplexAddress& address);
bool IoplexAddressCompare(const IoplexAddress& a, const IoplexAddress& b);

// Logical values: "Product", "Target", "PortName", "Attribute", "PAPName", "Location",
// "DeviceID", "TCPIPShortName", "TCPIPPortNumber".
plat::Value IoplexAddressCopyValue(const IoplexAddress& address, std::string_view logicalKey);

// URI pieces of lpd, ipp and socket addresses.
std::string GetTCPIPTargetString(std::string_view uri);
plat::Value CreateTCPIPHostNameFromPMPrinterURI(const plat::Value& uri);
plat::Value CreateTCPIPPortNumberFromPMPrinterURI(const plat::Value& uri);
plat::Value CreateSubAndEscapeString(const plat::Value& string, int64_t start, int64_t length);
// Removes percent escapes; malformed escapes are kept as they stand.
std::string RemovePercentEscapes(std::string_view text);

// Bonjour names.
uint32_t GetBonjourServiceTypeKey(std::string_view serviceType);
std::string_view BonjourServiceTypeText(uint32_t bit);
std::string_view GetHeader_AppleRendezvousTargetName(std::string_view uri);
plat::Value CreateAppleRendezvousTargetName(const IoplexAddress& address);
bool SeparateRendezvousNameWithServiceType(const plat::Value& fullName, std::string_view serviceType,
                                           plat::Value* instance, plat::Value* domain);
uint32_t SeparateRendezvousName(const plat::Value& fullName, uint32_t typeMask, plat::Value* instance,
                                plat::Value* type, plat::Value* domain);
plat::Value CreateBonjourName(const plat::Value& instance, const plat::Value& type, const plat::Value& domain);
plat::Value CreateAppleTalkEntityNameWithORVEKFormat(const plat::Value& target);
