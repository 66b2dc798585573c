// The backend's device lines read by the real printing system: in a network namespace of
// its own (a veth pair, KXPC printers on the far side), a private cupsd runs the backend
// stand-in, and `lpinfo -l -v` must show our printers with their make-and-model and info.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "fake_driver_tree.h"
#include "plat/process.h"
#include "plat/system.h"

namespace {

using cattest::FakeDriverTree;
using plat::Value;
using namespace std::chrono_literals;

// Set only for the inner run. Without this mark the inner test would start itself again without
// end.
constexpr const char* kInside = "OV_BACKEND_LISTING_NAMESPACE";

// Blocks until the program ends or the timeout passes. Callers check ok() and, where the exit code
// matters, status as well.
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

// A successful connect shows that cupsd is listening; the mere presence of the socket file would
// not.
bool canConnect(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// Outside: the same test again, in a new network namespace.
TEST(CupsDeviceListing, TCPIPPrintersThroughThePrintingSystem) {
  if (!std::getenv(kInside)) {
    for (const char* tool : {"/usr/bin/unshare", "/usr/sbin/ip", "/usr/sbin/cupsd", "/usr/sbin/lpinfo"})
      if (!plat::isExecutableFile(tool)) GTEST_SKIP() << tool << " is not installed";
    // Tries a namespace with a harmless command first, so a machine that forbids them gives a skip
    // and not a failure.
    auto probe = run("/usr/bin/unshare", {"-n", "/bin/true"});
    if (!probe.ok() || !probe->status.success()) GTEST_SKIP() << "network namespaces are refused here";
    char exe[4096] = {};
    // readlink() writes no terminating NUL; the zeroed array and the size less one keep the path
    // terminated.
    ASSERT_GT(::readlink("/proc/self/exe", exe, sizeof exe - 1), 0);
    // The filter keeps the inner run to this suite. Its 180 s exceed the longest waits inside
    // (about 10 s for cupsd to start, 120 s for lpinfo and twice 10 s for the shutdown), so the
    // inner run can report its own failure first.
    auto self = run("/usr/bin/unshare", {"-n", exe, "--gtest_filter=CupsDeviceListing.*"},
                    {{kInside, "1"}}, 180s);
    ASSERT_TRUE(self.ok());
    EXPECT_TRUE(self->status.success()) << self->out << self->err;
    return;
  }

  // Inside: lo, and v0 (10.77.0.1) facing v1 (the printers' side).
  ASSERT_TRUE(ip({"link", "set", "lo", "up"}));
  ASSERT_TRUE(ip({"link", "add", "v0", "type", "veth", "peer", "name", "v1"}));
  ASSERT_TRUE(ip({"addr", "add", "10.77.0.1/24", "brd", "+", "dev", "v0"}));
  // v1 carries one address for each simulated printer.
  ASSERT_TRUE(ip({"addr", "add", "10.77.0.2/24", "brd", "+", "dev", "v1"}));
  ASSERT_TRUE(ip({"addr", "add", "10.77.0.3/24", "brd", "+", "dev", "v1"}));
  ASSERT_TRUE(ip({"link", "set", "v0", "up"}));
  ASSERT_TRUE(ip({"link", "set", "v1", "up"}));

  FakeDriverTree tree;
  // Only PX-100 gets a PPD, a module and a support list. PX-300 answers on the network too but has
  // none of these, which the last check relies on.
  tree.AddPPD("ORVEK PX-100.gz");
  tree.AddClassicModule("PX100", "3.10", Value::dictionary(), true);
  tree.AddSupportList("PX100", "px100.xml",
                      FakeDriverTree::KindData("PX-100", FakeDriverTree::KindString("PX 100", "0", "1")));
  ::chmod(tree.root().c_str(), 0755);  // read by the backend as lp

  // Port 3289 is this namespace's own.
  plat::LaunchSpec printersSpec;
  printersSpec.path = OV_SIM_KXPC_PRINTERS;
  printersSpec.args = {"10.77.0.255", "3289", "10.77.0.2=PX-100", "10.77.0.3=PX-300"};
  // Runs beside the test, since the printers must answer while lpinfo is browsing.
  auto printers = plat::Process::startOnWorker(printersSpec, {});
  ASSERT_TRUE(printers.ok());

  auto dir = plat::makeTempDirectory("backend-cups");
  ASSERT_TRUE(dir.ok());
  const std::string d = *dir;
  ::chmod(d.c_str(), 0755);  // the backend runs as lp
  // The directories must exist before the configuration files are written, as std::ofstream
  // creates none.
  for (const char* sub : {"/etc", "/spool/tmp", "/cache", "/state", "/log", "/bin/backend"})
    ASSERT_TRUE(plat::makeDirectories(d + sub, 0755).ok());
  for (const char* sub : {"daemon", "filter", "cgi-bin", "monitor", "notifier", "driver"})
    ::symlink((std::string("/usr/lib/cups/") + sub).c_str(), (d + "/bin/" + sub).c_str());
  // cupsd finds a backend by its file name, which is also the URI scheme, so the link has to be
  // called orvektcpip.
  ASSERT_EQ(::symlink(OV_SIM_IOPLEX_BACKEND, (d + "/bin/backend/orvektcpip").c_str()), 0);
  const std::string socket = d + "/cups.sock";
  // The unnamed stream is destroyed at the end of the statement, which flushes and closes the file
  // before cupsd reads it.
  std::ofstream(d + "/etc/cups-files.conf")
      << "ServerRoot " << d << "/etc\nServerBin " << d << "/bin\nRequestRoot " << d << "/spool\nTempDir " << d
      << "/spool/tmp\nCacheDir " << d << "/cache\nStateDir " << d << "/state\nAccessLog " << d
      << "/log/access_log\nErrorLog " << d << "/log/error_log\nPageLog " << d << "/log/page_log\n"
      << "SystemGroup root\nUser lp\nGroup lp\n"
      // The backend's settings: the plug-in, the driver tree, no system bus to find a DNS-SD
      // daemon through, a faster clock for the KXPC browse.
      << "SetEnv OV_IOPLEX_BUNDLE " << OV_IOPLEX_BUNDLE << "\nSetEnv OV_SYSTEM_ROOT " << tree.root()
      << "\nSetEnv OV_CLOCK scaled:4\nSetEnv ASAN_OPTIONS detect_leaks=0\n"
      << "SetEnv DBUS_SYSTEM_BUS_ADDRESS unix:path=" << d << "/no-bus\n";
  // Listens on the private socket alone, and the policy asks for no login, so lpinfo can list
  // devices without a password. The debug level fills the error log that a failed check prints.
  std::ofstream(d + "/etc/cupsd.conf")
      << "LogLevel debug\nListen " << socket << "\nBrowsing No\nWebInterface No\n"
      << "<Location />\n  Order allow,deny\n  Allow from @LOCAL\n</Location>\n"
      << "<Policy default>\n  <Limit All>\n    Order deny,allow\n  </Limit>\n</Policy>\n";
  plat::LaunchSpec cupsdSpec;
  cupsdSpec.path = "/usr/sbin/cupsd";
  // -f keeps cupsd in the foreground, so the process held here is the server itself and the later
  // SIGTERM reaches it.
  cupsdSpec.args = {"-f", "-c", d + "/etc/cupsd.conf", "-s", d + "/etc/cups-files.conf"};
  auto cupsd = plat::Process::startOnWorker(cupsdSpec, {});
  ASSERT_TRUE(cupsd.ok());
  bool ready = false;
  for (int i = 0; i < 500 && !ready; ++i) {  // about 10 s
    ready = canConnect(socket);
    if (!ready) std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(ready) << "cupsd did not start";

  // CUPS_SERVER sends lpinfo to the private cupsd and not to one running on the machine. Its own
  // 60 s limit ends before the 120 s given to run().
  auto listing = run("/usr/sbin/lpinfo", {"--timeout", "60", "-l", "-v"}, {{"CUPS_SERVER", socket}}, 120s);
  // Both servers are stopped before the result is checked, because a failing ASSERT leaves the
  // test at once.
  cupsd->kill(SIGTERM);
  cupsd->waitFor(10s);
  printers->kill(SIGTERM);
  printers->waitFor(10s);
  ASSERT_TRUE(listing.ok());
  const std::string& out = listing->out;
  // Read after cupsd was told to stop and before the folder is removed, so the messages can still
  // be shown.
  std::ifstream log(d + "/log/error_log");
  const std::string errors((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  (void)plat::removeTree(d);
  EXPECT_NE(out.find("uri = orvektcpip://10.77.0.2/"), std::string::npos) << out << listing->err << errors;
  EXPECT_NE(out.find("class = network"), std::string::npos) << out;
  EXPECT_NE(out.find("make-and-model = ORVEK PX-100"), std::string::npos) << out;
  EXPECT_NE(out.find("info = PX-100 10.77.0.2 (IP)"), std::string::npos) << out;
  // No driver is installed for PX-300.
  EXPECT_EQ(out.find("PX-300"), std::string::npos) << out;
}

}  // namespace
