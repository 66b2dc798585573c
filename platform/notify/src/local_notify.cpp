/*
 * Keeps named observers in the order they were added and calls the matching ones inside post(),
 * allowing handlers to add or remove observers meanwhile.
 */
#include "plat/local_notify.h"

#include <algorithm>
#include <memory>

namespace plat::notify {

LocalCenter& LocalCenter::defaultCenter() {
  // Never deleted, so it stays usable while other static objects are destroyed at exit.
  static LocalCenter* c = new LocalCenter();
  return *c;
}

LocalCenter::ObserverId LocalCenter::addObserver(std::string name, Handler handler) {
  ObserverId id = next_++;
  observers_.push_back({id, std::move(name), std::make_shared<Handler>(std::move(handler))});
  return id;
}

void LocalCenter::removeObserver(ObserverId id) {
  observers_.erase(std::remove_if(observers_.begin(), observers_.end(), [id](const Entry& e) { return e.id == id; }),
                   observers_.end());
}

void LocalCenter::post(std::string_view name, const Value& userInfo) {
  // Handlers may change observers_ during the loop below, so it walks a copy. The shared pointer
  // keeps a handler alive while it removes itself; an observer added meanwhile waits for the next
  // post.
  std::vector<std::pair<ObserverId, std::shared_ptr<Handler>>> due;
  for (const auto& e : observers_)
    if (e.name == name) due.emplace_back(e.id, e.handler);
  for (auto& [id, handler] : due) {
    bool still = std::any_of(observers_.begin(), observers_.end(), [id = id](const Entry& e) { return e.id == id; });
    if (still) (*handler)(userInfo);
  }
}

}  // namespace plat::notify
