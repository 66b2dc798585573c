// plat::notify: distributed notifications between processes of one user, carried as signals
// on the user's D-Bus session bus. A notification has a name and a dictionary of user info;
// observers are called on the run loop the centre was opened on. Any sender on the bus may
// post; each delivery logs who sent it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "plat/api.h"
#include "plat/result.h"
#include "plat/value.h"

namespace plat {
class RunLoop;
}

namespace plat::notify {

// The signal that carries a notification: member "Post" of this interface on this path,
// arguments (name, user info as an XML property list holding a dictionary; empty: none).
inline constexpr const char* kInterface = "com.orvek.DistributedNotification";
inline constexpr const char* kObjectPath = "/com/orvek/DistributedNotification";
inline constexpr const char* kMember = "Post";

struct Notification {
  std::string name;
  Value userInfo;      // a dictionary, empty when none came
  std::string sender;  // the sender's unique bus name (":1.7")
  pid_t senderPid = 0; // 0 when the bus would not say
};

// The session bus address as this process finds it: DBUS_SESSION_BUS_ADDRESS, else the
// user's runtime folder's "bus" socket when it exists; empty when there is none.
PLAT_API std::string sessionBusAddress();

class PLAT_API Center {
 public:
  using ObserverId = uint64_t;
  using Handler = std::function<void(const Notification&)>;

  // Connects to the bus at address (empty: sessionBusAddress()). Observers run on loop.
  static Result<std::unique_ptr<Center>> open(RunLoop& loop, std::string address = {});
  ~Center();
  Center(const Center&) = delete;
  Center& operator=(const Center&) = delete;

  // Observers of one name; an observer may remove itself (or others) while called.
  ObserverId addObserver(std::string name, Handler handler);
  void removeObserver(ObserverId id);

  // Posts to every observer on the bus (this process's own included). userInfo must be a
  // dictionary or null. Sent when this returns.
  Status post(std::string_view name, const Value& userInfo = {});

  // Notifications that reached this centre but could not be read (wrong arguments, user
  // info that is not a dictionary); each is logged with its sender.
  uint64_t malformedCount() const;
  const std::string& address() const;

  struct Impl;

 private:
  explicit Center(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;  // shared with the loop's callbacks while they run
};

}  // namespace plat::notify
