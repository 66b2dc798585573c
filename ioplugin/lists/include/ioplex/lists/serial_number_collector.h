// The page printer's answer to the serial-number inquiry, found in whatever bytes it sends
// back: a library of its own, so its fuzz target needs nothing else.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// The page printer's serial-number answer, found in the bytes it sends back: a bounded state
// machine over at most 2048 collected bytes that keeps only what may still hold the answer.
class SerialNumberCollector {
 public:
  enum class State { Collecting, Answered, Failed };
  static constexpr size_t kCapacity = 2048;

  State Feed(const uint8_t* data, size_t length);
  State state() const { return state_; }
  const std::string& serial() const { return serial_; }

 private:
  void Scan();
  std::string collected_;
  std::string serial_;
  State state_ = State::Collecting;
};
