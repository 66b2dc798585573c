#include "kxsf/authorization.h"

#include <condition_variable>
#include <mutex>

#include "plat/clock.h"
#include "plat/runloop.h"
#include "plat/text_encoding.h"

namespace sec = plat::security;

namespace {

int statusOf(sec::AuthStatus s) {
  switch (s) {
    case sec::AuthStatus::Success: return 0;
    case sec::AuthStatus::Canceled: return kKXSFAuthorizationCanceled;
    case sec::AuthStatus::Denied: return kKXSFAuthorizationDenied;
    case sec::AuthStatus::InteractionNotAllowed: return kKXSFAuthorizationInteractionNotAllowed;
    case sec::AuthStatus::StartFailed: return kKXSFAuthorizationToolExecuteFailure;
    case sec::AuthStatus::Internal: break;
  }
  return kKXSFAuthorizationInternal;
}

// A privileged tool that never ends must not hold its caller for ever.
constexpr auto kRunLimit = std::chrono::minutes(10);
constexpr auto kStopWait = std::chrono::seconds(5);
// How long a worker waits for the main thread to ask the user again.
constexpr auto kAskLimit = std::chrono::minutes(5);
// More than any answer of the network tool; a reply past it is not read to its end.
constexpr size_t kMaxReply = 1024 * 1024;

}  // namespace

KXSFAuthorization::KXSFAuthorization(std::shared_ptr<sec::Authority> authority)
    : m_Authority(authority ? std::move(authority) : sec::defaultAuthority()) {}

KXSFAuthorization::~KXSFAuthorization() { KXSFAuthorization::releaseAuthorization(); }

bool KXSFAuthorization::create() {
  auto ref = sec::Authorization::create(m_Authority);
  if (!ref) return false;
  sec::AuthFlags flags;
  flags.interactionAllowed = true;
  flags.extendRights = true;
  if ((*ref)->copyRights(kKXSFAdminRight, std::nullopt, flags) != sec::AuthStatus::Success) return false;
  m_AuthorizationRef = *ref;
  return true;
}

void KXSFAuthorization::releaseAuthorization() { m_AuthorizationRef.reset(); }

int KXSFAuthorization::executeWithPrivileges(const char* path, const char* const* arguments,
                                             std::optional<std::string>* replyString, int* exitCode) {
  if (exitCode) *exitCode = -1;
  if (!replyString) return kKXSFParamErr;
  *replyString = std::nullopt;
  if (!m_AuthorizationRef || !path) return kKXSFParamErr;
  // A right that has run out is asked for again, as the system would: on the main thread, which
  // owns the rights and their dialog; a worker waits for its answer.
  if (!m_AuthorizationRef->holds(kKXSFAdminRight)) {
    int st = kKXSFAuthorizationInteractionNotAllowed;
    auto ref = m_AuthorizationRef;
    plat::RunLoop::runOnMainAndWait(
        [&st, ref] {
          sec::AuthFlags flags;
          flags.interactionAllowed = true;
          flags.extendRights = true;
          st = statusOf(ref->copyRights(kKXSFAdminRight, std::nullopt, flags));
        },
        kAskLimit);
    if (st != 0) return st;
  }
  plat::LaunchSpec spec;
  spec.path = path;
  for (const char* const* a = arguments; a && *a; ++a) spec.args.emplace_back(*a);

  struct Run {
    std::mutex m;
    std::condition_variable cv;
    std::string out;
    bool overflow = false;
    std::optional<plat::ExitStatus> exit;
  };
  auto run = std::make_shared<Run>();
  plat::ProcessCallbacks cb;
  // The tool's bytes as they came: the reply is its output, not lines of it.
  cb.onStdoutData = [run](std::string_view bytes) {
    std::lock_guard lock(run->m);
    if (run->out.size() + bytes.size() > kMaxReply) {
      run->overflow = true;
      run->cv.notify_all();
      return;
    }
    run->out.append(bytes);
  };
  cb.onExit = [run](const plat::ExitStatus& st) {
    std::lock_guard lock(run->m);
    run->exit = st;
    run->cv.notify_all();
  };
  auto started = m_AuthorizationRef->executeWithPrivileges(kKXSFAdminRight, spec, cb);
  if (!started) {
    int code = started.error().code;
    return code == static_cast<int>(sec::AuthStatus::Denied) ? kKXSFAuthorizationDenied : kKXSFAuthorizationToolExecuteFailure;
  }
  std::unique_lock lock(run->m);
  const bool ended = plat::clock().waitUntil(run->cv, lock, plat::deadlineAfter(kRunLimit),
                                             [&] { return run->exit.has_value() || run->overflow; });
  if (!ended || run->overflow) {
    // A tool that runs too long or says too much is ended, not left behind.
    lock.unlock();
    m_AuthorizationRef->authority().stopPrivileged();
    lock.lock();
    plat::clock().waitUntil(run->cv, lock, plat::deadlineAfter(kStopWait), [&] { return run->exit.has_value(); });
    return kKXSFIOErr;
  }
  // A tool whose end nobody could read (reaped by someone else) has not succeeded.
  if (run->exit->kind == plat::ExitStatus::Kind::Unknown) return kKXSFIOErr;
  if (exitCode) {
    if (run->exit->kind == plat::ExitStatus::Kind::Exited) *exitCode = run->exit->code;
    else if (run->exit->kind == plat::ExitStatus::Kind::Signaled) *exitCode = 128 + run->exit->signal;
  }
  if (!plat::isValidUtf8(run->out)) return kKXSFIOErr;
  *replyString = std::move(run->out);
  return 0;
}
