// The machine's network services as the library sees them: one KXSFNetworkInterface per
// enabled service (type, BSD name, hardware address, configuration, IPv4 address and mask),
// the Wi-Fi interface's require-administrator flags, and a monitor of IPv4 changes.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "plat/runloop.h"
#include "plat/value.h"

extern const char* const KXSFNetworkInterfaceTypeIEEE80211;  // "IEEE80211"
extern const char* const KXSFNetworkInterfaceEthernet;       // "Ethernet"
extern const char* const KXSFNetworkInterfaceOther;          // "Other"

class KXSFNetworkInterface {
 public:
  // One object per enabled service, in the system's order; nullopt when the system gives
  // no list at all. Interfaces that are down or loopback are not services.
  static std::optional<std::vector<std::shared_ptr<KXSFNetworkInterface>>> NetworkInterfaces();

  explicit KXSFNetworkInterface(std::string bsdName);

  bool IsNetworkEnabled() const { return m_bIsNetworkEnabled; }
  const std::string& Type() const { return m_objType; }  // empty when unknown
  const std::string& LocalizedDisplayName() const { return m_objLocalizedDisplayName; }
  const std::string& BSDName() const { return m_objBSDName; }
  const std::string& MACAddress() const { return m_objMACAddress; }
  // Dotted texts as last read; empty when unknown.
  std::string IPAddress() const;
  std::string SubnetMask() const;
  const plat::Value& Configuration() const { return m_objConfiguration; }
  // Reads the IPv4 address and mask again; true when both were read. The enabled flag keeps
  // what the first read gave.
  bool RefreshIP();

 private:
  void Clean();
  std::string m_objType;
  std::string m_objLocalizedDisplayName;
  std::string m_objBSDName;
  std::string m_objMACAddress;
  std::string m_objIPAddress;
  std::string m_objSubnetMask;
  plat::Value m_objConfiguration;
  bool m_bIsNetworkEnabled = false;
  mutable std::mutex m_addressMutex;  // a set-up run refreshes while queries read
};

class KXSFAirPortConfiguration {
 public:
  explicit KXSFAirPortConfiguration(const plat::Value& configuration);
  bool IsRequireAdminForIBSSCreation() const { return m_bRequireAdminForIBSSCreation; }
  bool IsRequireAdminForNetworkChange() const { return m_bRequireAdminForNetworkChange; }
  bool IsRequireAdminForPowerToggle() const { return m_bRequireAdminForPowerToggle; }

 private:
  void ResetWithConfiguration(const plat::Value& configuration);
  bool m_bRequireAdminForIBSSCreation = false;
  bool m_bRequireAdminForNetworkChange = false;
  bool m_bRequireAdminForPowerToggle = false;
};

// The Wi-Fi preferences file read when the configuration sets no flag.
inline constexpr const char* kKXSFAirPortPreferencesPath =
    "/Library/Preferences/SystemConfiguration/airport.preferences.plist";

class KXSFNetworkInterfaceStateMonitor;

class KXSFNetworkInterfaceStateMonitorDelegate {
 public:
  virtual ~KXSFNetworkInterfaceStateMonitorDelegate() = default;
  virtual void NetworkInterfaceStateChanged(KXSFNetworkInterfaceStateMonitor* monitor) = 0;
};

// Tells its delegate of every IPv4 address change on any interface, on the run loop it was
// started on. Use it from that loop's thread.
class KXSFNetworkInterfaceStateMonitor {
 public:
  KXSFNetworkInterfaceStateMonitor() = default;
  ~KXSFNetworkInterfaceStateMonitor();
  KXSFNetworkInterfaceStateMonitor(const KXSFNetworkInterfaceStateMonitor&) = delete;
  KXSFNetworkInterfaceStateMonitor& operator=(const KXSFNetworkInterfaceStateMonitor&) = delete;

  bool StartMonitoringWithRunLoop(plat::RunLoop* runLoop);
  bool StopMonitoring();
  bool IsMonitoring() const { return m_bIsMonitoring; }
  KXSFNetworkInterfaceStateMonitorDelegate* Delegate() const { return m_objDelegate; }
  void SetDelegate(KXSFNetworkInterfaceStateMonitorDelegate* d) { m_objDelegate = d; }

  // Tests: where change notifications come from (a readable descriptor the monitor then
  // owns; each readable wake-up is one notification). Empty: the kernel's IPv4 address events.
  static void SetChangeSourceForTesting(std::function<int()> open);

 private:
  void Clean();
  // What the run loop's callback holds: it outlives neither the monitor's watch nor the
  // monitor itself, since the monitor clears it under the lock before the watch goes.
  struct Watch {
    std::recursive_mutex mutex;  // the delegate may stop the monitor from its callback
    KXSFNetworkInterfaceStateMonitor* owner = nullptr;
    int fd = -1;
  };
  std::shared_ptr<Watch> m_watchState;
  plat::RunLoop* m_objRunLoop = nullptr;
  plat::RunLoop::WatchId m_watch = 0;
  bool m_bIsMonitoring = false;
  KXSFNetworkInterfaceStateMonitorDelegate* m_objDelegate = nullptr;
};
