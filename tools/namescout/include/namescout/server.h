// NameScoutServer: the namescout tool's command dispatcher. Each request packet is executed on
// the tool's one DNS-SD service and answered with exactly one reply that echoes its command
// word; browse notifications go out through the same writer. The lock keeps every packet whole.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "ioplex/dnssd/dnssd_root.h"
#include "ioplex/dnssd/packet.h"
#include "ioplex/thread.h"

// Writes one packet: the header, then the payload when its length is 1 or more.
using NameScoutReplyWriter = void (*)(void* context, _DNSHelperPacketHeader* header, char* payload);

class NameScoutServer {
 public:
  // Without a service, the in-process DNSHelper on avahi.
  NameScoutServer(NameScoutReplyWriter writer, void* context, std::unique_ptr<DNSHelperRoot> service = nullptr);
  virtual ~NameScoutServer();
  NameScoutServer(const NameScoutServer&) = delete;
  NameScoutServer& operator=(const NameScoutServer&) = delete;

  virtual void DoCommand(_DNSHelperPacketHeader* header, char* payload);

  // The XML bytes of a property list; empty for an empty result, a failed serialisation or
  // more than a packet can carry.
  static std::vector<uint8_t> CreateReplyDataForPropertyList(const plat::Value& plist);

 private:
  static void BrowserCallBack(void* context, const plat::Value& result, int kind);
  void DNSHelperBrowserThreadCallBackCallBack(const plat::Value& result, int kind);
  void Send(int32_t result, uint32_t command, const std::vector<uint8_t>& payload);
  plat::Value CreateListWithoutUnwritableEntries(const plat::Value& list);

  NameScoutReplyWriter writer_;
  void* context_;
  std::unique_ptr<CThread> lock_;
  std::unique_ptr<DNSHelperRoot> service_;
  bool unwritableLogged_ = false;  // commands run on the tool's one reading thread
};

// The tool's writer: standard output.
void NameScoutCompleteProc(void* context, _DNSHelperPacketHeader* header, char* payload);
// The tool's loop over standard input, on the given service (none: DNSHelper); the exit status.
int NameScoutMain(std::unique_ptr<DNSHelperRoot> service = nullptr);
