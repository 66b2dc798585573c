/*
 * Checks a FireWire unit's registry properties against our company ID and the supported protocol
 * pairs, and describes a match by GUID, model name and device ID. The registry supplies the
 * numbers; the two texts come from the configuration ROM, read through a port opened for that one
 * read. For an SBP-2 unit, the first CreateTargetInfo call parks the ROM result in cache_ under
 * the GUID, and the next call for that GUID hands it out and drops it. A PPDT unit is answered in
 * one call. Target matching uses the registry alone and leaves the cache untouched.
 */
#include "ioplex/firewire/match_port.h"

#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "ioplex/firewire/config_rom.h"
#include "plat/text_encoding.h"

namespace {
// Our own company ID until a build sets the maker's.
std::atomic<uint32_t> gCompanyID{0x0A1B2C};
constexpr uint32_t kDeviceTypePrinter = 2;
constexpr uint32_t kSBP2CommandSet = 0x5029;
constexpr uint32_t kPPDTCommandSet = 1;
}  // namespace

uint32_t OVFWCompanyID() { return gCompanyID.load(std::memory_order_relaxed); }
// The ID is cut to 24 bits, so 0xFF0A1B2C is stored as 0x0A1B2C. Vendor_ID is compared whole, so a
// property with higher bits set cannot match.
void OVFWSetCompanyID(uint32_t id) { gCompanyID.store(id & 0xFFFFFF, std::memory_order_relaxed); }

OVFWMatchPort::~OVFWMatchPort() {
  while (cache_) {
    // next has to be read before the node is deleted. The text is released with free and the node
    // with delete, as they were allocated in different ways.
    NameEntry* next = cache_->next;
    std::free(cache_->deviceID);
    delete cache_;
    cache_ = next;
  }
}

int OVFWMatchPort::GetUInt32FromIORegistryCFNumber(const plat::Value& properties, const char* key, uint32_t* value) {
  if (!value || !key) return -1;
  const auto n = properties.get(key).asInteger();
  // The accepted range is that of a signed 32-bit number: 4294967295 is refused, while -1 passes
  // and comes out as 0xFFFFFFFF.
  if (!n || *n < INT32_MIN || *n > INT32_MAX) return -1;
  *value = static_cast<uint32_t>(static_cast<int32_t>(*n));
  return 0;
}

int OVFWMatchPort::GetUInt64FromIORegistryCFNumber(const plat::Value& properties, const char* key, uint64_t* value) {
  if (!value || !key) return -1;
  const auto n = properties.get(key).asInteger();
  // No range check is needed here: a GUID with its top bit set arrives as a negative number and
  // the cast keeps its bit pattern.
  if (!n) return -1;
  *value = static_cast<uint64_t>(*n);
  return 0;
}

int OVFWMatchPort::SearchIOFireWireDeviceEntry(const OVFWService& service, OVFWService* entry) {
  if (!entry) return -1;
  *entry = OVFWFindDeviceEntry(service);
  return *entry ? 0 : -1;
}

int OVFWMatchPort::GetConfigROMInfoFromIORegistry(const OVFWService& service, uint32_t* protocol, uint32_t* lun,
                                                  uint32_t* firmwareRevision, uint64_t* guid) {
  // These defaults, or whatever was read before a failure, are written to the outputs even when
  // the result is -1, so callers must test the result before using them.
  uint32_t kind = kOVFWProtocolSBP2, unit = 0, firmware = 0, vendor = 0, type = 0, specID = 0, set = 0;
  uint64_t id = 0;
  int r = -1;
  if (service) {
    const plat::Value props = service->properties();
    const uint32_t company = OVFWCompanyID();
    r = GetUInt32FromIORegistryCFNumber(props, "Vendor_ID", &vendor);
    if (r == 0 && vendor != company) r = -1;
    if (r == 0) r = GetUInt32FromIORegistryCFNumber(props, "Device_Type", &type);
    if (r == 0 && type != kDeviceTypePrinter) r = -1;
    if (r == 0) r = GetUInt32FromIORegistryCFNumber(props, "IOUnit", &unit);
    if (r == 0) r = GetUInt32FromIORegistryCFNumber(props, "Command_Set_Spec_ID", &specID);
    if (r == 0) r = GetUInt32FromIORegistryCFNumber(props, "Command_Set", &set);
    if (r == 0) r = GetUInt32FromIORegistryCFNumber(props, "Firmware_Revision", &firmware);
    if (r == 0) {
      // Two pairs are accepted: 0x5029 in both properties, or command set 1 with our own company
      // ID as the specifier. Command set 1 under another company's specifier is refused.
      if (set == kSBP2CommandSet && specID == kSBP2CommandSet) {
        kind = kOVFWProtocolSBP2;
      } else if (set == kPPDTCommandSet && specID == company) {
        kind = kOVFWProtocolPPDT;
      } else {
        r = -1;
      }
    }
    if (r == 0) {
      r = GetUInt64FromIORegistryCFNumber(props, "GUID", &id);
      // A unit entry may lack the GUID. The device entry found from it is then asked, and the
      // whole match fails if that has none either.
      if (r != 0) {
        OVFWService entry;
        r = SearchIOFireWireDeviceEntry(service, &entry);
        if (r == 0) r = GetUInt64FromIORegistryCFNumber(entry->properties(), "GUID", &id);
      }
    }
  }
  if (protocol) *protocol = kind;
  if (lun) *lun = unit;
  if (firmwareRevision) *firmwareRevision = firmware;
  if (guid) *guid = id;
  return r;
}

// Returns null when the port cannot be allocated or opened. Close runs after a failed Open as
// well. The caller owns the image and must release it with free.
uint8_t* OVFWMatchPort::GetAllConfigROMData(const OVFWService& deviceEntry) {
  auto* port = new (std::nothrow) OVFWDevicePort();
  if (!port) return nullptr;
  uint8_t* image = nullptr;
  if (port->Open(deviceEntry) == 0) image = port->ReadAllConfigROM();
  port->Close();
  delete port;
  return image;
}

int OVFWMatchPort::CreatePrinterNameFromConfigROM(const OVFWService& service, char* modelName, char** deviceID) {
  if (!modelName || !deviceID) return -1;
  // Both outputs are cleared before anything can fail, so an early return leaves an empty name and
  // a null text.
  modelName[0] = '\0';
  *deviceID = nullptr;
  OVFWService entry;
  if (SearchIOFireWireDeviceEntry(service, &entry) != 0) return -1;
  uint8_t* image = GetAllConfigROMData(entry);
  if (!image) return -1;
  GetPrinterNameFromConfigROM(image, modelName, deviceID);
  std::free(image);
  // Name and text count only as a pair. If one is missing, the other is dropped too, and the
  // caller has nothing to free.
  if (modelName[0] && *deviceID) return 0;
  std::free(*deviceID);
  *deviceID = nullptr;
  modelName[0] = '\0';
  return -1;
}

namespace {
plat::Value MacRomanString(const char* text) { return plat::Value::string(plat::macRomanToUtf8(text)); }
}  // namespace

// Returns 0 with all values filled in, 1 when an SBP-2 result was parked and the caller has to ask
// again, and -1 on failure. With 1, the protocol is set but the three values are still null.
int OVFWMatchPort::CreateTargetInfo(const OVFWService& service, plat::Value* guid, plat::Value* modelName,
                                    uint32_t* protocol, plat::Value* deviceID) {
  if (!guid || !modelName || !protocol || !deviceID) return -1;
  *guid = plat::Value();
  *modelName = plat::Value();
  *deviceID = plat::Value();
  uint32_t kind = 0, lun = 0, firmware = 0;
  uint64_t id = 0;
  if (GetConfigROMInfoFromIORegistry(service, &kind, &lun, &firmware, &id) != 0) return -1;
  *protocol = kind;
  char name[kModelNameBytes] = {};
  char* text = nullptr;
  // Fills all three values or none. The GUID is stored as a signed 64-bit integer, and MatchTarget
  // applies the same cast before it compares.
  auto make = [&](const char* n, const char* t) {
    *guid = plat::Value::integer(static_cast<int64_t>(id));
    *modelName = MacRomanString(n);
    *deviceID = MacRomanString(t);
    if (guid->isNull() || modelName->isNull() || deviceID->isNull()) {
      *guid = *modelName = *deviceID = plat::Value();
      return -1;
    }
    return 0;
  };
  if (kind == kOVFWProtocolSBP2) {
    // link points at the pointer that leads to e, so unlinking the head and a later entry is the
    // same assignment. The entry goes even if make fails, and the following call then reads the
    // ROM again.
    for (NameEntry **link = &cache_, *e = cache_; e; link = &e->next, e = e->next) {
      if (e->guid != id) continue;
      const int r = make(e->modelName, e->deviceID ? e->deviceID : "");
      *link = e->next;
      std::free(e->deviceID);
      delete e;
      return r;
    }
    if (CreatePrinterNameFromConfigROM(service, name, &text) != 0) return -1;
    auto* e = new (std::nothrow) NameEntry();
    if (!e) {
      std::free(text);
      return -1;
    }
    e->protocol = kind;
    e->lun = lun;
    e->firmwareRevision = firmware;
    e->guid = id;
    std::memcpy(e->modelName, name, sizeof name);
    // The entry takes over the text. It is freed when the entry is handed out or by the
    // destructor.
    e->deviceID = text;
    e->next = cache_;
    cache_ = e;
    return 1;
  }
  if (kind == kOVFWProtocolPPDT) {
    if (CreatePrinterNameFromConfigROM(service, name, &text) != 0) return -1;
    const int r = make(name, text);
    std::free(text);
    return r;
  }
  return -1;
}

int OVFWMatchPort::MatchTarget(const OVFWService& service, const plat::Value& targetGUID, uint32_t* lun,
                               uint32_t* protocol) {
  const auto target = targetGUID.asInteger();
  if (!target) return -1;
  uint32_t kind = 0, unit = 0, firmware = 0;
  uint64_t id = 0;
  if (GetConfigROMInfoFromIORegistry(service, &kind, &unit, &firmware, &id) != 0) return -1;
  if (static_cast<int64_t>(id) != *target) return -1;
  if (lun) *lun = unit;
  if (protocol) *protocol = kind;
  return 0;
}
