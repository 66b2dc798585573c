// Joins the pieces a pipe delivers into lines; bounds each line so a child cannot make us hold
// unbounded memory. The same input gives the same lines however it was split across reads.
#pragma once

#include <string>
#include <string_view>

namespace plat::detail {

class LineSplitter {
 public:
  explicit LineSplitter(size_t maxLine) : max_(maxLine) {}

  // Calls emit(line) for every complete line in what has arrived so far (newline removed).
  template <typename Emit>
  void feed(std::string_view data, Emit&& emit) {
    size_t searchFrom = buf_.size();  // what was kept holds no newline
    buf_.append(data);
    size_t start = 0;
    for (;;) {
      size_t nl = buf_.find('\n', searchFrom);
      if (nl == std::string::npos) {
        // Keep up to max_ bytes waiting for their newline; beyond that, hand out whole pieces.
        while (buf_.size() - start > max_) {
          emit(std::string(buf_, start, max_));
          start += max_;
        }
        break;
      }
      size_t len = nl - start;
      while (len > max_) {
        emit(std::string(buf_, start, max_));
        start += max_;
        len -= max_;
      }
      emit(std::string(buf_, start, len));
      start = nl + 1;
      searchFrom = start;
    }
    buf_.erase(0, start);
  }

  // End of input: the last line, when it had no newline.
  template <typename Emit>
  void finish(Emit&& emit) {
    if (!buf_.empty()) emit(std::string(buf_));
    buf_.clear();
  }

  size_t pending() const { return buf_.size(); }

 private:
  size_t max_;
  std::string buf_;
};

}  // namespace plat::detail
