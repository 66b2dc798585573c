// DNS-SD on avahi's client API. The client and its browsers and resolvers live on the task's
// run loop through a small poll adapter; avahi's callbacks come there.
#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/watch.h>
#include <netinet/in.h>
#include <sys/time.h>

#include <cstring>
#include <map>
#include <new>

#include "ioplex/dnssd/net_service.h"
#include "plat/log.h"
#include "plat/runloop.h"

namespace {

std::string withDot(const char* s) {
  std::string out = s ? s : "";
  if (!out.empty() && out.back() != '.') out.push_back('.');
  return out;
}

std::string withoutDot(const std::string& s) {
  if (!s.empty() && s.back() == '.') return s.substr(0, s.size() - 1);
  return s;
}

class AvahiNetService;

}  // namespace

// The adapter's watch and timeout; avahi knows them only by pointer.
struct AvahiWatch {
  plat::RunLoop* loop;
  int fd;
  AvahiWatchEvent events;
  AvahiWatchEvent revents = static_cast<AvahiWatchEvent>(0);
  AvahiWatchCallback callback;
  void* userdata;
  plat::RunLoop::WatchId id = 0;
};

struct AvahiTimeout {
  plat::RunLoop* loop;
  AvahiTimeoutCallback callback;
  void* userdata;
  plat::RunLoop::TimerId id = 0;
};

namespace {

uint32_t toLoopEvents(AvahiWatchEvent e) {
  uint32_t out = 0;
  if (e & AVAHI_WATCH_IN) out |= plat::kReadable;
  if (e & AVAHI_WATCH_OUT) out |= plat::kWritable;
  return out;
}

AvahiWatchEvent fromLoopEvents(uint32_t e) {
  int out = 0;
  if (e & plat::kReadable) out |= AVAHI_WATCH_IN;
  if (e & plat::kWritable) out |= AVAHI_WATCH_OUT;
  if (e & plat::kHangup) out |= AVAHI_WATCH_HUP;
  if (e & plat::kError) out |= AVAHI_WATCH_ERR;
  return static_cast<AvahiWatchEvent>(out);
}

void armWatch(AvahiWatch* w) {
  if (w->id) w->loop->unwatch(w->id);
  w->id = 0;
  if (w->events == 0) return;
  w->id = w->loop->watchFd(w->fd, toLoopEvents(w->events), [w](uint32_t ev) {
    w->revents = fromLoopEvents(ev);
    w->callback(w, w->fd, w->revents, w->userdata);  // may free w: nothing of it is touched after
  });
}

AvahiWatch* watchNew(const AvahiPoll* api, int fd, AvahiWatchEvent event, AvahiWatchCallback cb, void* ud) {
  auto* w = new (std::nothrow) AvahiWatch{static_cast<plat::RunLoop*>(api->userdata), fd, event,
                                          static_cast<AvahiWatchEvent>(0), cb, ud};
  if (!w) return nullptr;
  armWatch(w);
  return w;
}

void watchUpdate(AvahiWatch* w, AvahiWatchEvent event) {
  w->events = event;
  armWatch(w);
}

AvahiWatchEvent watchGetEvents(AvahiWatch* w) { return w->revents; }

void watchFree(AvahiWatch* w) {
  if (w->id) w->loop->unwatch(w->id);
  delete w;
}

void armTimeout(AvahiTimeout* t, const struct timeval* tv) {
  if (t->id) t->loop->cancelTimer(t->id);
  t->id = 0;
  if (!tv) return;
  // avahi's times are absolute wall-clock times.
  timeval now{};
  gettimeofday(&now, nullptr);
  int64_t us = (static_cast<int64_t>(tv->tv_sec) - now.tv_sec) * 1000000 + (tv->tv_usec - now.tv_usec);
  if (us < 0) us = 0;
  t->id = t->loop->addTimer(std::chrono::microseconds(us), [t] {
    t->id = 0;
    t->callback(t, t->userdata);
  });
}

AvahiTimeout* timeoutNew(const AvahiPoll* api, const struct timeval* tv, AvahiTimeoutCallback cb, void* ud) {
  auto* t = new (std::nothrow) AvahiTimeout{static_cast<plat::RunLoop*>(api->userdata), cb, ud};
  if (!t) return nullptr;
  armTimeout(t, tv);
  return t;
}

void timeoutUpdate(AvahiTimeout* t, const struct timeval* tv) { armTimeout(t, tv); }

void timeoutFree(AvahiTimeout* t) {
  if (t->id) t->loop->cancelTimer(t->id);
  delete t;
}

class AvahiNetService : public SafeCFNetService {
 public:
  ~AvahiNetService() override { Stop(); }

  void Start(plat::RunLoop& loop) override {
    Stop();
    loop_ = &loop;
    poll_ = AvahiPoll{&loop, watchNew, watchUpdate, watchGetEvents, watchFree, timeoutNew, timeoutUpdate, timeoutFree};
    int error = 0;
    client_ = avahi_client_new(&poll_, static_cast<AvahiClientFlags>(0), &AvahiNetService::clientEvent, this, &error);
    if (!client_) plat::logError(std::string("DNS-SD: avahi client: ") + avahi_strerror(error));
  }

  void Stop() override {
    for (auto& [h, b] : browsers_) avahi_service_browser_free(b.browser);
    browsers_.clear();
    for (auto& [h, r] : resolvers_) avahi_service_resolver_free(r.resolver);
    resolvers_.clear();
    domainBrowsers_.clear();
    if (client_) avahi_client_free(client_);
    client_ = nullptr;
    loop_ = nullptr;
  }

  Handle BrowserSearchForDomains(DomainCallBack callback) override {
    if (!client_ || !loop_) return 0;
    const Handle h = next_++;
    domainBrowsers_[h] = callback;
    // avahi browses the local domain without announcing it; wide-area domains are off here.
    loop_->post([this, h] {
      auto it = domainBrowsers_.find(h);
      if (it != domainBrowsers_.end()) {
        DomainCallBack cb = it->second;
        cb(false, "local.");
      }
    });
    return h;
  }

  Handle BrowserSearchForServices(const std::string& domain, const std::string& type,
                                  ServiceCallBack callback) override {
    if (!client_) return 0;
    const Handle h = next_++;
    auto* ctx = new (std::nothrow) BrowseContext{this, h};
    if (!ctx) return 0;
    AvahiServiceBrowser* b =
        avahi_service_browser_new(client_, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, withoutDot(type).c_str(),
                                  withoutDot(domain).c_str(), static_cast<AvahiLookupFlags>(0),
                                  &AvahiNetService::browseEvent, ctx);
    if (!b) {
      delete ctx;
      return 0;
    }
    browsers_[h] = Browser{b, std::unique_ptr<BrowseContext>(ctx), std::move(callback), {}};
    return h;
  }

  Handle Resolve(const std::string& name, const std::string& type, const std::string& domain,
                 ResolveCallBack callback) override {
    if (!client_) return 0;
    const Handle h = next_++;
    auto* ctx = new (std::nothrow) BrowseContext{this, h};
    if (!ctx) return 0;
    AvahiServiceResolver* r = avahi_service_resolver_new(
        client_, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, name.c_str(), withoutDot(type).c_str(),
        withoutDot(domain).c_str(), AVAHI_PROTO_UNSPEC, static_cast<AvahiLookupFlags>(0),
        &AvahiNetService::resolveEvent, ctx);
    if (!r) {
      delete ctx;
      return 0;
    }
    resolvers_[h] = Resolver{r, std::unique_ptr<BrowseContext>(ctx), std::move(callback)};
    return h;
  }

  void Cancel(Handle handle) override {
    domainBrowsers_.erase(handle);
    if (auto it = browsers_.find(handle); it != browsers_.end()) {
      avahi_service_browser_free(it->second.browser);
      browsers_.erase(it);
    }
    if (auto it = resolvers_.find(handle); it != resolvers_.end()) {
      avahi_service_resolver_free(it->second.resolver);
      resolvers_.erase(it);
    }
  }

 private:
  struct BrowseContext {
    AvahiNetService* self;
    Handle handle;
  };
  struct Browser {
    AvahiServiceBrowser* browser;
    std::unique_ptr<BrowseContext> context;
    ServiceCallBack callback;
    // avahi reports a service once per interface and protocol; callers hear of it once.
    std::map<std::string, int> seen;
  };
  struct Resolver {
    AvahiServiceResolver* resolver;
    std::unique_ptr<BrowseContext> context;
    ResolveCallBack callback;
  };

  static void clientEvent(AvahiClient*, AvahiClientState state, void*) {
    if (state == AVAHI_CLIENT_FAILURE) plat::logError("DNS-SD: avahi client failed");
  }

  static void browseEvent(AvahiServiceBrowser*, AvahiIfIndex, AvahiProtocol, AvahiBrowserEvent event,
                          const char* name, const char* type, const char* domain, AvahiLookupResultFlags,
                          void* userdata) {
    auto* ctx = static_cast<BrowseContext*>(userdata);
    auto it = ctx->self->browsers_.find(ctx->handle);
    if (it == ctx->self->browsers_.end() || !name) return;
    Browser& b = it->second;
    const std::string n = name, t = withDot(type), d = withDot(domain);
    const std::string key = n + '\0' + t + '\0' + d;
    bool report = false;
    bool removed = false;
    if (event == AVAHI_BROWSER_NEW) {
      report = b.seen[key]++ == 0;
    } else if (event == AVAHI_BROWSER_REMOVE) {
      auto s = b.seen.find(key);
      if (s != b.seen.end() && --s->second <= 0) {
        b.seen.erase(s);
        report = true;
        removed = true;
      }
    }
    if (!report) return;
    ServiceCallBack cb = b.callback;  // the callback may cancel this browser
    cb(removed, n, t, d);
  }

  static void resolveEvent(AvahiServiceResolver*, AvahiIfIndex iface, AvahiProtocol, AvahiResolverEvent event,
                           const char* name, const char* type, const char* domain, const char* hostName,
                           const AvahiAddress* address, uint16_t port, AvahiStringList* txt,
                           AvahiLookupResultFlags, void* userdata) {
    auto* ctx = static_cast<BrowseContext*>(userdata);
    auto it = ctx->self->resolvers_.find(ctx->handle);
    if (it == ctx->self->resolvers_.end()) return;
    DNSSDResolved r;
    r.name = name ? name : "";
    r.type = withDot(type);
    r.domain = withDot(domain);
    if (event != AVAHI_RESOLVER_FOUND) {
      // avahi gives up on a service that does not answer; the resolver is spent.
      r.failed = true;
      ResolveCallBack cb = it->second.callback;
      cb(r);
      return;
    }
    r.targetHost = withDot(hostName);
    if (address && address->proto == AVAHI_PROTO_INET) {
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_port = htons(port);
      sa.sin_addr.s_addr = address->data.ipv4.address;
      const auto* p = reinterpret_cast<const uint8_t*>(&sa);
      r.addresses.emplace_back(p, p + sizeof sa);
    } else if (address && address->proto == AVAHI_PROTO_INET6) {
      sockaddr_in6 sa{};
      sa.sin6_family = AF_INET6;
      sa.sin6_port = htons(port);
      std::memcpy(&sa.sin6_addr, address->data.ipv6.address, 16);
      if (IN6_IS_ADDR_LINKLOCAL(&sa.sin6_addr)) sa.sin6_scope_id = static_cast<uint32_t>(iface);
      const auto* p = reinterpret_cast<const uint8_t*>(&sa);
      r.addresses.emplace_back(p, p + sizeof sa);
    }
    r.hasTXT = txt != nullptr;
    for (AvahiStringList* l = txt; l; l = avahi_string_list_get_next(l)) {
      char* key = nullptr;
      char* value = nullptr;
      size_t size = 0;
      if (avahi_string_list_get_pair(l, &key, &value, &size) != 0) continue;
      std::vector<uint8_t> bytes;
      if (value) bytes.assign(reinterpret_cast<uint8_t*>(value), reinterpret_cast<uint8_t*>(value) + size);
      r.txt.emplace_back(key ? key : "", std::move(bytes));
      avahi_free(key);
      avahi_free(value);
    }
    ResolveCallBack cb = it->second.callback;
    cb(r);
  }

  plat::RunLoop* loop_ = nullptr;
  AvahiPoll poll_{};
  AvahiClient* client_ = nullptr;
  Handle next_ = 1;
  std::map<Handle, DomainCallBack> domainBrowsers_;
  std::map<Handle, Browser> browsers_;
  std::map<Handle, Resolver> resolvers_;
};

}  // namespace

std::unique_ptr<SafeCFNetService> CreateAvahiNetService() {
  return std::unique_ptr<SafeCFNetService>(new (std::nothrow) AvahiNetService());
}
