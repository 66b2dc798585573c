/*
 * Keeps one process-wide Wi-Fi backend, chosen on first use and replaceable at run time, and
 * implements a scripted backend that plays out a Wi-Fi world held in memory. A script is parsed
 * into interface entries through the same setters a caller can use later to change the world.
 * Scans, joins and power changes then read and alter those entries, while counters and a join log
 * record what was asked. One mutex guards the backend slot, and each scripted backend has its own
 * mutex for its entries and counters.
 */
#include "plat/wifi.h"

#include <algorithm>
#include <cstdlib>

#include "plat/log.h"
#include "plat/plist.h"

namespace plat::wifi {

Backend::~Backend() = default;

namespace {

// Stands in when no backend was installed: a machine without Wi-Fi.
class NoWifi final : public Backend {
 public:
  // No interfaces is an ordinary answer here, so the two queries return empty results, while
  // operations that need hardware return an error.
  std::vector<std::string> interfaceNames() override { return {}; }
  std::optional<InterfaceState> state(const std::string&) override { return std::nullopt; }
  Result<std::vector<Network>> scan(const std::string&, const std::string*) override {
    return makeError("no Wi-Fi interface");
  }
  using Backend::associate;
  // An override hides the base class's other overloads of the same name; the using-declaration
  // above keeps them callable on this type.
  Status associate(const std::string&, const Network&, const std::string*, JoinKind) override {
    return makeError("no Wi-Fi interface");
  }
  Status disassociate(const std::string&) override { return makeError("no Wi-Fi interface"); }
  Status startAdHoc(const std::string&, const std::string&, int, const std::string*) override {
    return makeError("no Wi-Fi interface");
  }
  Status setPower(const std::string&, bool) override { return makeError("no Wi-Fi interface"); }
};

std::mutex& backendMutex() {
  static std::mutex m;
  return m;
}
// The environment variable wins over real hardware. Unset or empty, it leads to NetworkManager,
// then to no Wi-Fi. A script that fails to load also gives no Wi-Fi rather than NetworkManager, so
// a run meant to be scripted does not touch the real network.
std::shared_ptr<Backend> initialBackend() {
  const char* script = std::getenv("OV_WIFI_SCRIPT");
  if (!script || !*script) {
    if (auto nm = NetworkManagerBackend::connect()) return nm;
    return std::make_shared<NoWifi>();
  }
  auto loaded = ScriptedBackend::fromFile(script);
  if (!loaded) {
    logError("Wi-Fi script not used: " + loaded.error().message);
    return std::make_shared<NoWifi>();
  }
  return loaded.value();
}

// Call with backendMutex() held, since the reference gives direct access to the shared slot. The
// first call runs initialBackend(), even when it comes from setBackend(), so nothing in there may
// call backend() or setBackend(): the mutex is already locked.
std::shared_ptr<Backend>& backendSlot() {
  static std::shared_ptr<Backend> b = initialBackend();
  return b;
}

std::string text(const Value& v) { return std::string(v.str()); }
int number(const Value& v, int fallback) { return static_cast<int>(v.asInteger().value_or(fallback)); }
bool flag(const Value& v, bool fallback) { return v.asBool().value_or(fallback); }

}  // namespace

// Returns a shared owner, so a caller can finish with its backend even if setBackend() replaces it
// meanwhile.
std::shared_ptr<Backend> backend() {
  std::lock_guard lock(backendMutex());
  return backendSlot();
}

void setBackend(std::shared_ptr<Backend> b) {
  std::lock_guard lock(backendMutex());
  // Null installs the no-Wi-Fi backend, so callers of backend() need no null check.
  backendSlot() = b ? std::move(b) : std::make_shared<NoWifi>();
}

// One interface without a name rejects the whole script; other missing values fall back to
// defaults.
Result<std::shared_ptr<ScriptedBackend>> ScriptedBackend::fromPlist(const Value& world) {
  if (world.kind() != ValueKind::Dictionary) return makeError("a Wi-Fi script is a dictionary");
  auto b = std::make_shared<ScriptedBackend>();
  for (const auto& i : world.get("Interfaces").items()) {
    InterfaceState s;
    s.name = text(i.get("Name"));
    if (s.name.empty()) return makeError("a scripted interface has no \"Name\"");
    s.powerOn = flag(i.get("Power"), true);
    // Without "Active", an interface counts as active when it has a "Current" entry. Power
    // overrides both: "Power" false with "Active" true still gives false.
    s.serviceActive = s.powerOn && flag(i.get("Active"), i.contains("Current"));
    for (const auto& ch : i.get("SupportedChannels").items()) s.supportedChannels.push_back(number(ch, 0));
    for (const auto& n : i.get("PreferredNetworks").items()) s.preferredNetworks.push_back(text(n));
    s.configuration = i.get("Configuration");
    if (Value c = i.get("Current"); c.kind() == ValueKind::Dictionary) {
      CurrentNetwork cur;
      cur.ssid = text(c.get("SSID"));
      cur.bssid = text(c.get("BSSID"));
      if (c.contains("Channel")) cur.channel = number(c.get("Channel"), 0);
      cur.security = number(c.get("Security"), kSecurityNone);
      cur.ibss = flag(c.get("IBSS"), false);
      s.current = cur;
    }
    std::vector<Network> visible;
    for (const auto& n : i.get("Visible").items()) {
      Network net;
      net.ssid = text(n.get("SSID"));
      net.bssid = text(n.get("BSSID"));
      net.channel = number(n.get("Channel"), 0);
      net.rssi = number(n.get("RSSI"), -100);
      // A network can offer several kinds of security, so each listed kind adds its bit to one
      // mask.
      for (const auto& k : n.get("Security").items()) net.securities |= securityBit(number(k, -1));
      net.ibss = flag(n.get("IBSS"), false);
      visible.push_back(net);
    }
    // Copied first because s is moved from on the next line.
    std::string name = s.name;
    // The interface must be added first, as the two setters after it ignore unknown names. If a
    // name appears twice, the later entry overwrites the earlier one.
    b->addInterface(std::move(s));
    b->setVisible(name, std::move(visible));
    b->failScans(name, number(i.get("FailScans"), 0));
  }
  return b;
}

Result<std::shared_ptr<ScriptedBackend>> ScriptedBackend::fromFile(const std::string& path) {
  auto world = readPlistFile(path);
  if (!world) return makeError(path + ": " + world.error().message);
  return fromPlist(*world);
}

// Does not lock; callers hold mutex_. The pointer is good only until entries_ gains or loses an
// element.
ScriptedBackend::Entry* ScriptedBackend::find(const std::string& name) {
  for (auto& e : entries_)
    if (e.state.name == name) return &e;
  return nullptr;
}

void ScriptedBackend::addInterface(InterfaceState state) {
  std::lock_guard lock(mutex_);
  if (Entry* e = find(state.name)) {
    // Only the state is replaced; visible networks and pending scan failures stay.
    e->state = std::move(state);
    return;
  }
  entries_.push_back(Entry{std::move(state), {}, 0});
}

void ScriptedBackend::removeInterface(const std::string& name) {
  std::lock_guard lock(mutex_);
  std::erase_if(entries_, [&](const Entry& e) { return e.state.name == name; });
}

// Unlike the two-argument overload, this ignores an unknown name and keeps the current network
// when power goes off.
void ScriptedBackend::setPower(const std::string& name, bool on, bool active) {
  std::lock_guard lock(mutex_);
  if (Entry* e = find(name)) {
    e->state.powerOn = on;
    e->state.serviceActive = on && active;
  }
}

void ScriptedBackend::setCurrent(const std::string& name, std::optional<CurrentNetwork> current) {
  std::lock_guard lock(mutex_);
  if (Entry* e = find(name)) e->state.current = std::move(current);
}

void ScriptedBackend::setVisible(const std::string& name, std::vector<Network> networks) {
  std::lock_guard lock(mutex_);
  if (Entry* e = find(name)) e->visible = std::move(networks);
}

void ScriptedBackend::failScans(const std::string& name, int n) {
  std::lock_guard lock(mutex_);
  // A negative count becomes zero, meaning no failures.
  if (Entry* e = find(name)) e->failingScans = std::max(0, n);
}

void ScriptedBackend::setAssociationResult(bool ok) {
  std::lock_guard lock(mutex_);
  associationOk_ = ok;
}

ScriptedBackend::Counters ScriptedBackend::counters() const {
  std::lock_guard lock(mutex_);
  return counters_;
}

std::vector<ScriptedBackend::Association> ScriptedBackend::associations() const {
  std::lock_guard lock(mutex_);
  return associations_;
}

std::vector<std::string> ScriptedBackend::interfaceNames() {
  std::lock_guard lock(mutex_);
  std::vector<std::string> names;
  for (const auto& e : entries_) names.push_back(e.state.name);
  return names;
}

std::optional<InterfaceState> ScriptedBackend::state(const std::string& name) {
  std::lock_guard lock(mutex_);
  ++counters_.stateReads;
  if (Entry* e = find(name)) return e->state;
  return std::nullopt;
}

Result<std::vector<Network>> ScriptedBackend::scan(const std::string& name,
                                                   const std::string* ssid) {
  std::lock_guard lock(mutex_);
  // Counted before the checks, so failed scans are included.
  ++counters_.scans;
  Entry* e = find(name);
  if (!e) return makeError("no such interface: " + name);
  if (!e->state.powerOn) return makeError("interface is off: " + name);
  // Only a scan on a powered interface uses up a failure. With a count of 2, two such scans fail
  // and the third returns networks.
  if (e->failingScans > 0) {
    --e->failingScans;
    return makeError("scan failed (scripted)");
  }
  std::vector<Network> out;
  // A null ssid returns every visible network. A name that matches nothing gives an empty list,
  // not an error.
  for (const auto& n : e->visible)
    if (!ssid || n.ssid == *ssid) out.push_back(n);
  return out;
}

Status ScriptedBackend::associate(const std::string& name, const Network& network, const std::string* password,
                                  JoinKind kind) {
  std::lock_guard lock(mutex_);
  ++counters_.associations;
  Entry* e = find(name);
  if (!e || !e->state.powerOn) return makeError("interface unavailable");
  // Logged before the scripted result is applied, so refused joins appear too, but attempts on a
  // missing or unpowered interface do not. Only whether a password was given is kept.
  associations_.push_back(Association{name, network, password != nullptr, kind});
  if (!associationOk_) return makeError("association failed (scripted)");
  if (kind == JoinKind::SetupNetwork) ++setupLeft_;
  CurrentNetwork c;
  c.ssid = network.ssid;
  c.bssid = network.bssid;
  c.channel = network.channel;
  c.security = kSecurityNone;
  // The first match wins, so a network offering both WEP and WPA2 is recorded as WPA2.
  for (int k : {kSecurityWPA2Personal, kSecurityWPAPersonal, kSecurityWEP})
    if (network.securities & securityBit(k)) {
      c.security = k;
      break;
    }
  e->state.current = c;
  e->state.serviceActive = true;
  return okStatus();
}

// Succeeds even if nothing was joined, and leaves power and the setup network count alone.
Status ScriptedBackend::disassociate(const std::string& name) {
  std::lock_guard lock(mutex_);
  ++counters_.disassociations;
  Entry* e = find(name);
  if (!e) return makeError("no such interface: " + name);
  e->state.current.reset();
  e->state.serviceActive = false;
  return okStatus();
}

Status ScriptedBackend::startAdHoc(const std::string& name, const std::string& ssid, int channel,
                                   const std::string* password) {
  std::lock_guard lock(mutex_);
  ++counters_.adHocStarts;
  Entry* e = find(name);
  if (!e || !e->state.powerOn) return makeError("interface unavailable");
  // An ad hoc network counts as a setup network, like a join of kind SetupNetwork, until
  // forgetSetupNetworks() clears the count.
  ++setupLeft_;
  CurrentNetwork c;
  c.ssid = ssid;
  c.channel = channel;
  c.ibss = true;
  e->state.current = c;
  e->state.serviceActive = true;
  return okStatus();
}

// Clears only the count; an interface still on a setup network stays on it.
void ScriptedBackend::forgetSetupNetworks() {
  std::lock_guard lock(mutex_);
  ++counters_.setupForgets;
  setupLeft_ = 0;
}

int ScriptedBackend::setupNetworksLeft() const {
  std::lock_guard lock(mutex_);
  return setupLeft_;
}

Status ScriptedBackend::setPower(const std::string& name, bool on) {
  std::lock_guard lock(mutex_);
  Entry* e = find(name);
  if (!e) return makeError("no such interface: " + name);
  e->state.powerOn = on;
  // Turning power off drops the connection. Turning it on again does not bring it back: the
  // interface stays inactive until a new join or another setter changes that.
  if (!on) {
    e->state.serviceActive = false;
    e->state.current.reset();
  }
  return okStatus();
}

}  // namespace plat::wifi
