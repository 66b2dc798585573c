/*
 * Holds the process-wide network settings behind one mutex and hands out copies, so a caller keeps
 * no reference to state that another thread may change. Two settings have a system fallback: the
 * LPR host comes from uname when unset, and the LPR user from a replaceable lookup or logind's
 * seat file. Both fallbacks run after the mutex is released, because they may touch files or call
 * outside code.
 */
#include "ioplex/net/net_settings.h"

#include <pwd.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace {

std::mutex gMutex;
std::vector<std::pair<uint16_t, uint16_t>> gPorts;
std::string gWriteCommunity = "qirta";
uint32_t gEnterprise = 32473;
std::optional<std::string> gLPRHost;
std::optional<std::string> gLPRUser;
std::optional<in_addr> gKXPCDestination;
IoplexConsoleUserLookup gConsoleLookup;

std::optional<std::string> UserNameOf(uid_t uid) {
  passwd pw{};
  passwd* found = nullptr;
  char buffer[4096];
  // With no matching entry getpwuid_r returns 0 and leaves found null, so both are tested. The
  // name lives in the stack buffer and must be copied out before returning.
  if (::getpwuid_r(uid, &pw, buffer, sizeof buffer, &found) != 0 || !found || !found->pw_name) return std::nullopt;
  return std::string(found->pw_name);
}

// logind keeps the seat's state in its runtime folder: the active session's user is
// ACTIVE_UID there, absent when nobody is logged in at the seat.
std::optional<std::string> LogindConsoleUser() {
  std::ifstream seat("/run/systemd/seats/seat0");
  std::string line;
  for (int i = 0; i < 64 && std::getline(seat, line); ++i) {
    if (line.rfind("ACTIVE_UID=", 0) != 0) continue;
    try {
      // 11 is the length of "ACTIVE_UID=". stoul throws on an empty or non-numeric rest, which the
      // catch turns into no user.
      return UserNameOf(static_cast<uid_t>(std::stoul(line.substr(11))));
    } catch (...) {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

}  // namespace

uint16_t IoplexServicePort(uint16_t wellKnown) {
  std::lock_guard<std::mutex> lock(gMutex);
  for (const auto& p : gPorts)
    if (p.first == wellKnown) return p.second;
  return wellKnown;
}

void IoplexSetServicePort(uint16_t wellKnown, uint16_t port) {
  std::lock_guard<std::mutex> lock(gMutex);
  for (auto it = gPorts.begin(); it != gPorts.end(); ++it) {
    if (it->first == wellKnown) {
      gPorts.erase(it);
      break;
    }
  }
  // The old pair is already gone, so each well-known port has at most one entry. Setting 0 or the
  // well-known number itself just restores the default.
  if (port != 0 && port != wellKnown) gPorts.emplace_back(wellKnown, port);
}

std::string IoplexSNMPWriteCommunity() {
  std::lock_guard<std::mutex> lock(gMutex);
  return gWriteCommunity;
}

void IoplexSetSNMPWriteCommunity(std::string_view community) {
  std::lock_guard<std::mutex> lock(gMutex);
  gWriteCommunity.assign(community.substr(0, 255));
}

uint32_t IoplexEnterpriseNumber() {
  std::lock_guard<std::mutex> lock(gMutex);
  return gEnterprise;
}

void IoplexSetEnterpriseNumber(uint32_t number) {
  std::lock_guard<std::mutex> lock(gMutex);
  gEnterprise = number;
}

std::string IoplexLPRHostName() {
  {
    std::lock_guard<std::mutex> lock(gMutex);
    if (gLPRHost) return *gLPRHost;
  }
  utsname u{};
  if (::uname(&u) != 0) return {};
  return u.nodename;
}

std::string IoplexLPRUserName() {
  IoplexConsoleUserLookup lookup;
  {
    std::lock_guard<std::mutex> lock(gMutex);
    if (gLPRUser) return *gLPRUser;
    // Copied here and called after the unlock: the mutex is not recursive, so a lookup that used
    // these settings while it was held would deadlock.
    lookup = gConsoleLookup;
  }
  // The person at the console, or nobody.
  return (lookup ? lookup() : LogindConsoleUser()).value_or("");
}

void IoplexSetConsoleUserLookupForTesting(IoplexConsoleUserLookup lookup) {
  std::lock_guard<std::mutex> lock(gMutex);
  gConsoleLookup = std::move(lookup);
}

void IoplexSetLPRNames(std::optional<std::string> host, std::optional<std::string> user) {
  std::lock_guard<std::mutex> lock(gMutex);
  gLPRHost = std::move(host);
  gLPRUser = std::move(user);
}

std::optional<in_addr> IoplexKXPCBrowseDestination() {
  std::lock_guard<std::mutex> lock(gMutex);
  return gKXPCDestination;
}

void IoplexSetKXPCBrowseDestination(std::optional<in_addr> destination) {
  std::lock_guard<std::mutex> lock(gMutex);
  gKXPCDestination = destination;
}
