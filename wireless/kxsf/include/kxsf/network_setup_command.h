// The system's network configuration tool (/usr/sbin/networksetup under the system root), run
// with administrator rights for one Wi-Fi interface. With an authorization that holds the
// right, commands run through it; without one, each command runs as an administrator script
// that asks for the right itself. Either way the tool is started by its path with one argument
// per word; nothing goes through a shell.
//
// An answer is a dictionary: "Return" 0 run and read, 1 the user cancelled the authentication,
// 2 any other failure; "Result" the output text when "Return" is 0 and there was output.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kxsf/authorization.h"
#include "kxsf/network_interface.h"
#include "plat/value.h"

class KXSFNetworkSetupCommand {
 public:
  // scriptAuthority: who the administrator script asks (the process's default when empty).
  explicit KXSFNetworkSetupCommand(std::shared_ptr<KXSFNetworkInterface> interface,
                                   std::shared_ptr<plat::security::Authority> scriptAuthority = nullptr);

  void SetAuthorization(std::shared_ptr<KXSFAuthorization> authorization);
  bool IsAirPortPowerOn();
  int SetAirPortPower(bool on);
  // 0 joined and confirmed, 1 cancelled, 2 (or the tool's answer) failure.
  int SetAirPortNetworkWithESSIDName(const std::string& name, const std::string& password);

  // The privileged run: at most 9 arguments. Null when no authorization holds the right.
  plat::Value DoCommandWithPath(const std::string& path, const std::vector<std::string>& arguments);
  // Runs a script of the form ScriptSource makes; "Return" 2 for anything else.
  plat::Value DoScriptWithSource(const std::string& source);

  const char* NetworkService() const { return m_NetworkService; }
  static std::string ToolPath();
  // do shell script "<the words, shell-quoted, escaped for the literal>" with administrator privileges
  static std::string ScriptSource(const std::vector<std::string>& words);
  // The words of such a script again; nullopt for anything else.
  static std::optional<std::vector<std::string>> WordsOfScript(const std::string& source);
  // How long the join's tries may take in all (30 s; zero restores it). A test on a fast clock
  // lengthens it so that the tool's real start-up time does not end the tries early.
  static void SetJoinTimeForTesting(std::chrono::seconds time);

 private:
  plat::Value Run(const std::vector<std::string>& arguments);
  bool HasRight() const { return m_Authorization && m_Authorization->isCreated(); }

  std::shared_ptr<KXSFNetworkInterface> m_objIEEE80211NetworkInterface;
  std::shared_ptr<KXSFAuthorization> m_Authorization;
  std::shared_ptr<plat::security::Authority> m_ScriptAuthority;
  const char* m_NetworkService;
};

// The tool's answers read strictly: the power line ends in ": On"; the current network line
// names exactly this network.
bool KXSFPowerAnswerIsOn(std::string_view text);
bool KXSFNetworkAnswerNames(std::string_view text, std::string_view name);
