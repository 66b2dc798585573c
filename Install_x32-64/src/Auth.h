// The package runner: runs one package at a time with the installer tool, privileged through
// the platform's authorization layer or as a plain child, and turns its output into progress
// lines, a result code and the end marker. Its right "com.orvek.installer.install" is derived
// once from the administrator rule with a one-hour time-out, so the user is asked once per run.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "plat/process.h"
#include "plat/security.h"

class InstallPackage;

class Auth : public std::enable_shared_from_this<Auth> {
 public:
  static constexpr const char* rightName = "com.orvek.installer.install";
  static constexpr const char* adminRightName = "system.privilege.admin";
  static constexpr const char* kEndMarker = "execution_terminated";

  // Null when the authorization cannot be set up.
  static std::shared_ptr<Auth> initWithInstallerPath(std::optional<std::string> installerPath);
  static std::shared_ptr<Auth> init();

  int32_t osMajor = 0;
  int32_t osMinor = 0;
  bool isBelowLion = false;

  static int32_t result();
  static int32_t createAuthorization();
  // Asks for the right; path (length bytes with its terminator) is the tool it is for, or none.
  static int32_t copyAuthorization(size_t length, const char* path);
  // 0 started, 1 no path.
  int32_t run(const std::shared_ptr<InstallPackage>& package, const std::string& path, bool authorization);
  void runWithAuthorization(const std::shared_ptr<InstallPackage>& package, const std::string& path);
  void runWithAuthorizationInSeparateThread(const std::string& path);
  void runWithoutAuthorization(const std::shared_ptr<InstallPackage>& package, const std::string& path);
  // One output line of the running package; privileged tells which run it came from.
  void readPipe(const std::string& line, bool privileged);
  void taskExited(const plat::ExitStatus& status);
  void setInstalled();

  // The tool's arguments for a package path.
  std::vector<std::string> installerArguments(const std::string& path) const;
  static bool isPackagePath(const std::string& path);
  static std::optional<std::string> installerPath();

  // Forgets the run's shared state and the authorization (tests).
  static void resetForTesting();

 private:
  void endSoon();  // the end marker on the next turn of the main loop
  plat::LaunchSpec launchSpec(const std::string& tool, std::vector<std::string> args) const;
};
