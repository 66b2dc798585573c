/*
 * Starts a private bus and a Python child that serves the NetworkManager name on it, then drives
 * that child with blocking D-Bus calls. The constructor points the environment at the bus, spawns
 * the child, opens client_ and polls until the name has an owner; the other calls need ok() to be
 * true after it. Setup and control calls go to the mock interface of one main object, while the
 * getters read properties from the object asked. A failed call goes to fail(), which lowers ok_
 * and keeps the first message, so a test may make several calls and check once. The two connection
 * lists are the exception: they come back empty.
 */
#include "nm_mock.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "session_bus.h"

// POSIX leaves this declaration to the program. The spawn below passes it on, so the child sees
// what setenv changed before it.
extern char** environ;

namespace ovtest {
namespace {

constexpr const char* kName = "org.freedesktop.NetworkManager";
// The object that takes the mock's control calls. Only replaceMethod sends its call to another
// path.
constexpr const char* kMain = "/org/freedesktop";
constexpr const char* kMock = "org.freedesktop.DBus.Mock";
constexpr const char* kProps = "org.freedesktop.DBus.Properties";

// Frees the error's strings on every way out of a scope. Text such as e.message belongs to the
// error, so it has to be copied before the scope ends, as the callers do by building a
// std::string.
struct Err {
  sd_bus_error e = SD_BUS_ERROR_NULL;
  ~Err() { sd_bus_error_free(&e); }
};
// Holds one reference to a message. Strings read from a message point into it and die with it, so
// results are copied out while the Msg still lives. Unref accepts null, which covers a call that
// gave no reply.
struct Msg {
  sd_bus_message* m = nullptr;
  ~Msg() { sd_bus_message_unref(m); }
};

}  // namespace

// Each early return leaves ok_ false and an error set. The order matters: the address is set
// before the spawn and before client_ is opened, because both the child and sd_bus_open_system
// take the bus from the environment.
NetworkManagerMock::NetworkManagerMock() : bus_(std::make_unique<SessionBus>()) {
  if (!bus_->ok()) { fail("bus: " + bus_->error()); return; }
  // The old value is copied before setenv, which may invalidate the pointer from getenv. The flag
  // keeps "was unset" apart from "was set but empty", so the destructor can choose between setenv
  // and unsetenv.
  const char* old = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
  hadAddress_ = old != nullptr;
  if (old) savedAddress_ = old;
  setenv("DBUS_SYSTEM_BUS_ADDRESS", bus_->address().c_str(), 1);
  // Debian's interpreter: the python3 first on PATH may lack the module.
  const char* argv[] = {"/usr/bin/python3", "-m", "dbusmock", "--system", "--template", OV_NM_TEMPLATE, nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Only input and output go to /dev/null. Standard error stays inherited, so a Python traceback
  // still shows in the test's output.
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  // posix_spawn returns the error number itself and need not set errno, so the message is made
  // from rc.
  int rc = posix_spawn(&mock_, argv[0], &fa, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    // The pid is not specified after a failed spawn. With -1 the destructor signals nobody.
    mock_ = -1;
    { fail(std::string("cannot start the NetworkManager mock: ") + std::strerror(rc)); return; }
  }
  if (sd_bus_open_system(&client_) < 0) { fail("cannot reach the test bus"); return; }
  // The mock owns its name once it serves; a bounded wait for that.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // A running process is not yet a serving one, so the bus is asked every 20 ms whether the name
  // has an owner. With the 30 second limit that is at most about 1500 rounds. Err and Msg live
  // inside the loop so that each round frees its own reply.
  while (std::chrono::steady_clock::now() < deadline) {
    Err err;
    Msg reply;
    // sd-bus stores a "b" value as an int; a C++ bool would be too small for the write.
    int has = 0;
    if (sd_bus_call_method(client_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                           "NameHasOwner", &err.e, &reply.m, "s", kName) >= 0 &&
        sd_bus_message_read(reply.m, "b", &has) >= 0 && has) {
      ok_ = true;
      return;
    }
    int st = 0;
    // Ends the wait early when the child has died, for example because the Python module is
    // missing. WNOHANG makes this return 0 while the child still runs.
    if (waitpid(mock_, &st, WNOHANG) == mock_) {
      // This waitpid has reaped the child, so its pid may be given to another process. Forgetting
      // it keeps the destructor from sending that process a signal.
      mock_ = -1;
      { fail("the NetworkManager mock ended at start"); return; }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  fail("the NetworkManager mock did not come up");
}

// The client leaves first, then the child is ended, and bus_ goes last as a member, after this
// body. The mock therefore has its bus until it has exited.
NetworkManagerMock::~NetworkManagerMock() {
  sd_bus_flush_close_unref(client_);
  if (mock_ > 0) {
    kill(mock_, SIGTERM);
    int st = 0;
    // Waits until the child is gone, so no zombie is left. A signal may interrupt the wait, which
    // is then taken up again.
    while (waitpid(mock_, &st, 0) < 0 && errno == EINTR) {
    }
  }
  if (hadAddress_) setenv("DBUS_SYSTEM_BUS_ADDRESS", savedAddress_.c_str(), 1);
  else unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}

const std::string& NetworkManagerMock::address() const { return bus_->address(); }

// Later failures are often the result of the first, so only the first text is kept. Nothing sets
// ok_ back to true after the constructor.
void NetworkManagerMock::fail(const std::string& what) {
  ok_ = false;
  if (error_.empty()) error_ = what;
}

// Reads one string argument, whatever it means: callers use it for object paths and for settings
// text alike. The type is "s", not "o", so a reply typed as an object path would not be read. The
// copy outlives the reply.
static std::string readPath(sd_bus_message* m) {
  const char* p = nullptr;
  if (sd_bus_message_read(m, "s", &p) < 0 || !p) return {};
  return p;
}

// Returns what the mock answers, or an empty string on failure. fail() returns void, so the return
// statement uses the comma operator to report and yield the empty string at once; the methods
// below do the same.
std::string NetworkManagerMock::addWifiDevice(const std::string& name, const std::string& iface, int state) {
  Err err;
  Msg reply;
  if (sd_bus_call_method(client_, kName, kMain, kMock, "AddWiFiDevice", &err.e, &reply.m, "ssi", name.c_str(),
                         iface.c_str(), state) < 0)
    return fail(std::string("AddWiFiDevice: ") + (err.e.message ? err.e.message : "")), std::string();
  return readPath(reply.m);
}

std::string NetworkManagerMock::addEthernetDevice(const std::string& name, const std::string& iface, int state) {
  Err err;
  Msg reply;
  if (sd_bus_call_method(client_, kName, kMain, kMock, "AddEthernetDevice", &err.e, &reply.m, "ssi", name.c_str(),
                         iface.c_str(), state) < 0)
    return fail("AddEthernetDevice"), std::string();
  return readPath(reply.m);
}

std::string NetworkManagerMock::addAccessPoint(const std::string& device, const std::string& name,
                                               const std::string& ssid, const std::string& bssid, uint32_t frequency,
                                               uint8_t strength, uint32_t security, uint32_t mode) {
  Err err;
  Msg reply;
  // The arguments follow the signature, not the C++ parameter list: mode comes before frequency,
  // and a fixed 54000 stands between frequency and strength. They are variadic, so the compiler
  // does not catch a swap. The uint8_t strength is promoted to int, which is what "y" expects.
  if (sd_bus_call_method(client_, kName, kMain, kMock, "AddAccessPoint", &err.e, &reply.m, "ssssuuuyu",
                         device.c_str(), name.c_str(), ssid.c_str(), bssid.c_str(), mode, frequency, 54000u, strength,
                         security) < 0)
    return fail(std::string("AddAccessPoint: ") + (err.e.message ? err.e.message : "")), std::string();
  return readPath(reply.m);
}

void NetworkManagerMock::removeAccessPoint(const std::string& device, const std::string& ap) {
  Err err;
  // No reply message is asked for, but the call still waits for the answer, so the change has been
  // handled when this returns.
  if (sd_bus_call_method(client_, kName, kMain, kMock, "RemoveAccessPoint", &err.e, nullptr, "ss", device.c_str(),
                         ap.c_str()) < 0)
    fail("RemoveAccessPoint");
}

// Builds a{sa{sv}}, a map from group name to a map of settings, by hand because the set of entries
// varies. With "home" and a psk it holds connection {id, type}, 802-11-wireless {ssid, mode} and
// 802-11-wireless-security {key-mgmt, psk}.
std::string NetworkManagerMock::addStoredNetwork(const std::string& ssid, const std::string& psk, bool autoconnect) {
  Msg call;
  int r = sd_bus_message_new_method_call(client_, &call.m, kName, kMain, kMock, "AddProfile");
  // Writes one key with its variant value. r is shared by all steps: after the first failure the
  // rest are skipped and the error survives to the single check at the end. Containers close in
  // reverse order, variant before dict entry.
  auto entry = [&](const char* key, const char* sig, auto&& append) {
    if (r >= 0) r = sd_bus_message_open_container(call.m, 'e', "sv");
    if (r >= 0) r = sd_bus_message_append(call.m, "s", key);
    if (r >= 0) r = sd_bus_message_open_container(call.m, 'v', sig);
    if (r >= 0) r = append();
    if (r >= 0) r = sd_bus_message_close_container(call.m);
    if (r >= 0) r = sd_bus_message_close_container(call.m);
  };
  // Writes one named group around the entries that body adds. body() runs even after an error,
  // which is harmless since entry tests r before each step.
  auto group = [&](const char* name, auto&& body) {
    if (r >= 0) r = sd_bus_message_open_container(call.m, 'e', "sa{sv}");
    if (r >= 0) r = sd_bus_message_append(call.m, "s", name);
    if (r >= 0) r = sd_bus_message_open_container(call.m, 'a', "{sv}");
    body();
    if (r >= 0) r = sd_bus_message_close_container(call.m);
    if (r >= 0) r = sd_bus_message_close_container(call.m);
  };
  if (r >= 0) r = sd_bus_message_open_container(call.m, 'a', "{sa{sv}}");
  group("connection", [&] {
    entry("id", "s", [&] { return sd_bus_message_append(call.m, "s", ssid.c_str()); });
    entry("type", "s", [&] { return sd_bus_message_append(call.m, "s", "802-11-wireless"); });
    // Written only to switch it off: NetworkManager takes a missing autoconnect as true.
    if (!autoconnect) entry("autoconnect", "b", [&] { return sd_bus_message_append(call.m, "b", 0); });
  });
  group("802-11-wireless", [&] {
    // An SSID is a byte string in NetworkManager, so its length is passed and zero bytes survive.
    // The id above is a D-Bus string and ends at the first zero byte.
    entry("ssid", "ay", [&] { return sd_bus_message_append_array(call.m, 'y', ssid.data(), ssid.size()); });
    entry("mode", "s", [&] { return sd_bus_message_append(call.m, "s", "infrastructure"); });
  });
  // An open network is described by leaving the security group out altogether.
  if (!psk.empty())
    group("802-11-wireless-security", [&] {
      entry("key-mgmt", "s", [&] { return sd_bus_message_append(call.m, "s", "wpa-psk"); });
      entry("psk", "s", [&] { return sd_bus_message_append(call.m, "s", psk.c_str()); });
    });
  if (r >= 0) r = sd_bus_message_close_container(call.m);
  if (r < 0) return fail("AddProfile: cannot build"), std::string();
  Err err;
  Msg reply;
  // A timeout of 0 means sd-bus's default one.
  if (sd_bus_call(client_, call.m, 0, &err.e, &reply.m) < 0)
    return fail(std::string("AddProfile: ") + (err.e.message ? err.e.message : "")), std::string();
  return readPath(reply.m);
}

std::vector<NetworkManagerMock::Call> NetworkManagerMock::recorded() {
  std::vector<Call> out;
  Err err;
  Msg reply;
  if (sd_bus_call_method(client_, kName, kMain, kMock, "Recorded", &err.e, &reply.m, "") < 0 ||
      sd_bus_message_enter_container(reply.m, 'a', "(ss)") < 0)
    return fail("Recorded"), out;
  // Each read takes one struct and returns 0 at the end of the array, a negative value on error;
  // both end the loop. push_back copies the two strings before the next read.
  const char *method = nullptr, *text = nullptr;
  while (sd_bus_message_read(reply.m, "(ss)", &method, &text) > 0) out.push_back({method, text});
  return out;
}

// Keeps the calls whose method starts with "Add" or "Update", in recorded order. rfind with
// position 0 is a prefix test: "AddConnection" passes, "ActivateConnection" does not.
std::vector<NetworkManagerMock::Call> NetworkManagerMock::settingsSent() {
  std::vector<Call> out;
  for (auto& c : recorded())
    if (c.method.rfind("Add", 0) == 0 || c.method.rfind("Update", 0) == 0) out.push_back(std::move(c));
  return out;
}

void NetworkManagerMock::clearRecorded() {
  Err err;
  if (sd_bus_call_method(client_, kName, kMain, kMock, "ClearRecorded", &err.e, nullptr, "") < 0) fail("ClearRecorded");
}

std::string NetworkManagerMock::profileSettings(const std::string& path) {
  Err err;
  Msg reply;
  if (sd_bus_call_method(client_, kName, kMain, kMock, "ProfileSettings", &err.e, &reply.m, "s", path.c_str()) < 0)
    return fail("ProfileSettings " + path), std::string();
  return readPath(reply.m);
}

void NetworkManagerMock::setAccessPointKey(const std::string& ap, const std::string& key) {
  Err err;
  if (sd_bus_call_method(client_, kName, kMain, kMock, "SetAccessPointKey", &err.e, nullptr, "ss", ap.c_str(),
                         key.c_str()) < 0)
    fail("SetAccessPointKey");
}

void NetworkManagerMock::setAutoconnect(bool on) {
  Err err;
  if (sd_bus_call_method(client_, kName, kMain, kMock, "SetAutoconnect", &err.e, nullptr, "b", static_cast<int>(on)) <
      0)
    fail("SetAutoconnect");
}

// A failed call also gives 0, so a test that expects zero calls should look at ok() as well.
unsigned NetworkManagerMock::callCount(const std::string& method) {
  Err err;
  Msg reply;
  uint32_t n = 0;
  if (sd_bus_call_method(client_, kName, kMain, kMock, "CallCount", &err.e, &reply.m, "s", method.c_str()) < 0 ||
      sd_bus_message_read(reply.m, "u", &n) < 0)
    fail("CallCount");
  return n;
}

void NetworkManagerMock::clearCallCounts() {
  Err err;
  if (sd_bus_call_method(client_, kName, kMain, kMock, "ClearCallCounts", &err.e, nullptr, "") < 0)
    fail("ClearCallCounts");
}

std::string NetworkManagerMock::activate(const std::string& profile, const std::string& device, const std::string& ap) {
  Err err;
  Msg reply;
  if (sd_bus_call_method(client_, kName, kMain, kMock, "Activate", &err.e, &reply.m, "sss", profile.c_str(),
                         device.c_str(), ap.c_str()) < 0)
    return fail(std::string("Activate: ") + (err.e.message ? err.e.message : "")), std::string();
  return readPath(reply.m);
}

void NetworkManagerMock::deferAccessPoint(const std::string& device, const std::string& ap) {
  Err err;
  if (sd_bus_call_method(client_, kName, kMain, kMock, "DeferAccessPoint", &err.e, nullptr, "ss", device.c_str(),
                         ap.c_str()) < 0)
    fail(std::string("DeferAccessPoint: ") + (err.e.message ? err.e.message : ""));
}

void NetworkManagerMock::setBool(const std::string& path, const std::string& iface, const std::string& name, bool v) {
  Err err;
  // A variant takes its own signature first and then the value, hence the extra "b". The value is
  // an int, as sd-bus wants for booleans.
  if (sd_bus_call_method(client_, kName, kMain, kMock, "SetProperty", &err.e, nullptr, "sssv", path.c_str(),
                         iface.c_str(), name.c_str(), "b", static_cast<int>(v)) < 0)
    fail("SetProperty " + name);
}

void NetworkManagerMock::setUint(const std::string& path, const std::string& iface, const std::string& name,
                                 uint32_t v) {
  Err err;
  if (sd_bus_call_method(client_, kName, kMain, kMock, "SetProperty", &err.e, nullptr, "sssv", path.c_str(),
                         iface.c_str(), name.c_str(), "u", v) < 0)
    fail("SetProperty " + name);
}

// Built by hand because an "ay" in a variadic call would need a count and each byte as its own
// argument. append_array takes a pointer and a length, so v may hold zero bytes.
void NetworkManagerMock::setBytes(const std::string& path, const std::string& iface, const std::string& name,
                                  const std::string& v) {
  Msg call;
  int r = sd_bus_message_new_method_call(client_, &call.m, kName, kMain, kMock, "SetProperty");
  if (r >= 0) r = sd_bus_message_append(call.m, "sss", path.c_str(), iface.c_str(), name.c_str());
  if (r >= 0) r = sd_bus_message_open_container(call.m, 'v', "ay");
  if (r >= 0) r = sd_bus_message_append_array(call.m, 'y', v.data(), v.size());
  if (r >= 0) r = sd_bus_message_close_container(call.m);
  Err err;
  // When building failed, the call is not sent and the same error is reported.
  if (r < 0 || sd_bus_call(client_, call.m, 0, &err.e, nullptr) < 0) fail("SetProperty " + name);
}

bool NetworkManagerMock::getBool(const std::string& path, const std::string& iface, const std::string& name) {
  Err err;
  int v = 0;
  // The trivial getter writes straight into v: an int for 'b', a uint32_t for 'u' in getUint. On
  // failure v keeps its 0, so the result is false.
  if (sd_bus_get_property_trivial(client_, kName, path.c_str(), iface.c_str(), name.c_str(), &err.e, 'b', &v) < 0)
    fail("Get " + name);
  return v != 0;
}

uint32_t NetworkManagerMock::getUint(const std::string& path, const std::string& iface, const std::string& name) {
  Err err;
  uint32_t v = 0;
  if (sd_bus_get_property_trivial(client_, kName, path.c_str(), iface.c_str(), name.c_str(), &err.e, 'u', &v) < 0)
    fail("Get " + name);
  return v;
}

// The property must be of type "o". D-Bus has no empty object path, so "/" is the usual value for
// no object and is returned as it is.
std::string NetworkManagerMock::getObject(const std::string& path, const std::string& iface, const std::string& name) {
  Err err;
  Msg reply;
  const char* v = nullptr;
  if (sd_bus_get_property(client_, kName, path.c_str(), iface.c_str(), name.c_str(), &err.e, &reply.m, "o") < 0 ||
      sd_bus_message_read(reply.m, "o", &v) < 0)
    return fail("Get " + name), std::string();
  return v ? v : "";
}

// Reads an array of object paths. Being a free function it cannot call fail(), so a failed read
// looks like an empty list and leaves ok_ as it was.
static std::vector<std::string> objectList(sd_bus* bus, const char* path, const char* iface, const char* name) {
  std::vector<std::string> out;
  Err err;
  Msg reply;
  if (sd_bus_get_property(bus, kName, path, iface, name, &err.e, &reply.m, "ao") < 0) return out;
  if (sd_bus_message_enter_container(reply.m, 'a', "o") < 0) return out;
  const char* p = nullptr;
  while (sd_bus_message_read(reply.m, "o", &p) > 0) out.emplace_back(p);
  return out;
}

std::vector<std::string> NetworkManagerMock::activeConnections() {
  return objectList(client_, "/org/freedesktop/NetworkManager", "org.freedesktop.NetworkManager", "ActiveConnections");
}

std::vector<std::string> NetworkManagerMock::storedConnections() {
  return objectList(client_, "/org/freedesktop/NetworkManager/Settings", "org.freedesktop.NetworkManager.Settings",
                    "Connections");
}

void NetworkManagerMock::replaceMethod(const std::string& path, const std::string& iface, const std::string& name,
                                       const std::string& in, const std::string& out, const std::string& code) {
  Err err;
  // Sent to the object at path rather than to kMain, since the method is installed on the object
  // that receives AddMethod. in and out are D-Bus signatures, code the Python body.
  if (sd_bus_call_method(client_, kName, path.c_str(), kMock, "AddMethod", &err.e, nullptr, "sssss", iface.c_str(),
                         name.c_str(), in.c_str(), out.c_str(), code.c_str()) < 0)
    fail("AddMethod " + name + ": " + (err.e.message ? err.e.message : ""));
}

}  // namespace ovtest
