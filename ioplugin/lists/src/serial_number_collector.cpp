/*
 * Picks the serial number out of a printer's byte stream, which may arrive cut at any point. Feed
 * appends what fits to a bounded buffer, and Scan trims it and looks for the marker and its line
 * end, until the state leaves Collecting.
 */
#include "ioplex/lists/serial_number_collector.h"

#include <algorithm>
#include <string_view>

namespace {

constexpr std::string_view kSerialMarker = "@OJL ANSWER SERIALNUMBER=";
constexpr std::string_view kLineEnd = "\r\n";
static_assert(kSerialMarker.size() == 25);

}  // namespace

SerialNumberCollector::State SerialNumberCollector::Feed(const uint8_t* data, size_t length) {
  while (state_ == State::Collecting && length > 0) {
    const size_t room = kCapacity - collected_.size();
    if (room == 0) {
      state_ = State::Failed;
      break;
    }
    const size_t n = std::min(room, length);
    collected_.append(reinterpret_cast<const char*>(data), n);
    data += n;
    length -= n;
    Scan();
  }
  if (state_ == State::Collecting && collected_.size() >= kCapacity) state_ = State::Failed;
  return state_;
}

void SerialNumberCollector::Scan() {
  constexpr size_t kKeep = kSerialMarker.size() - 1;  // a marker may still start in these
  if (collected_.size() <= kSerialMarker.size() + 1) return;
  const size_t at = collected_.find(kSerialMarker);
  if (at == std::string::npos) {
    // Trimming makes room, so the text ahead of the marker may be longer than the buffer. Of 100
    // bytes without a marker the last 24 stay.
    collected_.erase(0, collected_.size() - kKeep);
    return;
  }
  if (at > 0) collected_.erase(0, at);
  if (collected_.size() <= kSerialMarker.size() + 1) return;
  const size_t end = collected_.find(kLineEnd, kSerialMarker.size());
  if (end == std::string::npos) return;
  if (end == kSerialMarker.size()) {
    state_ = State::Failed;  // an empty serial number is no answer
    return;
  }
  // With "ABC123" after the marker the line end is at 31, and 31 - 25 gives the 6 characters.
  serial_ = collected_.substr(kSerialMarker.size(), end - kSerialMarker.size());
  state_ = State::Answered;
}
