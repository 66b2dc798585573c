// Which "IOFireWireSBP2LUN" services belong to the maker's printers, which protocol each
// speaks and which GUID its printer has; and the printer-list entry of a service. An SBP-2
// printer has two such services with one GUID: its first unit is held back in the name cache
// until the second is met, so a walk lists each printer once.
#pragma once

#include <cstdint>

#include "ioplex/firewire/device_port.h"
#include "plat/value.h"

enum : uint32_t { kOVFWProtocolSBP2 = 1, kOVFWProtocolPPDT = 2 };

// The maker's IEEE company ID, compared with "Vendor_ID" (and "Command_Set_Spec_ID" for PPDT).
uint32_t OVFWCompanyID();
void OVFWSetCompanyID(uint32_t id);  // 24 bits

// What the FireWire port hands its list callback for each printer.
struct _MakeFireWireListCallBackResult {
  plat::Value address;  // an IoplexAddress dictionary of kind 2
  int64_t ppdt = 0;     // 1 for a PPDT printer
  plat::Value deviceID;
};

class OVFWMatchPort {
 public:
  OVFWMatchPort() = default;
  virtual ~OVFWMatchPort();
  OVFWMatchPort(const OVFWMatchPort&) = delete;
  OVFWMatchPort& operator=(const OVFWMatchPort&) = delete;

  // 0 entry ready (three new values), 1 held back, -1 not the maker's printer or failure.
  virtual int CreateTargetInfo(const OVFWService& service, plat::Value* guid, plat::Value* modelName,
                               uint32_t* protocol, plat::Value* deviceID);
  virtual int MatchTarget(const OVFWService& service, const plat::Value& targetGUID, uint32_t* lun,
                          uint32_t* protocol);
  virtual int CreatePrinterNameFromConfigROM(const OVFWService& service, char* modelName, char** deviceID);
  virtual int GetConfigROMInfoFromIORegistry(const OVFWService& service, uint32_t* protocol, uint32_t* lun,
                                             uint32_t* firmwareRevision, uint64_t* guid);
  virtual int SearchIOFireWireDeviceEntry(const OVFWService& service, OVFWService* entry);
  virtual int GetUInt32FromIORegistryCFNumber(const plat::Value& properties, const char* key, uint32_t* value);
  virtual int GetUInt64FromIORegistryCFNumber(const plat::Value& properties, const char* key, uint64_t* value);
  virtual uint8_t* GetAllConfigROMData(const OVFWService& deviceEntry);

 private:
  struct NameEntry {
    NameEntry* next = nullptr;
    uint32_t protocol = 0;
    uint32_t lun = 0;
    uint32_t firmwareRevision = 0;
    uint64_t guid = 0;
    char modelName[64] = {};
    char* deviceID = nullptr;
  };
  NameEntry* cache_ = nullptr;
};
