// LPREndpoint: one print job to a printer's line printer daemon. The first Write announces
// a job of one control file and one data file of unknown length; every Write then streams
// print data, and closing the connection ends the data.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "ioplex/net/tcp_endpoint.h"

inline constexpr uint16_t kIoplexLPRPort = 515;
inline constexpr const char* kLPRQueueName = "LPRQName";
// The data file's announced length: its real length is not known in advance.
inline constexpr const char* kLPRDataFileLength = "1073741824000";

class LPREndpoint : public TCPEndpoint {
 public:
  explicit LPREndpoint(unsigned int extraConnectSeconds = 0);
  ~LPREndpoint() override;

  using TCPEndpoint::Close;
  using TCPEndpoint::Open;
  using TCPEndpoint::Write;

  // Port 515 goes where a test moved it (IoplexSetServicePort).
  int Open(unsigned short port, tcpip_addrlist_t* list, unsigned char stopAtFirst,
           unsigned int options) override;
  // The first call announces the job; a failed announcement fails this and every later call.
  int Write(const char* data, long length) override;
  // No back channel: always -1.
  int Read(char* buffer, long* length, long timeoutMs) override;
  // Seconds; negative values are ignored.
  virtual void SetArbitrationTimeout(long seconds);

  long ArbitrationTimeout() const { return arbitrationMs_.load(); }
  bool CommandSent() const { return commandSent_.load() != 0; }

 protected:
  int SendLPDcommand();
  int WriteWithAcknowledgement(const char* data, long length);

  std::atomic<long> arbitrationMs_{30000};
  long firstAckWaitMs_ = 30000;
  bool firstAckRead_ = false;
  std::atomic<uint8_t> commandSent_{0};
  bool announceFailed_ = false;
};

// Names as they go into the control file: control characters dropped (a line feed would add
// control lines), blanks dropped from the host (it is part of the file names), at most 31
// bytes each; the user in Mac Roman.
std::string LPRSafeHostName(std::string_view host);
std::string LPRSafeUserName(std::string_view utf8User);
// The control file for these (already safe) names, without the closing zero byte.
std::string LPRBuildControlFile(std::string_view host, std::string_view user);
