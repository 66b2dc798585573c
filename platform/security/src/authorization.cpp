#include <algorithm>
#include <cstdlib>
#include <string>

#include "plat/log.h"
#include "plat/security.h"

namespace plat::security {

Authority::~Authority() = default;

Result<std::shared_ptr<Authorization>> Authorization::create(std::shared_ptr<Authority> authority, RightsStore store) {
  // Refusing null here lets the other methods and the destructor use authority_ without a check.
  if (!authority) return makeError("no authority to ask for rights");
  // The constructor is private, so make_shared cannot reach it.
  return std::shared_ptr<Authorization>(new Authorization(std::move(authority), std::move(store)));
}

Authorization::~Authorization() { authority_->release(); }

// The end time is exclusive: at exactly until, the right is no longer held. Expired entries stay
// in the list and simply stop matching.
bool Authorization::holds(std::string_view right) const {
  Duration t = now();
  return std::any_of(held_.begin(), held_.end(), [&](const Held& h) { return h.right == right && t < h.until; });
}

AuthStatus Authorization::copyRights(std::string_view right, std::optional<std::string> value, AuthFlags flags) {
  if (holds(right)) return AuthStatus::Success;
  auto rule = store_.rule(right);
  if (!rule) return AuthStatus::Denied;  // nothing allows an unknown right
  std::string cls(rule->get("class").str());
  if (cls == "deny") return AuthStatus::Denied;
  // A rule with a missing or unfamiliar class is refused, so a damaged rule never grants anything.
  if (cls != "allow" && cls != "user") return AuthStatus::Denied;
  auto timeout = ruleTimeout(*rule);
  // No timeout: held for the run, as long as the authority lets it be used.
  Duration lifetime = timeout ? Duration(std::chrono::seconds(*timeout)) : kNever;
  if (cls == "user") {
    if (!flags.interactionAllowed) return AuthStatus::InteractionNotAllowed;
    RightRequest req{std::string(right), std::move(value),
                     "The installer needs an administrator's permission to install software."};
    AuthStatus st = authority_->authenticate(req, lifetime);
    if (st != AuthStatus::Success) return st;
  }
  // Without extendRights the answer is Success but nothing is recorded, so a later
  // executeWithPrivileges still fails. The old entry goes first to keep one per right. The time
  // counts from after the user's answer: a 300 s right granted at 40 s ends at 340 s.
  if (flags.extendRights) {
    std::erase_if(held_, [&](const Held& h) { return h.right == right; });
    held_.push_back(Held{std::string(right), deadlineAfter(lifetime)});
  }
  return AuthStatus::Success;
}

Status Authorization::executeWithPrivileges(std::string_view right, const LaunchSpec& spec, ProcessCallbacks callbacks) {
  if (!holds(right)) return makeError(std::string("the right ") + std::string(right) + " is not held", static_cast<int>(AuthStatus::Denied));
  return authority_->runPrivileged(spec, std::move(callbacks));
}

// ---- the process's authority ----

namespace {
// Never destroyed, so no authority is torn down after the clock and the log are gone.
std::mutex& gMutexRef() {
  static auto* m = new std::mutex;
  return *m;
}
std::shared_ptr<Authority>& gAuthority() {
  static auto* a = new std::shared_ptr<Authority>;
  return *a;
}
ConfirmHandler& gConfirm() {
  static auto* c = new ConfirmHandler;
  return *c;
}
}  // namespace

// The environment is read only while no authority is set, so later changes to the variable have no
// effect. Setting a null authority makes the next call choose afresh.
std::shared_ptr<Authority> defaultAuthority() {
  std::lock_guard lock(gMutexRef());
  if (!gAuthority()) {
    const char* kind = std::getenv("OV_AUTHORITY");
    std::string k = kind ? kind : "";
    if (k == "terminal") {
      gAuthority() = std::make_shared<TerminalAuthority>();
    } else {
      if (!k.empty() && k != "polkit") logError("OV_AUTHORITY: unknown authority '" + k + "', using polkit");
      gAuthority() = std::make_shared<PolkitAuthority>();
    }
  }
  return gAuthority();
}

void setDefaultAuthority(std::shared_ptr<Authority> authority) {
  std::lock_guard lock(gMutexRef());
  gAuthority() = std::move(authority);
}

void setConfirmHandler(ConfirmHandler handler) {
  std::lock_guard lock(gMutexRef());
  gConfirm() = std::move(handler);
}

// Returns a copy, so the caller asks the user without holding the mutex and the handler may itself
// call setConfirmHandler.
ConfirmHandler confirmHandler() {
  std::lock_guard lock(gMutexRef());
  return gConfirm();
}

// ---- scripted ----

void ScriptedAuthority::queue(Reply r) {
  std::lock_guard lock(mutex_);
  replies_.push_back(r);
}
void ScriptedAuthority::setDefault(Reply r) {
  std::lock_guard lock(mutex_);
  default_ = r;
}
void ScriptedAuthority::failNextRun() {
  std::lock_guard lock(mutex_);
  failNext_ = true;
}
std::vector<RightRequest> ScriptedAuthority::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}
std::vector<LaunchSpec> ScriptedAuthority::runs() const {
  std::lock_guard lock(mutex_);
  return runs_;
}
int ScriptedAuthority::releases() const {
  std::lock_guard lock(mutex_);
  return releases_;
}

AuthStatus ScriptedAuthority::authenticate(const RightRequest& request, Duration) {
  std::lock_guard lock(mutex_);
  // Recorded before the reply is picked, so refused and cancelled requests are listed too.
  requests_.push_back(request);
  Reply r = default_;
  if (!replies_.empty()) {
    r = replies_.front();
    replies_.pop_front();
  }
  switch (r) {
    case Reply::Grant: return AuthStatus::Success;
    case Reply::Refuse: return AuthStatus::Denied;
    case Reply::Cancel: return AuthStatus::Canceled;
  }
  return AuthStatus::Internal;
}

Status ScriptedAuthority::runPrivileged(const LaunchSpec& spec, ProcessCallbacks callbacks) {
  {
    std::lock_guard lock(mutex_);
    // Noted ahead of the failure check, so runs() also lists a start that was told to fail.
    runs_.push_back(spec);
    if (failNext_) {
      failNext_ = false;
      return makeError("scripted start failure", static_cast<int>(AuthStatus::StartFailed));
    }
  }
  // Started outside the lock, because callbacks arrive on a worker thread and may call back into
  // this object.
  auto p = Process::startOnWorker(spec, std::move(callbacks));
  if (!p) return p.error();
  std::lock_guard lock(mutex_);
  last_ = *p;
  return okStatus();
}

void ScriptedAuthority::stopPrivileged() {
  std::lock_guard lock(mutex_);
  if (last_ && !last_->finished()) last_->kill(SIGKILL);
}

void ScriptedAuthority::release() {
  std::lock_guard lock(mutex_);
  // Only counts the call; a program still running is left alone.
  ++releases_;
}

// ---- terminal ----

AuthStatus TerminalAuthority::authenticate(const RightRequest& request, Duration) {
  // The authority's own handler wins. The process-wide one is fetched at each request, so it may
  // be set after this object is made.
  ConfirmHandler ask = confirm_ ? confirm_ : confirmHandler();
  if (!ask) return AuthStatus::Internal;
  // The demo asks only yes or no; no password is ever typed here.
  granted_ = ask(request.prompt + " (This demo installs without privileges, under the demo root.)");
  // A "no" counts as Canceled, not Denied.
  return granted_ ? AuthStatus::Success : AuthStatus::Canceled;
}

Status TerminalAuthority::runPrivileged(const LaunchSpec& spec, ProcessCallbacks callbacks) {
  // The last answer stands until the next request. The lifetime is not tracked here; Authorization
  // enforces it through its held list.
  if (!granted_) return makeError("not authorized", static_cast<int>(AuthStatus::Denied));
  auto p = Process::startOnWorker(spec, std::move(callbacks));
  if (!p) return p.error();
  std::lock_guard lock(mutex_);
  last_ = *p;
  return okStatus();
}

void TerminalAuthority::stopPrivileged() {
  std::lock_guard lock(mutex_);
  // Only the most recently started program is known here, and one that has already finished is not
  // signalled.
  if (last_ && !last_->finished()) last_->kill(SIGKILL);
}

}  // namespace plat::security
