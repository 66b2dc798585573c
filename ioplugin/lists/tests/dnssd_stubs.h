// DNS-SD for the builders under test: every facade they open runs on services the test
// makes, scripted records or a stub that answers nothing.
#pragma once

#include <functional>
#include <memory>
#include <utility>

#include "ioplex/dnssd/dns_helper.h"
#include "ioplex/dnssd/mdns_client.h"
#include "ioplex/dnssd/net_service.h"
#include "ioplex/lists/builders.h"

namespace lists_test {

inline void UseDNSSDServices(mDNSClient::ServiceFactory make) {
  IoplexSetFacadeFactoryForTesting([make = std::move(make)](const char* path) {
    auto facade = std::make_unique<mDNSClient>(path);
    facade->SetServiceFactoryForTesting(make);
    return facade;
  });
}

// Over the scripted service's records, shared with the test so it can change them.
inline void UseScriptedDNSSD(const ScriptedNetService& script) {
  auto shared = script.SharedScript();
  UseDNSSDServices([shared] { return std::make_unique<DNSHelper>(std::make_unique<ScriptedNetService>(shared)); });
}

// Opens, finds nothing and resolves nothing; a test overrides what it watches.
class StubDNSSDService : public DNSHelperRoot {
 public:
  int Open(int, DNSHelperCallBack, void*) override { return 0; }
  void Close() override {}
  plat::Value GetList() override { return {}; }
  plat::Value ResolveService(const plat::Value&, int, int) override { return {}; }
  int StartResolveService(const plat::Value&, int, int) override { return -1; }
  int StopResolveService() override { return 0; }
  int CreateResolveArray(plat::Value*) override { return -1; }
  plat::Value ReverseBonjourName(const plat::Value&, const plat::Value&, int, int) override { return {}; }
  int IsFirstBrowsing() override { return 1; }
  int SetIPv4only() override { return 0; }
};

}  // namespace lists_test
