// The real tool as a child, against a listener of ours on a socket in a private folder under a
// test system root; the network tool it may run is the stand-in, which records its argv.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>

#include "kxsf/helper_protocol.h"
#include "plat/process.h"
#include "plat/system.h"
#include "sim/argv_record.h"

namespace {

class HelperToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = plat::makeTempDirectory("helpertool").value();
    ASSERT_TRUE(plat::makeDirectories(root_ + "/usr/sbin").ok());
    ASSERT_EQ(::symlink(OV_SIM_NETWORKSETUP, (root_ + "/usr/sbin/networksetup").c_str()), 0);
    ASSERT_TRUE(plat::makeDirectories(root_ + "/private/tmp", 0700).ok());
    socketPath_ = root_ + "/private/tmp/tool.socket";
    networksetup_ = root_ + "/usr/sbin/networksetup";
  }
  void TearDown() override {
    // Closed before the wait below: a tool idle between requests has no time-out and leaves only
    // when its peer hangs up.
    if (conn_ >= 0) ::close(conn_);
    if (listen_ >= 0) ::close(listen_);
    if (tool_) {
      EXPECT_TRUE(tool_->waitFor(std::chrono::seconds(10)));
    }
    (void)plat::removeTree(root_);
  }

  void listenOn(const std::string& path) {
    listen_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    ASSERT_LT(path.size(), sizeof a.sun_path);
    std::memcpy(a.sun_path, path.data(), path.size());
    ASSERT_EQ(::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
    ASSERT_EQ(::listen(listen_, 5), 0);
  }
  void startTool(std::vector<std::string> args, std::string clock = "real") {
    // The environment points the tool at the test's root and picks its clock; "scaled:600"
    // shortens its time-outs 600-fold.
    plat::LaunchSpec spec{KXSF_HELPER_TOOL, std::move(args), {{"OV_SYSTEM_ROOT", root_}, {"OV_CLOCK", clock}}, {}, {}};
    auto p = plat::Process::startOnWorker(spec, {});
    ASSERT_TRUE(p.ok());
    tool_ = *p;
  }
  // Listens, starts the tool expecting our uid, accepts it and reads its greeting.
  void connect(std::string clock = "real") {
    listenOn(socketPath_);
    startTool({socketPath_, "SyncCommand", std::to_string(::getuid())}, std::move(clock));
    ASSERT_TRUE(accept(std::chrono::seconds(10)));
    // The limit of 24 is above the 12 bytes expected, so extra bytes sent with the greeting would
    // fail the comparison.
    std::string g = readSome(24);
    ASSERT_EQ(g, std::string("SyncCommand\0", 12));
  }
  // False when nobody connects within the wait, which lets a test also check that the tool stayed
  // away.
  bool accept(std::chrono::milliseconds wait) {
    pollfd p{listen_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) != 1) return false;
    conn_ = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    return conn_ >= 0;
  }
  // Does a single read and returns what has arrived: empty at end of stream, "<timeout>" after 10
  // seconds of silence.
  std::string readSome(size_t max) {
    std::string s(max, '\0');
    pollfd p{conn_, POLLIN, 0};
    if (::poll(&p, 1, 10000) != 1) return "<timeout>";
    ssize_t n = ::recv(conn_, s.data(), max, 0);
    s.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return s;
  }
  bool readExactly(void* out, size_t n) {
    char* c = static_cast<char*>(out);
    while (n) {
      pollfd p{conn_, POLLIN, 0};
      if (::poll(&p, 1, 10000) != 1) return false;
      ssize_t r = ::recv(conn_, c, n, 0);
      if (r <= 0) return false;
      c += r;
      n -= static_cast<size_t>(r);
    }
    return true;
  }
  // A given length overwrites only the header's length field, so a packet can announce a payload
  // that is not sent with it.
  void send(int32_t status, int32_t command, std::string_view payload, std::optional<int32_t> length = {}) {
    auto packet = KXSFEncodeHelperPacket(status, command, payload);
    if (length) {
      _KXSFHelperPacketHeader h{status, command, *length};
      KXSFEncodeHelperHeader(h, packet.data());
    }
    ASSERT_EQ(::send(conn_, packet.data(), packet.size(), MSG_NOSIGNAL), static_cast<ssize_t>(packet.size()));
  }
  struct Reply {
    _KXSFHelperPacketHeader header;
    std::string payload;
  };
  std::optional<Reply> reply() {
    uint8_t raw[12];
    if (!readExactly(raw, 12)) return std::nullopt;
    Reply r{*KXSFDecodeHelperHeader(raw), {}};
    // A negative length is taken as no payload; the header is still returned for the test to
    // compare.
    r.payload.resize(static_cast<size_t>(std::max(r.header.length, 0)));
    if (!readExactly(r.payload.data(), r.payload.size())) return std::nullopt;
    return r;
  }
  // True only for an orderly close. A stray byte, a reset connection or 10 seconds of silence
  // gives false.
  bool endOfStream() {
    char c;
    pollfd p{conn_, POLLIN, 0};
    if (::poll(&p, 1, 10000) != 1) return false;
    return ::recv(conn_, &c, 1, 0) == 0;
  }
  // Puts the allowed program first, quotes the words in the protocol's form and adds the zero that
  // must end a command line.
  std::string line(std::vector<std::string> args) {
    args.insert(args.begin(), networksetup_);
    std::string l = KXSFJoinCommandLine(args);
    l.push_back('\0');
    return l;
  }
  std::vector<sim::Argv> runs() { return sim::readArgvRecords(root_ + "/var/sim/networksetup/argv.record"); }

  std::string root_, socketPath_, networksetup_;
  int listen_ = -1, conn_ = -1;
  std::optional<plat::Process> tool_;
};

// Sends good and refused requests over one connection. Each refusal must be answered with -1 and
// leave the stream in step, or the reply to the next case would not match.
TEST_F(HelperToolTest, ServesRequestsInOrderUntilTheEndPacket) {
  connect();
  struct Case {
    int32_t command;
    std::string payload;
    _KXSFHelperPacketHeader want;
    // The wanted header lists status, command and payload length. "Wi-Fi Power (en1): On" and its
    // newline make 22 characters, and the closing zero makes 23.
    std::string wantPayload;
  } cases[] = {
      {2, line({"-getairportpower", "en1"}), {0, 2, 23}, std::string("Wi-Fi Power (en1): On\n\0", 23)},
      {2, line({"-setdhcp", "Wi-Fi"}), {0, 2, 1}, std::string("\0", 1)},  // empty output
      {2, "", {-1, 2, 0}, ""},                                              // no payload
      {7, line({"-setdhcp", "Wi-Fi"}), {-1, 7, 0}, ""},                    // unknown command, payload dropped
      {2, line({"-setdhcp", "x"}).substr(0, 10), {-1, 2, 0}, ""},          // no terminating zero
      {2, KXSFJoinCommandLine({"/bin/echo", "hi"}) + '\0', {-1, 2, 0}, ""},  // not on the allow-list
      {2, "'" + networksetup_ + "' -setdhcp;id" + '\0', {-1, 2, 0}, ""},     // not our quoted form
      {2, line({"$(id)"}), {0, 2, 1}, std::string("\0", 1)},
  };
  for (const auto& c : cases) {
    send(0, c.command, c.payload);
    auto r = reply();
    ASSERT_TRUE(r) << c.payload;
    EXPECT_EQ(r->header, c.want) << c.payload;
    EXPECT_EQ(r->payload, c.wantPayload) << c.payload;
  }
  send(0, 1, "");
  EXPECT_TRUE(endOfStream());
  ASSERT_TRUE(tool_->waitFor(std::chrono::seconds(10)));
  EXPECT_TRUE(tool_->status()->success());
  auto r = runs();
  ASSERT_EQ(r.size(), 3u);  // only the allowed program ran, and only for well-formed lines
  // The shell syntax arrives as a literal argument, since no shell takes part.
  EXPECT_EQ(r[2], (sim::Argv{networksetup_, "$(id)"}));
}

// Quotes, spaces, dollar signs, backquotes and a trailing backslash must survive the join here and
// the split in the tool, each word staying a single argument.
TEST_F(HelperToolTest, HostileWordsReachTheProgramOneEach) {
  connect();
  sim::Argv words{"-setairportnetwork", "en1", "My Net \"5G\"; $(reboot) `id` it's", "pa$$ w;rd\\"};
  send(0, 2, line(words));
  auto r = reply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->header.status, 0);
  send(0, 1, "");
  // No wait is needed: the tool replies only after the program has ended, so its record is already
  // written.
  auto rec = runs();
  ASSERT_EQ(rec.size(), 1u);
  words.insert(words.begin(), networksetup_);
  EXPECT_EQ(rec[0], words);
}

TEST_F(HelperToolTest, TheLargestRequestIsServedAndALargerOneEndsTheSession) {
  connect();
  std::string l = line({"-setdhcp", ""});
  // The line with an empty argument measures the fixed part, and the x's fill up the rest. The
  // 65524 bytes and the 12-byte header make 65536 in all.
  std::string big = line({"-setdhcp", std::string(65524 - l.size(), 'x')});
  ASSERT_EQ(big.size(), 65524u);
  send(0, 2, big);
  auto r = reply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->header, (_KXSFHelperPacketHeader{0, 2, 1}));
  // One byte more: no reply, the tool hangs up without reading it.
  send(0, 2, "", 65525);
  EXPECT_TRUE(endOfStream());
}

// The tool's clock runs 600 times fast: its 30 s idle limit is 50 ms here.
TEST_F(HelperToolTest, ARequestThatStallsHalfWayEndsTheSession) {
  const std::string full = [] {
    auto p = KXSFEncodeHelperPacket(0, 2, std::string("x\0", 2));
    // The packet has 14 bytes: a 12-byte header and a payload of 2. Sending 6 stops inside the
    // header, and sending 13 leaves one payload byte missing.
    return std::string(p.begin(), p.end());
  }();
  struct Case {
    const char* what;
    size_t sent;
  } cases[] = {{"half a header", 6}, {"a header and half its payload", 13}};
  for (const auto& c : cases) {
    connect("scaled:600");
    ASSERT_EQ(::send(conn_, full.data(), c.sent, MSG_NOSIGNAL), static_cast<ssize_t>(c.sent));
    EXPECT_TRUE(endOfStream()) << c.what;
    // Our end is still open here, so the tool must have ended by its own time-out and not because
    // we hung up.
    ASSERT_TRUE(tool_->waitFor(std::chrono::seconds(10)));
    EXPECT_TRUE(tool_->status()->success());
    ::close(conn_);
    ::close(listen_);
    // SetUp does not run again between the cases, so the sockets and the path are cleared by hand:
    // bind fails on a path that exists, and TearDown must not close these descriptors again.
    conn_ = listen_ = -1;
    ::unlink(socketPath_.c_str());
  }
}

TEST_F(HelperToolTest, AnIdleSessionBetweenRequestsStaysOpen) {
  connect("scaled:600");
  ::usleep(150 * 1000);  // three idle limits of the tool's clock
  // A run request without a payload is refused with -1, but any answer at all shows that the
  // session outlived the pause.
  send(0, 2, "", 0);
  auto r = reply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->header, (_KXSFHelperPacketHeader{-1, 2, 0}));
  send(0, 1, "");
  EXPECT_TRUE(endOfStream());
}

// A listener in a child of its own, as nobody when we are root (root is always trusted):
// exits 0 when the tool hung up without a greeting, 1 when it was greeted, 2 on no connection.
pid_t listenInChild(const std::string& path) {
  pid_t pid = ::fork();
  if (pid != 0) return pid;
  // The group is changed first, because after setuid the process no longer has the right to change
  // it. Exit codes 3 and 4 mark a failed set-up, apart from the results the test looks for.
  if (::getuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
  int l = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path, path.data(), path.size());
  if (::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(l, 1) != 0) ::_exit(4);
  pollfd p{l, POLLIN, 0};
  if (::poll(&p, 1, 10000) != 1) ::_exit(2);
  int c = ::accept(l, nullptr, nullptr);
  pollfd q{c, POLLIN, 0};
  // Poll also wakes when the tool closes the connection; the read below then returns 0, which
  // means no greeting came.
  if (::poll(&q, 1, 10000) != 1) ::_exit(2);
  char buf[32];
  ::_exit(::recv(c, buf, sizeof buf, 0) == 0 ? 0 : 1);
}

// Gives -1 for a child killed by a signal, which matches neither wanted result.
int childResult(pid_t pid) {
  int st = 0;
  if (::waitpid(pid, &st, 0) != pid || !WIFEXITED(st)) return -1;
  return WEXITSTATUS(st);
}

// Must make the same choice as listenInChild, since the test passes this uid to the tool as the
// listener's.
uid_t listenerUid() { return ::getuid() == 0 ? 65534 : ::getuid(); }

// Covers both ways of accepting a listener: by the uid given at launch and, without one, by the
// owner and mode of the socket's folder.
TEST_F(HelperToolTest, OnlyTheExpectedListenerIsGreeted) {
  const std::string dir = root_ + "/shared";
  ASSERT_TRUE(plat::makeDirectories(dir, 0755).ok());
  // The child binds after giving up root, so it must own the folder; a group of -1 leaves the
  // group as it is. The 0755 on the root below lets that child pass through to it.
  ASSERT_EQ(::chown(dir.c_str(), listenerUid(), static_cast<gid_t>(-1)), 0);
  ASSERT_EQ(::chmod(dir.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(root_.c_str(), 0755), 0);
  struct Case {
    const char* what;
    mode_t dirMode;
    std::optional<uid_t> expected;
    int want;
  } cases[] = {
      {"the uid given at launch", 0700, listenerUid(), 1},
      {"another uid than given", 0700, listenerUid() + 1, 0},
      {"the owner of a private socket", 0700, std::nullopt, 1},
      {"the owner of a socket in a shared folder", 01777, std::nullopt, 0},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(::chmod(dir.c_str(), c.dirMode), 0);
    const std::string path = dir + "/s";
    ::unlink(path.c_str());
    pid_t child = listenInChild(path);
    // The child binds in its own time, while the tool tries to connect only once. This waits up to
    // 200 times 5 ms, one second, for the path to appear.
    for (int i = 0; i < 200 && !plat::pathExists(path); ++i) ::usleep(5000);
    std::vector<std::string> args{path, "SyncCommand"};
    if (c.expected) args.push_back(std::to_string(*c.expected));
    startTool(args);
    EXPECT_EQ(childResult(child), c.want) << c.what;
    ASSERT_TRUE(tool_->waitFor(std::chrono::seconds(10)));
  }
}

TEST_F(HelperToolTest, BadArgumentsEndTheToolQuietly) {
  // The slash and the filler bring the path to exactly 104 characters, which is over the tool's
  // limit.
  std::string longPath = root_ + "/" + std::string(104 - root_.size() - 1, 's');
  ASSERT_EQ(longPath.size(), 104u);
  struct Case {
    std::vector<std::string> args;
  } cases[] = {{{}}, {{socketPath_}}, {{longPath, "SyncCommand"}}, {{socketPath_, "SyncCommand", "12x"}}};
  // One listener stays up for all the cases, so a connection made in spite of bad arguments would
  // be queued and seen by accept, even after the tool has ended.
  listenOn(socketPath_);
  for (const auto& c : cases) {
    startTool(c.args);
    ASSERT_TRUE(tool_->waitFor(std::chrono::seconds(10)));
    EXPECT_TRUE(tool_->status()->success());
    EXPECT_FALSE(accept(std::chrono::milliseconds(50)));
  }
}

}  // namespace
