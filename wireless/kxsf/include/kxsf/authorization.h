// Running command-line tools as root for the library: one contract,
// executeWithPrivileges(path, arguments, reply), and two runners.
//  - KXSFAuthorization holds the administrator right of the platform's authorization layer and
//    runs the tool through its authority (polkit in the product, scripted in tests).
//  - KXSFHelperController also starts the helper tool as a root job, takes its connection on a
//    Unix socket and sends it each command line (kxsf/helper_protocol.h).
// Both block their caller until the tool has ended; one caller at a time.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "plat/security.h"
#include "plat/value.h"

// The authorization services' status words, as the runners answer them.
inline constexpr int kKXSFParamErr = -50;
inline constexpr int kKXSFIOErr = -36;
inline constexpr int kKXSFAuthorizationDenied = -60005;
inline constexpr int kKXSFAuthorizationCanceled = -60006;
inline constexpr int kKXSFAuthorizationInteractionNotAllowed = -60007;
inline constexpr int kKXSFAuthorizationInternal = -60008;
inline constexpr int kKXSFAuthorizationToolExecuteFailure = -60031;
inline constexpr const char* kKXSFAdminRight = "system.privilege.admin";

class KXSFAuthorization {
 public:
  // No authority: the process's default one.
  explicit KXSFAuthorization(std::shared_ptr<plat::security::Authority> authority = nullptr);
  virtual ~KXSFAuthorization();
  KXSFAuthorization(const KXSFAuthorization&) = delete;
  KXSFAuthorization& operator=(const KXSFAuthorization&) = delete;

  // Asks for the administrator right (the user may be asked). YES when it is held.
  virtual bool create();
  bool isCreated() const { return m_AuthorizationRef != nullptr; }
  plat::security::Authorization* authorization() const { return m_AuthorizationRef.get(); }
  virtual void releaseAuthorization();

  // Runs path with arguments (closed by a null entry) as root and hands back its output.
  // 0, or an authorization status (-50, -60006 cancelled, ...), -36 when the output is missing
  // or not UTF-8 or the tool's end could not be read. exitCode, when given, receives the tool's
  // exit code (-1 when it is not reported).
  virtual int executeWithPrivileges(const char* path, const char* const* arguments, std::optional<std::string>* replyString,
                                    int* exitCode = nullptr);

  std::shared_ptr<plat::security::Authority> authority() const { return m_Authority; }

 private:
  std::shared_ptr<plat::security::Authority> m_Authority;
  std::shared_ptr<plat::security::Authorization> m_AuthorizationRef;
};

// How the helper tool is started as a root job and later removed.
class KXSFJobService {
 public:
  virtual ~KXSFJobService() = default;
  virtual bool submit(const plat::Value& job, KXSFAuthorization& authorization) = 0;
  virtual void remove(const std::string& label) = 0;
  virtual bool hasJob(const std::string& label) = 0;
};
// The platform's form: the job's program runs through the authorization's authority.
std::shared_ptr<KXSFJobService> KXSFAuthorityJobService();

struct KXSFHelperSettings {
  std::string toolPath;    // empty: Contents/HelperTool/KXSFHelperTool of the library's bundle
  std::string socketPath;  // empty: the fixed socket path under the system root
  uid_t expectedPeerUid = 0;  // who the tool runs as: root
  std::chrono::milliseconds acceptTimeout{10000};
  std::chrono::milliseconds replyTimeout{std::chrono::minutes(3)};  // the tool allows 2 per command
  std::shared_ptr<KXSFJobService> jobs;  // empty: KXSFAuthorityJobService()
};

class KXSFHelperController : public KXSFAuthorization {
 public:
  explicit KXSFHelperController(std::shared_ptr<plat::security::Authority> authority = nullptr,
                                KXSFHelperSettings settings = {});
  ~KXSFHelperController() override;

  bool load();
  bool create() override;
  void releaseAuthorization() override;
  int executeWithPrivileges(const char* path, const char* const* arguments, std::optional<std::string>* replyString,
                            int* exitCode = nullptr) override;

  void endCommand();
  int openSocket(const char* path);
  int acceptSocket(int listening);
  int readData(void* buffer, int size);
  // 0 ready, 2 timed out, 1 cancelled, -1 error. Key 0 writable, 1 and 2 readable, 3 either.
  int select(int fd, int key, int timeoutMs);

  bool isInitialized() const { return mInitialized; }
  int connection() const { return mConnection; }
  // The job dictionary the controller submits.
  plat::Value jobDictionary(const std::string& toolPath) const;

 private:
  bool readGreeting();
  std::string toolPath() const;
  void closeAll();

  KXSFHelperSettings m_Settings;
  int mSock = -1;
  int mConnection = -1;
  bool mInitialized = false;
  std::string mSockName;
};
