/*
 * Runs a private D-Bus daemon, an avahi-daemon and avahi-publish processes for tests, with
 * configuration and logs in one temporary folder. The constructor writes the configuration, starts
 * the bus, exports its address to this process and then starts the daemon; publishers come after
 * that through Publish. Spawn sends a child's output to a log file, and readiness is judged by
 * polling that log for a known text. Where the process may make namespaces, the daemon gets its
 * own network and run folder. The destructor stops the children and removes the folder.
 */
#include "avahi_fixture.h"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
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

// The constructor looks for the exact text use-ipv6=no to switch IPv6 on, so that line must stay
// as written: if it is missing, replace gets npos and throws.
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

constexpr const char* kAvahiRun = "/run/avahi-daemon";  // compiled into the daemon

// Whether this process may make network and mount namespaces (asked in a child).
bool canMakeNamespaces() {
  // Tried in a child so that this process keeps its own namespaces; _exit also skips the exit
  // handlers and buffers copied by fork.
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(::unshare(CLONE_NEWNET | CLONE_NEWNS) == 0 ? 0 : 1);
  int status = 0;
  return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// In a fresh child: a network namespace with lo up and a mount namespace in which the
// daemon's run folder is a private tmpfs. Only system calls: it runs between fork and exec.
bool enterOwnNamespaces() {
  if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) return false;
  // Private first, so that nothing mounted here reaches the machine's mount table.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  // The socket carries no traffic; it only gives ioctl a handle for the interface flags. A new
  // network namespace starts with lo down.
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ifreq lo{};
  std::memcpy(lo.ifr_name, "lo", 3);
  const bool up = ::ioctl(fd, SIOCGIFFLAGS, &lo) == 0 && ((lo.ifr_flags |= IFF_UP), ::ioctl(fd, SIOCSIFFLAGS, &lo) == 0);
  ::close(fd);
  if (!up) return false;
  ::mkdir(kAvahiRun, 0755);  // the mount point; the daemon would make it anyway
  // The fresh tmpfs hides the pid file of an avahi-daemon already running on the machine, so the
  // two do not collide.
  return ::mount("tmpfs", kAvahiRun, "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") == 0;
}

}  // namespace

AvahiFixture::AvahiFixture(Families families) {
  // The process id keeps parallel test programs apart; a folder left by an earlier process with
  // the same id is cleared first.
  folder_ = (std::filesystem::temp_directory_path() / ("dnssd-avahi-" + std::to_string(getpid()))).string();
  std::filesystem::remove_all(folder_);
  std::filesystem::create_directories(folder_);
  const std::string socket = folder_ + "/system_bus_socket";
  std::string bus = kBusConfig;
  bus.replace(bus.find("@SOCKET@"), 8, socket);
  std::ofstream(folder_ + "/dbus.conf") << bus;
  std::string avahiConfig = kAvahiConfig;
  if (families == Families::IPv4AndIPv6) avahiConfig.replace(avahiConfig.find("use-ipv6=no"), 11, "use-ipv6=yes");
  std::ofstream(folder_ + "/avahi-daemon.conf") << avahiConfig;
  const Namespace ns = canMakeNamespaces() ? Namespace::Own : Namespace::Shared;
  if (ns == Namespace::Shared && ::access("/run/avahi-daemon/pid", F_OK) == 0) {
    error_ = "another avahi-daemon holds /run/avahi-daemon/pid, and this test may not make namespaces";
    return;
  }
  // The socket file exists once bound, a moment before the daemon listens; the address is
  // printed only once it does.
  bus_ = Spawn("/usr/bin/dbus-daemon", {"--config-file=" + folder_ + "/dbus.conf", "--nofork", "--print-address=1"},
               folder_ + "/dbus.log");
  if (bus_ < 0 || !WaitForFile(folder_ + "/dbus.log", "unix:path=" + socket, 5000)) {
    error_ = "dbus-daemon did not start";
    return;
  }
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + socket).c_str(), 1);
  // Has to be set before StartDaemon, which reads it here and again on later restarts.
  ownNamespace_ = ns == Namespace::Own;
  ok_ = StartDaemon();
}

bool AvahiFixture::StartDaemon() {
  // Each start gets its own log, as the text of an earlier start would otherwise satisfy the wait
  // at once.
  const std::string log = folder_ + "/avahi-" + std::to_string(daemonStarts_++) + ".log";
  daemon_ = Spawn("/usr/sbin/avahi-daemon",
                  {"-f", folder_ + "/avahi-daemon.conf", "--no-drop-root", "--no-chroot", "--no-rlimits"}, log,
                  ownNamespace_ ? Namespace::Own : Namespace::Shared);
  if (daemon_ < 0 || !WaitForFile(log, "Server startup complete", 10000)) {
    error_ = "avahi-daemon did not start: " + readFile(log);
    return false;
  }
  return true;
}

bool AvahiFixture::RestartDaemon() {
  StopDaemon();
  return StartDaemon();
}

void AvahiFixture::StopDaemon() {
  Stop(daemon_);
  daemon_ = -1;
}

std::string AvahiFixture::PublisherLog(size_t index) const {
  return readFile(folder_ + "/publish-" + std::to_string(index) + ".log");
}

void AvahiFixture::StopPublisher(size_t index) {
  if (index >= publishers_.size()) return;
  Stop(publishers_[index]);
  publishers_[index] = -1;
}

bool AvahiFixture::WaitForPublished(size_t index, int count) {
  return WaitForFile(folder_ + "/publish-" + std::to_string(index) + ".log", "Established", 10000, count);
}

AvahiFixture::~AvahiFixture() {
  // Publishers go before the daemon and the daemon before its bus; the folder goes last, once the
  // children that write to it have been stopped.
  for (pid_t p : publishers_) Stop(p);
  Stop(daemon_);
  Stop(bus_);
  std::filesystem::remove_all(folder_);
}

bool AvahiFixture::Publish(const std::vector<std::string>& args) {
  // The log number equals the index the process gets below; a failed spawn adds no entry, so the
  // next call reuses the number.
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

pid_t AvahiFixture::Spawn(const std::string& path, const std::vector<std::string>& args, const std::string& log,
                          Namespace ns) {
  // Built before fork, so the child needs no allocation. The pointers borrow from path and args,
  // which stay alive until execv has used them.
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
    // A failure in the child is not visible in the returned pid: the caller sees a positive number
    // and learns of it when the expected text does not appear in the log.
    if (ns == Namespace::Own && !enterOwnNamespaces()) {
      static const char kFailed[] = "could not enter the test's own namespaces\n";
      (void)!::write(STDERR_FILENO, kFailed, sizeof kFailed - 1);
      ::_exit(126);
    }
    ::execv(path.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(out);
  return pid;
}

// Polls every 10 ms until text occurs count times, or until the file merely exists when text is
// empty. Only the sleeps are counted, so the real wait can exceed ms.
bool AvahiFixture::WaitForFile(const std::string& path, const std::string& text, int ms, int count) {
  auto occurrences = [&] {
    const std::string contents = readFile(path);
    int n = 0;
    for (size_t at = contents.find(text); at != std::string::npos && n < count; at = contents.find(text, at + 1)) ++n;
    return n;
  };
  for (int waited = 0; waited < ms; waited += 10) {
    if (std::filesystem::exists(path) && (text.empty() || occurrences() >= count)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

void AvahiFixture::Stop(pid_t pid) {
  // kill treats 0 as the caller's process group and -1 as every process it may signal, so unset
  // and stopped entries must end here.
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
