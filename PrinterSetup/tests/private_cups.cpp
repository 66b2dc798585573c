/*
 * Starts a cupsd of its own from configuration written into a temporary folder, drives it with the
 * command-line tools, and offers loopback TCP servers for jobs and web requests. The constructor
 * builds the whole tree before launching the server, then polls its socket; a failed step just
 * returns and leaves ready() false, so callers have to check that first. Queues are changed
 * through run(), while queue names and delivered jobs are read straight from the folders.
 * LoopbackSite owns a LoopbackSink but accepts on its descriptor from a thread instead of calling
 * take().
 */
#include "private_cups.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "plat/system.h"

namespace {

// The port field stays zero, which makes the kernel choose an unused port. getsockname reads the
// choice back, and the socket is closed so that cupsd can bind the number.
int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// A socket file alone is not enough: connect succeeds only when a server listens behind it, which
// makes this usable as the readiness test.
bool canConnect(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// Sorted because readdir promises no order, and usbJobs() depends on name order for job order. Dot
// names are skipped, and a folder that cannot be opened gives an empty list.
std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> out;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') out.emplace_back(e->d_name);
    ::closedir(d);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

bool PrivateCups::available() {
  return plat::isExecutableFile("/usr/sbin/cupsd") && plat::isExecutableFile("/usr/sbin/lpadmin") &&
         plat::isExecutableFile("/usr/bin/lpr") && plat::isExecutableFile("/usr/lib/cups/backend/socket");
}

PrivateCups::PrivateCups() {
  if (!available()) return;
  auto d = plat::makeTempDirectory("printer-setup-cups");
  if (!d.ok()) return;
  // Stored as soon as the folder exists, so the destructor removes it even when a later step
  // fails.
  dir_ = *d;
  // The backends run as lp: they must reach their folder and write the job folder.
  ::chmod(dir_.c_str(), 0755);
  // These must exist before any file is written, since an ofstream does not create folders.
  // queueNames() later reads /etc/ppd, and ppd() writes to /ppd.
  for (const char* sub : {"/etc/ppd", "/spool/tmp", "/cache", "/state", "/log", "/home", "/bin/backend", "/ppd"})
    (void)plat::makeDirectories(dir_ + sub, 0755);
  (void)plat::makeDirectories(dir_ + "/usb-out", 0755);
  ::chmod((dir_ + "/usb-out").c_str(), 01777);
  for (const char* sub : {"filter", "cgi-bin", "daemon", "monitor", "notifier", "driver"})
    (void)::symlink((std::string("/usr/lib/cups/") + sub).c_str(), (dir_ + "/bin/" + sub).c_str());
  // The backend folder is a real one with a link for each backend, so that a single name can be
  // replaced. The system's usb is left out because symlink fails on a name already taken.
  for (const std::string& b : entries("/usr/lib/cups/backend"))
    if (b != "usb") (void)::symlink(("/usr/lib/cups/backend/" + b).c_str(), (dir_ + "/bin/backend/" + b).c_str());
  (void)::symlink(OV_SIM_CUPS_USB_BACKEND, (dir_ + "/bin/backend/usb").c_str());
  // Names the folder from which usbJobs() collects the delivered jobs.
  std::ofstream(dir_ + "/bin/usb-sink") << "dir:" << dir_ << "/usb-out\n";
  socket_ = dir_ + "/cups.sock";
  // The temporary stream closes at the end of the statement, so the file is complete before cupsd
  // reads it.
  std::ofstream(dir_ + "/etc/cups-files.conf")
      << "ServerRoot " << dir_ << "/etc\nServerBin " << dir_ << "/bin\nRequestRoot " << dir_
      << "/spool\nTempDir " << dir_ << "/spool/tmp\nCacheDir " << dir_ << "/cache\nStateDir " << dir_
      << "/state\nAccessLog " << dir_ << "/log/access_log\nErrorLog " << dir_ << "/log/error_log\nPageLog "
      << dir_ << "/log/page_log\nPrintcap " << dir_ << "/printcap\nFileDevice Yes\nSystemGroup root\n"
      << "User lp\nGroup lp\n";
  // The default policy asks for no login, so lpadmin can add and delete queues without a password.
  // The second Listen must name the same socket that the constructor polls and run() hands to
  // clients.
  std::ofstream(dir_ + "/etc/cupsd.conf")
      << "LogLevel info\nListen 127.0.0.1:" << freePort() << "\nListen " << socket_
      << "\nBrowsing No\nBrowseLocalProtocols none\nWebInterface No\n"
      << "<Location />\n  Order allow,deny\n  Allow from 127.0.0.1\n  Allow from @LOCAL\n"
      << "</Location>\n<Policy default>\n  <Limit All>\n    Order deny,allow\n  </Limit>\n"
      << "</Policy>\n";
  plat::LaunchSpec spec;
  spec.path = "/usr/sbin/cupsd";
  // With -f the server stays in the foreground, so the process held in cupsd_ is the server itself
  // and the destructor's signals reach it.
  spec.args = {"-f", "-c", dir_ + "/etc/cupsd.conf", "-s", dir_ + "/etc/cups-files.conf"};
  auto p = plat::Process::startOnWorker(spec, {});
  if (!p.ok()) return;
  cupsd_.emplace(std::move(*p));
  for (int i = 0; i < 250 && !ready_; ++i) {  // about 5 s
    // A server that never answers leaves ready_ false but cupsd_ set, so it is still stopped at
    // the end.
    ready_ = canConnect(socket_);
    if (!ready_) ::usleep(20000);
  }
}

// The server is asked to stop and gets 10 s before it is killed. The folder goes last, because a
// running server still writes into it.
PrivateCups::~PrivateCups() {
  if (cupsd_) {
    cupsd_->kill(SIGTERM);
    if (!cupsd_->waitFor(std::chrono::seconds(10))) {
      cupsd_->kill(SIGKILL);
      cupsd_->waitFor(std::chrono::seconds(5));
    }
  }
  if (!dir_.empty()) (void)plat::removeTree(dir_);
}

// An error means the tool could not be started. A tool that ran and failed is still a result, with
// its exit status inside, so callers have to check both.
plat::Result<plat::RunOutput> PrivateCups::run(const std::string& path, std::vector<std::string> args) {
  plat::LaunchSpec spec;
  spec.path = path;
  spec.args = std::move(args);
  spec.env = {{"CUPS_SERVER", socket_}, {"HOME", dir_ + "/home"}};
  plat::RunOutput out;
  plat::ProcessCallbacks cb;
  // Capturing the local by reference works because waitFor() below keeps this function from
  // returning while the tool runs.
  cb.onStdoutData = [&out](std::string_view b) { out.out.append(b); };
  auto p = plat::Process::startOnWorker(spec, std::move(cb));
  if (!p.ok()) return p.error();
  p->waitFor();
  out.status = p->status().value_or(plat::ExitStatus{});
  return out;
}

std::string PrivateCups::ppd(const std::string& makeAndModel) {
  std::string name;
  // "KX-100" becomes KX_100.ppd. Names that differ only in punctuation share a file, and the later
  // call overwrites it. The cast is needed because isalnum is undefined for negative values.
  for (char c : makeAndModel) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  std::string path = dir_ + "/ppd/" + name + ".ppd";
  // The "-" in cupsFilter2 stands for no filter program. Page sizes are in points: 4x6 inches is
  // 4*72 by 6*72, or 288 by 432. The model goes in unescaped, so it must not contain a double
  // quote.
  std::ofstream(path) << "*PPD-Adobe: \"4.3\"\n*FormatVersion: \"4.3\"\n*FileVersion: \"1.0\"\n"
                      << "*LanguageVersion: English\n*LanguageEncoding: ISOLatin1\n*PCFileName: \"FIXTURE.PPD\"\n"
                      << "*Manufacturer: \"Orvek\"\n*Product: \"(Fixture)\"\n*ModelName: \"" << makeAndModel
                      << "\"\n*ShortNickName: \"" << makeAndModel << "\"\n*NickName: \"" << makeAndModel
                      << "\"\n*PSVersion: \"(3010.000) 0\"\n*LanguageLevel: \"3\"\n*ColorDevice: False\n"
                      << "*DefaultColorSpace: Gray\n*FileSystem: False\n*Throughput: \"1\"\n"
                      << "*cupsFilter2: \"application/pdf application/vnd.cups-raw 0 -\"\n"
                      << "*OpenUI *PageSize: PickOne\n*DefaultPageSize: Letter\n"
                      << "*PageSize Letter: \"<</PageSize[612 792]>>setpagedevice\"\n"
                      << "*PageSize 4x6: \"<</PageSize[288 432]>>setpagedevice\"\n*CloseUI: *PageSize\n"
                      << "*OpenUI *PageRegion: PickOne\n*DefaultPageRegion: Letter\n"
                      << "*PageRegion Letter: \"<</PageSize[612 792]>>setpagedevice\"\n"
                      << "*PageRegion 4x6: \"<</PageSize[288 432]>>setpagedevice\"\n*CloseUI: *PageRegion\n"
                      << "*DefaultImageableArea: Letter\n*ImageableArea Letter: \"0 0 612 792\"\n"
                      << "*ImageableArea 4x6: \"0 0 288 432\"\n*DefaultPaperDimension: Letter\n"
                      << "*PaperDimension Letter: \"612 792\"\n*PaperDimension 4x6: \"288 432\"\n";
  return path;
}

bool PrivateCups::addQueue(const std::string& name, const std::string& uri, const std::string& makeAndModel) {
  // After -p, the -E enables the queue and makes it accept jobs; placed before it, the option
  // would ask for encryption.
  auto r = run("/usr/sbin/lpadmin", {"-p", name, "-E", "-v", uri, "-P", ppd(makeAndModel)});
  return r.ok() && r->status.success();
}

bool PrivateCups::removeQueue(const std::string& name) {
  auto r = run("/usr/sbin/lpadmin", {"-x", name});
  return r.ok() && r->status.success();
}

// Read from the driver files the server keeps, so a queue without one is not listed. "A_USB.ppd"
// gives "A_USB", and the suffix test passes over backups such as "A_USB.ppd.O".
std::vector<std::string> PrivateCups::queueNames() {
  std::vector<std::string> out;
  for (const std::string& f : entries(dir_ + "/etc/ppd"))
    if (f.size() > 4 && f.compare(f.size() - 4, 4, ".ppd") == 0) out.push_back(f.substr(0, f.size() - 4));
  return out;
}

void PrivateCups::removeAllQueues() {
  for (const std::string& q : queueNames()) removeQueue(q);
}

std::vector<std::string> PrivateCups::usbJobs(size_t count) {
  std::vector<std::string> jobs;
  for (int i = 0; i < 500; ++i) {
    // Each round rebuilds the list, otherwise jobs seen earlier would be counted twice. With a
    // count of 0 the first look is returned without waiting.
    jobs.clear();
    for (const std::string& f : entries(dir_ + "/usb-out"))
      if (f.size() > 4 && f.compare(f.size() - 4, 4, ".prn") == 0) jobs.push_back(slurp(dir_ + "/usb-out/" + f));
    if (jobs.size() >= count) break;
    ::usleep(20000);
  }
  return jobs;
}

void PrivateCups::clearUsbJobs() {
  for (const std::string& f : entries(dir_ + "/usb-out")) ::unlink((dir_ + "/usb-out/" + f).c_str());
}

// On failure port_ stays 0, which callers can test. The backlog lets a client connect before
// take() is called.
LoopbackSink::LoopbackSink() {
  listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_, 4) != 0) return;
  ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
}

LoopbackSink::~LoopbackSink() {
  if (listen_ >= 0) ::close(listen_);
}

// No connection within 10 s gives nullopt; a client that connects and sends nothing gives an empty
// string. A client that falls silent for 10 s ends the reading with what has arrived.
std::optional<std::string> LoopbackSink::take() {
  pollfd p{listen_, POLLIN, 0};
  if (::poll(&p, 1, 10000) != 1) return std::nullopt;
  int c = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
  if (c < 0) return std::nullopt;
  std::string got;
  char buf[65536];
  for (int rounds = 0; rounds < 100000; ++rounds) {
    pollfd q{c, POLLIN, 0};
    if (::poll(&q, 1, 10000) != 1) break;
    ssize_t r = ::read(c, buf, sizeof buf);
    if (r <= 0) break;
    got.append(buf, static_cast<size_t>(r));
  }
  ::close(c);
  return got;
}

LoopbackSite::LoopbackSite() {
  thread_ = std::thread([this] {
    for (int rounds = 0; rounds < 10000 && !stop_; ++rounds) {
      pollfd p{sink_.listen_, POLLIN, 0};
      // The short wait lets the loop notice stop_ within about 20 ms when no client comes.
      if (::poll(&p, 1, 20) != 1) continue;
      int c = ::accept4(sink_.listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      char buf[4096];
      pollfd q{c, POLLIN, 0};
      // The request is read before the reply, because closing a socket with unread input can reset
      // the connection and lose the answer.
      if (::poll(&q, 1, 2000) == 1) (void)::read(c, buf, sizeof buf);
      const char reply[] = "HTTP/1.0 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      (void)::write(c, reply, sizeof reply - 1);
      ::close(c);
    }
  });
}

LoopbackSite::~LoopbackSite() {
  // The flag comes before the join, or the join would wait for the loop's rounds to run out. The
  // sink closes its descriptor only after this body, when the thread no longer uses it.
  stop_ = true;
  thread_.join();
}
