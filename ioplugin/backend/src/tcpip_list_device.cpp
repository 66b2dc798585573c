// The TCP/IP part of the device listing: DNS-SD printers are written as the browse reports
// them, KXPC printers that DNS-SD did not find once both discoveries have finished.
#include <chrono>

#include "ioplex/backend/list_device.h"
#include "ioplex/dnssd/dnssd_root.h"
#include "ioplex/dnssd/mdns_client.h"
#include "ioplex/net/kxpc_endpoint.h"
#include "ioplex/os_version.h"
#include "ioplex/tcpip/tcpip_port.h"
#include "plat/clock.h"

namespace {
constexpr int32_t kCallbackListingVersion = 100600;
constexpr auto kStep = std::chrono::milliseconds(50);
constexpr int kLPRFlag = 1;  // "_printer._tcp."
}  // namespace

BackendTCPIPListDevice::BackendTCPIPListDevice(const plat::Value& products, const BackendListSources& sources)
    : products_(products), sources_(sources) {
  if (OSVersion() >= kCallbackListingVersion)
    Browse();
  else
    BrowsePolled();
}

void BackendTCPIPListDevice::DNSSDCallBack(void* context, const plat::Value& entry, int kind) {
  if (kind != kDNSSDServiceAdded) return;
  auto* self = static_cast<BackendTCPIPListDevice*>(context);
  if (entry.get(kDNSSDEntryAddressKey).isNull()) return;
  std::lock_guard<std::mutex> g(self->lock_);
  self->queued_.push_back(entry);
}

void BackendTCPIPListDevice::WriteQueued() {
  std::vector<plat::Value> take;
  {
    std::lock_guard<std::mutex> g(lock_);
    take.swap(queued_);
  }
  for (const plat::Value& e : take) {
    DumpTCPIPDeviceURI(products_, e.get(kDNSSDEntryAddressKey));
    written_.append(e);
  }
}

// The printers DNS-SD has written join the facade's final list in the merge, so that a KXPC
// printer with the same address is never written a second time (the final list may come
// back empty or short).
plat::Value BackendTCPIPListDevice::BonjourForMerge(const plat::Value& list) const {
  plat::Value all = plat::Value::array();
  if (list.kind() == plat::ValueKind::Array)
    for (const plat::Value& e : list.items()) all.append(e);
  for (const plat::Value& e : written_.items()) all.append(e);
  return all.size() > 0 ? all : plat::Value();
}

void BackendTCPIPListDevice::Browse() {
  std::unique_ptr<mDNSClient> facade = sources_.dnssd ? sources_.dnssd() : nullptr;
  if (facade && facade->Open(kLPRFlag, &BackendTCPIPListDevice::DNSSDCallBack, this) != 0) facade.reset();
  std::unique_ptr<KXPCEndpoint> kxpc = sources_.kxpc ? sources_.kxpc() : nullptr;
  if (kxpc && kxpc->Open(nullptr, plat::Value(), 0) != 0) kxpc.reset();
  plat::Value kxpcList, bonjourList;
  bool kxpcDone = !kxpc;
  // Both discoveries end by their own limits (the KXPC browse and the DNS-SD first browse).
  for (;;) {
    WriteQueued();
    if (!kxpcDone && kxpc->IsFirstBrowsing()) {
      kxpcList = kxpc->CreateList(0);
      kxpc->Close();
      kxpcDone = true;
    }
    if (kxpcDone && (!facade || facade->IsFirstBrowsing())) break;
    plat::sleepFor(kStep);
  }
  if (facade) {
    bonjourList = facade->CreateList();
    facade->Close();
  }
  WriteQueued();
  const plat::Value merged =
      CreateDNSSDandKXPCaddressFilter(BonjourForMerge(bonjourList), kxpcList, plat::Value(), false);
  if (merged.kind() != plat::ValueKind::Array) return;
  for (const plat::Value& a : merged.items())
    if (IoplexAddressGetNativeType(a) == kIoplexNativeTCPIP) DumpTCPIPDeviceURI(products_, a);
}

void BackendTCPIPListDevice::BrowsePolled() {
  std::unique_ptr<mDNSClient> facade = sources_.dnssd ? sources_.dnssd() : nullptr;
  if (facade && facade->Open(kLPRFlag, nullptr, nullptr) != 0) facade.reset();
  std::unique_ptr<KXPCEndpoint> kxpc = sources_.kxpc ? sources_.kxpc() : nullptr;
  if (kxpc && kxpc->Open(nullptr, plat::Value(), 0) != 0) kxpc.reset();
  plat::Value kxpcList, bonjourList;
  if (kxpc) {
    while (!kxpc->IsFirstBrowsing()) plat::sleepFor(kStep);
    kxpcList = kxpc->CreateList(0);
    kxpc->Close();
  }
  if (facade) {
    while (!facade->IsFirstBrowsing()) plat::sleepFor(kStep);
    bonjourList = facade->CreateList();
    facade->Close();
  }
  const plat::Value merged = CreateDNSSDandKXPCaddressFilter(bonjourList, kxpcList, plat::Value(), false);
  if (merged.kind() != plat::ValueKind::Array) return;
  for (const plat::Value& a : merged.items()) DumpTCPIPDeviceURI(products_, a);
}
