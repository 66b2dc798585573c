/*
 * Keeps one session with a privileged helper tool and runs command lines through it over a Unix
 * socket. create() listens first, then obtains the right, starts the tool as a job, accepts its
 * connection and checks its greeting. After that executeWithPrivileges() sends one packet and
 * reads one reply, header first, then payload. Request and reply share the single connection
 * without a lock here, so commands must go one at a time. releaseAuthorization() undoes it all:
 * end command, sockets, job, right.
 */
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstddef>
#include <cstring>
#include <map>
#include <mutex>

#include "kxsf/authorization.h"
#include "kxsf/helper_protocol.h"
#include "plat/bundle.h"
#include "plat/clock.h"
#include "plat/process.h"
#include "plat/system.h"
#include "plat/text_encoding.h"

namespace sec = plat::security;

namespace {

constexpr const char* kLibraryIdentifier = "com.orvek.marbelix.KXSF";
constexpr const char* kToolInBundle = "/Contents/HelperTool/KXSFHelperTool";

// Without launchd the job's program runs through the authority that holds our right: as root
// through the polkit helper in the product, as a plain child in tests. The tool ends with its
// session, so removing a job only forgets it.
class AuthorityJobs : public KXSFJobService {
 public:
  bool submit(const plat::Value& job, KXSFAuthorization& authorization) override {
    auto* ref = authorization.authorization();
    plat::Value args = job.get("ProgramArguments");
    if (!ref || args.size() == 0) return false;
    plat::LaunchSpec spec;
    spec.path = std::string(job.get("Program").str());
    // Starts at 1 because entry 0 repeats the program, which already went into spec.path.
    for (size_t i = 1; i < args.size(); ++i) spec.args.emplace_back(args.at(i).str());
    if (plat::systemRoot() != "/") spec.env.emplace_back("OV_SYSTEM_ROOT", plat::systemRoot());
    // Shared by the map and the exit callback, so it outlives whichever goes first. It is true
    // before the launch; setting it afterwards could overwrite the exit of a tool that ended at
    // once.
    auto running = std::make_shared<std::atomic<bool>>(true);
    plat::ProcessCallbacks cb;
    cb.onExit = [running](const plat::ExitStatus&) { running->store(false); };
    if (!ref->executeWithPrivileges(kKXSFAdminRight, spec, cb)) return false;
    std::lock_guard lock(mutex_);
    // A second job with the same label replaces the first entry; the earlier callback still holds
    // its own flag and cannot mark the new job as ended.
    jobs_[std::string(job.get("Label").str())] = running;
    return true;
  }
  void remove(const std::string& label) override {
    std::lock_guard lock(mutex_);
    jobs_.erase(label);
  }
  bool hasJob(const std::string& label) override {
    std::lock_guard lock(mutex_);
    auto it = jobs_.find(label);
    // An ended job keeps its entry until remove(), so being in the map is not enough: the flag
    // must still be true.
    return it != jobs_.end() && it->second->load();
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<std::atomic<bool>>> jobs_;
};

// The fixed path under the system root; where that folder does not exist (a Linux "/" has no
// /private/tmp; the shared /tmp is never used for it), the user's own runtime folder, which only
// the user can reach.
std::string defaultSocketPath() {
  std::string fixed = plat::resolvePathUnmapped(kKXSFHelperSocketPath);
  std::string dir = fixed.substr(0, fixed.rfind('/'));
  if (plat::isDirectory(dir)) return fixed;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime && *runtime == '/' && plat::isDirectory(runtime)) {
    // The name keeps its leading slash, so it can be appended to the runtime folder as it is.
    std::string_view name = kKXSFHelperSocketPath.substr(kKXSFHelperSocketPath.rfind('/'));
    return std::string(runtime) + std::string(name);
  }
  // With neither folder present the fixed path is still returned; bind() then fails on it and
  // create() reports false.
  return fixed;
}

}  // namespace

std::shared_ptr<KXSFJobService> KXSFAuthorityJobService() { return std::make_shared<AuthorityJobs>(); }

KXSFHelperController::KXSFHelperController(std::shared_ptr<sec::Authority> authority, KXSFHelperSettings settings)
    : KXSFAuthorization(std::move(authority)), m_Settings(std::move(settings)) {
  // Must come before load(), which counts the controller as initialized only when there is a job
  // service.
  if (!m_Settings.jobs) m_Settings.jobs = KXSFAuthorityJobService();
  load();
}

// Has to run here, while the sockets and settings still exist; the base destructor drops just the
// right and knows nothing of the session.
KXSFHelperController::~KXSFHelperController() { KXSFHelperController::releaseAuthorization(); }

bool KXSFHelperController::load() {
  mInitialized = m_Settings.jobs != nullptr;
  return mInitialized;
}

std::string KXSFHelperController::toolPath() const {
  if (!m_Settings.toolPath.empty()) return m_Settings.toolPath;
  auto bundle = plat::Bundle::withIdentifier(kLibraryIdentifier);
  if (!bundle || bundle->path().empty()) return {};
  return bundle->path() + kToolInBundle;
}

// Needs mSockName already set. The tool gets its arguments by position: socket path, greeting,
// then uid.
plat::Value KXSFHelperController::jobDictionary(const std::string& tool) const {
  plat::Value job = plat::Value::dictionary();
  job.set("Label", plat::Value::string(kKXSFHelperJobLabel));
  job.set("RunAtLoad", plat::Value::boolean(true));
  plat::Value args = plat::Value::array();
  args.append(plat::Value::string(tool));
  args.append(plat::Value::string(mSockName));
  args.append(plat::Value::string(kKXSFHelperGreeting));
  // The tool greets only a listener of this uid (or root): whoever made the socket first
  // does not get its commands.
  args.append(plat::Value::string(std::to_string(::getuid())));
  job.set("ProgramArguments", args);
  job.set("Program", plat::Value::string(tool));
  return job;
}

// The order matters: the socket listens before the tool starts, so the tool finds something to
// connect to, and the right is held before submit() uses it. Each failure undoes what was done so
// far.
bool KXSFHelperController::create() {
  if (!mInitialized) return false;
  std::string tool = toolPath();
  if (tool.empty() || !plat::isExecutableFile(tool)) return false;
  std::string sock = m_Settings.socketPath.empty() ? defaultSocketPath() : m_Settings.socketPath;
  if (sock.size() > kKXSFHelperMaxSocketPath) return false;  // never a shortened, other path
  mSockName = sock;
  ::unlink(mSockName.c_str());
  mSock = openSocket(mSockName.c_str());
  if (mSock < 0) {
    ::unlink(mSockName.c_str());
    mSockName.clear();
    return false;
  }
  if (!KXSFAuthorization::create()) {
    // No right was stored yet, so closing the sockets and removing the path is enough.
    closeAll();
    return false;
  }
  // Clears an entry left under this label by an earlier session before the new job is submitted.
  m_Settings.jobs->remove(std::string(kKXSFHelperJobLabel));
  if (!m_Settings.jobs->submit(jobDictionary(tool), *this)) {
    releaseAuthorization();
    return false;
  }
  mConnection = acceptSocket(mSock);
  if (mConnection < 0 || !readGreeting()) {
    releaseAuthorization();
    return false;
  }
  return true;
}

// Checks who is connected before reading a single byte: the kernel's record of the peer must carry
// the expected uid. Only then is the text compared.
bool KXSFHelperController::readGreeting() {
  ucred cred{};
  socklen_t n = sizeof cred;
  if (::getsockopt(mConnection, SOL_SOCKET, SO_PEERCRED, &cred, &n) != 0 || n != sizeof cred) return false;
  if (cred.uid != m_Settings.expectedPeerUid) return false;
  // The greeting may come in pieces; it ends at its zero, within the accept time.
  const plat::Duration deadline = plat::deadlineAfter(m_Settings.acceptTimeout);
  uint8_t buf[kKXSFHelperMaxGreeting];
  size_t got = 0;
  while (got < sizeof buf) {
    // Worked out anew each round, so a peer sending one byte at a time cannot stretch the limit.
    plat::Duration left = deadline - plat::now();
    if (left <= plat::Duration::zero()) return false;
    pollfd p{mConnection, POLLIN, 0};
    int r = plat::pollFor(&p, 1, left);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    ssize_t k = ::recv(mConnection, buf + got, sizeof buf - got, 0);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return false;
    got += static_cast<size_t>(k);
    // The whole buffer is searched, since the zero may arrive in any piece. A full buffer without
    // one also ends the loop and is left to the comparison.
    if (std::memchr(buf, 0, got)) break;
  }
  return KXSFGreetingMatches({buf, got}, kKXSFHelperGreeting);
}

// Can be called again without effect, as the descriptors go back to -1 and the name is emptied; a
// stale number could otherwise close a descriptor opened later by someone else.
void KXSFHelperController::closeAll() {
  if (mConnection >= 0) ::close(mConnection);
  if (mSock >= 0) ::close(mSock);
  mConnection = mSock = -1;
  if (!mSockName.empty()) ::unlink(mSockName.c_str());
  mSockName.clear();
}

void KXSFHelperController::releaseAuthorization() {
  if (!mInitialized) return;
  // Tests the listening socket, not the connection: after a broken command the connection is
  // already gone, but the listener and its path still need removing.
  if (mSock >= 0) {
    // Must precede closeAll(), as the command travels over the connection that closes there.
    endCommand();
    closeAll();
  }
  if (isCreated()) {
    const std::string label(kKXSFHelperJobLabel);
    if (m_Settings.jobs->hasJob(label)) m_Settings.jobs->remove(label);
    KXSFAuthorization::releaseAuthorization();
  }
}

void KXSFHelperController::endCommand() {
  if (mConnection < 0) return;
  uint8_t raw[kKXSFHelperHeaderSize];
  // A header alone, with no payload behind it. The result of sending is ignored because the
  // connection is closed right after.
  KXSFEncodeHelperHeader({0, kKXSFHelperCommandEnd, 0}, raw);
  (void)KXSFSendAll(mConnection, raw, sizeof raw);
}

int KXSFHelperController::openSocket(const char* path) {
  if (!path) return -1;
  size_t len = std::strlen(path);
  // Keeps the copy below inside sun_path, which holds as long as the limit is no larger than that
  // array.
  if (len == 0 || len > kKXSFHelperMaxSocketPath) return -1;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path, len);
  // Only we (and root) may connect; nobody can connect before listen(), so the mode is set
  // before anyone could.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + len)) != 0 ||
      ::chmod(path, 0600) != 0 || ::listen(fd, 5) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A listening socket counts as readable when a connection is waiting, hence key 1. The accepted
// descriptor is close-on-exec, so programs started later do not inherit it.
int KXSFHelperController::acceptSocket(int listening) {
  if (select(listening, 1, static_cast<int>(m_Settings.acceptTimeout.count())) != 0) return -1;
  int c;
  do {
    c = ::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC);
  } while (c < 0 && errno == EINTR);
  return c;
}

// Returns 0 when ready, 1 when cancelled, 2 on timeout and -1 on error. Key 0 waits for writing, 1
// and 2 for reading, 3 for either. A timeoutMs of zero or less waits without limit.
int KXSFHelperController::select(int fd, int key, int timeoutMs) {
  if (fd < 0 || key < 0 || key > 3) return -1;
  short events = key == 0 ? POLLOUT : (key == 3 ? (POLLIN | POLLOUT) : POLLIN);
  const plat::Duration deadline = timeoutMs > 0 ? plat::deadlineAfter(std::chrono::milliseconds(timeoutMs)) : plat::kNever;
  while (true) {
    pollfd p{fd, events, 0};
    // After an interrupted poll only the rest of the time is used: 300 ms into a 1000 ms wait, 700
    // ms remain.
    plat::Duration left = deadline == plat::kNever ? plat::kNever : deadline - plat::now();
    if (left != plat::kNever && left <= plat::Duration::zero()) return 2;
    int r = plat::pollFor(&p, 1, left);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return errno == ECANCELED ? 1 : -1;
    if (r == 0) return 2;
    // A descriptor that is closed or not ours never becomes ready: waiting on it would spin.
    if (p.revents & POLLNVAL) return -1;
    // A hang-up or error counts as ready, so the caller's next recv() reports it instead of this
    // loop waiting on.
    if (p.revents & (events | POLLHUP | POLLERR)) return 0;
  }
}

// Returns 0 only when all the bytes have arrived, not a count; a peer that closes halfway gives
// -1. The time limit starts again for each piece, so a reply in three pieces may take up to three
// times as long.
int KXSFHelperController::readData(void* buffer, int size) {
  if (size <= 0) return 0;
  char* p = static_cast<char*>(buffer);
  size_t left = static_cast<size_t>(size);
  while (left > 0) {
    // Each piece within the reply time: a tool that hangs ends the session, not the caller.
    if (select(mConnection, 1, static_cast<int>(m_Settings.replyTimeout.count())) != 0) return -1;
    ssize_t n = ::recv(mConnection, p, left, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return -1;
    p += n;
    left -= static_cast<size_t>(n);
  }
  return 0;
}

// Returns 0 with text, -1 when the command could not be carried out or failed with text,
// kKXSFIOErr for a bad or empty success, or the tool's own status. Arguments may be an empty list
// but not null.
int KXSFHelperController::executeWithPrivileges(const char* path, const char* const* arguments,
                                                std::optional<std::string>* replyString, int* exitCode) {
  if (exitCode) *exitCode = -1;  // the tool does not report it
  if (!replyString) return -1;
  *replyString = std::nullopt;
  if (!path || !arguments || mConnection < 0) return -1;
  std::vector<std::string> words{path};
  for (const char* const* a = arguments; *a; ++a) words.emplace_back(*a);
  std::string line = KXSFJoinCommandLine(words);
  // The ending zero is sent too, so it counts towards the size limit below.
  line.push_back('\0');
  // Too long for the tool: it would end the session, so it is not sent.
  if (line.size() > static_cast<size_t>(kKXSFHelperMaxRequestPayload)) return -1;
  auto packet = KXSFEncodeHelperPacket(0, kKXSFHelperCommandRun, line);
  // After a partial send or read nobody knows where the next header starts, so the connection is
  // given up. Later calls then fail at the mConnection check until create() makes a new session.
  auto endSession = [this] {
    ::close(mConnection);
    mConnection = -1;
    return -1;
  };
  if (!KXSFSendAll(mConnection, packet.data(), packet.size())) return endSession();
  uint8_t raw[kKXSFHelperHeaderSize];
  if (readData(raw, sizeof raw) != 0) return endSession();
  auto header = KXSFDecodeHelperHeader(raw);
  if (!header) return endSession();
  // Checked before the string is allocated. The bytes of such a reply stay unread, which is why
  // the session cannot go on.
  if (header->length > kKXSFHelperMaxReplyPayload) return endSession();
  if (header->length > 0) {
    std::string payload(static_cast<size_t>(header->length), '\0');
    if (readData(payload.data(), header->length) != 0) return endSession();
    // Tested only after the payload has been read, so the next reply starts at its header and the
    // session stays usable.
    if (header->status != 0) return -1;  // a failure stays a failure, text or not
    // The text ends at its first zero: a payload of "ok" and a zero, length 3, becomes "ok".
    payload.resize(::strnlen(payload.data(), payload.size()));
    if (!plat::isValidUtf8(payload)) return kKXSFIOErr;
    *replyString = std::move(payload);
    return 0;
  }
  // Success without any text is reported as kKXSFIOErr, so a return of 0 goes together with a
  // filled replyString.
  return header->status == 0 ? kKXSFIOErr : header->status;
}
