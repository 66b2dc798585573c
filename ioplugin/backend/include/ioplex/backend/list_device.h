// The printing backend's device listing: the printers of one interface for which a driver
// of the maker is installed, one device line each (device_lines.h), as they are found.
#pragma once

#include <functional>
#include <mutex>
#include <vector>
#include <memory>
#include <string>

#include "ioplex/address.h"
#include "plat/value.h"

class mDNSClient;
class KXPCEndpoint;
class OVPAPPort;
class OVFWPort;

enum BackendInterface : long {
  kBackendUSB = 1,
  kBackendFireWire = 2,
  kBackendAppleTalk = 3,
  kBackendTCPIP = 4,
  kBackendTest = 1000,
};

// What an interface's listing may show: product names, and for AppleTalk the entity types
// and the flat [name ID, product, ...] list. Null when empty.
struct SupportedProducts {
  plat::Value products;
  plat::Value entityTypes;
  plat::Value nameIDs;
};

// Where the listing finds its printers. The product uses the real ports and protocols;
// tests give their own.
struct BackendListSources {
  std::function<SupportedProducts(long interfaceKind)> products;
  std::function<std::unique_ptr<mDNSClient>()> dnssd;
  std::function<std::unique_ptr<KXPCEndpoint>()> kxpc;
  std::function<std::unique_ptr<OVPAPPort>()> pap;
  std::function<std::unique_ptr<OVFWPort>()> firewire;
};
BackendListSources DefaultBackendListSources();

// Writes the device lines of one interface (2 FireWire, 3 AppleTalk, 4 TCP/IP); zone is the
// AppleTalk zone with %20 for a blank, null or empty for every zone. Nothing before 10.5.
void BackendListDevice(long interfaceKind, const char* zone);
void BackendListDevice(long interfaceKind, const char* zone, const BackendListSources& sources);

// One TCP/IP line for an address whose product is supported.
void DumpTCPIPDeviceURI(const plat::Value& products, const IoplexAddress& address);

// The TCP/IP listing: DNS-SD and a KXPC browse side by side, lines written as printers are
// found (from 10.6) or once both have finished (10.5).
class BackendTCPIPListDevice {
 public:
  BackendTCPIPListDevice(const plat::Value& products, const BackendListSources& sources);
  BackendTCPIPListDevice(const BackendTCPIPListDevice&) = delete;
  BackendTCPIPListDevice& operator=(const BackendTCPIPListDevice&) = delete;

 private:
  void Browse();
  void BrowsePolled();
  static void DNSSDCallBack(void* context, const plat::Value& entry, int kind);
  void WriteQueued();
  plat::Value BonjourForMerge(const plat::Value& list) const;

  plat::Value products_;
  const BackendListSources& sources_;
  std::mutex lock_;  // the queue, filled on the DNS-SD thread
  std::vector<plat::Value> queued_;  // DNS-SD entries not yet written
  plat::Value written_ = plat::Value::array();  // DNS-SD entries written; the listing loop's own
};
