// SafeCFNetService: what DNSHelper asks of the system's DNS-SD, one call per operation. Every
// call is made on the DNS-SD worker thread, between Start and Stop of one task, and every
// callback comes on that thread's run loop. Two forms: avahi's client (the product) and a
// scripted one for tests.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace plat {
class RunLoop;
}

struct DNSSDResolved {
  std::string name, type, domain;  // type and domain end with "."
  std::string targetHost;          // full host name ("host.local."), may be empty
  std::vector<std::vector<uint8_t>> addresses;  // sockaddr_in / sockaddr_in6 bytes with the port
  bool hasTXT = false;
  std::vector<std::pair<std::string, std::vector<uint8_t>>> txt;
  bool failed = false;  // the resolve ended without an answer (only the names are set)
};

class SafeCFNetService {
 public:
  using Handle = uint64_t;  // 0: the call failed
  using DomainCallBack = std::function<void(bool removed, const std::string& domain)>;
  using ServiceCallBack =
      std::function<void(bool removed, const std::string& name, const std::string& type, const std::string& domain)>;
  using ResolveCallBack = std::function<void(const DNSSDResolved&)>;

  virtual ~SafeCFNetService() = default;
  virtual int InitCheck() { return 0; }
  // The task's run loop; Stop drops every browser and resolve still open.
  virtual void Start(plat::RunLoop& loop) = 0;
  virtual void Stop() = 0;
  virtual Handle BrowserSearchForDomains(DomainCallBack callback) = 0;
  virtual Handle BrowserSearchForServices(const std::string& domain, const std::string& type,
                                          ServiceCallBack callback) = 0;
  // Without a time-out: results come until Cancel (a service may be resolved more than once).
  virtual Handle Resolve(const std::string& name, const std::string& type, const std::string& domain,
                         ResolveCallBack callback) = 0;
  // Invalidates a browser or cancels a resolve; unknown handles are ignored.
  virtual void Cancel(Handle handle) = 0;
};

// avahi's client API over the D-Bus system bus (DBUS_SYSTEM_BUS_ADDRESS).
std::unique_ptr<SafeCFNetService> CreateAvahiNetService();

// A scripted DNS-SD for tests: services are added and removed from any thread, and each
// browser and resolve of a running task hears of them through its run loop.
class ScriptedNetService : public SafeCFNetService {
 public:
  struct Service {
    DNSSDResolved record;
    bool answerResolve = true;  // false: resolves of it stay unanswered
    bool failResolve = false;   // resolves of it end without an answer
  };
  struct Shared;  // the script, shared by every copy made for one test

  ScriptedNetService();
  explicit ScriptedNetService(std::shared_ptr<Shared> shared);
  ~ScriptedNetService() override;

  // Script (any thread).
  void AddDomain(const std::string& domain);
  void RemoveDomain(const std::string& domain);
  void AddService(const Service& service);
  void RemoveService(const std::string& name, const std::string& type, const std::string& domain);
  void FailDomainSearch(bool fail);
  // Resolves started so far and running now (not cancelled).
  int ResolvesStarted() const;
  int ResolvesRunning() const;
  std::shared_ptr<Shared> SharedScript() const { return shared_; }

  void Start(plat::RunLoop& loop) override;
  void Stop() override;
  Handle BrowserSearchForDomains(DomainCallBack callback) override;
  Handle BrowserSearchForServices(const std::string& domain, const std::string& type,
                                  ServiceCallBack callback) override;
  Handle Resolve(const std::string& name, const std::string& type, const std::string& domain,
                 ResolveCallBack callback) override;
  void Cancel(Handle handle) override;

 private:
  std::shared_ptr<Shared> shared_;
};
