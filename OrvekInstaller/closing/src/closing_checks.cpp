/*
 * Checks and clean-up for the end of the installation: the internet probe, the quit menu item and
 * the removal of the download folder. removeDownloadFolder() turns down a doubtful path with a
 * reason before it deletes, using normal() and homeFolder() to compare paths in one form.
 */
#include "ov/closing/closing_checks.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "ov/wizard/system_checks.h"
#include "plat/system.h"
#include "plat/ui/application.h"

namespace ov {

bool checkInternetConnection(std::string_view controlFileUrl) { return CheckInternetConnection(controlFileUrl); }

void enableQuit(bool enable) {
  if (auto* item = plat::ui::Application::shared().mainMenu().itemWithTag(0)) item->setEnabled(enable);
}

namespace {

// Works on the text alone: "/private/../tmp/" becomes "/tmp", and a lone "/" stays.
std::string normal(const std::string& p) {
  std::string s = std::filesystem::path(p).lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

std::string homeFolder() {
  if (const char* h = std::getenv("HOME"); h && *h) return normal(h);
  if (const passwd* pw = getpwuid(geteuid()); pw && pw->pw_dir) return normal(pw->pw_dir);
  return {};
}

}  // namespace

plat::Status removeDownloadFolder(const std::string& configured) {
  auto refuse = [&](const std::string& why) {
    return plat::makeError("download folder \"" + configured + "\" left alone: " + why);
  };
  if (configured.empty()) return refuse("the path is empty");
  if (configured[0] != '/') return refuse("the path is not absolute");
  std::string logical = normal(configured);
  if (logical == "/") return refuse("it is the root folder");
  // Checked again once resolved, since the system root may lie elsewhere.
  std::string path = normal(plat::resolvePath(logical));
  if (path == "/" || path == normal(plat::systemRoot())) return refuse("it is the root folder");
  // HOME may hold either form of the path, so both are compared.
  if (std::string home = homeFolder(); !home.empty() && (path == home || logical == home))
    return refuse("it is the home folder");
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) {
    // A folder that is already gone counts as removed.
    if (errno == ENOENT) return plat::okStatus();
    return refuse(std::strerror(errno));
  }
  if (st.st_uid != geteuid()) return refuse("it belongs to another user");
  // Never follows a link: a link here or inside goes as a link.
  return plat::removeTree(path);
}

}  // namespace ov
