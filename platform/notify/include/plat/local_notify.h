// plat::notify::LocalCenter: notifications inside this process (the default centre a framework
// posts its ends on), delivered at once on the posting thread. Main thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "plat/api.h"
#include "plat/value.h"

namespace plat::notify {

class PLAT_API LocalCenter {
 public:
  using ObserverId = uint64_t;
  using Handler = std::function<void(const Value& userInfo)>;

  static LocalCenter& defaultCenter();

  ObserverId addObserver(std::string name, Handler handler);
  // An observer removed while a post runs is not called after that.
  void removeObserver(ObserverId id);
  void post(std::string_view name, const Value& userInfo = {});
  size_t observerCount() const { return observers_.size(); }

 private:
  struct Entry {
    ObserverId id;
    std::string name;
    std::shared_ptr<Handler> handler;
  };
  std::vector<Entry> observers_;
  ObserverId next_ = 1;
};

}  // namespace plat::notify
