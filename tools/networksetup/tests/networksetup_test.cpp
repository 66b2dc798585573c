// Our networksetup against the NetworkManager mock: each command as the runner calls it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "nm_mock.h"
#include "plat/process.h"

namespace {

using ovtest::NetworkManagerMock;

// The manager's object path; the two names after it are the interfaces whose properties and
// methods the tests use.
constexpr const char* kManagerPath = "/org/freedesktop/NetworkManager";
constexpr const char* kManager = "org.freedesktop.NetworkManager";
constexpr const char* kActive = "org.freedesktop.NetworkManager.Connection.Active";

// Gives each test its own NetworkManager mock with a disconnected wlan0 and two access points that
// share the name "home": one at 2437 MHz with strength 40, one at 5180 MHz with strength 70. The
// tool runs as a real process against it.
class Networksetup : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(mock_.ok()) << mock_.error();
    wlan_ = mock_.addWifiDevice("wlan0", "wlan0", NetworkManagerMock::kDisconnected);
    mock_.addAccessPoint(wlan_, "home", "home", "02:00:00:00:00:01", 2437, 40, NetworkManagerMock::kWpa2Psk);
    mock_.addAccessPoint(wlan_, "home5", "home", "02:00:00:00:00:02", 5180, 70, NetworkManagerMock::kWpa2Psk);
    // Asked a second time because the calls that add the device and access points do not report
    // their own failures here.
    ASSERT_TRUE(mock_.ok()) << mock_.error();
  }
  // An exit of -1 means the tool gave no exit status; its own are 0, 1 and 2.
  struct Run {
    int exit = -1;
    std::string out, err;
  };
  // Runs the tool to its end, for 60 seconds at most. A failed launch returns the untouched Run,
  // and a death by signal also keeps -1, so neither passes for a real status.
  Run run(std::vector<std::string> args) {
    plat::LaunchSpec spec;
    spec.path = NETWORKSETUP;
    spec.args = std::move(args);
    auto r = plat::runAndWait(spec, std::chrono::seconds(60));
    Run out;
    if (!r) return out;
    out.exit = r->status.kind == plat::ExitStatus::Kind::Exited ? r->status.code : -1;
    out.out = r->out;
    out.err = r->err;
    return out;
  }
  NetworkManagerMock mock_;
  std::string wlan_;
};

TEST_F(Networksetup, PowerQueryAndSwitch) {
  Run r = run({"-getairportpower", "wlan0"});
  EXPECT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(r.out, "Wi-Fi Power (wlan0): On\n");
  r = run({"-setairportpower", "wlan0", "off"});
  EXPECT_EQ(r.exit, 0) << r.err;
  // Asks the manager itself, so a tool that only printed the right words would fail.
  EXPECT_FALSE(mock_.getBool(kManagerPath, kManager, "WirelessEnabled"));
  EXPECT_EQ(run({"-getairportpower", "wlan0"}).out, "Wi-Fi Power (wlan0): Off\n");
  // The capital letter is intended: the tool compares the word without regard to case.
  EXPECT_EQ(run({"-setairportpower", "wlan0", "On"}).exit, 0);
  EXPECT_TRUE(mock_.getBool(kManagerPath, kManager, "WirelessEnabled"));

  // Wrong words and devices: a clear refusal, nothing changed.
  EXPECT_EQ(run({"-setairportpower", "wlan0", "maybe"}).exit, 2);
  // A missing device is a failure (1), while a wrong word is a usage error (2).
  r = run({"-getairportpower", "eth9"});
  EXPECT_EQ(r.exit, 1);
  EXPECT_NE(r.err.find("eth9 is not a Wi-Fi interface"), std::string::npos);
  EXPECT_TRUE(mock_.getBool(kManagerPath, kManager, "WirelessEnabled"));
  EXPECT_EQ(run({}).exit, 2);
  // A known command with too few arguments matches none of the tool's cases and ends in the usage
  // text.
  EXPECT_EQ(run({"-getairportpower"}).exit, 2);
}

// The command switches nothing. It checks the service name and that a Wi-Fi interface exists,
// which is the wlan0 from SetUp.
TEST_F(Networksetup, DhcpForTheWifiService) {
  EXPECT_EQ(run({"-setdhcp", "Wi-Fi"}).exit, 0);
  EXPECT_EQ(run({"-setdhcp", "AirPort"}).exit, 0);
  // The argument count is right and only the name is unknown, hence 1 and not the usage status 2.
  Run r = run({"-setdhcp", "Thunderbolt Bridge"});
  EXPECT_EQ(r.exit, 1);
  EXPECT_NE(r.err.find("not a recognized network service"), std::string::npos);
}

TEST_F(Networksetup, JoinTheStrongestAccessPointAndReadTheCurrentNetwork) {
  // Not being associated is a valid answer, so the status is 0.
  Run r = run({"-getairportnetwork", "wlan0"});
  EXPECT_EQ(r.exit, 0);
  EXPECT_EQ(r.out, "You are not associated with an AirPort network.\n");
  // The space checks that the password travels as one argument; split in two, it would make the
  // count wrong and give status 2.
  r = run({"-setairportnetwork", "wlan0", "home", "pass word"});
  EXPECT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(r.out, "");
  r = run({"-getairportnetwork", "wlan0"});
  EXPECT_EQ(r.out, "Current Wi-Fi Network: home\n");
  // The 5 GHz one is the stronger.
  auto active = mock_.activeConnections();
  ASSERT_EQ(active.size(), 1u);
  // The connection records which access point it was started for: strength 70 beats 40, though
  // "home" was added first.
  EXPECT_EQ(mock_.getObject(active[0], kActive, "SpecificObject"), "/org/freedesktop/NetworkManager/AccessPoint/home5");

  // No scan result carries this name, so the tool stops before it tries to join.
  r = run({"-setairportnetwork", "wlan0", "elsewhere", "pw"});
  EXPECT_EQ(r.exit, 1);
  EXPECT_NE(r.err.find("Could not find network elsewhere"), std::string::npos);
}

// Holds the join half-way, reads the running tool's command line from /proc, then lets the join
// finish and searches all the output.
TEST_F(Networksetup, ThePasswordLeavesTheCommandLineAtOnceAndIsNeverPrinted) {
  // The join stays "activating" until the test lets it finish, so the tool can be looked at.
  mock_.replaceMethod(kManagerPath, kManager, "AddAndActivateConnection", "a{sa{sv}}oo", "oo",
                      "conn, ac = self.add_and_activate_connection(self, args[0], args[1], args[2])\n"
                      "get_object(ac).Set('org.freedesktop.NetworkManager.Connection.Active', 'State', dbus.UInt32(1))\n"
                      "ret = (conn, ac)");
  ASSERT_TRUE(mock_.ok()) << mock_.error();
  const std::string password = "Tr0ub4dor&3-secret";
  plat::LaunchSpec spec;
  spec.path = NETWORKSETUP;
  spec.args = {"-setairportnetwork", "wlan0", "home", password};
  // Filled by the process callbacks on another thread, so each access takes the mutex.
  std::string out;
  std::mutex m;
  plat::ProcessCallbacks cb;
  cb.onStdout = [&](const std::string& l) {
    std::lock_guard lock(m);
    out += l;
  };
  // Both streams go into one string, so a single search covers output and errors.
  cb.onStderr = cb.onStdout;
  auto p = plat::Process::startOnWorker(spec, cb);
  ASSERT_TRUE(p);
  std::vector<std::string> active;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // An active connection shows that the join has begun. The tool wipes the argument before it
  // opens the Wi-Fi backend, so by now the password must be gone.
  while ((active = mock_.activeConnections()).empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(active.size(), 1u);
  // The tool waits for the connection now; what any user sees of its command line:
  std::ifstream cmdline("/proc/" + std::to_string(p->pid()) + "/cmdline", std::ios::binary);
  std::stringstream seen;
  seen << cmdline.rdbuf();
  // These two must be found first: an empty or unreadable command line would pass the absence
  // checks below.
  EXPECT_NE(seen.str().find("-setairportnetwork"), std::string::npos);
  EXPECT_NE(seen.str().find("home"), std::string::npos);
  EXPECT_EQ(seen.str().find(password), std::string::npos);
  // The beginning is searched for as well, since a partly wiped password would pass the check for
  // the whole.
  EXPECT_EQ(seen.str().find("Tr0ub"), std::string::npos);

  // State 2 completes the activation, and the waiting tool can exit.
  mock_.setUint(active[0], kActive, "State", 2);
  ASSERT_TRUE(p->waitFor(std::chrono::seconds(60)));
  EXPECT_EQ(p->status()->code, 0);
  std::lock_guard lock(m);
  EXPECT_EQ(out.find(password), std::string::npos);
}

}  // namespace
