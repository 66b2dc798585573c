// Printers with awkward names through the real printing system: in a network namespace of
// its own, avahi publishes DNS-SD printers and KXPC printers answer on a veth pair; a
// private cupsd runs the backend stand-in. Every printer `lpinfo -l -v` lists is listed
// once, `lpadmin -v` takes its URI, `lpstat -v` shows it unchanged, and libcups' own URI
// splitter gives back exactly the advertised name from the URI's host part.
#include <cups/http.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "avahi_fixture.h"
#include "fake_driver_tree.h"
#include "plat/process.h"
#include "plat/system.h"

namespace {

using cattest::FakeDriverTree;
using plat::Value;
using namespace std::chrono_literals;

constexpr const char* kInside = "OV_BACKEND_NAMES_NAMESPACE";
const std::string kSuffix = "._printer._tcp.local.";

plat::Result<plat::RunOutput> run(const std::string& path, std::vector<std::string> args,
                                  std::vector<std::pair<std::string, std::string>> env = {},
                                  plat::Duration timeout = 60s) {
  plat::LaunchSpec spec;
  spec.path = path;
  spec.args = std::move(args);
  spec.env = std::move(env);
  return plat::runAndWait(spec, timeout);
}

bool ip(std::vector<std::string> args) {
  auto r = run("/usr/sbin/ip", std::move(args));
  return r.ok() && r->status.success();
}

bool canConnect(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

std::string hostOf(const std::string& uri) {
  char scheme[64], user[256], host[1024], resource[1024];
  int port = 0;
  if (httpSeparateURI(HTTP_URI_CODING_ALL, uri.c_str(), scheme, sizeof scheme, user, sizeof user, host, sizeof host,
                      &port, resource, sizeof resource) < HTTP_URI_STATUS_OK)
    return "(refused)";
  return host;
}

// The DNS-SD printers: our own list of awkward names, all of one supported model.
const std::vector<std::string>& Names() {
  static const std::vector<std::string> names = {
      "B\xc3\xbcro Drucker",
      "\xe3\x83\x97\xe3\x83\xaa\xe3\x83\xb3\xe3\x82\xbf \xe4\xba\x8c\xe9\x9a\x8e",
      "Room #2",
      "Host:9100",
      "[Lab] printer",
      "Fifty Off",
      "Fifty%20Off",
      "Sales/Marketing",
      "Say \"cheese\"",
      "Back\\slash",
      "Tab\there",
      "Tom's (1st) & Co.+!$*,;=~",
      "L" + std::string(62, 'n'),  // a label of 63 bytes
  };
  return names;
}

// Outside: the same test again, in a new network namespace.
TEST(CupsAwkwardNames, EveryListedPrinterCanBecomeAQueue) {
  if (!std::getenv(kInside)) {
    for (const char* tool : {"/usr/bin/unshare", "/usr/sbin/ip", "/usr/sbin/cupsd", "/usr/sbin/lpinfo",
                             "/usr/sbin/lpadmin", "/usr/bin/lpstat", "/usr/sbin/avahi-daemon", "/usr/bin/dbus-daemon"})
      if (!plat::isExecutableFile(tool)) GTEST_SKIP() << tool << " is not installed";
    auto probe = run("/usr/bin/unshare", {"-n", "/bin/true"});
    if (!probe.ok() || !probe->status.success()) GTEST_SKIP() << "network namespaces are refused here";
    char exe[4096] = {};
    ASSERT_GT(::readlink("/proc/self/exe", exe, sizeof exe - 1), 0);
    auto self = run("/usr/bin/unshare", {"-n", exe, "--gtest_filter=CupsAwkwardNames.*"}, {{kInside, "1"}}, 240s);
    ASSERT_TRUE(self.ok());
    EXPECT_TRUE(self->status.success()) << self->out << self->err;
    return;
  }

  // Inside: lo, and v0 (10.78.0.1) facing v1 (the KXPC printers' side).
  ASSERT_TRUE(ip({"link", "set", "lo", "up"}));
  ASSERT_TRUE(ip({"link", "add", "v0", "type", "veth", "peer", "name", "v1"}));
  ASSERT_TRUE(ip({"addr", "add", "10.78.0.1/24", "brd", "+", "dev", "v0"}));
  for (const char* a : {"10.78.0.2/24", "10.78.0.3/24", "10.78.0.4/24"})
    ASSERT_TRUE(ip({"addr", "add", a, "brd", "+", "dev", "v1"}));
  ASSERT_TRUE(ip({"link", "set", "v0", "up"}));
  ASSERT_TRUE(ip({"link", "set", "v1", "up"}));

  // The driver tree: PX-100, and a model whose name needs quoting.
  const std::string odd = "PX-7 \"B\xc3\xbcro\" #1 \\ x";
  FakeDriverTree tree;
  tree.AddPPD("ORVEK PX-100.gz");
  tree.AddPPD("ORVEK " + odd + ".gz");
  tree.AddClassicModule("PX100", "3.10", Value::dictionary(), true);
  tree.AddSupportList("PX100", "px100.xml",
                      FakeDriverTree::KindData("PX-100", FakeDriverTree::KindString("PX 100", "0", "1")));
  tree.AddClassicModule("PX7", "3.10", Value::dictionary(), true);
  tree.AddSupportList("PX7", "px7.xml", FakeDriverTree::KindData(odd, FakeDriverTree::KindString("PX 7", "0", "1")));
  ::chmod(tree.root().c_str(), 0755);  // read by the backend as lp

  // DNS-SD printers on a host of a veth address; 10.78.0.3 is also a KXPC printer, which
  // must give one line, not two.
  AvahiFixture avahi;
  ASSERT_TRUE(avahi.ok()) << avahi.error();
  ASSERT_TRUE(avahi.Publish({"-a", "-R", "awkward.local", "10.78.0.3"}));
  for (const std::string& name : Names())
    ASSERT_TRUE(avahi.Publish({"-s", "-H", "awkward.local", name, "_printer._tcp", "515", "product=(ORVEK PX-100)"}))
        << name;
  ASSERT_TRUE(avahi.WaitForPublished());
  ::chmod(avahi.folder().c_str(), 0755);
  ::chmod((avahi.folder() + "/system_bus_socket").c_str(), 0777);

  // Port 3289 is this namespace's own.
  plat::LaunchSpec printersSpec;
  printersSpec.path = OV_SIM_KXPC_PRINTERS;
  printersSpec.args = {"10.78.0.255", "3289", "10.78.0.2=" + odd, "10.78.0.3=PX-100", "10.78.0.4=PX-100"};
  auto printers = plat::Process::startOnWorker(printersSpec, {});
  ASSERT_TRUE(printers.ok());

  auto dir = plat::makeTempDirectory("backend-names");
  ASSERT_TRUE(dir.ok());
  const std::string d = *dir;
  ::chmod(d.c_str(), 0755);
  for (const char* sub : {"/etc", "/spool/tmp", "/cache", "/state", "/log", "/bin/backend"})
    ASSERT_TRUE(plat::makeDirectories(d + sub, 0755).ok());
  for (const char* sub : {"daemon", "filter", "cgi-bin", "monitor", "notifier", "driver"})
    ::symlink((std::string("/usr/lib/cups/") + sub).c_str(), (d + "/bin/" + sub).c_str());
  ASSERT_EQ(::symlink(OV_SIM_IOPLEX_BACKEND, (d + "/bin/backend/orvektcpip").c_str()), 0);
  const std::string socket = d + "/cups.sock";
  std::ofstream(d + "/etc/cups-files.conf")
      << "ServerRoot " << d << "/etc\nServerBin " << d << "/bin\nRequestRoot " << d << "/spool\nTempDir " << d
      << "/spool/tmp\nCacheDir " << d << "/cache\nStateDir " << d << "/state\nAccessLog " << d
      << "/log/access_log\nErrorLog " << d << "/log/error_log\nPageLog " << d << "/log/page_log\n"
      << "SystemGroup root\nUser lp\nGroup lp\n"
      << "SetEnv OV_IOPLEX_BUNDLE " << OV_IOPLEX_BUNDLE << "\nSetEnv OV_SYSTEM_ROOT " << tree.root()
      << "\nSetEnv OV_CLOCK scaled:4\nSetEnv ASAN_OPTIONS detect_leaks=0\n"
      << "SetEnv DBUS_SYSTEM_BUS_ADDRESS unix:path=" << avahi.folder() << "/system_bus_socket\n";
  std::ofstream(d + "/etc/cupsd.conf")
      << "LogLevel debug\nListen " << socket << "\nBrowsing No\nWebInterface No\n"
      << "<Location />\n  Order allow,deny\n  Allow from @LOCAL\n</Location>\n"
      << "<Location /admin>\n  Order allow,deny\n  Allow from @LOCAL\n</Location>\n"
      << "<Policy default>\n  <Limit All>\n    Order deny,allow\n  </Limit>\n</Policy>\n";
  plat::LaunchSpec cupsdSpec;
  cupsdSpec.path = "/usr/sbin/cupsd";
  cupsdSpec.args = {"-f", "-c", d + "/etc/cupsd.conf", "-s", d + "/etc/cups-files.conf"};
  auto cupsd = plat::Process::startOnWorker(cupsdSpec, {});
  ASSERT_TRUE(cupsd.ok());
  bool ready = false;
  for (int i = 0; i < 500 && !ready; ++i) {  // about 10 s
    ready = canConnect(socket);
    if (!ready) std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(ready) << "cupsd did not start";
  const std::vector<std::pair<std::string, std::string>> env = {{"CUPS_SERVER", socket}};

  auto listing = run("/usr/sbin/lpinfo", {"--timeout", "90", "-l", "-v"}, env, 150s);
  ASSERT_TRUE(listing.ok());
  // "Device: uri = ..." starts each device; its info follows.
  std::map<std::string, int> uris;
  std::map<std::string, std::string> info;
  std::string current;
  size_t at = 0;
  const std::string& out = listing->out;
  while (at < out.size()) {
    size_t end = out.find('\n', at);
    if (end == std::string::npos) end = out.size();
    const std::string line = out.substr(at, end - at);
    at = end + 1;
    if (line.rfind("Device: uri = orvektcpip://", 0) == 0) {
      current = line.substr(14);
      ++uris[current];
    } else if (!current.empty() && line.find("info = ") != std::string::npos) {
      info[current] = line.substr(line.find("info = ") + 7);
    }
  }
  std::ifstream log(d + "/log/error_log");
  const std::string errors((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  const std::string context = out + listing->err + errors.substr(errors.size() > 20000 ? errors.size() - 20000 : 0);

  // Each advertised name is listed exactly once, and its URI splits back to it.
  std::map<std::string, std::string> byHost;
  for (const auto& [uri, count] : uris) {
    EXPECT_EQ(count, 1) << uri << " is listed " << count << " times\n" << context;
    byHost[hostOf(uri)] = uri;
  }
  for (const std::string& name : Names())
    EXPECT_EQ(byHost.count(name + kSuffix), 1u) << "not listed: " << name << "\n" << context;
  // KXPC: 10.78.0.3 is the DNS-SD host's address, so only 10.78.0.2 and 10.78.0.4 add lines.
  EXPECT_EQ(byHost.count("10.78.0.2"), 1u) << context;
  EXPECT_EQ(byHost.count("10.78.0.4"), 1u) << context;
  EXPECT_EQ(byHost.count("10.78.0.3"), 0u) << context;
  EXPECT_EQ(uris.size(), Names().size() + 2) << context;
  if (byHost.count("10.78.0.2")) {
    EXPECT_EQ(info[byHost["10.78.0.2"]], odd + " 10.78.0.2 (IP)");
  }

  // Every listed URI becomes a queue, and the printing system keeps it as it is.
  int n = 0;
  std::map<std::string, std::string> queues;
  for (const auto& [uri, count] : uris) {
    const std::string queue = "Q" + std::to_string(++n);
    auto added = run("/usr/sbin/lpadmin", {"-p", queue, "-v", uri}, env);
    ASSERT_TRUE(added.ok());
    EXPECT_TRUE(added->status.success()) << uri << ": " << added->out << added->err;
    queues[queue] = uri;
  }
  auto shown = run("/usr/bin/lpstat", {"-v"}, env);
  cupsd->kill(SIGTERM);
  cupsd->waitFor(10s);
  printers->kill(SIGTERM);
  printers->waitFor(10s);
  (void)plat::removeTree(d);
  ASSERT_TRUE(shown.ok());
  for (const auto& [queue, uri] : queues)
    EXPECT_NE(shown->out.find("device for " + queue + ": " + uri + "\n"), std::string::npos)
        << queue << " " << uri << "\n" << shown->out;
}

}  // namespace
