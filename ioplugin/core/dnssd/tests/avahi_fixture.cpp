#include "avahi_fixture.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace {

const char* kBusConfig = R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN" "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=@SOCKET@</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/> <allow own="*"/> <allow send_type="method_call"/> <allow send_type="signal"/>
    <allow send_requested_reply="true" send_type="method_return"/> <allow send_requested_reply="true" send_type="error"/>
    <allow receive_type="method_call"/> <allow receive_type="method_return"/> <allow receive_type="error"/> <allow receive_type="signal"/>
  </policy>
</busconfig>
)";

const char* kAvahiConfig = R"([server]
host-name=probehost
use-ipv4=yes
use-ipv6=no
allow-interfaces=lo
enable-dbus=yes
[wide-area]
enable-wide-area=no
[publish]
publish-hinfo=no
publish-workstation=no
)";

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

AvahiFixture::AvahiFixture() {
  folder_ = (std::filesystem::temp_directory_path() / ("dnssd-avahi-" + std::to_string(getpid()))).string();
  std::filesystem::remove_all(folder_);
  std::filesystem::create_directories(folder_);
  const std::string socket = folder_ + "/system_bus_socket";
  std::string bus = kBusConfig;
  bus.replace(bus.find("@SOCKET@"), 8, socket);
  std::ofstream(folder_ + "/dbus.conf") << bus;
  std::ofstream(folder_ + "/avahi-daemon.conf") << kAvahiConfig;
  if (::access("/run/avahi-daemon/pid", F_OK) == 0) {
    error_ = "another avahi-daemon holds /run/avahi-daemon/pid";
    return;
  }
  bus_ = Spawn("/usr/bin/dbus-daemon", {"--config-file=" + folder_ + "/dbus.conf", "--nofork"}, folder_ + "/dbus.log");
  if (bus_ < 0 || !WaitForFile(socket, "", 5000)) {
    error_ = "dbus-daemon did not start";
    return;
  }
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + socket).c_str(), 1);
  daemon_ = Spawn("/usr/sbin/avahi-daemon",
                  {"-f", folder_ + "/avahi-daemon.conf", "--no-drop-root", "--no-chroot", "--no-rlimits"},
                  folder_ + "/avahi.log");
  if (daemon_ < 0 || !WaitForFile(folder_ + "/avahi.log", "Server startup complete", 10000)) {
    error_ = "avahi-daemon did not start: " + readFile(folder_ + "/avahi.log");
    return;
  }
  ok_ = true;
}

AvahiFixture::~AvahiFixture() {
  for (pid_t p : publishers_) Stop(p);
  Stop(daemon_);
  Stop(bus_);
  std::filesystem::remove_all(folder_);
}

bool AvahiFixture::Publish(const std::vector<std::string>& args) {
  const std::string log = folder_ + "/publish-" + std::to_string(publishers_.size()) + ".log";
  const pid_t p = Spawn("/usr/bin/avahi-publish", args, log);
  if (p < 0) return false;
  publishers_.push_back(p);
  return true;
}

bool AvahiFixture::WaitForPublished() {
  // Each name is probed for about a second; they are probed together.
  for (size_t i = 0; i < publishers_.size(); ++i)
    if (!WaitForFile(folder_ + "/publish-" + std::to_string(i) + ".log", "Established", 10000)) return false;
  return true;
}

pid_t AvahiFixture::Spawn(const std::string& path, const std::vector<std::string>& args, const std::string& log) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (out < 0) return -1;
  // Started before any test thread, so fork is safe here; the children end with the test
  // program even when it dies without reaching the fixture's end.
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    ::dup2(out, STDOUT_FILENO);
    ::dup2(out, STDERR_FILENO);
    ::execv(path.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(out);
  return pid;
}

bool AvahiFixture::WaitForFile(const std::string& path, const std::string& text, int ms) {
  for (int waited = 0; waited < ms; waited += 10) {
    if (std::filesystem::exists(path) && (text.empty() || readFile(path).find(text) != std::string::npos)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

void AvahiFixture::Stop(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  int status = 0;
  for (int i = 0; i < 300; ++i) {  // 3 s, then by force
    if (::waitpid(pid, &status, WNOHANG) == pid) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
}
