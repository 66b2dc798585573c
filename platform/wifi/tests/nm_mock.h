// NetworkManager for a test: python3-dbusmock's NetworkManager template, extended by
// nm_template.py beside this file, on a private bus that stands in as the system bus
// (DBUS_SYSTEM_BUS_ADDRESS, set for the process and its children while the object lives).
// Devices, access points and stored connections are added through the mock's own interface;
// the calls that send connection settings are recorded as text, one "group.key=type:value"
// line per setting, sorted. Both the mock and its bus are stopped by their pids.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct sd_bus;

namespace ovtest {

class SessionBus;

class NetworkManagerMock {
 public:
  // NetworkManager's device states used by the tests.
  static constexpr int kDisconnected = 30;
  static constexpr int kActivated = 100;
  // Access-point security words (WPA and RSN flags).
  static constexpr uint32_t kOpen = 0;
  static constexpr uint32_t kWpa2Psk = 0x100;  // the mock knows PSK key management alone

  NetworkManagerMock();
  ~NetworkManagerMock();
  NetworkManagerMock(const NetworkManagerMock&) = delete;
  NetworkManagerMock& operator=(const NetworkManagerMock&) = delete;

  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }
  const std::string& address() const;

  std::string addWifiDevice(const std::string& name, const std::string& iface, int state);
  std::string addEthernetDevice(const std::string& name, const std::string& iface, int state);
  // mode 2 infrastructure, 1 ad hoc; frequency in MHz; strength a percentage.
  std::string addAccessPoint(const std::string& device, const std::string& name, const std::string& ssid,
                             const std::string& bssid, uint32_t frequency, uint8_t strength, uint32_t security,
                             uint32_t mode = 2);
  void removeAccessPoint(const std::string& device, const std::string& ap);
  // A stored Wi-Fi profile whose secrets answer psk (empty: an open network's profile).
  std::string addStoredNetwork(const std::string& ssid, const std::string& psk, bool autoconnect = true);

  struct Call {
    std::string method;
    std::string text;  // the settings sent, or the call's arguments
  };
  std::vector<Call> recorded();
  // The recorded calls that sent settings (adds, activations of new profiles, updates).
  std::vector<Call> settingsSent();
  void clearRecorded();
  // A profile's stored settings as the recorded text, secrets included.
  std::string profileSettings(const std::string& path);
  // Joins of this access point succeed only with this key (psk or wep-key0).
  void setAccessPointKey(const std::string& ap, const std::string& key);
  // After a deactivation, bring up another stored profile that may autoconnect, as the daemon does.
  void setAutoconnect(bool on);
  // How often the profiles were asked: "ListConnections", "GetSettings" or "GetSecrets".
  unsigned callCount(const std::string& method);
  void clearCallCounts();
  // Brings a stored profile up as a user would (ap "/": any of its name).
  std::string activate(const std::string& profile, const std::string& device, const std::string& ap);
  // The access point leaves the list until the next requested scan ends.
  void deferAccessPoint(const std::string& device, const std::string& ap);

  void setBool(const std::string& path, const std::string& iface, const std::string& name, bool v);
  void setUint(const std::string& path, const std::string& iface, const std::string& name, uint32_t v);
  void setBytes(const std::string& path, const std::string& iface, const std::string& name, const std::string& v);
  bool getBool(const std::string& path, const std::string& iface, const std::string& name);
  uint32_t getUint(const std::string& path, const std::string& iface, const std::string& name);
  std::string getObject(const std::string& path, const std::string& iface, const std::string& name);
  std::vector<std::string> activeConnections();
  std::vector<std::string> storedConnections();
  // Replaces a method of an object with Python code (the mock's AddMethod).
  void replaceMethod(const std::string& path, const std::string& iface, const std::string& name,
                     const std::string& in, const std::string& out, const std::string& code);

 private:
  void fail(const std::string& what);
  std::unique_ptr<SessionBus> bus_;
  sd_bus* client_ = nullptr;
  pid_t mock_ = -1;
  bool ok_ = false;
  std::string error_;
  std::string savedAddress_;
  bool hadAddress_ = false;
};

}  // namespace ovtest
