// KXSFHelperTool's one class: it connects to its peer's socket, checks who listens there,
// greets it and serves requests until told to stop. Command lines are split back into an
// argument vector (see kxsf/helper_protocol.h) and only programs on the allow-list run,
// started directly, never through a shell.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kxsf/helper_protocol.h"

class KXSFHelperToolServer {
 public:
  KXSFHelperToolServer();
  ~KXSFHelperToolServer();
  KXSFHelperToolServer(const KXSFHelperToolServer&) = delete;
  KXSFHelperToolServer& operator=(const KXSFHelperToolServer&) = delete;

  // argv: tool path, socket path, greeting word, and optionally the uid the listener must have.
  int run(int argc, char** argv);
  int openSocket(const char* path);
  void loop();
  // Reads count bytes; -1 at the end of input, on an error, or when a request already under way
  // (requestBegun, or after the first byte) stalls for the idle time-out.
  int readData(void* buffer, size_t count, bool requestBegun = false);
  void doCommand(const _KXSFHelperPacketHeader& header, const std::vector<uint8_t>* param);
  int doCommandNormal(const char* commandLine, size_t size, std::string* reply);
  void completeProc(const _KXSFHelperPacketHeader& header, const std::string* param);

  // Tests serve an already connected descriptor.
  void adoptSocket(int fd) { m_Socket = fd; }
  // The programs a command line may start; the networksetup tool under the system root by default.
  std::vector<std::string> allowedPrograms;

 private:
  bool peerIsExpected(const char* path, std::optional<uid_t> expected) const;
  int m_Socket = -1;
};

// "1000" -> 1000; nullopt unless the whole text is a decimal uid.
std::optional<uid_t> KXSFParseUid(const char* text);
