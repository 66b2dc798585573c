// DNSHelper: DNS-SD in process, on a worker thread with its own run loop. One request at a
// time: Open ... Close (browse), ResolveService, ReverseBonjourName, or StartResolveService
// ... StopResolveService (collecting resolve). Results cross to callers as deep copies.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ioplex/dnssd/dnssd_root.h"
#include "ioplex/dnssd/net_service.h"
#include "ioplex/thread.h"
#include "plat/clock.h"
#include "plat/value.h"

namespace plat {
class RunLoop;
}

// TXT rules, also used by the tests.
// "product": 1 to 71 bytes, "(ORVEK " (any case) ... ")"; the model between. Other keys: 1 to 254 bytes.
plat::Value AnalyzeTXTRecord(const DNSSDResolved& record, std::string_view key);
// "CLS:..;CMD:..;MFG:..;MDL:..;DES:..;" from the usb_ keys present; null when none is.
plat::Value CreateDeviceIDFromTXTRecord(const DNSSDResolved& record);
// The target host without the domain; null when nothing is left.
plat::Value CreateHostNameFromTXTRecord(std::string_view targetHost, std::string_view domain);

class DNSHelper : public DNSHelperRoot {
 public:
  // Without a backend, avahi's.
  explicit DNSHelper(std::unique_ptr<SafeCFNetService> service = nullptr);
  ~DNSHelper() override;

  int Open(int flags, DNSHelperCallBack callback, void* context) override;
  void Close() override;
  plat::Value GetList() override;
  plat::Value ResolveService(const plat::Value& fullName, int flags, int timeoutMs) override;
  int StartResolveService(const plat::Value& fullName, int flags, int timeoutMs) override;
  int StopResolveService() override;
  int CreateResolveArray(plat::Value* out) override;
  plat::Value ReverseBonjourName(const plat::Value& addresses, const plat::Value& queueName, int flags,
                                 int timeoutMs) override;
  int IsFirstBrowsing() override;
  int SetIPv4only() override;

  bool IsIPv4only() const { return ipv4Only_.load(); }
  static constexpr int kMaxResolves = 100;

 private:
  struct ResolveEntry {
    std::string name, type, domain;
    SafeCFNetService::Handle resolve = 0;  // 0: waiting
    bool complete = false;
  };
  struct ServiceBrowser {
    std::string domain, type;
    SafeCFNetService::Handle browser = 0;
  };
  struct Pending {
    std::string fullName;
    plat::Value result;
  };

  static void* WorkerMain(void* self);
  void ResetParameters(int mode, int flags);
  int StartWorker();
  void StopLoop();
  void BrowseTask();
  void ResolveTask();
  void DomainEvent(bool removed, const std::string& domain);
  void ServiceEvent(bool removed, const std::string& name, const std::string& type, const std::string& domain);
  void CreateResolveService(ResolveEntry& entry);
  void StartWaitingResolves();
  void ResolveEvent(const DNSSDResolved& record);
  void RestartResolveTimer();
  void ResolveTimerFired();
  bool Report(plat::Value result);
  void RemoveResult(const std::string& name, const std::string& type, const std::string& domain,
                    std::vector<plat::Value>* removed);
  void Notify(const plat::Value& result, int kind);
  int RunningResolves() const;

  std::unique_ptr<SafeCFNetService> service_;
  std::unique_ptr<CThread> resultLock_;
  std::unique_ptr<XThread> worker_;
  std::unique_ptr<CThread> waitObject_;

  // Request parameters (set before the worker starts).
  int mode_ = 0;
  int flags_ = 0;
  int altFlags_ = 0;
  DNSHelperCallBack callback_ = nullptr;
  void* context_ = nullptr;
  std::string resolveName_, resolveDomain_;
  int resolveTimeoutMs_ = 5000;
  std::vector<std::string> reverseAddresses_;
  std::string reverseQueue_;
  int reverseTimeoutMs_ = 0;

  // Worker side.
  plat::RunLoop* loop_ = nullptr;  // guarded by the worker's lock
  SafeCFNetService::Handle domainBrowser_ = 0;
  std::vector<ServiceBrowser> browsers_;
  std::vector<ResolveEntry> resolves_;
  uint64_t resolveTimer_ = 0;
  std::map<std::string, std::string> altProducts_;  // full "_printer._tcp." name -> product
  std::vector<Pending> pendingLPD_;
  plat::Value oneShotResult_;
  plat::Value reverseResult_;

  // Guarded by the result lock.
  plat::Value results_;  // array of result dictionaries
  plat::Duration openTime_{}, lastFound_{}, lastResolved_{};
  plat::Value lastList_;
  // Guarded by the worker's lock.
  plat::Value collected_;

  std::atomic<bool> firstBrowseDone_{false};
  std::atomic<bool> ipv4Only_{false};
  std::atomic<bool> browseStarted_{false};
  std::atomic<bool> collectingOver_{false};
  std::atomic<bool> badNameLogged_{false};
  std::atomic<bool> unwritableLogged_{false};
};
