// plat::security: authorization rights and privileged runs.
//
// Rights live in the platform's own rights store under the system root (never the system's
// policy). An Authorization holds the rights obtained in this run, each for as long as its
// rule's "timeout" says; an Authority asks the user and runs programs with the rights:
//  - PolkitAuthority: the product. The first request starts one privileged helper through
//    pkexec (polkit asks for the password, never us); every privileged program of the run then
//    goes to that helper over a pipe. The helper ends when its lifetime is over.
//  - ScriptedAuthority: tests. Grants, refuses or cancels as told; runs as a plain child.
//  - TerminalAuthority: the demo. Asks yes or no through a callback (the front end); runs as a
//    plain child under the demo root.
// No password passes through this layer: nothing here could put one on a command line or in a log.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plat/api.h"
#include "plat/clock.h"
#include "plat/process.h"
#include "plat/result.h"
#include "plat/value.h"

namespace plat::security {

enum class AuthStatus : int32_t {
  Success = 0,
  Denied = -1,                 // refused, or no rule allows it
  Canceled = -2,               // the user cancelled
  InteractionNotAllowed = -3,  // the right is not held and asking was not allowed
  Internal = -4,               // the store or the authority failed
  StartFailed = -5,            // a privileged program could not be started
};
PLAT_API const char* describe(AuthStatus s);

// The rights store: a property list {right name: rule dictionary}. Rules the store lacks come
// from the platform's built-in rules ("system.privilege.admin").
class PLAT_API RightsStore {
 public:
  // resolvePath("/var/lib/orvek/rights.plist")
  static std::string defaultPath();
  explicit RightsStore(std::string path = defaultPath()) : path_(std::move(path)) {}
  const std::string& path() const { return path_; }

  // A copy of the rule: the store's own, else a built-in one; nullopt for an unknown right.
  std::optional<Value> rule(std::string_view right) const;
  // Only the store's own rules (not the built-in ones).
  bool hasOwnRule(std::string_view right) const;
  // Writes the rule into the store (atomic replace; other rules kept).
  Status setRule(std::string_view right, const Value& rule);

 private:
  Result<Value> load() const;
  std::string path_;
};

// The built-in rule of "system.privilege.admin": an administrator, asked each 300 s.
PLAT_API Value adminRule();
// A rule's "timeout" in seconds (string or number); nullopt when absent or unreadable.
PLAT_API std::optional<int64_t> ruleTimeout(const Value& rule);

struct RightRequest {
  std::string right;
  std::optional<std::string> value;  // e.g. the tool the right is for
  std::string prompt;                // what the user is told
};

class PLAT_API Authority {
 public:
  virtual ~Authority();
  virtual std::string name() const = 0;
  // Asks the user for the right. Success, Denied or Canceled (Internal when it cannot ask).
  // lifetime: how long what is obtained may be used (the rule's timeout).
  virtual AuthStatus authenticate(const RightRequest& request, Duration lifetime) = 0;
  // Runs a program with the rights authenticate obtained. Output lines and the exit come on a
  // worker thread, the exit last. Only after a successful authenticate.
  virtual Status runPrivileged(const LaunchSpec& spec, ProcessCallbacks callbacks) = 0;
  // Gives up what authenticate obtained (the polkit helper ends).
  virtual void release() {}
  // Ends the program runPrivileged started, when it still runs (its exit still comes).
  virtual void stopPrivileged() {}
};

struct AuthFlags {
  bool interactionAllowed = false;
  bool extendRights = false;
};

// What holds the rights of one run. Main thread.
class PLAT_API Authorization {
 public:
  static Result<std::shared_ptr<Authorization>> create(std::shared_ptr<Authority> authority,
                                                       RightsStore store = RightsStore());
  ~Authorization();

  RightsStore& store() { return store_; }
  Authority& authority() { return *authority_; }

  // Obtains the right, or confirms it is still held (then nobody is asked again).
  AuthStatus copyRights(std::string_view right, std::optional<std::string> value, AuthFlags flags);
  bool holds(std::string_view right) const;
  // Runs the program with the right, which must be held now.
  Status executeWithPrivileges(std::string_view right, const LaunchSpec& spec, ProcessCallbacks callbacks);

 private:
  Authorization(std::shared_ptr<Authority> authority, RightsStore store)
      : authority_(std::move(authority)), store_(std::move(store)) {}
  struct Held {
    std::string right;
    Duration until;  // clock time
  };
  std::shared_ptr<Authority> authority_;
  RightsStore store_;
  std::vector<Held> held_;
};

// The process's authority: set explicitly, else chosen by OV_AUTHORITY ("polkit", the default;
// "terminal", which asks through the confirm handler).
PLAT_API std::shared_ptr<Authority> defaultAuthority();
PLAT_API void setDefaultAuthority(std::shared_ptr<Authority> authority);
// How the terminal authority asks: the prompt in, yes or no out (main thread).
using ConfirmHandler = std::function<bool(const std::string& prompt)>;
PLAT_API void setConfirmHandler(ConfirmHandler handler);
PLAT_API ConfirmHandler confirmHandler();

// Tests: answers in order (then the default), records what was asked and run.
class PLAT_API ScriptedAuthority : public Authority {
 public:
  enum class Reply { Grant, Refuse, Cancel };
  std::string name() const override { return "scripted"; }
  void queue(Reply r);
  void setDefault(Reply r);
  void failNextRun();  // the next runPrivileged fails to start
  std::vector<RightRequest> requests() const;
  std::vector<LaunchSpec> runs() const;
  int releases() const;

  AuthStatus authenticate(const RightRequest& request, Duration lifetime) override;
  Status runPrivileged(const LaunchSpec& spec, ProcessCallbacks callbacks) override;
  void release() override;
  void stopPrivileged() override;

 private:
  mutable std::mutex mutex_;
  std::optional<Process> last_;
  std::deque<Reply> replies_;
  Reply default_ = Reply::Grant;
  bool failNext_ = false;
  std::vector<RightRequest> requests_;
  std::vector<LaunchSpec> runs_;
  int releases_ = 0;
};

// The demo: yes or no from the front end; programs run unprivileged.
class PLAT_API TerminalAuthority : public Authority {
 public:
  explicit TerminalAuthority(ConfirmHandler confirm = {}) : confirm_(std::move(confirm)) {}
  std::string name() const override { return "terminal"; }
  AuthStatus authenticate(const RightRequest& request, Duration lifetime) override;
  Status runPrivileged(const LaunchSpec& spec, ProcessCallbacks callbacks) override;
  void stopPrivileged() override;

 private:
  ConfirmHandler confirm_;
  bool granted_ = false;
  std::mutex mutex_;
  std::optional<Process> last_;
};

// The product: one helper per run, started through pkexec, serving every privileged program.
struct PolkitSettings {
  std::string launcher = "/usr/bin/pkexec";  // tests put a plain launcher here
  std::string helper;                        // default: the installed ov-privileged-helper
  Duration startTimeout = std::chrono::minutes(5);  // the user may take a while to answer
};
PLAT_API std::string defaultHelperPath();

class PLAT_API PolkitAuthority : public Authority {
 public:
  explicit PolkitAuthority(PolkitSettings settings = {});
  ~PolkitAuthority() override;
  std::string name() const override { return "polkit"; }
  AuthStatus authenticate(const RightRequest& request, Duration lifetime) override;
  Status runPrivileged(const LaunchSpec& spec, ProcessCallbacks callbacks) override;
  void release() override;
  // The helper takes its program with it when it ends.
  void stopPrivileged() override { release(); }
  bool helperRunning() const;

  struct Impl;

 private:
  PolkitSettings settings_;
  std::shared_ptr<Impl> impl_;
};

// The helper's pipe protocol (both directions are frames: a kind byte, a 32-bit big-endian
// length, then the payload).
//   to the helper:   'R' run: u32 count, then count strings (u32 length + bytes): argv
//   from the helper: 'H' hello (payload empty), once, when it runs privileged
//                    'O' an output line of the program      'E' an error text (no start)
//                    'X' exit: u32 kind (0 exited, 1 signaled), u32 code or signal
namespace helper_protocol {
inline constexpr uint32_t kMaxFrame = 1u << 20;
inline constexpr uint32_t kMaxArgs = 256;
// Appends a frame to out.
PLAT_API void writeFrame(std::string& out, char kind, std::string_view payload);
PLAT_API std::string encodeArgv(const std::vector<std::string>& argv);
PLAT_API std::optional<std::vector<std::string>> decodeArgv(std::string_view payload);
// Takes one whole frame off the front of buffer; nullopt while it is incomplete. A bad frame
// (length above kMaxFrame) sets bad and takes nothing.
struct Frame {
  char kind;
  std::string payload;
};
PLAT_API std::optional<Frame> takeFrame(std::string& buffer, bool& bad);
}  // namespace helper_protocol

}  // namespace plat::security
