// plat::wifi: the Wi-Fi interfaces of the machine, their current network, scans,
// association, ad hoc networks and power, behind one backend; and the store of
// network passwords.
//
// The backend is chosen once per process: the scripted one in tests and the demo
// (networks, power and scan failures chosen by the caller), or none (no interfaces).
// Every call may come from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plat/api.h"
#include "plat/clock.h"
#include "plat/result.h"
#include "plat/value.h"

namespace plat::wifi {

// Security kinds a network may support (bit n of Network::securities).
enum SecurityKind : int {
  kSecurityNone = 0,
  kSecurityWEP = 1,
  kSecurityWPAPersonal = 2,
  kSecurityWPAPersonalMixed = 3,
  kSecurityWPA2Personal = 4,
  kSecurityPersonal = 5,
  kSecurityDynamicWEP = 6,
  kSecurityWPAEnterprise = 7,
  kSecurityWPAEnterpriseMixed = 8,
  kSecurityWPA2Enterprise = 9,
  kSecurityEnterprise = 10,
  kSecurityUnknown = 0x7fffffff,
};
constexpr uint32_t securityBit(int kind) { return kind >= 0 && kind < 32 ? 1u << kind : 0u; }

// One scanned network. The SSID is raw bytes (empty for a hidden network).
struct Network {
  std::string ssid;
  std::string bssid;  // "aa:bb:cc:dd:ee:ff", or empty when unknown
  int channel = 0;
  int rssi = -100;         // dBm
  uint32_t securities = 0; // securityBit() of every kind it supports
  bool ibss = false;
  bool operator==(const Network&) const = default;
};

// What an interface is on right now.
struct CurrentNetwork {
  std::string ssid;
  std::string bssid;              // empty when hidden
  std::optional<int> channel;
  int security = kSecurityNone;   // the kind in use, or kSecurityUnknown
  bool ibss = false;
};

struct InterfaceState {
  std::string name;
  bool powerOn = false;
  bool serviceActive = false;  // associated or running an ad hoc network
  std::optional<CurrentNetwork> current;
  std::vector<int> supportedChannels;
  std::vector<std::string> preferredNetworks;  // SSIDs of the known networks it may join
  Value configuration;  // the interface's configuration dictionary (may be null)
};

inline constexpr int kKeychainItemNotFound = -25300;

// What a join is for. A set-up network (a printer's own access point) is joined only for
// the length of a set-up run: the backend keeps no profile of it that autoconnects, and
// forgetSetupNetworks() removes what it made for it.
enum class JoinKind { Home, SetupNetwork };

// A device the backend manages and how it reaches the network (for the service list).
struct ManagedDevice {
  std::string name;
  bool wifi = false;
  bool ethernet = false;  // a real wired port, not a bridge, veth or tunnel
};

class PLAT_API Backend {
 public:
  virtual ~Backend();
  // The devices the backend manages; nullopt when it does not know (then the system's
  // interface list decides).
  virtual std::optional<std::vector<ManagedDevice>> managedDevices() { return std::nullopt; }
  // The password the backend stores for a known network of these SSID bytes; error code
  // kKeychainItemNotFound when it knows none.
  virtual Result<std::string> savedPassword(std::string_view ssid);
  virtual std::vector<std::string> interfaceNames() = 0;
  virtual std::optional<InterfaceState> state(const std::string& name) = 0;
  // ssid: only networks of that name (nullptr: all).
  virtual Result<std::vector<Network>> scan(const std::string& name, const std::string* ssid) = 0;
  virtual Status associate(const std::string& name, const Network& network,
                           const std::string* password, JoinKind kind) = 0;
  Status associate(const std::string& name, const Network& network, const std::string* password) {
    return associate(name, network, password, JoinKind::Home);
  }
  virtual Status disassociate(const std::string& name) = 0;
  // An ad hoc network is always a set-up network.
  virtual Status startAdHoc(const std::string& name, const std::string& ssid, int channel,
                            const std::string* password) = 0;
  virtual Status setPower(const std::string& name, bool on) = 0;
  // Removes what joins of set-up networks and ad hoc starts left stored; the end of every
  // set-up run calls it, however the run ended.
  virtual void forgetSetupNetworks() {}
};

// While one lives on a thread, the backend reads the stored network profiles once and
// answers that thread's questions from that reading: a list of networks asks about each
// entry. A join made inside the scope reads them again.
class PLAT_API StoredProfilesOnce {
 public:
  StoredProfilesOnce();
  ~StoredProfilesOnce();
  StoredProfilesOnce(const StoredProfilesOnce&) = delete;
  StoredProfilesOnce& operator=(const StoredProfilesOnce&) = delete;
};

// The process's backend until one is installed: the scripted world of the property list
// named by OV_WIFI_SCRIPT (the demo's); else NetworkManager when it runs on the system bus;
// else none (no interfaces).
PLAT_API std::shared_ptr<Backend> backend();
PLAT_API void setBackend(std::shared_ptr<Backend> backend);

// A backend whose world the caller writes. Scans answer the visible networks of the
// interface (filtered by SSID when asked); scripted failures are used up one per scan.
class PLAT_API ScriptedBackend : public Backend {
 public:
  struct Counters {
    int scans = 0;
    int associations = 0;
    int disassociations = 0;
    int adHocStarts = 0;
    int stateReads = 0;
    int setupForgets = 0;
  };
  struct Association {
    std::string interfaceName;
    Network network;
    bool withPassword = false;  // the password itself is never kept here
    JoinKind kind = JoinKind::Home;
  };

  // A world from a property list:
  //   { "Interfaces": [ { "Name", "Power", "Active", "SupportedChannels": [int], "PreferredNetworks": [ssid],
  //       "Configuration": {..}, "FailScans": int,
  //       "Current": { "SSID", "BSSID", "Channel", "Security": kind, "IBSS" },
  //       "Visible": [ { "SSID", "BSSID", "Channel", "RSSI", "Security": [kind], "IBSS" } ] } ] }
  static Result<std::shared_ptr<ScriptedBackend>> fromPlist(const Value& world);
  static Result<std::shared_ptr<ScriptedBackend>> fromFile(const std::string& path);

  void addInterface(InterfaceState state);
  void removeInterface(const std::string& name);
  void setPower(const std::string& name, bool on, bool active);
  void setCurrent(const std::string& name, std::optional<CurrentNetwork> current);
  void setVisible(const std::string& name, std::vector<Network> networks);
  // Each of the next n scans of the interface fails.
  void failScans(const std::string& name, int n);
  // Association answers this until changed (true by default).
  void setAssociationResult(bool ok);
  Counters counters() const;
  std::vector<Association> associations() const;
  // Set-up networks joined or started and not yet forgotten.
  int setupNetworksLeft() const;

  std::vector<std::string> interfaceNames() override;
  std::optional<InterfaceState> state(const std::string& name) override;
  Result<std::vector<Network>> scan(const std::string& name, const std::string* ssid) override;
  using Backend::associate;
  Status associate(const std::string& name, const Network& network, const std::string* password,
                   JoinKind kind) override;
  Status disassociate(const std::string& name) override;
  Status startAdHoc(const std::string& name, const std::string& ssid, int channel,
                    const std::string* password) override;
  Status setPower(const std::string& name, bool on) override;
  void forgetSetupNetworks() override;

 private:
  struct Entry {
    InterfaceState state;
    std::vector<Network> visible;
    int failingScans = 0;
  };
  Entry* find(const std::string& name);
  mutable std::mutex mutex_;
  std::vector<Entry> entries_;
  Counters counters_;
  std::vector<Association> associations_;
  int setupLeft_ = 0;
  bool associationOk_ = true;
};

// NetworkManager over its D-Bus API on the system bus (DBUS_SYSTEM_BUS_ADDRESS when set).
// Power is NetworkManager's Wi-Fi radio switch. Scans answer its access-point list; access
// points above 5.9 GHz are left out (their channel numbers would read as 2.4 GHz), and its
// strength percentage becomes dBm one for one (-100 + percent), so stronger stays stronger;
// a current network on such an access point reads as none.
// A join waits until NetworkManager reports the connection up or failed. A join reuses the
// stored profile of the network; a password other than the stored one is tried on a
// profile of its own, which replaces the stored one only once the join worked. Set-up
// networks and ad hoc networks get volatile profiles that do not autoconnect (the daemon
// drops them when they go down; forgetSetupNetworks() too). Enterprise (802.1X) networks
// are refused: they need an account, not a password. Leaving a network disconnects the
// device, which keeps the daemon from autoconnecting it elsewhere. Passwords go only into
// the D-Bus message, never a log.
class PLAT_API NetworkManagerBackend : public Backend {
 public:
  struct Settings {
    Duration activationTimeout = std::chrono::seconds(45);
    Duration scanTimeout = std::chrono::seconds(15);
    Duration pollInterval = std::chrono::milliseconds(100);
  };
  // nullptr when the system bus cannot be reached or NetworkManager is not on it.
  static std::shared_ptr<NetworkManagerBackend> connect(Settings settings);
  static std::shared_ptr<NetworkManagerBackend> connect() { return connect(Settings{}); }
  ~NetworkManagerBackend() override;

  std::vector<std::string> interfaceNames() override;
  std::optional<InterfaceState> state(const std::string& name) override;
  Result<std::vector<Network>> scan(const std::string& name, const std::string* ssid) override;
  using Backend::associate;
  Status associate(const std::string& name, const Network& network, const std::string* password,
                   JoinKind kind) override;
  Status disassociate(const std::string& name) override;
  Status startAdHoc(const std::string& name, const std::string& ssid, int channel,
                    const std::string* password) override;
  Status setPower(const std::string& name, bool on) override;
  void forgetSetupNetworks() override;
  std::optional<std::vector<ManagedDevice>> managedDevices() override;
  Result<std::string> savedPassword(std::string_view ssid) override;

  struct Impl;

 private:
  explicit NetworkManagerBackend(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// How NetworkManager's numbers read here; public for the tests.
// The channel of a frequency in MHz; nullopt outside 2.4 and 5 GHz (6 GHz among them).
PLAT_API std::optional<int> channelOfFrequency(uint32_t mhz);
PLAT_API int rssiOfStrength(uint8_t percent);
// securityBit() set of an access point's flags, privacy flag and WPA and RSN flags. Enhanced
// open (OWE) needs no password: it reads as open.
PLAT_API uint32_t securitiesOfAccessPoint(uint32_t flags, uint32_t wpaFlags, uint32_t rsnFlags);
// The kind in use on a network with those flags.
PLAT_API int securityInUse(uint32_t flags, uint32_t wpaFlags, uint32_t rsnFlags);
// NetworkManager's wep-key-type for a WEP key: 1 (the key itself) for 5 or 13 characters
// and 10 or 26 hexadecimal digits, 2 (a passphrase it hashes) for anything else.
PLAT_API uint32_t wepKeyType(std::string_view key);

// Network passwords. They live in one property-list file of mode 0600 that only
// this store reads; it is named by OV_WIFI_KEYCHAIN, else setKeychainPath(), else
// "~/.local/share/orvek/wifi-keychain.plist", and without HOME "orvek/wifi-keychain.plist"
// in the user's runtime folder (XDG_RUNTIME_DIR, when it is the user's own); with neither
// the path is empty: nothing is found and nothing can be stored. A file that others may
// read, or a file or folder that is not the user's own, is refused.
// Passwords are never logged.
enum class KeychainDomain { User = 1, System = 2 };

PLAT_API void setKeychainPath(std::string path);  // empty: back to the default
PLAT_API std::string keychainPath();
// The password stored for the SSID bytes; error code kKeychainItemNotFound when none.
PLAT_API Result<std::string> findPassword(std::string_view ssid, KeychainDomain domain);
PLAT_API Status storePassword(std::string_view ssid, std::string_view password,
                              KeychainDomain domain);
PLAT_API Status removePassword(std::string_view ssid, KeychainDomain domain);

}  // namespace plat::wifi
