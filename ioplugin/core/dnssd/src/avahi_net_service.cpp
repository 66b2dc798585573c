// DNS-SD on avahi's client API, on the task's run loop. A service is resolved on every
// interface and protocol its browse reported, and every address record of its host is
// collected, so a printer with several addresses is reported with all of them at once.
// The client survives a daemon restart: browsers and resolves are made again when the
// daemon is back, and services that went away meanwhile are reported removed.
#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <netinet/in.h>

#include <array>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <set>
#include <tuple>

#include "avahi_poll.h"
#include "avahi_txt.h"
#include "ioplex/dnssd/net_service.h"
#include "plat/clock.h"
#include "plat/log.h"
#include "plat/runloop.h"

// Turns avahi's browse, resolve and address events into the callbacks of SafeCFNetService. Start
// makes one client on the task's run loop; browsers and resolve jobs live in maps keyed by handle,
// and avahi's callbacks find them again through a Context. A browser's sightings tell a resolve
// which interfaces to ask; the answers lead to address lookups, and the job gathers both into one
// record. Client state changes post tasks that drop avahi's objects and rebuild them from the
// maps. Nothing here locks, so calls must come on the loop's thread, and Stop before the loop is
// destroyed.
std::vector<std::pair<std::string, std::vector<uint8_t>>> TXTPairsOfAvahiList(AvahiStringList* txt) {
  std::vector<std::pair<std::string, std::vector<uint8_t>>> pairs;
  for (AvahiStringList* l = txt; l; l = avahi_string_list_get_next(l)) {
    char* key = nullptr;
    char* value = nullptr;
    size_t size = 0;
    // Both strings are allocated by avahi on success and must go back through avahi_free. An entry
    // that cannot be split is skipped; order and duplicate keys are kept.
    if (avahi_string_list_get_pair(l, &key, &value, &size) != 0) continue;
    std::vector<uint8_t> bytes;
    // The length comes from size because a TXT value may hold zero bytes. A key without "=" has a
    // null value and ends up with empty bytes, the same as "key=".
    if (value) bytes.assign(reinterpret_cast<uint8_t*>(value), reinterpret_cast<uint8_t*>(value) + size);
    pairs.emplace_back(key ? key : "", std::move(bytes));
    avahi_free(key);
    avahi_free(value);
  }
  return pairs;
}

namespace {

// After the first answer, how long the other interfaces and address records may take.
constexpr auto kGatherTime = std::chrono::milliseconds(300);
// Changes after a report are gathered for this long before the next one.
constexpr auto kUpdateTime = std::chrono::milliseconds(100);
constexpr auto kReconnectRetry = std::chrono::seconds(1);
// After the daemon is back, printers get this long to be seen again before they count as gone.
constexpr auto kStaleGrace = std::chrono::seconds(3);
constexpr uint16_t kDNSClassIN = 1;
constexpr uint16_t kDNSTypeA = 1;
constexpr uint16_t kDNSTypeAAAA = 28;

std::string withDot(const char* s) {
  std::string out = s ? s : "";
  if (!out.empty() && out.back() != '.') out.push_back('.');
  return out;
}

std::string withoutDot(const std::string& s) {
  if (!s.empty() && s.back() == '.') return s.substr(0, s.size() - 1);
  return s;
}

// The zero bytes keep the fields apart: without them "ab" + "c" and "a" + "bc" would give one key.
// Type and domain must carry their final dot, as browseEvent stores them, or a lookup finds
// nothing.
std::string serviceKey(const std::string& n, const std::string& t, const std::string& d) {
  return n + '\0' + t + '\0' + d;
}

// Where a service was seen: one interface and transport protocol.
struct Path {
  AvahiIfIndex iface;
  AvahiProtocol proto;
  auto operator<=>(const Path&) const = default;
};

// One address of a host; the scope is kept for link-local IPv6 only.
struct HostAddress {
  int family;
  std::array<uint8_t, 16> bytes;
  uint32_t scope;
  // The order decides how addresses are listed in a report: the family is compared first, then the
  // bytes, then the scope. It also lets the set drop an address that several interfaces reported.
  auto operator<=>(const HostAddress&) const = default;
};

HostAddress fromAvahi(const AvahiAddress& a, AvahiIfIndex iface) {
  // The bytes start as zeros, so the 12 that IPv4 leaves unused compare equal.
  HostAddress h{AF_INET, {}, 0};
  if (a.proto == AVAHI_PROTO_INET6) {
    h.family = AF_INET6;
    std::memcpy(h.bytes.data(), a.data.ipv6.address, 16);
    const auto* in6 = reinterpret_cast<const in6_addr*>(h.bytes.data());
    // fe80::1 seen on interfaces 2 and 3 stays two addresses, since it can only be reached with
    // its interface. A global address gets scope 0 on both and becomes one.
    if (IN6_IS_ADDR_LINKLOCAL(in6)) h.scope = static_cast<uint32_t>(iface);
  } else {
    std::memcpy(h.bytes.data(), &a.data.ipv4.address, 4);
  }
  return h;
}

std::vector<uint8_t> socketAddress(const HostAddress& h, uint16_t port) {
  if (h.family == AF_INET6) {
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_port = htons(port);
    std::memcpy(&sa.sin6_addr, h.bytes.data(), 16);
    sa.sin6_scope_id = h.scope;
    const auto* p = reinterpret_cast<const uint8_t*>(&sa);
    return {p, p + sizeof sa};
  }
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  std::memcpy(&sa.sin_addr, h.bytes.data(), 4);
  const auto* p = reinterpret_cast<const uint8_t*>(&sa);
  return {p, p + sizeof sa};
}

// What avahi waits for is real time; the loop's timers run on the process clock.
plat::Duration realTime(plat::Duration d) {
  // With a clock scale of 10, 300 ms becomes 3000 ms on the process clock, which is still 300 ms
  // of real waiting.
  return std::chrono::duration_cast<plat::Duration>(d * plat::clock().scale());
}

// Name, type and domain are not compared, as both records come from the same job. Comparing
// addresses as a list works because they are copied out of an ordered set.
bool sameResult(const DNSSDResolved& a, const DNSSDResolved& b) {
  return a.failed == b.failed && a.targetHost == b.targetHost && a.addresses == b.addresses && a.hasTXT == b.hasTXT &&
         a.txt == b.txt;
}

class AvahiNetService : public SafeCFNetService {
 public:
  ~AvahiNetService() override { Stop(); }

  void Start(plat::RunLoop& loop) override {
    Stop();
    loop_ = &loop;
    // Posted tasks hold a weak reference to this token. Stop releases it, so a task left over from
    // an earlier run does nothing, even after a new Start.
    alive_ = std::make_shared<int>(0);
    poll_ = MakeRunLoopAvahiPoll(loop);
    NewClient();
  }

  void Stop() override {
    // Avahi's objects go before the client, because avahi_client_free would free them too and
    // leave dangling pointers here. This also needs loop_ still set, since the gathering timers
    // are cancelled through it.
    DropAvahiObjects();
    browsers_.clear();
    resolves_.clear();
    domainBrowsers_.clear();
    if (loop_ && retryTimer_) loop_->cancelTimer(retryTimer_);
    retryTimer_ = 0;
    if (loop_ && graceTimer_) loop_->cancelTimer(graceTimer_);
    graceTimer_ = 0;
    graceOver_ = true;
    down_ = false;
    if (client_) avahi_client_free(client_);
    client_ = nullptr;
    alive_.reset();
    loop_ = nullptr;
  }

  Handle BrowserSearchForDomains(DomainCallBack callback) override {
    if (!client_ || !loop_) return 0;
    // One counter serves domain, service and resolve handles, so a handle is found in at most one
    // map. Stop does not reset it, so an old handle cannot match an object of a later run.
    const Handle h = next_++;
    domainBrowsers_[h] = callback;
    // avahi browses the local domain without announcing it; wide-area domains are off here.
    Post([this, h] {
      auto it = domainBrowsers_.find(h);
      if (it != domainBrowsers_.end()) {
        // The copy keeps the function alive if the callback cancels this handle and so erases the
        // map entry.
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
    // The entry is filled in before avahi is called, since its address and that of its context
    // must stay valid while the browser lives. Map nodes do not move when others are added or
    // erased.
    Browser& b = browsers_[h];
    b.type = type;
    b.domain = domain;
    b.callback = std::move(callback);
    b.context = std::make_unique<Context>(Context{this, h, 0});
    // While the daemon is away the browser is made when it is back.
    if (Running() && !MakeBrowser(b)) {
      browsers_.erase(h);
      return 0;
    }
    return h;
  }

  Handle Resolve(const std::string& name, const std::string& type, const std::string& domain,
                 ResolveCallBack callback) override {
    if (!client_) return 0;
    const Handle h = next_++;
    ResolveJob& j = resolves_[h];
    j.name = name;
    j.type = type;
    j.domain = domain;
    j.callback = std::move(callback);
    j.handle = h;
    // Without a running daemon the job just waits in the map, and Reconnected starts it. With one,
    // a job for which no resolver could be made is removed and 0 returned.
    if (Running() && !StartResolvers(j)) {
      resolves_.erase(h);
      return 0;
    }
    return h;
  }

  void Cancel(Handle handle) override {
    domainBrowsers_.erase(handle);
    if (auto it = browsers_.find(handle); it != browsers_.end()) {
      if (it->second.browser) avahi_service_browser_free(it->second.browser);
      browsers_.erase(it);
    }
    if (auto it = resolves_.find(handle); it != resolves_.end()) {
      FreeResolvers(it->second);
      resolves_.erase(it);
    }
  }

 private:
  // What avahi gets as user data. It names its target by handle and index rather than by pointer,
  // so the callbacks can check that the target still exists. It is held by unique_ptr because its
  // address must survive moves within the vectors.
  struct Context {
    AvahiNetService* self;
    Handle handle;
    size_t index;
  };
  struct Seen {
    // Type and domain are stored with their final dot, and a later removal is reported with these
    // same strings.
    std::string name, type, domain;
    std::set<Path> paths;
  };
  struct Browser {
    std::string type, domain;
    ServiceCallBack callback;
    AvahiServiceBrowser* browser = nullptr;
    std::unique_ptr<Context> context;
    // avahi reports a service once per interface and protocol; callers hear of it once.
    std::map<std::string, Seen> seen;
    // Known before the daemon went away and not seen again yet.
    std::map<std::string, Seen> stale;
    // Set when avahi has listed what it knows at present. After a reconnect, stale services are
    // reported gone only once this is set and the grace time is over.
    bool allForNow = false;
  };
  struct SubResolver {
    Path path;
    AvahiServiceResolver* resolver = nullptr;
    std::unique_ptr<Context> context;
    // Answered covers success and failure alike; found is set by success alone. The first decides
    // when to stop waiting, the second whether there is anything to report.
    bool answered = false;
    bool found = false;
  };
  struct AddressBrowser {
    AvahiIfIndex iface;
    std::string host;
    uint16_t type;
    AvahiRecordBrowser* browser = nullptr;
    std::unique_ptr<Context> context;
    bool done = false;
  };
  struct ResolveJob {
    std::string name, type, domain;
    ResolveCallBack callback;
    Handle handle = 0;
    std::vector<SubResolver> subs;
    std::vector<AddressBrowser> addressBrowsers;
    std::string targetHost;
    uint16_t port = 0;
    bool hasTXT = false;
    std::vector<std::pair<std::string, std::vector<uint8_t>>> txt;
    std::set<HostAddress> addresses;
    bool reported = false;  // this round of resolvers has answered
    bool hasLast = false;
    // The last record delivered, kept across a daemon restart so that an unchanged answer is not
    // delivered twice.
    DNSSDResolved last;
    plat::RunLoop::TimerId timer = 0;
  };

  // A client that exists may still be waiting for the daemon, so a non-null pointer is not enough
  // to create browsers or resolvers.
  bool Running() const { return client_ && avahi_client_get_state(client_) == AVAHI_CLIENT_S_RUNNING; }

  void Post(std::function<void()> fn) {
    if (!loop_) return;
    std::weak_ptr<int> alive = alive_;
    loop_->post([alive, fn = std::move(fn)] {
      if (!alive.expired()) fn();
    });
  }

  void NewClient() {
    int error = 0;
    client_ = avahi_client_new(&poll_, AVAHI_CLIENT_NO_FAIL, &AvahiNetService::clientEvent, this, &error);
    if (!client_) {
      plat::logError(std::string("DNS-SD: avahi client: ") + avahi_strerror(error));
      return;
    }
  }

  // The daemon went away: its browsers and resolvers are gone with it.
  void DropAvahiObjects() {
    for (auto& [h, b] : browsers_) {
      if (b.browser) avahi_service_browser_free(b.browser);
      b.browser = nullptr;
      // Entries are added to stale, not swapped in, so services still unconfirmed from an earlier
      // outage remain there if the daemon goes away again. Emptying seen lets a returning service
      // count as fresh in browseEvent.
      for (auto& [key, s] : b.seen) b.stale[key] = std::move(s);
      b.seen.clear();
    }
    for (auto& [h, j] : resolves_) FreeResolvers(j);
  }

  // Browsers and jobs that still hold avahi objects are skipped, so DropAvahiObjects must have run
  // first. The grace timer restarts on each reconnect: if A and B were known and only A is seen
  // again, B is reported removed after three seconds, or later if its browser has not finished its
  // listing by then.
  void Reconnected() {
    plat::logInfo("DNS-SD: avahi is back; browsing again");
    for (auto& [h, b] : browsers_) {
      b.allForNow = false;
      if (!b.browser) MakeBrowser(b);
    }
    graceOver_ = false;
    if (graceTimer_) loop_->cancelTimer(graceTimer_);
    graceTimer_ = loop_->addTimer(realTime(kStaleGrace), [this] {
      graceTimer_ = 0;
      graceOver_ = true;
      std::vector<Handle> ready;
      for (auto& [h, b] : browsers_)
        if (b.allForNow) ready.push_back(h);
      for (Handle h : ready) ReportStale(h);  // a callback may cancel browsers: look each up again
    });
    for (auto& [h, j] : resolves_)
      if (j.subs.empty()) StartResolvers(j);
  }

  // Replaces a failed client. If no new one can be made, it tries again each second. down_ stays
  // set meanwhile, so the new client's running state leads to Reconnected, which fills it from the
  // maps.
  void RestartClient() {
    DropAvahiObjects();
    if (client_) avahi_client_free(client_);
    client_ = nullptr;
    NewClient();
    if (!client_ && loop_) {
      retryTimer_ = loop_->addTimer(realTime(kReconnectRetry), [this] {
        retryTimer_ = 0;
        RestartClient();
      });
    }
  }

  static void clientEvent(AvahiClient* client, AvahiClientState state, void* userdata) {
    auto* self = static_cast<AvahiNetService*>(userdata);
    switch (state) {
      case AVAHI_CLIENT_S_RUNNING:
        // On an ordinary start down_ is false and nothing needs rebuilding. The flag limits
        // Reconnected to a return after the daemon was missing or the client failed.
        if (self->down_) {
          self->down_ = false;
          self->Post([self] { self->Reconnected(); });
        }
        break;
      case AVAHI_CLIENT_CONNECTING:
        if (!self->down_) plat::logError("DNS-SD: avahi daemon not available; waiting for it");
        self->down_ = true;
        // Posted because avahi is still inside its callback here. Browsers and jobs keep their map
        // entries, so callers' handles stay valid through the outage.
        self->Post([self] { self->DropAvahiObjects(); });
        break;
      case AVAHI_CLIENT_FAILURE:
        // Freed and made again from the loop, never inside the client's own callback.
        plat::logError(std::string("DNS-SD: avahi client failed: ") + avahi_strerror(avahi_client_errno(client)));
        self->down_ = true;
        self->Post([self] { self->RestartClient(); });
        break;
      default:
        break;
    }
  }

  // What was known before the daemon restart and is not there now went away meanwhile.
  void ReportStale(Handle h) {
    auto it = browsers_.find(h);
    if (it == browsers_.end()) return;
    std::vector<Seen> gone;
    for (auto& [key, s] : it->second.stale) gone.push_back(std::move(s));
    it->second.stale.clear();
    // The list and the callback are taken out first, because a callback may cancel this browser
    // and invalidate the iterator. Each service is reported removed once, however many paths it
    // had.
    ServiceCallBack cb = it->second.callback;
    for (const auto& s : gone) cb(true, s.name, s.type, s.domain);
  }

  bool MakeBrowser(Browser& b) {
    b.browser = avahi_service_browser_new(client_, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, withoutDot(b.type).c_str(),
                                          withoutDot(b.domain).c_str(), static_cast<AvahiLookupFlags>(0),
                                          &AvahiNetService::browseEvent, b.context.get());
    return b.browser != nullptr;
  }

  // The interfaces and protocols on which any browser saw the service.
  std::set<Path> PathsOf(const std::string& key) const {
    std::set<Path> out;
    for (const auto& [h, b] : browsers_) {
      if (auto s = b.seen.find(key); s != b.seen.end()) out.insert(s->second.paths.begin(), s->second.paths.end());
    }
    // Paths are joined over all browsers, so a service seen by two of them on the same interface
    // and protocol gets one resolver. An empty set means that no browser has it at present.
    return out;
  }

  // Makes one resolver for each path, or a single one for any interface when no browser has seen
  // the service, as right after a reconnect. The last delivered record is kept, so a new round
  // that finds the same data stays silent.
  bool StartResolvers(ResolveJob& j) {
    // A new round (first start, or the daemon is back) gathers the addresses afresh.
    j.reported = false;
    j.addresses.clear();
    std::set<Path> paths = PathsOf(serviceKey(j.name, j.type, j.domain));
    if (paths.empty()) paths.insert(Path{AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC});
    for (const Path& p : paths) {
      SubResolver sub;
      sub.path = p;
      // The index is the place the resolver will take in subs. If its creation fails nothing is
      // pushed, and the next one uses the same index, so indexes and places stay in step.
      sub.context = std::make_unique<Context>(Context{this, j.handle, j.subs.size()});
      sub.resolver = avahi_service_resolver_new(client_, p.iface, p.proto, j.name.c_str(), withoutDot(j.type).c_str(),
                                                withoutDot(j.domain).c_str(), AVAHI_PROTO_UNSPEC,
                                                static_cast<AvahiLookupFlags>(0), &AvahiNetService::resolveEvent,
                                                sub.context.get());
      if (sub.resolver) j.subs.push_back(std::move(sub));
    }
    return !j.subs.empty();
  }

  // Leaves the job itself, with its callback and last record, so it can be started again. Empty
  // subs are what Reconnected takes as the sign to do so.
  void FreeResolvers(ResolveJob& j) {
    for (auto& s : j.subs)
      if (s.resolver) avahi_service_resolver_free(s.resolver);
    j.subs.clear();
    for (auto& a : j.addressBrowsers)
      if (a.browser) avahi_record_browser_free(a.browser);
    j.addressBrowsers.clear();
    if (loop_ && j.timer) loop_->cancelTimer(j.timer);
    j.timer = 0;
  }

  void BrowseAddresses(ResolveJob& j, AvahiIfIndex iface, const std::string& host) {
    for (uint16_t type : {kDNSTypeA, kDNSTypeAAAA}) {
      bool known = false;
      // Several resolvers can report the same host on one interface, for instance over IPv4 and
      // IPv6. Without this check each would add its own pair of browsers.
      for (const auto& a : j.addressBrowsers) known = known || (a.iface == iface && a.host == host && a.type == type);
      if (known) continue;
      AddressBrowser a;
      a.iface = iface;
      a.host = host;
      a.type = type;
      a.context = std::make_unique<Context>(Context{this, j.handle, j.addressBrowsers.size()});
      a.browser = avahi_record_browser_new(client_, iface, AVAHI_PROTO_UNSPEC, host.c_str(), kDNSClassIN, type,
                                           static_cast<AvahiLookupFlags>(0), &AvahiNetService::addressEvent,
                                           a.context.get());
      // A browser that could not be made counts as done, or it would hold back the report until
      // the gathering time ran out. It is still stored, so the same lookup is not tried again in
      // this round.
      a.done = a.browser == nullptr;
      j.addressBrowsers.push_back(std::move(a));
    }
  }

  // Reports once every interface and address record answered, or when the gathering time
  // is over; later changes are reported again after a short pause.
  void Changed(ResolveJob& j) {
    bool allAnswered = true;
    for (const auto& s : j.subs) allAnswered = allAnswered && s.answered;
    for (const auto& a : j.addressBrowsers) allAnswered = allAnswered && a.done;
    if (allAnswered && !j.reported) {
      Report(j.handle);
      return;
    }
    // A running timer is left alone, so a steady stream of changes cannot put off the report.
    if (j.timer) return;
    bool anyFound = false;
    for (const auto& s : j.subs) anyFound = anyFound || s.found;
    if (!anyFound && !j.reported) return;
    const Handle h = j.handle;
    // The timer keeps the handle, not the job, and looks it up again when it fires.
    j.timer = loop_->addTimer(realTime(j.reported ? kUpdateTime : kGatherTime), [this, h] {
      auto it = resolves_.find(h);
      if (it == resolves_.end()) return;
      it->second.timer = 0;
      Report(h);
    });
  }

  void Report(Handle h) {
    auto it = resolves_.find(h);
    if (it == resolves_.end()) return;
    ResolveJob& j = it->second;
    if (j.timer) loop_->cancelTimer(j.timer);
    j.timer = 0;
    DNSSDResolved r;
    r.name = j.name;
    r.type = j.type;
    r.domain = j.domain;
    bool anyFound = false;
    for (const auto& s : j.subs) anyFound = anyFound || s.found;
    if (!anyFound) {
      // avahi gives up on a service that does not answer; the resolve is spent.
      r.failed = true;
    } else {
      r.targetHost = j.targetHost;
      // Every address gets the job's one port, the one from the latest successful answer.
      for (const auto& a : j.addresses) r.addresses.push_back(socketAddress(a, j.port));
      r.hasTXT = j.hasTXT;
      r.txt = j.txt;
    }
    const bool same = j.hasLast && sameResult(j.last, r);
    // Set even when nothing is delivered, so that later changes take the short pause and not the
    // first-answer path.
    j.reported = true;
    if (same) return;
    j.hasLast = true;
    j.last = r;
    ResolveCallBack cb = j.callback;  // the callback may cancel this resolve
    cb(r);
  }

  static void browseEvent(AvahiServiceBrowser*, AvahiIfIndex iface, AvahiProtocol proto, AvahiBrowserEvent event,
                          const char* name, const char* type, const char* domain, AvahiLookupResultFlags,
                          void* userdata) {
    auto* ctx = static_cast<Context*>(userdata);
    AvahiNetService* self = ctx->self;
    auto it = self->browsers_.find(ctx->handle);
    if (it == self->browsers_.end()) return;
    Browser& b = it->second;
    if (event == AVAHI_BROWSER_ALL_FOR_NOW) {
      b.allForNow = true;
      if (self->graceOver_) self->ReportStale(ctx->handle);
      return;
    }
    // Events without a name concern the browser as a whole and carry no service.
    if (!name) return;
    const std::string n = name, t = withDot(type), d = withDot(domain);
    const std::string key = serviceKey(n, t, d);
    const Path path{iface, proto};
    if (event == AVAHI_BROWSER_NEW) {
      auto [s, fresh] = b.seen.try_emplace(key, Seen{n, t, d, {}});
      s->second.paths.insert(path);
      // A further path for a known service is recorded for later resolves but not reported.
      if (!fresh) return;
      // Known from before a restart: not news.
      if (b.stale.erase(key)) return;
      ServiceCallBack cb = b.callback;  // the callback may cancel this browser
      cb(false, n, t, d);
      return;
    }
    if (event == AVAHI_BROWSER_REMOVE) {
      auto s = b.seen.find(key);
      if (s == b.seen.end()) return;
      s->second.paths.erase(path);
      // A printer seen over IPv4 and IPv6 has two paths; losing one leaves it present, and only
      // the loss of the last is reported.
      if (!s->second.paths.empty()) return;
      b.seen.erase(s);
      ServiceCallBack cb = b.callback;
      cb(true, n, t, d);
    }
  }

  static void resolveEvent(AvahiServiceResolver*, AvahiIfIndex iface, AvahiProtocol, AvahiResolverEvent event,
                           const char*, const char*, const char*, const char* hostName, const AvahiAddress* address,
                           uint16_t port, AvahiStringList* txt, AvahiLookupResultFlags, void* userdata) {
    auto* ctx = static_cast<Context*>(userdata);
    AvahiNetService* self = ctx->self;
    auto it = self->resolves_.find(ctx->handle);
    // The index is checked as well as the handle, since the job's resolvers may have been freed
    // since.
    if (it == self->resolves_.end() || ctx->index >= it->second.subs.size()) return;
    ResolveJob& j = it->second;
    SubResolver& sub = j.subs[ctx->index];
    sub.answered = true;
    if (event == AVAHI_RESOLVER_FOUND) {
      sub.found = true;
      // Host, port and TXT data are overwritten by each successful answer, so the latest one
      // counts, while addresses add up over all of them.
      j.targetHost = withDot(hostName);
      j.port = port;
      if (address) j.addresses.insert(fromAvahi(*address, iface));
      j.hasTXT = txt != nullptr;
      j.txt = TXTPairsOfAvahiList(txt);
      // The lookups must be added before Changed runs. Otherwise a lone resolver would count as
      // fully answered and the record would go out with just its one address.
      if (hostName && *hostName) self->BrowseAddresses(j, iface, hostName);
    }
    // This stays last: Changed may report at once, and the callback may cancel the resolve, which
    // destroys the job.
    self->Changed(j);
  }

  static void addressEvent(AvahiRecordBrowser*, AvahiIfIndex iface, AvahiProtocol, AvahiBrowserEvent event,
                           const char*, uint16_t, uint16_t type, const void* rdata, size_t size,
                           AvahiLookupResultFlags, void* userdata) {
    auto* ctx = static_cast<Context*>(userdata);
    AvahiNetService* self = ctx->self;
    auto it = self->resolves_.find(ctx->handle);
    if (it == self->resolves_.end() || ctx->index >= it->second.addressBrowsers.size()) return;
    ResolveJob& j = it->second;
    AddressBrowser& a = j.addressBrowsers[ctx->index];
    if (event == AVAHI_BROWSER_NEW || event == AVAHI_BROWSER_REMOVE) {
      AvahiAddress address{};
      // The size is checked before copying, so a record of another length or type is ignored and
      // changes nothing.
      if (type == kDNSTypeA && size == 4) {
        address.proto = AVAHI_PROTO_INET;
        std::memcpy(&address.data.ipv4.address, rdata, 4);
      } else if (type == kDNSTypeAAAA && size == 16) {
        address.proto = AVAHI_PROTO_INET6;
        std::memcpy(address.data.ipv6.address, rdata, 16);
      } else {
        return;
      }
      if (event == AVAHI_BROWSER_NEW)
        j.addresses.insert(fromAvahi(address, iface));
      else
        j.addresses.erase(fromAvahi(address, iface));
    } else if (event == AVAHI_BROWSER_ALL_FOR_NOW || event == AVAHI_BROWSER_FAILURE) {
      // A failed lookup also ends the wait; the addresses found so far are kept.
      a.done = true;
    } else {
      return;
    }
    self->Changed(j);
  }

  plat::RunLoop* loop_ = nullptr;
  std::shared_ptr<int> alive_;
  AvahiPoll poll_{};
  AvahiClient* client_ = nullptr;
  bool down_ = false;
  plat::RunLoop::TimerId retryTimer_ = 0;
  plat::RunLoop::TimerId graceTimer_ = 0;
  // True outside the three seconds after a reconnect, so a browser that finishes its listing late
  // can report its stale services at once.
  bool graceOver_ = true;
  Handle next_ = 1;
  std::map<Handle, DomainCallBack> domainBrowsers_;
  std::map<Handle, Browser> browsers_;
  std::map<Handle, ResolveJob> resolves_;
};

}  // namespace

// Gives null when memory for the object runs out. The client is made in Start, so an object
// returned here says nothing about the daemon.
std::unique_ptr<SafeCFNetService> CreateAvahiNetService() {
  return std::unique_ptr<SafeCFNetService>(new (std::nothrow) AvahiNetService());
}
