// Virtual links are not wired services: a bridge, a veth pair, a VXLAN and a tunnel in a network
// namespace this test makes (and removes), looked at from inside it with sysfs mounted there.
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <sstream>

#include "plat/process.h"
#include "plat/system.h"

namespace {

// Gives the first executable candidate, or an empty string, which leaves the Namespace object not
// ok and makes the test skip.
std::string ipTool() {
  for (const char* p : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"})
    if (plat::isExecutableFile(p)) return p;
  return {};
}

// Owns one named network namespace for its lifetime. The destructor deletes it only if the
// constructor managed to add it, so a failed start leaves nothing to undo.
class Namespace {
 public:
  // The process id keeps test runs going on at the same time from using the same name. Both
  // strings must be set before the body calls run().
  Namespace() : name_("ovkxsf" + std::to_string(::getpid())), ip_(ipTool()) {
    ok_ = !ip_.empty() && run({"netns", "add", name_});
  }
  ~Namespace() {
    if (ok_) run({"netns", "delete", name_});
  }
  bool ok() const { return ok_; }
  bool run(std::vector<std::string> args) {
    plat::LaunchSpec spec;
    spec.path = ip_;
    spec.args = std::move(args);
    auto r = plat::runAndWait(spec, std::chrono::seconds(20));
    // Failing to launch and exiting with an error both count as failure. The message kept for
    // last() is the tool's error output in the second case and the launch error in the first.
    if (!r || !r->status.success()) {
      last_ = r ? r->err : r.error().message;
      return false;
    }
    return true;
  }
  // ip -n NAME ...
  bool in(std::vector<std::string> args) {
    args.insert(args.begin(), {"-n", name_});
    return run(std::move(args));
  }
  // A program run inside, with /sys showing this namespace's links.
  plat::Result<plat::RunOutput> exec(const std::string& program, std::vector<std::pair<std::string, std::string>> env) {
    plat::LaunchSpec spec;
    spec.path = ip_;
    spec.args = {"netns", "exec", name_, program};
    spec.env = std::move(env);
    return plat::runAndWait(spec, std::chrono::seconds(60));
  }
  const std::string& last() const { return last_; }

 private:
  std::string name_, ip_, last_;
  bool ok_ = false;
};

TEST(VirtualDevices, AreNotWiredServices) {
  if (::geteuid() != 0) GTEST_SKIP() << "making a network namespace needs root";
  Namespace ns;
  if (!ns.ok()) GTEST_SKIP() << "no network namespaces here: " << ns.last();
  // The name is held apart from the arguments because its place in them differs between link
  // types.
  struct Link {
    std::vector<std::string> add;
    const char* name;
    const char* address;
  } links[] = {
      {{"link", "add", "br0", "type", "bridge"}, "br0", "10.213.0.1/24"},
      {{"link", "add", "ve0", "type", "veth", "peer", "name", "ve1"}, "ve0", "10.213.1.1/24"},
      {{"link", "add", "vx0", "type", "vxlan", "id", "42", "dstport", "4789"}, "vx0", "10.213.2.1/24"},
      {{"tuntap", "add", "mode", "tun", "name", "tn0"}, "tn0", "10.213.4.1/24"},
      // The Wi-Fi interface of the scripted world below (the kernel here has no radios).
      {{"link", "add", "wlan0", "type", "bridge"}, "wlan0", "10.213.3.2/24"},
  };
  for (const auto& l : links) {
    ASSERT_TRUE(ns.in(l.add)) << ns.last();
    ASSERT_TRUE(ns.in({"addr", "add", l.address, "dev", l.name})) << ns.last();
    ASSERT_TRUE(ns.in({"link", "set", l.name, "up"})) << ns.last();
  }
  // A veth end has carrier only while its peer is up too, so ve1 is raised although it gets no
  // address.
  ASSERT_TRUE(ns.in({"link", "set", "ve1", "up"})) << ns.last();

  auto out = ns.exec(KXSF_SERVICE_PROBE, {{"OV_WIFI_SCRIPT", WIFI_WORLD}});
  ASSERT_TRUE(out) << out.error().message;
  ASSERT_TRUE(out->status.success()) << out->err;
  std::map<std::string, std::string> seen;
  std::istringstream lines(out->out);
  // The probe prints three fields for a link, so "br0 Other 1" is stored as "Other enabled" under
  // br0.
  std::string name, type;
  int enabled = 0;
  while (lines >> name >> type >> enabled) seen[name] = type + (enabled ? " enabled" : "");
  // Looking up a link the probe did not report gives an empty string, so a missing link fails here
  // as well.
  EXPECT_EQ(seen["br0"], "Other enabled");
  EXPECT_EQ(seen["ve0"], "Other enabled");
  EXPECT_EQ(seen["vx0"], "Other enabled");
  EXPECT_EQ(seen["tn0"], "Other enabled");
  EXPECT_EQ(seen["wlan0"], "IEEE80211 enabled");
  // This also covers reported links that are not checked by name above, such as ve1.
  for (const auto& [n, t] : seen) EXPECT_EQ(t.find("Ethernet"), std::string::npos) << n;
}

}  // namespace
