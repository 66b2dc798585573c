// UDPCheckConnection: which of a printer's addresses answers SNMP. The same device-ID
// GetNextRequest goes to every reachable address, again at an interval; the first address
// that answers wins, the preferred family first.
#pragma once

#include <sys/time.h>

#include <cstdint>

#include "ioplex/net/addrlist.h"
#include "ioplex/net/snmp_packet.h"

class UDPCheckConnection {
 public:
  // preferredFamily: 1 IPv4, 0 IPv6.
  UDPCheckConnection(unsigned int extraSeconds, unsigned char preferredFamily);
  virtual ~UDPCheckConnection();
  UDPCheckConnection(const UDPCheckConnection&) = delete;
  UDPCheckConnection& operator=(const UDPCheckConnection&) = delete;

  virtual int Open(tcpip_addrlist_t* list);
  virtual int Close();
  virtual int Write();
  virtual int Read();
  // 0 something ready, 60 timed out, -1 error. NULL: no limit.
  virtual int Select(timeval* timeout);
  virtual void SetWriteIntervalAndTryCount(unsigned int intervalTicks, unsigned int tries);
  // 1 with the answering address (the caller releases it) or none; 0 still waiting.
  virtual int IsFinished(tcpip_addrlist_t** out);
  // 1 answered, 2 a device of another kind answered, 0 waiting, -1 all given up.
  virtual int IsFinished2();

  // Sends made to the n-th target (targets in reverse list order); -1 past the end.
  int SendsMade(int n) const;

 private:
  struct Target {
    Target* next = nullptr;
    tcpip_addr_t address{};
    int state = -100;  // -100 waiting, 0 answered, -1 given up
    uint32_t sends = 0;
    uint32_t lastSend = 0;
    uint32_t position = 0;
    uint32_t remaining = 0;
    uint32_t foreignReplies = 0;
  };
  int SocketFor(int family) const;
  void ReceiveOn(int fd, int family);

  unsigned int extraTries_ = 0;
  int preferredFamily_ = 0;
  SNMPPacket* packet_ = nullptr;
  char request_[512] = {};
  int requestLength_ = 0;
  int socket4_ = -1;
  int socket6_ = -1;
  bool wouldBlock4_ = false;
  bool wouldBlock6_ = false;
  bool readable4_ = false;
  bool readable6_ = false;
  uint32_t interval_ = 180;
  uint32_t tries_ = 6;
  bool otherNoted_ = false;
  uint32_t otherTick_ = 0;
  char receive_[4096] = {};
  long received_ = 0;
  Target* targets_ = nullptr;
};
