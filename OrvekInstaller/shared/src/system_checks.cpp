#include "ov/wizard/system_checks.h"

#include <curl/curl.h>

#include <algorithm>

#include "ov/wizard/config.h"
#include "ov/wizard/control_file.h"
#include "ov/wizard/settings.h"
#include "plat/log.h"
#include "plat/net.h"
#include "plat/process.h"
#include "plat/runloop.h"
#include "plat/system.h"

namespace ov {

OSVersion currentOSVersion() {
  auto text = plat::productVersionText();
  if (!text.ok()) {
    plat::logError("cannot read the system version: " + text.error().message);
    return {};
  }
  std::string_view t = *text;
  size_t dot = t.find('.');
  OSVersion v;
  v.major = static_cast<int>(integerOfText(t.substr(0, dot)));
  if (dot != std::string_view::npos) v.minor = static_cast<int>(integerOfText(t.substr(dot + 1)));
  return v;
}

namespace {
struct LimitParts {
  int64_t major = 0, minor = 0;
};
LimitParts limitParts(std::string_view limit) {
  size_t dot = limit.find('.');
  LimitParts p;
  p.major = integerOfText(limit.substr(0, dot));
  if (dot != std::string_view::npos) {
    std::string_view rest = limit.substr(dot + 1);
    p.minor = integerOfText(rest.substr(0, rest.find('.')));
  }
  return p;
}
}  // namespace

bool isLimitAtLeast(std::string_view limit, int major, int minor) {
  if (limit.empty()) return false;
  LimitParts l = limitParts(limit);
  // Each part by itself: 11.0 refuses 10.14, as the shipped limits expect.
  return l.major >= major && l.minor >= minor;
}

bool isSystemAtLeast(std::string_view limit, int major, int minor) {
  if (limit.empty()) return false;
  LimitParts l = limitParts(limit);
  return major >= l.major && minor >= l.minor;
}

bool isRegionSupported(std::string_view list) {
  std::string country = plat::currentLocale().country;
  if (country.empty()) return false;
  return list.find(country) != std::string_view::npos;
}

bool isGY3RegionSupported(std::string_view mask) {
  std::string country = plat::currentLocale().country;
  if (country.empty()) return true;
  return mask.find(country) == std::string_view::npos;
}

bool userBelongsToAdmin() {
  auto groups = plat::processGroups();
  return std::find(groups.begin(), groups.end(), 80u) != groups.end();
}

void runTask(const std::string& path, const std::vector<std::string>& args, bool waiting) {
  std::string resolved = plat::resolvePath(path);
  if (path.empty() || !plat::pathExists(resolved)) return;
  plat::LaunchSpec spec;
  spec.path = resolved;
  spec.args = args;
  spec.detached = !waiting;  // handed off: it outlives the wizard, which may quit right after
  auto p = plat::Process::start(spec, {}, plat::RunLoop::current());
  if (!p.ok()) return;  // never reported: the caller goes on either way
  if (waiting) p->waitFor();
}

bool CheckInternetConnection(std::string_view controlFileUrl) {
  plat::net::RequestOptions o;
  o.timeout = wizardSettings().probeTimeout;
  o.cache = plat::net::CachePolicy::ReloadIgnoringCache;
  o.maxRedirects = 0;  // a redirect is a reply; following it could take an https probe to http
  auto r = plat::net::head(wizardSettings().probeUrl, o);
  if (r.ok() || r.error().code == CURLE_TOO_MANY_REDIRECTS) return true;
  // The control file's server is a second witness of a working connection.
  return fetchControlFileText(controlFileUrl).has_value();
}

}  // namespace ov
