// NetworkManager for a test: python3-dbusmock's NetworkManager template on a private bus that
// stands in as the system bus (DBUS_SYSTEM_BUS_ADDRESS, set for the process and its children
// while the object lives). Devices, access points and stored connections are added through
// the mock's own interface; both the mock and its bus are stopped by their pids.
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
  // A stored Wi-Fi profile whose secrets answer psk (empty: none stored).
  std::string addStoredNetwork(const std::string& ssid, const std::string& psk);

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
