/*
 * Opens the FireWire device behind a registry service, directly or within an existing session, and
 * passes quadlet reads, writes and bus calls on to it. Open and OpenWithSessionRef first close
 * what was held, and leave the port closed when they fail. ReadAllConfigROM uses ReadQuadlet to
 * build the big-endian image that the ROM parser expects.
 */
#include "ioplex/firewire/device_port.h"

#include <cstdlib>
#include <cstring>

#include "ioplex/firewire/config_rom.h"

namespace fw = plat::firewire;

namespace {
constexpr uint16_t kCsrHi = 0xFFFF;
constexpr uint32_t kConfigROMBase = 0xF0000400;
// Registry depth a walk to the node entry may take; a registry is never this deep.
constexpr int kMaxParents = 64;
}  // namespace

// The search starts at the parent, so the service itself is never returned, even if it is a device
// entry.
OVFWService OVFWFindDeviceEntry(const OVFWService& service) {
  OVFWService at = service ? service->parent() : nullptr;
  for (int i = 0; at && i < kMaxParents; ++i, at = at->parent()) {
    if (at->registryName() == "IOFireWireDevice") return at;
  }
  return nullptr;
}

OVFWDevicePort::~OVFWDevicePort() { Close(); }

// Only creates the device object; open_ stays false until the device has been opened too.
int32_t OVFWDevicePort::OpenInterface(const OVFWService& service) {
  device_.reset();
  if (!service) return -1;
  device_ = service->createDevice();
  return device_ ? 0 : -1;
}

int32_t OVFWDevicePort::Open(const OVFWService& service) {
  Close();
  int32_t r = OpenInterface(service);
  if (r == 0) r = device_->open();
  if (r != 0) {
    Close();
    return r;
  }
  open_ = true;
  return 0;
}

int32_t OVFWDevicePort::OpenWithSessionRef(const OVFWService& service, IOFireWireSessionRef session) {
  Close();
  // The session is used on the device entry above the service, not on the service passed in.
  OVFWService entry = OVFWFindDeviceEntry(service);
  if (!entry) return -1;
  int32_t r = OpenInterface(entry);
  if (r == 0) r = device_->openWithSession(session);
  if (r != 0) {
    Close();
    return r;
  }
  open_ = true;
  return 0;
}

void OVFWDevicePort::Close() {
  // A device that was created but failed to open is released without a close call.
  if (device_ && open_) device_->close();
  open_ = false;
  device_.reset();
}

int32_t OVFWDevicePort::ReadQuadlet(const FWAddressStruct& a, uint32_t* value, bool failOnReset, uint32_t gen) {
  return device_ ? device_->readQuadlet(a, value, failOnReset, gen) : -1;
}
int32_t OVFWDevicePort::WriteQuadlet(const FWAddressStruct& a, uint32_t value, bool failOnReset, uint32_t gen) {
  return device_ ? device_->writeQuadlet(a, value, failOnReset, gen) : -1;
}
int32_t OVFWDevicePort::BusReset() { return device_ ? device_->busReset() : -1; }
int32_t OVFWDevicePort::GetGenerationAndNodeID(uint32_t* generation, uint16_t* nodeID) {
  return device_ ? device_->getGenerationAndNodeID(generation, nodeID) : -1;
}
int32_t OVFWDevicePort::GetLocalNodeID(uint16_t* nodeID) { return device_ ? device_->getLocalNodeID(nodeID) : -1; }

// The caller frees the image with free(). Quadlets past the ROM's count stay zero, and one failed
// read discards everything.
uint8_t* OVFWDevicePort::ReadAllConfigROM() {
  if (!device_ || !open_) return nullptr;
  auto* image = static_cast<uint8_t*>(std::calloc(kConfigROMBytes, 1));
  if (!image) return nullptr;
  auto put = [&](uint32_t n, uint32_t q) {
    image[4 * n] = static_cast<uint8_t>(q >> 24);
    image[4 * n + 1] = static_cast<uint8_t>(q >> 16);
    image[4 * n + 2] = static_cast<uint8_t>(q >> 8);
    image[4 * n + 3] = static_cast<uint8_t>(q);
  };
  uint32_t q = 0;
  // Quadlet 0 comes first because it holds the count that limits the loop below.
  if (ReadQuadlet({0, kCsrHi, kConfigROMBase}, &q, false, 0) != 0) {
    std::free(image);
    return nullptr;
  }
  put(0, q);
  // A count outside 6..256 is no ROM we can read: too short for a root directory, or past the image.
  const uint32_t count = ConfigROMQuadletCount(image);
  if (!count) {
    std::free(image);
    return nullptr;
  }
  for (uint32_t n = 1; n < count; ++n) {
    if (ReadQuadlet({0, kCsrHi, kConfigROMBase + 4 * n}, &q, false, 0) != 0) {
      std::free(image);
      return nullptr;
    }
    put(n, q);
  }
  return image;
}
