// The restart request: the recording form notes it and nothing else; the product form asks
// logind, played here by python3-dbusmock's logind template on a private bus that stands in
// as the system bus.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "plat/session.h"
#include "plat/system.h"
#include "session_bus.h"

extern char** environ;

namespace {

TEST(SessionTest, RecordingFormNotesEachRequestInItsFile) {
  auto dir = plat::makeTempDirectory("session-test");
  ASSERT_TRUE(dir.ok());
  auto rec = std::make_shared<plat::session::RecordingBackend>(*dir + "/restart.record");
  plat::session::setBackend(rec);
  EXPECT_TRUE(plat::session::requestRestart().ok());
  // The second request shows that the record grows and is not replaced.
  EXPECT_TRUE(plat::session::requestRestart().ok());
  EXPECT_EQ(rec->restarts(), 2);
  auto text = plat::readFile(*dir + "/restart.record");
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, "restart\nrestart\n");
  // Drops the recording backend, so later code in this process does not write to the folder
  // removed next.
  plat::session::setBackend(nullptr);
  (void)plat::removeTree(*dir);
}

TEST(SessionTest, RecordingFormThatCannotWriteSaysSo) {
  // The folder does not exist, so the write fails; the error must reach the caller while the
  // request is still counted.
  plat::session::RecordingBackend rec("/nonexistent-folder-for-session-test/restart.record");
  auto r = rec.requestRestart();
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(rec.restarts(), 1);
}

// logind for the test: the mock and its bus both end with the object.
class LogindMock {
 public:
  // Starts the mock on a private bus and returns when it has taken logind's name; any failure on
  // the way leaves ok() false.
  LogindMock() {
    if (!bus_.ok()) return;
    const char* old = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
    if (old) saved_ = old, hadAddress_ = true;
    // Set before the spawn and before the client connects: the child inherits it through environ
    // and sd_bus_open_system reads it, so both meet on the private bus.
    setenv("DBUS_SYSTEM_BUS_ADDRESS", bus_.address().c_str(), 1);
    // Debian's interpreter: the python3 first on PATH may lack the module.
    const char* argv[] = {"/usr/bin/python3", "-m", "dbusmock", "--system", "--template", "logind", nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    int rc = posix_spawn(&pid_, argv[0], &fa, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) {
      pid_ = -1;
      return;
    }
    if (sd_bus_open_system(&client_) < 0) return;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // A started process is not yet a serving one, so the bus is asked every 20 ms, for up to 30
    // seconds, whether logind's name has an owner.
    while (std::chrono::steady_clock::now() < deadline) {
      sd_bus_error e = SD_BUS_ERROR_NULL;
      sd_bus_message* reply = nullptr;
      int has = 0;
      bool up = sd_bus_call_method(client_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                   "NameHasOwner", &e, &reply, "s", "org.freedesktop.login1") >= 0 &&
                sd_bus_message_read(reply, "b", &has) >= 0 && has;
      sd_bus_message_unref(reply);
      sd_bus_error_free(&e);
      if (up) {
        ok_ = true;
        return;
      }
      int st = 0;
      // The mock ended by itself, so waiting longer is pointless. waitpid has reaped it, and pid_
      // goes back to -1 so that the destructor does not signal a process that is gone.
      if (waitpid(pid_, &st, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  // The mock is stopped and reaped here, while its bus still runs; bus_ is a member and is
  // destroyed only after this body.
  ~LogindMock() {
    sd_bus_flush_close_unref(client_);
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int st = 0;
      while (waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
      }
    }
    if (hadAddress_) setenv("DBUS_SYSTEM_BUS_ADDRESS", saved_.c_str(), 1);
    else unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  }
  bool ok() const { return ok_; }
  // The interactive flag of every Reboot call the mock received.
  std::vector<bool> reboots() {
    std::vector<bool> out;
    sd_bus_error e = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    if (sd_bus_call_method(client_, "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.DBus.Mock",
                           "GetMethodCalls", &e, &reply, "s", "Reboot") >= 0 &&
        sd_bus_message_enter_container(reply, 'a', "(tav)") > 0) {
      while (sd_bus_message_enter_container(reply, 'r', "tav") > 0) {
        uint64_t when = 0;
        // Stays -1 when a call had no boolean first argument, which then counts as not
        // interactive.
        int interactive = -1;
        if (sd_bus_message_read(reply, "t", &when) >= 0 && sd_bus_message_enter_container(reply, 'a', "v") > 0) {
          if (sd_bus_message_enter_container(reply, 'v', "b") > 0) {
            (void)sd_bus_message_read(reply, "b", &interactive);
            sd_bus_message_exit_container(reply);
          }
          // sd-bus leaves a container only after it was read to its end, so further arguments are
          // skipped.
          while (sd_bus_message_skip(reply, "v") > 0) {
          }
          sd_bus_message_exit_container(reply);
        }
        out.push_back(interactive == 1);
        sd_bus_message_exit_container(reply);
      }
    }
    sd_bus_message_unref(reply);
    sd_bus_error_free(&e);
    return out;
  }

 private:
  ovtest::SessionBus bus_;
  sd_bus* client_ = nullptr;
  pid_t pid_ = -1;
  bool ok_ = false, hadAddress_ = false;
  std::string saved_;
};

TEST(SessionTest, ProductFormAsksLogindForAnInteractiveReboot) {
  LogindMock logind;
  ASSERT_TRUE(logind.ok());
  plat::session::LogindBackend product;
  ASSERT_TRUE(product.requestRestart().ok());
  // Exactly one call, with the flag true; a request sent twice or without interaction would fail
  // here.
  EXPECT_EQ(logind.reboots(), std::vector<bool>{true});
}

TEST(SessionTest, ProductFormWithoutLogindSaysSo) {
  // The connection itself works, so the error must come from the call and not from reaching the
  // bus.
  ovtest::SessionBus bus;  // a system bus on which nothing serves logind
  ASSERT_TRUE(bus.ok());
  const char* old = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
  // Copied, because setenv may invalidate the text that getenv returned; old then serves only to
  // tell whether the variable was set.
  std::string saved = old ? old : "";
  setenv("DBUS_SYSTEM_BUS_ADDRESS", bus.address().c_str(), 1);
  plat::session::LogindBackend product;
  auto r = product.requestRestart();
  // Restored before the checks, since a failed ASSERT returns at once and would leave the private
  // address behind.
  if (old) setenv("DBUS_SYSTEM_BUS_ADDRESS", saved.c_str(), 1);
  else unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  ASSERT_FALSE(r.ok());
  // "refused" belongs to the failed call; a failed connection has a different message.
  EXPECT_NE(r.error().message.find("refused"), std::string::npos) << r.error().message;
}

}  // namespace
