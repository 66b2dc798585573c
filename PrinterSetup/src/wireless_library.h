// What the network roads share: the wireless library instance of the last load, and paths
// beside the installer application.
#pragma once

#include <memory>
#include <string>

#include "plat/object.h"

// The firewall's preferences, under the system root; the "FirewallPrefsPath" setting overrides it.
inline constexpr const char* kFirewallPreferencesPath = "/Library/Preferences/firewall.plist";

std::shared_ptr<plat::Object> currentWirelessLibrary();
void resetWirelessLibraryForTesting();
// The folder that holds the installer application, and a path taken relative to it.
std::string installerFolder();
std::string pathBesideInstaller(const std::string& relative);
// The shared temporary folder ("/private/tmp" under the system root).
std::string sharedTmp();
// A base name of a file in the shared temporary folder: no "/", not "." or "..".
bool isBaseName(const std::string& name);
