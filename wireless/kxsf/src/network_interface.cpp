/*
 * Lists the network interfaces that count as services, reads each one's kind and addresses, and
 * reports IPv4 address changes to a delegate. The list merges interfaces that are up with the
 * names the Wi-Fi stack knows, and each object classifies itself as it is constructed. Later calls
 * to RefreshIP replace the address and mask under a mutex. The monitor watches a descriptor on a
 * run loop, and its callback shares a small state object with the monitor, so that a late wake-up
 * finds no owner instead of a destroyed one. The administrator requirements for Wi-Fi changes are
 * also read here.
 */
#include "kxsf/network_interface.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>

#include "plat/netconfig.h"
#include "plat/plist.h"
#include "plat/system.h"
#include "plat/wifi.h"

const char* const KXSFNetworkInterfaceTypeIEEE80211 = "IEEE80211";
const char* const KXSFNetworkInterfaceEthernet = "Ethernet";
const char* const KXSFNetworkInterfaceOther = "Other";

namespace {

// Drops trailing newlines and blanks, as sysfs ends its values with a newline. A file that cannot
// be read gives an empty string, the same as an empty file.
std::string trimmedFile(const std::string& path) {
  auto r = plat::readFile(path, 256);
  if (!r) return {};
  std::string s = *r;
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// The Wi-Fi stack's own list comes first; sysfs then catches wireless devices that it does not
// list.
bool isWifiName(const std::string& name, const std::vector<std::string>& wifiNames) {
  for (const auto& w : wifiNames)
    if (w == name) return true;
  std::string sys = "/sys/class/net/" + name;
  return plat::pathExists(sys + "/wireless") || plat::pathExists(sys + "/phy80211");
}

// A real wired port: the Wi-Fi stack's device type says so where it manages the devices;
// otherwise sysfs does. Bridges, veth pairs, tunnels and dummies have no device behind them
// and are not Ethernet services, even though their link type reads as Ethernet. A name sysfs
// does not show (another namespace's, a test's) keeps its link type's reading.
bool isWiredPort(const std::string& name, const std::optional<std::vector<plat::wifi::ManagedDevice>>& managed) {
  if (managed) {
    for (const auto& d : *managed)
      if (d.name == name) return d.ethernet;
    return false;
  }
  const std::string sys = "/sys/class/net/" + name;
  std::string type = trimmedFile(sys + "/type");
  // Type 1 is the kernel's number for an Ethernet link. An unreadable type does not decide
  // anything here.
  if (!type.empty() && type != "1") return false;
  if (plat::pathExists(sys) && !plat::pathExists(sys + "/device")) return false;
  return true;
}

std::string dotted(const sockaddr_storage& sa) {
  if (sa.ss_family != AF_INET) return {};
  char buf[INET_ADDRSTRLEN] = {};
  const auto* in = reinterpret_cast<const sockaddr_in*>(&sa);
  if (!inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf)) return {};
  return buf;
}

std::mutex& sourceMutex() {
  static std::mutex m;
  return m;
}
std::function<int()>& changeSource() {
  static std::function<int()> f;
  return f;
}

// Joins the IPv4 address group alone, so IPv6 and plain link changes do not wake the monitor. The
// caller owns the descriptor; -1 means that nothing was left open.
int openKernelChangeSource() {
  int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
  if (fd < 0) return -1;
  sockaddr_nl addr{};
  addr.nl_family = AF_NETLINK;
  addr.nl_groups = RTMGRP_IPV4_IFADDR;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

// Returns nullopt when the addresses cannot be read, which differs from an empty list. Names keep
// the order in which they were first met.
std::optional<std::vector<std::shared_ptr<KXSFNetworkInterface>>> KXSFNetworkInterface::NetworkInterfaces() {
  auto addresses = plat::netconfig::interfaceAddresses();
  if (!addresses) return std::nullopt;
  std::vector<std::string> wifiNames = plat::wifi::backend()->interfaceNames();
  std::vector<std::string> names;
  // The address list can hold several entries for one interface, one for each address, so names
  // are checked before they are added.
  auto seen = [&](const std::string& n) {
    for (const auto& k : names)
      if (k == n) return true;
    return false;
  };
  // Where the Wi-Fi stack manages the devices, what it does not manage is no service of ours.
  auto managed = plat::wifi::backend()->managedDevices();
  auto isManaged = [&](const std::string& n) {
    if (!managed) return true;
    for (const auto& d : *managed)
      if (d.name == n) return true;
    return false;
  };
  for (const auto& a : *addresses)
    if (a.isUp() && !a.isLoopback() && !seen(a.name) && isManaged(a.name)) names.push_back(a.name);
  // A Wi-Fi interface that holds no address yet is still a service.
  for (const auto& w : wifiNames)
    if (!seen(w)) names.push_back(w);

  std::vector<std::shared_ptr<KXSFNetworkInterface>> out;
  for (const auto& n : names) out.push_back(std::make_shared<KXSFNetworkInterface>(n));
  return out;
}

KXSFNetworkInterface::KXSFNetworkInterface(std::string bsdName) : m_objBSDName(std::move(bsdName)) {
  Clean();
  auto backend = plat::wifi::backend();
  std::vector<std::string> wifiNames = backend->interfaceNames();
  std::string sys = "/sys/class/net/" + m_objBSDName;
  // Wi-Fi is tested before the wired check because a wireless device also reads as an Ethernet
  // link in sysfs.
  if (isWifiName(m_objBSDName, wifiNames)) {
    m_objType = KXSFNetworkInterfaceTypeIEEE80211;
    m_objLocalizedDisplayName = "Wi-Fi";
    if (auto st = backend->state(m_objBSDName)) m_objConfiguration = st->configuration;
  } else {
    bool ethernet = isWiredPort(m_objBSDName, backend->managedDevices());
    m_objType = ethernet ? KXSFNetworkInterfaceEthernet : KXSFNetworkInterfaceOther;
    m_objLocalizedDisplayName = ethernet ? "Ethernet" : m_objBSDName;
  }
  m_objMACAddress = trimmedFile(sys + "/address");
  // Enabled means that an IPv4 address and a mask were found during construction. RefreshIP
  // returns that answer but does not store it in this field.
  m_bIsNetworkEnabled = RefreshIP();
}

void KXSFNetworkInterface::Clean() {
  m_objType.clear();
  m_objLocalizedDisplayName.clear();
  m_objMACAddress.clear();
  m_objIPAddress.clear();
  m_objSubnetMask.clear();
  m_objConfiguration = plat::Value();
  m_bIsNetworkEnabled = false;
}

std::string KXSFNetworkInterface::IPAddress() const {
  std::lock_guard lock(m_addressMutex);
  return m_objIPAddress;
}

std::string KXSFNetworkInterface::SubnetMask() const {
  std::lock_guard lock(m_addressMutex);
  return m_objSubnetMask;
}

// Takes the first IPv4 entry for the name. If there is none, both strings are stored empty, so an
// old address does not linger and a caller can see that it has gone.
bool KXSFNetworkInterface::RefreshIP() {
  std::string address, mask;
  if (!m_objBSDName.empty()) {
    if (auto list = plat::netconfig::interfaceAddresses()) {
      for (const auto& a : *list) {
        if (a.name != m_objBSDName || a.family() != AF_INET) continue;
        address = dotted(a.address);
        if (a.netmask) mask = dotted(*a.netmask);
        break;
      }
    }
  }
  // The lock is taken after the lookup, so readers do not wait for it and get strings that are not
  // half written.
  std::lock_guard lock(m_addressMutex);
  m_objIPAddress = address;
  m_objSubnetMask = mask;
  return !address.empty() && !mask.empty();
}

KXSFAirPortConfiguration::KXSFAirPortConfiguration(const plat::Value& configuration) {
  ResetWithConfiguration(configuration);
}

void KXSFAirPortConfiguration::ResetWithConfiguration(const plat::Value& c) {
  auto on = [](const plat::Value& v) { return v.asBool().value_or(false); };
  m_bRequireAdminForIBSSCreation = on(c.get("RequireAdminIBSS"));
  m_bRequireAdminForNetworkChange = on(c.get("RequireAdminNetworkChange"));
  m_bRequireAdminForPowerToggle = on(c.get("RequireAdminPowerToggle"));
  // The general key switches on all three requirements, whatever the single keys say.
  if (on(c.get("RequireAdmin")))
    m_bRequireAdminForIBSSCreation = m_bRequireAdminForNetworkChange = m_bRequireAdminForPowerToggle = true;
  // The preferences file is a fallback, read when the configuration demands nothing. It can set
  // the first two requirements but not the one for the power toggle.
  if (m_bRequireAdminForIBSSCreation || m_bRequireAdminForNetworkChange || m_bRequireAdminForPowerToggle) return;
  auto prefs = plat::readPlistFile(plat::resolvePath(kKXSFAirPortPreferencesPath));
  if (!prefs || prefs->kind() != plat::ValueKind::Dictionary) return;
  m_bRequireAdminForIBSSCreation = on(prefs->get("Require Admin for IBSS creation"));
  m_bRequireAdminForNetworkChange = on(prefs->get("Require Admin for network change"));
}

void KXSFNetworkInterfaceStateMonitor::SetChangeSourceForTesting(std::function<int()> open) {
  std::lock_guard lock(sourceMutex());
  changeSource() = std::move(open);
}

KXSFNetworkInterfaceStateMonitor::~KXSFNetworkInterfaceStateMonitor() { Clean(); }

bool KXSFNetworkInterfaceStateMonitor::StartMonitoringWithRunLoop(plat::RunLoop* runLoop) {
  // An existing watch state means that monitoring is already on; a second start is refused and
  // leaves the first untouched.
  if (!runLoop || m_watchState) return false;
  std::function<int()> open;
  {
    std::lock_guard lock(sourceMutex());
    // Copied under the lock and called outside it, so the opener may take its time or set a new
    // source.
    open = changeSource();
  }
  int fd = open ? open() : openKernelChangeSource();
  if (fd < 0) {
    // Clean also drops the delegate, so it must be set again before another try.
    Clean();
    return false;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  // The callback holds its own reference to this state, so the state outlives the monitor if a
  // wake-up is still pending.
  auto state = std::make_shared<Watch>();
  state->owner = this;
  state->fd = fd;
  m_watch = runLoop->watchFd(fd, plat::kReadable, [state](uint32_t) {
    std::lock_guard lock(state->mutex);
    if (!state->owner || state->fd < 0) return;  // stopped while this wake-up was on its way
    // Level-triggered: drain, then tell the delegate once for this wake-up.
    char buf[8192];
    // At most 64 reads, so a busy source cannot hold the loop for ever. Anything left over wakes
    // the loop again.
    for (int i = 0; i < 64 && ::read(state->fd, buf, sizeof buf) > 0; ++i) {
    }
    KXSFNetworkInterfaceStateMonitor* monitor = state->owner;
    if (monitor->m_objDelegate) monitor->m_objDelegate->NetworkInterfaceStateChanged(monitor);
  }, plat::modes(plat::RunMode::Default));
  if (m_watch == 0) {
    ::close(fd);
    Clean();
    return false;
  }
  m_watchState = state;
  m_objRunLoop = runLoop;
  m_bIsMonitoring = true;
  return true;
}

bool KXSFNetworkInterfaceStateMonitor::StopMonitoring() {
  bool removed = false;
  // Moving the pointer out leaves the member null, so a second stop skips this block and returns
  // false.
  if (auto state = std::move(m_watchState)) {
    // Waits for a callback that is running on the loop's thread; none starts afterwards.
    std::lock_guard lock(state->mutex);
    state->owner = nullptr;
    if (m_objRunLoop && m_watch != 0) {
      // The watch goes before the descriptor is closed; otherwise the loop could poll a number
      // that the system has already given to another file.
      m_objRunLoop->unwatch(m_watch);
      removed = true;
    }
    if (state->fd >= 0) ::close(state->fd);
    state->fd = -1;
  }
  m_watch = 0;
  m_objRunLoop = nullptr;
  m_bIsMonitoring = false;
  return removed;
}

void KXSFNetworkInterfaceStateMonitor::Clean() {
  if (m_bIsMonitoring) StopMonitoring();
  m_objDelegate = nullptr;
}
