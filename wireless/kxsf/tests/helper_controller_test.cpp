// The helper tool's client with the real tool as a child (started through the scripted
// authority) on a socket in a private folder under a test system root.
#include <sys/stat.h>

#include "kxsf/authorization.h"
#include "plat/bundle.h"
#include "kxsf/helper_protocol.h"
#include "kxsf/network_setup_command.h"
#include "runner_fixture.h"

namespace {

using Reply = plat::security::ScriptedAuthority::Reply;

// The platform's job service, with what was asked of it recorded, and a greeting to swap in.
class RecordingJobs : public KXSFJobService {
 public:
  bool submit(const plat::Value& job, KXSFAuthorization& a) override {
    jobs.push_back(job.deepCopy());
    if (!start) return true;  // accepted, but nothing ever connects
    plat::Value j = job.deepCopy(plat::Mutability::Mutable);
    if (!greeting.empty()) j.get("ProgramArguments").replaceAt(2, plat::Value::string(greeting));
    return inner->submit(j, a);
  }
  void remove(const std::string& label) override {
    removed.push_back(label);
    inner->remove(label);
  }
  bool hasJob(const std::string& label) override { return !jobs.empty() && (!start || inner->hasJob(label)); }
  std::shared_ptr<KXSFJobService> inner = KXSFAuthorityJobService();
  std::vector<plat::Value> jobs;
  std::vector<std::string> removed;
  std::string greeting;
  bool start = true;
};

class KxsfHelperClient : public RunnerFixture {
 protected:
  void SetUp() override {
    RunnerFixture::SetUp();
    jobs_ = std::make_shared<RecordingJobs>();
  }
  // The tool is a real child: on a loaded machine it needs the long wait (about a second of
  // real time on the scaled clock); cases where nobody connects wait the short one.
  static constexpr std::chrono::milliseconds kToolStarts{60000};
  static constexpr std::chrono::milliseconds kNobodyComes{5000};
  std::unique_ptr<KXSFHelperController> controller(uid_t peer = ::getuid(),
                                                   std::chrono::milliseconds accept = kToolStarts) {
    KXSFHelperSettings s;
    s.toolPath = KXSF_HELPER_TOOL;
    s.expectedPeerUid = peer;
    s.acceptTimeout = accept;
    s.jobs = jobs_;
    return std::make_unique<KXSFHelperController>(authority_, s);
  }
  std::string socketPath() const { return root_ + std::string(kKXSFHelperSocketPath); }
  std::shared_ptr<RecordingJobs> jobs_;
};

TEST_F(KxsfHelperClient, ASessionRunsTheNetworkToolWordForWordAndEndsCleanly) {
  auto c = controller();
  ASSERT_TRUE(c->isInitialized());
  ASSERT_TRUE(c->create());
  // The job: our tool, the socket, the greeting and the uid the tool must find listening.
  ASSERT_EQ(jobs_->jobs.size(), 1u);
  const plat::Value& job = jobs_->jobs[0];
  EXPECT_EQ(job.get("Label").str(), "com.orvek.tool.KXSFHelperTool.plist");
  EXPECT_EQ(job.get("RunAtLoad").asBool(), true);
  EXPECT_EQ(job.get("Program").str(), KXSF_HELPER_TOOL);
  ASSERT_EQ(job.get("ProgramArguments").size(), 4u);
  EXPECT_EQ(job.get("ProgramArguments").at(1).str(), socketPath());
  EXPECT_EQ(job.get("ProgramArguments").at(2).str(), "SyncCommand");
  struct stat st{};
  ASSERT_EQ(::lstat(socketPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  answer("-setairportnetwork", {{"", 0}});
  answer("-getairportpower", {{"Wi-Fi Power (en1): On\n"}, {"\xff\xfe\n"}});
  const std::vector<std::string> words{"-setairportnetwork", "en1", "My \"Net\"; $(reboot) `id` it's", "p w;|&\\'"};
  std::vector<const char*> argv;
  for (auto& w : words) argv.push_back(w.c_str());
  argv.push_back(nullptr);
  std::optional<std::string> reply;
  EXPECT_EQ(c->executeWithPrivileges(tool().c_str(), argv.data(), nullptr), -1);
  EXPECT_EQ(c->executeWithPrivileges(tool().c_str(), argv.data(), &reply), 0);
  EXPECT_EQ(reply, "");  // empty output: one zero byte
  const char* power[] = {"-getairportpower", "en1", nullptr};
  EXPECT_EQ(c->executeWithPrivileges(tool().c_str(), power, &reply), 0);
  EXPECT_EQ(reply, "Wi-Fi Power (en1): On\n");
  EXPECT_EQ(c->executeWithPrivileges(tool().c_str(), power, &reply), -1);  // not UTF-8: the tool fails it
  EXPECT_FALSE(reply);
  const char* echo[] = {"hi", nullptr};
  EXPECT_EQ(c->executeWithPrivileges("/bin/echo", echo, &reply), -1);  // not a program the tool runs
  std::string huge(70000, 'x');
  const char* big[] = {huge.c_str(), nullptr};
  EXPECT_EQ(c->executeWithPrivileges(tool().c_str(), big, &reply), -1);  // too long: not sent
  EXPECT_EQ(c->executeWithPrivileges(tool().c_str(), power, &reply), -1);  // not UTF-8 again
  auto r = runs();
  ASSERT_EQ(r.size(), 4u);
  sim::Argv want{tool()};
  want.insert(want.end(), words.begin(), words.end());
  EXPECT_EQ(r[0], want);

  // The networksetup runner through the helper.
  auto shared = std::shared_ptr<KXSFHelperController>(std::move(c));
  KXSFNetworkSetupCommand cmd(std::make_shared<KXSFNetworkInterface>("en1"), authority_);
  cmd.SetAuthorization(shared);
  answer("-getairportpower", {{"Wi-Fi Power (en1): On\n"}});
  EXPECT_TRUE(cmd.IsAirPortPowerOn());

  shared->releaseAuthorization();
  EXPECT_FALSE(plat::pathExists(socketPath()));
  EXPECT_FALSE(shared->isCreated());
  EXPECT_EQ(shared->executeWithPrivileges(tool().c_str(), power, &reply), -1);
  for (int i = 0; i < 500 && jobs_->inner->hasJob("com.orvek.tool.KXSFHelperTool.plist"); ++i) plat::sleepFor(std::chrono::milliseconds(100));
  EXPECT_FALSE(jobs_->inner->hasJob("com.orvek.tool.KXSFHelperTool.plist"));  // the tool ended
}

TEST_F(KxsfHelperClient, SessionsThatCannotBeTrustedAreNotCreated) {
  struct Case {
    const char* what;
    Reply reply;
    std::string greeting;
    bool start;
    uid_t peer;
    size_t jobs;
  } cases[] = {
      {"the right refused", Reply::Refuse, "", true, ::getuid(), 0},
      {"a wrong greeting", Reply::Grant, "Wrong", true, ::getuid(), 1},
      {"a longer greeting", Reply::Grant, "SyncCommandX", true, ::getuid(), 1},
      {"another peer than expected", Reply::Grant, "", true, ::getuid() + 1, 1},
      {"nobody connects", Reply::Grant, "", false, ::getuid(), 1},
  };
  for (const auto& c : cases) {
    jobs_ = std::make_shared<RecordingJobs>();
    jobs_->greeting = c.greeting;
    jobs_->start = c.start;
    authority_->queue(c.reply);
    auto ctl = controller(c.peer, c.start ? kToolStarts : kNobodyComes);
    EXPECT_FALSE(ctl->create()) << c.what;
    EXPECT_FALSE(ctl->isCreated()) << c.what;
    EXPECT_LT(ctl->connection(), 0) << c.what;
    EXPECT_FALSE(plat::pathExists(socketPath())) << c.what;  // nothing left listening
    EXPECT_EQ(jobs_->jobs.size(), c.jobs) << c.what;
    if (c.jobs) {
      // The old job first, then the failed one.
      EXPECT_GE(jobs_->removed.size(), 1u) << c.what;
    }
  }
}

TEST_F(KxsfHelperClient, WithoutTheFixedFolderTheSocketGoesToTheUsersRuntimeFolder) {
  ASSERT_TRUE(plat::removeTree(root_ + "/private/tmp").ok());
  const std::string runtime = root_ + "/run-user";
  ASSERT_TRUE(plat::makeDirectories(runtime, 0700).ok());
  const char* old = std::getenv("XDG_RUNTIME_DIR");
  std::string saved = old ? old : "";
  ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  jobs_->start = false;
  EXPECT_FALSE(controller(::getuid(), kNobodyComes)->create());  // nobody connects
  if (old) ::setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
  else ::unsetenv("XDG_RUNTIME_DIR");
  ASSERT_EQ(jobs_->jobs.size(), 1u);
  EXPECT_EQ(jobs_->jobs[0].get("ProgramArguments").at(1).str(), runtime + "/com.orvek.tool.KXSFHelperTool.socket");
  EXPECT_FALSE(plat::pathExists(runtime + "/com.orvek.tool.KXSFHelperTool.socket"));
}

TEST_F(KxsfHelperClient, ASecondControllerIsInitialisedToo) {
  auto a = controller();
  auto b = controller();
  EXPECT_TRUE(a->isInitialized());
  EXPECT_TRUE(b->isInitialized());
  KXSFAuthorization base(authority_);
  std::optional<std::string> reply;
  const char* none[] = {nullptr};
  EXPECT_EQ(base.executeWithPrivileges(tool().c_str(), none, nullptr), kKXSFParamErr);
  EXPECT_EQ(a->executeWithPrivileges(tool().c_str(), none, nullptr), -1);
  EXPECT_EQ(a->select(-1, 1, 10), -1);
  EXPECT_EQ(a->select(0, 4, 10), -1);
}

TEST_F(KxsfHelperClient, AWaitOnAClosedDescriptorFailsAtOnceEvenWithoutATimeLimit) {
  auto c = controller();
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[1]);
  const int closed = fds[0];
  ::close(closed);
  // 0 means no time limit: a descriptor that never becomes ready must not keep us here.
  for (int key = 0; key <= 3; ++key) EXPECT_EQ(c->select(closed, key, 0), -1) << key;
  EXPECT_EQ(c->select(closed, 1, -5), -1);
}

TEST_F(KxsfHelperClient, WithDefaultSettingsTheToolIsFoundInTheLibraryBundle) {
  // The library's bundle is open, as it is in any process that uses the library.
  auto bundle = plat::Bundle::open(KXSF_BUNDLE_PATH);
  ASSERT_TRUE(bundle);
  EXPECT_EQ((*bundle)->identifier(), "com.orvek.marbelix.KXSF");
  KXSFHelperSettings s;  // no tool path
  s.expectedPeerUid = ::getuid();
  s.acceptTimeout = kToolStarts;
  s.jobs = jobs_;
  KXSFHelperController c(authority_, s);
  ASSERT_TRUE(c.create());
  ASSERT_EQ(jobs_->jobs.size(), 1u);
  EXPECT_EQ(jobs_->jobs[0].get("Program").str(), (*bundle)->path() + "/Contents/HelperTool/KXSFHelperTool");
  const char* args[] = {"-getairportpower", "wlan0", nullptr};
  std::optional<std::string> reply;
  EXPECT_EQ(c.executeWithPrivileges(tool().c_str(), args, &reply), 0);
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply, "Wi-Fi Power (wlan0): On\n");
  c.releaseAuthorization();
}

}  // namespace
