// The monitoring agent as the wizard drives it: its launch agent and the agent tool's two
// command lines. Both are outside programs, started by path and argv, never through a shell.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace ov::zqv {

inline constexpr const char* kLaunchctlPath = "/bin/launchctl";
inline constexpr const char* kLauncherLabel = "com.orvek.zqv.launcher";
inline constexpr const char* kLauncherPlist = "/Library/LaunchAgents/com.orvek.zqv.launcher.plist";

// Enable and start; stop and disable. The second of each pair runs right after the first.
inline std::vector<std::string> loadArgs() { return {"load", "-w", kLauncherPlist}; }
inline std::vector<std::string> startArgs() { return {"start", kLauncherLabel}; }
inline std::vector<std::string> unloadArgs() { return {"unload", "-w", kLauncherPlist}; }
inline std::vector<std::string> stopArgs() { return {"stop", kLauncherLabel}; }

// Whether a value from outside (a printer's serial number, the agent's terms link) may go to
// the agent as an argument: not empty, not read as an option, no control characters, at most
// 255 bytes.
inline bool isPassableArgument(std::string_view v) {
  if (v.empty() || v.size() > 255 || v[0] == '-') return false;
  for (unsigned char ch : v)
    if (ch < 0x20 || ch == 0x7f) return false;
  return true;
}

// The agent tool (the Info.plist "ZqvPath"): a status check and a terms request.
inline std::vector<std::string> statusCheckArgs(const std::string& serial, const std::string& model) {
  return {"--zqvalaunchd", "--serial", serial, "--model", model};
}
inline std::vector<std::string> termsRequestArgs(const std::string& serial, const std::string& url) {
  return {"--zqvalaunchd", "--serial", serial, "--url", url};
}

}  // namespace ov::zqv
