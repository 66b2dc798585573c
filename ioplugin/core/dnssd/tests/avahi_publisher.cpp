/*
 * Publishes host and service records through an Avahi client whose events run on a thread of their
 * own. The publish calls fill a fresh entry group under the poll lock and hand it to Commit, which
 * stores it under a key and polls its state until it is established. Later updates and withdrawals
 * find the group again by the service's name. Client and groups are shared with the poll thread,
 * so calls made while it runs hold the lock, and the destructor stops the thread before it frees
 * them.
 */
#include "avahi_publisher.h"

#include <arpa/inet.h>
#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/defs.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>

#include <chrono>
#include <thread>

namespace {

// avahi_string_list_add puts the new string in front, so walking backwards keeps the caller's
// order: for {"a=1", "b=2"}, b=2 goes in first and a=1 ends up at the head. An empty vector gives
// nullptr, Avahi's empty list. The caller frees the list.
AvahiStringList* toList(const std::vector<std::string>& txt) {
  AvahiStringList* l = nullptr;
  for (auto it = txt.rbegin(); it != txt.rend(); ++it) l = avahi_string_list_add(l, it->c_str());
  return l;
}

// Holds the poll lock for one scope, so that early returns release it too.
struct Lock {
  AvahiThreadedPoll* poll;
  explicit Lock(AvahiThreadedPoll* p) : poll(p) { avahi_threaded_poll_lock(poll); }
  ~Lock() { avahi_threaded_poll_unlock(poll); }
};

}  // namespace

AvahiPublisher::AvahiPublisher() {
  poll_ = avahi_threaded_poll_new();
  if (!poll_) return;
  int error = 0;
  client_ = avahi_client_new(avahi_threaded_poll_get(poll_), static_cast<AvahiClientFlags>(0), nullptr, nullptr, &error);
  // Without its thread the client would handle no events, so it is dropped and ok() turns false.
  if (client_ && avahi_threaded_poll_start(poll_) != 0) {
    avahi_client_free(client_);
    client_ = nullptr;
  }
}

AvahiPublisher::~AvahiPublisher() {
  // The thread stops first, without the lock held; after that nothing else touches the groups.
  // They go before the client, since freeing a client frees its groups too, and the poll goes last
  // because the client's watches live on it.
  if (poll_) avahi_threaded_poll_stop(poll_);
  for (auto& [k, g] : groups_) avahi_entry_group_free(g);
  if (client_) avahi_client_free(client_);
  if (poll_) avahi_threaded_poll_free(poll_);
}

bool AvahiPublisher::Commit(const std::string& key, AvahiEntryGroup* group) {
  {
    Lock lock(poll_);
    if (avahi_entry_group_commit(group) != 0) return false;
    // Recorded as soon as the commit is accepted, so a group that later collides or times out
    // still belongs to the map and can be withdrawn.
    groups_[key] = group;
  }
  for (int i = 0; i < 1000; ++i) {  // 10 s: a name is probed for about a second
    {
      // Locked anew for each look: the poll thread needs the lock between looks to take in the
      // state change.
      Lock lock(poll_);
      const int s = avahi_entry_group_get_state(group);
      if (s == AVAHI_ENTRY_GROUP_ESTABLISHED) return true;
      if (s == AVAHI_ENTRY_GROUP_COLLISION || s == AVAHI_ENTRY_GROUP_FAILURE) return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

bool AvahiPublisher::PublishHost(const std::string& host, const std::vector<std::string>& addresses) {
  AvahiEntryGroup* g = nullptr;
  {
    Lock lock(poll_);
    g = avahi_entry_group_new(client_, nullptr, nullptr);
    if (!g) return false;
    for (const auto& a : addresses) {
      uint8_t bytes[16];
      const bool v6 = a.find(':') != std::string::npos;
      if (inet_pton(v6 ? AF_INET6 : AF_INET, a.c_str(), bytes) != 1) return false;
      if (avahi_entry_group_add_record(g, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, static_cast<AvahiPublishFlags>(0),
                                       host.c_str(), AVAHI_DNS_CLASS_IN, v6 ? AVAHI_DNS_TYPE_AAAA : AVAHI_DNS_TYPE_A,
                                       AVAHI_DEFAULT_TTL_HOST_NAME, bytes, v6 ? 16 : 4) != 0)
        return false;
    }
  }
  // The prefix keeps a host's key apart from a service of the same name.
  return Commit("host " + host, g);
}

bool AvahiPublisher::PublishService(const std::string& name, const std::string& type, const std::string& host,
                                    uint16_t port, const std::vector<std::string>& txt) {
  AvahiEntryGroup* g = nullptr;
  {
    Lock lock(poll_);
    g = avahi_entry_group_new(client_, nullptr, nullptr);
    if (!g) return false;
    AvahiStringList* l = toList(txt);
    const int rc = avahi_entry_group_add_service_strlst(g, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC,
                                                        static_cast<AvahiPublishFlags>(0), name.c_str(), type.c_str(),
                                                        nullptr, host.c_str(), port, l);
    // Avahi has serialised the strings by now, so the list is freed before the result is looked
    // at.
    avahi_string_list_free(l);
    if (rc != 0) return false;
  }
  return Commit(name, g);
}

// Changes the record inside the existing group, so there is no commit and no wait: true means the
// daemon took the change.
bool AvahiPublisher::UpdateTXT(const std::string& name, const std::string& type, const std::vector<std::string>& txt) {
  Lock lock(poll_);
  auto it = groups_.find(name);
  if (it == groups_.end()) return false;
  AvahiStringList* l = toList(txt);
  const int rc = avahi_entry_group_update_service_txt_strlst(it->second, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC,
                                                             static_cast<AvahiPublishFlags>(0), name.c_str(),
                                                             type.c_str(), nullptr, l);
  avahi_string_list_free(l);
  return rc == 0;
}

void AvahiPublisher::Withdraw(const std::string& name) {
  Lock lock(poll_);
  auto it = groups_.find(name);
  if (it == groups_.end()) return;
  avahi_entry_group_free(it->second);
  groups_.erase(it);
}
