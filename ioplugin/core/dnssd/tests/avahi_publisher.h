// Records published from inside the test through avahi's client API, for what
// avahi-publish cannot do: several address records of one host, and a TXT record changed
// in place. Each publication is its own entry group; calls wait until it is established.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

struct AvahiClient;
struct AvahiEntryGroup;
struct AvahiThreadedPoll;

class AvahiPublisher {
 public:
  AvahiPublisher();
  ~AvahiPublisher();
  AvahiPublisher(const AvahiPublisher&) = delete;
  AvahiPublisher& operator=(const AvahiPublisher&) = delete;
  bool ok() const { return client_ != nullptr; }

  // Address records (numeric IPv4 or IPv6 texts) of host, shared so that they may be several.
  bool PublishHost(const std::string& host, const std::vector<std::string>& addresses);
  bool PublishService(const std::string& name, const std::string& type, const std::string& host, uint16_t port,
                      const std::vector<std::string>& txt);
  bool UpdateTXT(const std::string& name, const std::string& type, const std::vector<std::string>& txt);
  void Withdraw(const std::string& name);

 private:
  bool Commit(const std::string& key, AvahiEntryGroup* group);
  AvahiThreadedPoll* poll_ = nullptr;
  AvahiClient* client_ = nullptr;
  std::map<std::string, AvahiEntryGroup*> groups_;
};
