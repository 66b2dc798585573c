/*
 * Imitates a DNS service-discovery backend from a script held in memory. The Add and Remove calls
 * edit the scripted domains and services and post events to open operations, while the browse and
 * resolve calls register a callback under a handle and post what the script already holds. That
 * state sits in one Shared object under one mutex. Start must supply the run loop first, since
 * searches return handle 0 without it, and Stop drops the loop and every open handle.
 */
#include <map>

#include "ioplex/dnssd/net_service.h"
#include "plat/runloop.h"

// Held by shared_ptr because queued closures keep a reference and may run after the service object
// is gone. The helpers below are called with mutex held and do not lock it themselves; only the
// closures they post take it.
struct ScriptedNetService::Shared {
  std::mutex mutex;
  std::vector<std::string> domains{"local."};
  std::vector<Service> services;
  bool failDomains = false;
  int started = 0;
  // The running task.
  plat::RunLoop* loop = nullptr;
  // Counts from 1, since 0 reports a search that did not start, and is shared by the three maps,
  // so a number names one operation at most.
  Handle next = 1;
  std::map<Handle, DomainCallBack> domainBrowsers;
  struct Browser {
    std::string domain, type;
    ServiceCallBack callback;
  };
  std::map<Handle, Browser> serviceBrowsers;
  struct Running {
    std::string name, type, domain;
    ResolveCallBack callback;
  };
  std::map<Handle, Running> resolves;

  // Callbacks run on the task's loop, outside the script lock, and only while their handle lives.
  void postDomain(const std::shared_ptr<Shared>& self, Handle h, bool removed, std::string domain) {
    if (!loop) return;
    // The handle is looked up when the closure runs, not when it is posted, so an event still
    // queued at Cancel or Stop finds nothing and is dropped.
    loop->post([self, h, removed, domain] {
      DomainCallBack cb;
      {
        std::lock_guard<std::mutex> lock(self->mutex);
        auto it = self->domainBrowsers.find(h);
        if (it == self->domainBrowsers.end()) return;
        // Copied so the call happens after the lock is released: the callback may then cancel its
        // own handle, which locks the mutex and destroys the stored function.
        cb = it->second;
      }
      cb(removed, domain);
    });
  }
  void postService(const std::shared_ptr<Shared>& self, Handle h, bool removed, const DNSSDResolved& r) {
    if (!loop) return;
    loop->post([self, h, removed, n = r.name, t = r.type, d = r.domain] {
      ServiceCallBack cb;
      {
        std::lock_guard<std::mutex> lock(self->mutex);
        auto it = self->serviceBrowsers.find(h);
        if (it == self->serviceBrowsers.end()) return;
        cb = it->second.callback;
      }
      cb(removed, n, t, d);
    });
  }
  void postResolve(const std::shared_ptr<Shared>& self, Handle h, const Service& s) {
    if (!loop) return;
    DNSSDResolved r = s.record;
    // A scripted failure keeps only name, type and domain from the record, so no other scripted
    // field reaches the callback.
    if (s.failResolve) {
      r = {};
      r.name = s.record.name;
      r.type = s.record.type;
      r.domain = s.record.domain;
      r.failed = true;
    }
    loop->post([self, h, r] {
      ResolveCallBack cb;
      {
        std::lock_guard<std::mutex> lock(self->mutex);
        auto it = self->resolves.find(h);
        if (it == self->resolves.end()) return;
        cb = it->second.callback;
      }
      cb(r);
    });
  }
  Service* find(const std::string& n, const std::string& t, const std::string& d) {
    for (auto& s : services)
      if (s.record.name == n && s.record.type == t && s.record.domain == d) return &s;
    return nullptr;
  }
};

ScriptedNetService::ScriptedNetService() : shared_(std::make_shared<Shared>()) {}
ScriptedNetService::ScriptedNetService(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
ScriptedNetService::~ScriptedNetService() = default;

void ScriptedNetService::AddDomain(const std::string& domain) {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  shared_->domains.push_back(domain);
  for (auto& [h, cb] : shared_->domainBrowsers) shared_->postDomain(shared_, h, false, domain);
}

void ScriptedNetService::RemoveDomain(const std::string& domain) {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  std::erase(shared_->domains, domain);
  for (auto& [h, cb] : shared_->domainBrowsers) shared_->postDomain(shared_, h, true, domain);
}

void ScriptedNetService::AddService(const Service& service) {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  const DNSSDResolved& r = service.record;
  // A known name, type and domain means an update in place: browsers hear nothing, while open
  // resolves for it get the new record, also those already answered.
  if (Service* known = shared_->find(r.name, r.type, r.domain)) {
    *known = service;
    if (service.answerResolve)
      for (auto& [h, run] : shared_->resolves)
        if (run.name == r.name && run.type == r.type && run.domain == r.domain) shared_->postResolve(shared_, h, service);
    return;
  }
  shared_->services.push_back(service);
  for (auto& [h, b] : shared_->serviceBrowsers)
    if (b.type == r.type && b.domain == r.domain) shared_->postService(shared_, h, false, r);
}

void ScriptedNetService::RemoveService(const std::string& name, const std::string& type, const std::string& domain) {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  Service* known = shared_->find(name, type, domain);
  if (!known) return;
  // Copied first, because erasing invalidates the pointer and the events still need the record.
  const DNSSDResolved r = known->record;
  std::erase_if(shared_->services, [&](const Service& s) {
    return s.record.name == name && s.record.type == type && s.record.domain == domain;
  });
  for (auto& [h, b] : shared_->serviceBrowsers)
    if (b.type == type && b.domain == domain) shared_->postService(shared_, h, true, r);
}

void ScriptedNetService::FailDomainSearch(bool fail) {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  shared_->failDomains = fail;
}

int ScriptedNetService::ResolvesStarted() const {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  return shared_->started;
}

int ScriptedNetService::ResolvesRunning() const {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  // An answered resolve still counts, since only Cancel and Stop remove entries.
  return static_cast<int>(shared_->resolves.size());
}

void ScriptedNetService::Start(plat::RunLoop& loop) {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  shared_->loop = &loop;
}

void ScriptedNetService::Stop() {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  // next is not reset, so a handle from before Stop does not match an operation begun after a new
  // Start.
  shared_->loop = nullptr;
  shared_->domainBrowsers.clear();
  shared_->serviceBrowsers.clear();
  shared_->resolves.clear();
}

SafeCFNetService::Handle ScriptedNetService::BrowserSearchForDomains(DomainCallBack callback) {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  if (shared_->failDomains || !shared_->loop) return 0;
  const Handle h = shared_->next++;
  // Stored before the events are posted, since they look the handle up; the held mutex also makes
  // a closure on another thread wait until setup is complete.
  shared_->domainBrowsers[h] = std::move(callback);
  for (const auto& d : shared_->domains) shared_->postDomain(shared_, h, false, d);
  return h;
}

SafeCFNetService::Handle ScriptedNetService::BrowserSearchForServices(const std::string& domain,
                                                                      const std::string& type,
                                                                      ServiceCallBack callback) {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  if (!shared_->loop) return 0;
  const Handle h = shared_->next++;
  shared_->serviceBrowsers[h] = {domain, type, std::move(callback)};
  for (const auto& s : shared_->services)
    if (s.record.type == type && s.record.domain == domain) shared_->postService(shared_, h, false, s.record);
  return h;
}

SafeCFNetService::Handle ScriptedNetService::Resolve(const std::string& name, const std::string& type,
                                                     const std::string& domain, ResolveCallBack callback) {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  if (!shared_->loop) return 0;
  const Handle h = shared_->next++;
  ++shared_->started;
  shared_->resolves[h] = {name, type, domain, std::move(callback)};
  // Without a matching service that answers, the resolve stays open and silent; AddService can
  // answer it later by replacing a listed service.
  if (Service* s = shared_->find(name, type, domain); s && s->answerResolve)
    shared_->postResolve(shared_, h, *s);
  return h;
}

void ScriptedNetService::Cancel(Handle handle) {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  // A handle lives in one map at most, so trying all three needs no knowledge of its kind, and an
  // unknown one changes nothing.
  shared_->domainBrowsers.erase(handle);
  shared_->serviceBrowsers.erase(handle);
  shared_->resolves.erase(handle);
}
