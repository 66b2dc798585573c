/*
 * Sends and receives notifications as D-Bus signals that hold a name and a property list text.
 * open() connects, subscribes and watches the connection's descriptor; a wake-up runs
 * processAll(), where sd-bus passes matching signals to onSignal() and deliver() checks them and
 * calls the observers. post() emits and flushes at once, then queues a round of processing. Loop
 * callbacks hold Impl weakly and lock it while they run, so a Center destroyed inside a handler is
 * closed at once and freed later. Nothing here takes a lock, so calls belong on the loop's thread.
 */
#include "plat/notify.h"

#include <systemd/sd-bus.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "plat/log.h"
#include "plat/plist.h"
#include "plat/runloop.h"
#include "plat/system.h"

namespace plat::notify {

namespace {

// sd-bus returns errors as negative errno values and does not rely on errno; either sign gives the
// same text here.
std::string errnoText(int negErrno) { return std::strerror(negErrno < 0 ? -negErrno : negErrno); }

// A wake-up handles at most this many messages, then yields to the loop and comes back.
constexpr int kMessagesPerWakeUp = 256;
// In microseconds, so 2 seconds.
constexpr uint64_t kBusCallTimeoutUsec = 2'000'000;

}  // namespace

std::string sessionBusAddress() {
  if (const char* a = std::getenv("DBUS_SESSION_BUS_ADDRESS"); a && *a) return a;
  if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run && *run) {
    std::string path = std::string(run) + "/bus";
    if (pathExists(path)) return "unix:path=" + path;
  }
  return {};
}

struct Center::Impl {
  RunLoop* loop = nullptr;
  sd_bus* bus = nullptr;
  sd_bus_slot* match = nullptr;
  RunLoop::WatchId watch = 0;
  std::string address;
  std::vector<std::pair<ObserverId, std::pair<std::string, Handler>>> observers;
  ObserverId next = 1;
  uint64_t malformed = 0;
  int dispatching = 0;
  // Once set it stays set, and it stops processAll(), the observer loop in deliver() and later
  // posts.
  bool closed = false;
  // Keeps at most one processing callback waiting on the loop, however many posts ask for one.
  bool processQueued = false;

  // The pointers may still be null, because open() can fail at any stage and drop a half-built
  // Impl. The match slot goes before the connection it belongs to.
  ~Impl() {
    if (match) sd_bus_slot_unref(match);
    if (bus) sd_bus_flush_close_unref(bus);
  }

  // Stops the wake-ups but leaves the bus open: this can run from a handler inside sd_bus_process,
  // which still needs the connection. ~Impl releases it later.
  void close() {
    if (closed) return;
    closed = true;
    if (watch) loop->unwatch(watch);
    watch = 0;
  }

  void queueProcess(const std::shared_ptr<Impl>& me) {
    if (processQueued || closed) return;
    processQueued = true;
    std::weak_ptr<Impl> weak = me;
    loop->post([weak] {
      if (auto s = weak.lock()) {
        // Cleared before processing, so that processAll() can queue the next round when it uses up
        // its share of messages.
        s->processQueued = false;
        s->processAll(s);
      }
    });
  }

  void processAll(const std::shared_ptr<Impl>& me) {
    // closed is tested on each turn because a handler may destroy the Center during the previous
    // one.
    for (int i = 0; i < kMessagesPerWakeUp && !closed; ++i) {
      int r = sd_bus_process(bus, nullptr);
      if (r < 0) {
        logError("notifications: the bus at " + address + " went away: " + errnoText(r));
        close();
        return;
      }
      // 0 means nothing is left to do, and the descriptor's watch takes over; a positive result
      // means something was handled and more may follow.
      if (r == 0) return;
    }
    queueProcess(me);  // more may be waiting; let other sources run first
  }

  // userdata is a raw pointer, valid because whoever calls processAll() holds a shared_ptr for the
  // whole run. Returning 0 lets sd-bus go on to other matches.
  static int onSignal(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* impl = static_cast<Impl*>(userdata);
    impl->deliver(m);
    return 0;
  }

  void deliver(sd_bus_message* m) {
    Notification n;
    if (const char* s = sd_bus_message_get_sender(m)) n.sender = s;
    if (!n.sender.empty()) {
      sd_bus_creds* creds = nullptr;
      // This is a blocking question to the bus, bounded by the call time-out set in open(). The
      // sender may have left already; the pid then stays 0 and the notification is still
      // delivered.
      if (sd_bus_get_name_creds(bus, n.sender.c_str(), SD_BUS_CREDS_PID, &creds) >= 0) {
        pid_t pid = 0;
        if (sd_bus_creds_get_pid(creds, &pid) >= 0) n.senderPid = pid;
      }
      sd_bus_creds_unref(creds);
    }
    std::string from = (n.sender.empty() ? std::string("an unnamed sender") : n.sender) +
                       (n.senderPid ? " (pid " + std::to_string(n.senderPid) + ")" : std::string());
    const char* name = nullptr;
    const char* info = nullptr;
    // Both pointers lead into the message's own memory, so the name is copied into n before
    // observers see it.
    int r = sd_bus_message_read(m, "ss", &name, &info);
    if (r < 0) {
      ++malformed;
      logError("notifications: malformed notification from " + from + ": arguments are not (name, user info): " +
               errnoText(r));
      return;
    }
    n.name = name;
    if (n.name.empty()) {
      ++malformed;
      logError("notifications: malformed notification from " + from + ": empty name");
      return;
    }
    if (info && *info) {
      auto v = parsePlist(info);
      if (!v.ok() || v->kind() != ValueKind::Dictionary) {
        ++malformed;
        logError("notifications: malformed notification \"" + n.name + "\" from " + from + ": user info is " +
                 (v.ok() ? std::string("not a dictionary") : "not a property list: " + v.error().message));
        return;
      }
      n.userInfo = *v;
    } else {
      n.userInfo = Value::dictionary(Mutability::Immutable);
    }
    logInfo("notifications: \"" + n.name + "\" from " + from);

    // Handlers may add or remove observers, which would invalidate iterators into the vector, so
    // the ids are collected first and each is looked up again before its call. An observer added
    // during a delivery does not get that notification.
    std::vector<ObserverId> ids;
    for (auto& [id, o] : observers)
      if (o.first == n.name) ids.push_back(id);
    ++dispatching;
    for (ObserverId id : ids) {
      if (closed) break;
      auto it = std::find_if(observers.begin(), observers.end(), [&](const auto& e) { return e.first == id; });
      if (it == observers.end()) continue;  // removed by an earlier observer
      Handler h = it->second.second;         // the observer may remove itself while it runs
      h(n);
    }
    --dispatching;
  }
};

Center::Center(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

Result<std::unique_ptr<Center>> Center::open(RunLoop& loop, std::string address) {
  if (address.empty()) address = sessionBusAddress();
  if (address.empty()) return makeError("notifications: no session bus (DBUS_SESSION_BUS_ADDRESS is not set)");
  // Owns the partly built state: each early return below drops it, and ~Impl then releases
  // whatever was already created.
  auto holder = std::make_shared<Impl>();
  Impl& impl = *holder;
  impl.loop = &loop;
  impl.address = address;
  int r = sd_bus_new(&impl.bus);
  if (r < 0) return makeError("notifications: cannot create a bus connection: " + errnoText(r), -r);
  if ((r = sd_bus_set_address(impl.bus, address.c_str())) < 0)
    return makeError("notifications: bad bus address " + address + ": " + errnoText(r), -r);
  // Makes sd_bus_start register with the bus, which gives the connection its unique name; it has
  // to be set before the start.
  sd_bus_set_bus_client(impl.bus, 1);
  // The few calls to the bus itself (the match, who sent a notification) are on the caller's
  // thread; a bus that stops answering costs at most this.
  sd_bus_set_method_call_timeout(impl.bus, kBusCallTimeoutUsec);
  if ((r = sd_bus_start(impl.bus)) < 0)
    return makeError("notifications: cannot reach the bus at " + address + ": " + errnoText(r), -r);
  std::string rule = std::string("type='signal',interface='") + kInterface + "',member='" + kMember + "'";
  // Waits for the bus to accept the rule, so signals sent after open() returns are not missed. The
  // rule matches interface and member and leaves the object path open.
  if ((r = sd_bus_add_match(impl.bus, &impl.match, rule.c_str(), &Impl::onSignal, &impl)) < 0)
    return makeError("notifications: the bus at " + address + " refused to deliver: " + errnoText(r), -r);
  int fd = sd_bus_get_fd(impl.bus);
  std::weak_ptr<Impl> weak = holder;
  impl.watch = loop.watchFd(fd, kReadable, [weak](uint32_t) {
    if (auto s = weak.lock()) s->processAll(s);
  });
  if (!impl.watch) return makeError("notifications: cannot watch the bus connection");
  // The match call may have read messages already; they wait in the connection's queue.
  impl.queueProcess(holder);
  return std::unique_ptr<Center>(new Center(std::move(holder)));
}

// A centre closed inside one of its own handlers lives on until that delivery returns: the
// loop's callback holds it.
Center::~Center() { impl_->close(); }

Center::ObserverId Center::addObserver(std::string name, Handler handler) {
  // Ids count up from 1 and are not reused, so 0 can stand for no observer and removing an old id
  // twice is harmless.
  ObserverId id = impl_->next++;
  impl_->observers.emplace_back(id, std::make_pair(std::move(name), std::move(handler)));
  return id;
}

void Center::removeObserver(ObserverId id) {
  std::erase_if(impl_->observers, [&](const auto& e) { return e.first == id; });
}

Status Center::post(std::string_view name, const Value& userInfo) {
  if (name.empty()) return makeError("notifications: a notification needs a name");
  if (impl_->closed) return makeError("notifications: the bus at " + impl_->address + " is gone");
  // Stays empty for null user info; deliver() turns the empty text back into an empty dictionary.
  std::string info;
  if (!userInfo.isNull()) {
    if (userInfo.kind() != ValueKind::Dictionary) return makeError("notifications: user info must be a dictionary");
    auto xml = writePlist(userInfo);
    if (!xml.ok()) return makeError("notifications: user info cannot be sent: " + xml.error().message);
    info = std::move(*xml);
  }
  // A string_view need not end in a zero byte, and sd-bus takes C strings.
  std::string n(name);
  int r = sd_bus_emit_signal(impl_->bus, kObjectPath, kInterface, kMember, "ss", n.c_str(), info.c_str());
  if (r < 0) return makeError("notifications: cannot post \"" + n + "\": " + errnoText(r), -r);
  if ((r = sd_bus_flush(impl_->bus)) < 0)
    return makeError("notifications: cannot send \"" + n + "\": " + errnoText(r), -r);
  // Messages may already sit in sd-bus's own queue, where the descriptor no longer shows them.
  // Handling them from the loop also means no observer runs inside post().
  impl_->queueProcess(impl_);
  return okStatus();
}

uint64_t Center::malformedCount() const { return impl_->malformed; }
const std::string& Center::address() const { return impl_->address; }

}  // namespace plat::notify
