// List type 23: the maker's network scanners, found by DNS-SD ("_scanner._tcp."), the KXPC
// scanner-name query and SLP at once, delivered to the host's callback in batches on the
// run loop of the thread that opened the session. The discoveries run their own threads and
// only queue what they find; a run-loop timer takes the queue, drops what was delivered
// before and calls the host: 50, 100, 150 ... ms apart, then every second.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "ioplex/info_records.h"
#include "ioplex/lists/info_session.h"
#include "ioplex/net/addrlist.h"
#include "plat/runloop.h"
#include "plat/value.h"

class mDNSClient;
class KXPCEndpoint;
class SLPEndpoint;

class IoplexXPrnInfoScanner : public IoplexXPrnInfoRoot {
 public:
  // Where the discoveries come from; the product's own unless a test gives others.
  struct Sources {
    std::function<std::unique_ptr<mDNSClient>(const char* pluginPath)> dnssd;
    std::function<std::unique_ptr<KXPCEndpoint>()> kxpc;
    std::function<std::unique_ptr<SLPEndpoint>()> slp;
    std::function<_LocalIPList*()> ipv4;  // with broadcast addresses
    std::function<_LocalIPList*()> ipv6;
  };
  static Sources ProductSources();

  static constexpr size_t kMaxEntries = 1024;  // pending and known, each
  static constexpr int kFirstIntervalMs = 50;
  static constexpr int kLongestIntervalMs = 1000;
  static constexpr int kDiscoveryIntervalMs = 10000;

  IoplexXPrnInfoScanner(long type, const IoplexXPrnInfoScannerRecord* record, Sources sources = ProductSources());
  ~IoplexXPrnInfoScanner() override;

  PlatRef GetList() override { return nullptr; }
  // 1 KXPC broadcast, 2 KXPC unicast, 3 SLP multicast interval; the value is the interval
  // in milliseconds.
  int32_t IOCTL(long code, void* value) override;
  bool IsValid() override { return valid_; }

  bool DNSSDRunning() const { return dnssd_ != nullptr; }
  bool KXPCRunning() const { return kxpc_ != nullptr; }
  bool SLPRunning() const { return slp_ != nullptr; }

 private:
  static void ThreadCallback_DNS(void* context, const plat::Value& entry, int kind);
  static void ThreadCallback_KXPC_SLP(void* context, const plat::Value& entry);
  void Queue(const plat::Value& entry);
  void StartTimer(int ms);
  void TimerCallBack();
  static std::string Identity(const plat::Value& entry);

  IoplexXPrnInfoScannerProc callback_ = nullptr;
  void* userData_ = nullptr;
  char path_[256] = {};
  std::unique_ptr<mDNSClient> dnssd_;
  std::unique_ptr<KXPCEndpoint> kxpc_;
  std::unique_ptr<SLPEndpoint> slp_;
  _LocalIPList* ipv4_ = nullptr;
  _LocalIPList* ipv6_ = nullptr;
  std::mutex lock_;  // pending_, filled on the discoveries' threads
  plat::Value pending_;
  bool pendingFullLogged_ = false;
  bool unwritableLogged_ = false;  // the host's thread only
  std::set<std::string> known_;  // identities delivered so far; the host's thread only
  plat::RunLoop* loop_ = nullptr;
  plat::RunModes modes_ = plat::kDefaultModes;
  plat::RunLoop::TimerId timer_ = 0;
  int intervalMs_ = kFirstIntervalMs;
  bool valid_ = false;
  // Cleared by the destructor, so a timer run whose host closed the session inside the
  // callback stops there.
  std::shared_ptr<std::atomic<bool>> alive_ = std::make_shared<std::atomic<bool>>(true);
};
