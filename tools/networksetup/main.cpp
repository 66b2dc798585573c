// networksetup for this system: the five Wi-Fi commands the wireless library runs, answered
// in the words its runner reads.
//   -getairportpower DEV               "Wi-Fi Power (DEV): On" or "... Off"
//   -setairportpower DEV on|off
//   -setdhcp SERVICE                   the Wi-Fi service ("Wi-Fi", or "AirPort" on old systems)
//   -setairportnetwork DEV SSID [PW]   joins the strongest access point of that name
//   -getairportnetwork DEV             "Current Wi-Fi Network: SSID", or not associated
// Exit status 0 on success, 1 on a failure (told on standard error), 2 on a usage error.
#include <strings.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "plat/wifi.h"

namespace {

namespace wifi = plat::wifi;

int usage() {
  std::fprintf(stderr,
               "usage: networksetup -getairportpower DEV | -setairportpower DEV on|off | -setdhcp SERVICE |\n"
               "       -setairportnetwork DEV SSID [PASSWORD] | -getairportnetwork DEV\n");
  return 2;
}

int failed(const std::string& what) {
  std::fprintf(stderr, "** Error: %s\n", what.c_str());
  return 1;
}

std::optional<wifi::InterfaceState> wifiInterface(wifi::Backend& b, const std::string& dev) {
  auto st = b.state(dev);
  if (!st) std::fprintf(stderr, "%s is not a Wi-Fi interface.\n", dev.c_str());
  return st;
}

int getPower(wifi::Backend& b, const std::string& dev) {
  auto st = wifiInterface(b, dev);
  if (!st) return failed("Error obtaining wireless information.");
  std::printf("Wi-Fi Power (%s): %s\n", dev.c_str(), st->powerOn ? "On" : "Off");
  return 0;
}

int setPower(wifi::Backend& b, const std::string& dev, const std::string& word) {
  bool on;
  if (strcasecmp(word.c_str(), "on") == 0) on = true;
  else if (strcasecmp(word.c_str(), "off") == 0) on = false;
  else return usage();
  if (!wifiInterface(b, dev)) return failed("Error obtaining wireless information.");
  auto r = b.setPower(dev, on);
  if (!r) return failed("Wi-Fi power could not be switched " + word + ": " + r.error().message);
  return 0;
}

int setDhcp(wifi::Backend& b, const std::string& service) {
  if (service != "Wi-Fi" && service != "AirPort") return failed(service + " is not a recognized network service.");
  // The profiles this machine's Wi-Fi stack makes for a join take their address by DHCP.
  if (b.interfaceNames().empty()) return failed("There is no Wi-Fi hardware for the service " + service + ".");
  return 0;
}

int join(wifi::Backend& b, const std::string& dev, const std::string& ssid, const std::string* password) {
  if (!wifiInterface(b, dev)) return failed("Error obtaining wireless information.");
  auto found = b.scan(dev, &ssid);
  if (!found) return failed("Could not find network " + ssid + ": " + found.error().message);
  const wifi::Network* best = nullptr;
  for (const auto& n : *found)
    if (n.ssid == ssid && !n.ibss && (!best || n.rssi > best->rssi)) best = &n;
  if (!best) {
    std::fprintf(stderr, "Could not find network %s.\n", ssid.c_str());
    return 1;
  }
  auto r = b.associate(dev, *best, password);
  if (!r) {
    std::fprintf(stderr, "Failed to join network %s.\nError: %s\n", ssid.c_str(), r.error().message.c_str());
    return 1;
  }
  return 0;
}

int getNetwork(wifi::Backend& b, const std::string& dev) {
  auto st = wifiInterface(b, dev);
  if (!st) return failed("Error obtaining wireless information.");
  if (st->serviceActive && st->current && !st->current->ssid.empty())
    std::printf("Current Wi-Fi Network: %s\n", st->current->ssid.c_str());
  else
    std::printf("You are not associated with an AirPort network.\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view command = argc > 1 ? argv[1] : "";
  std::optional<std::string> password;
  if (command == "-setairportnetwork" && argc > 4) {
    password = std::string(argv[4]);
    // The password came on our command line, where every user may read it: from now on it
    // is not there any more. It is never printed or logged.
    explicit_bzero(argv[4], password->size());
  }
  auto b = wifi::backend();
  if (command == "-getairportpower" && argc == 3) return getPower(*b, argv[2]);
  if (command == "-setairportpower" && argc == 4) return setPower(*b, argv[2], argv[3]);
  if (command == "-setdhcp" && argc == 3) return setDhcp(*b, argv[2]);
  if (command == "-setairportnetwork" && (argc == 4 || argc == 5)) {
    // An empty password is an open network's.
    const std::string* pw = password && !password->empty() ? &*password : nullptr;
    int r = join(*b, argv[2], argv[3], pw);
    if (password) explicit_bzero(password->data(), password->size());
    return r;
  }
  if (command == "-getairportnetwork" && argc == 3) return getNetwork(*b, argv[2]);
  return usage();
}
