// A user client on a printer's FireWire node ("IOFireWireDevice"): quadlet transactions, bus
// reset, node IDs and the whole configuration ROM. Opened on the node's own service, or
// inside the session of an open SBP-2 logical unit below it.
#pragma once

#include <cstdint>
#include <memory>

#include "plat/firewire.h"

using FWAddressStruct = plat::firewire::Address;
using IOFireWireSessionRef = plat::firewire::SessionRef;
using OVFWService = plat::firewire::ServiceRef;

class OVFWDevicePort {
 public:
  OVFWDevicePort() = default;
  virtual ~OVFWDevicePort();
  OVFWDevicePort(const OVFWDevicePort&) = delete;
  OVFWDevicePort& operator=(const OVFWDevicePort&) = delete;

  virtual int32_t Open(const OVFWService& service);
  virtual void Close();
  // -1 when the service has no "IOFireWireDevice" parent.
  virtual int32_t OpenWithSessionRef(const OVFWService& service, IOFireWireSessionRef session);
  virtual int32_t ReadQuadlet(const FWAddressStruct& address, uint32_t* value, bool failOnReset, uint32_t generation);
  virtual int32_t WriteQuadlet(const FWAddressStruct& address, uint32_t value, bool failOnReset, uint32_t generation);
  virtual int32_t BusReset();
  virtual int32_t GetGenerationAndNodeID(uint32_t* generation, uint16_t* nodeID);
  virtual int32_t GetLocalNodeID(uint16_t* nodeID);
  // A new 1024-byte image (free with free()), or NULL.
  virtual uint8_t* ReadAllConfigROM();

  // Creates the device interface for the service; on failure leaves none.
  int32_t OpenInterface(const OVFWService& service);

 private:
  std::unique_ptr<plat::firewire::Device> device_;
  bool open_ = false;
};

// The first parent of service in the service plane named "IOFireWireDevice", or null.
OVFWService OVFWFindDeviceEntry(const OVFWService& service);
