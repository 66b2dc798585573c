// Bounds-checked byte reading and writing for every codec of the system.
// A reader never reads past its span. A failed read leaves the position where it was and
// sets the state: NeedMore when the bytes simply have not arrived yet (a stream parser can
// wait for more and retry from a mark), Malformed when the caller declared the input bad.
#pragma once

#include "plat/api.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace plat {

class PLAT_API ByteReader {
 public:
  enum class State { Ok, NeedMore, Malformed };

  ByteReader() = default;
  explicit ByteReader(std::span<const uint8_t> bytes) : data_(bytes) {}
  ByteReader(const void* p, size_t n) : data_(static_cast<const uint8_t*>(p), n) {}

  size_t position() const { return pos_; }
  size_t remaining() const { return data_.size() - pos_; }
  size_t size() const { return data_.size(); }
  bool atEnd() const { return pos_ == data_.size(); }
  State state() const { return state_; }
  bool ok() const { return state_ == State::Ok; }
  const std::string& error() const { return error_; }

  // Marks for stream parsers: remember, and roll back after NeedMore.
  size_t mark() const { return pos_; }
  void rewind(size_t mark);

  bool u8(uint8_t& out);
  bool u16be(uint16_t& out);
  bool u16le(uint16_t& out);
  bool u32be(uint32_t& out);
  bool u32le(uint32_t& out);
  bool u64be(uint64_t& out);
  bool u64le(uint64_t& out);
  bool bytes(size_t n, std::span<const uint8_t>& out);  // view into the input
  bool copy(size_t n, void* out);
  bool skip(size_t n);
  bool peek(uint8_t& out) const;
  std::span<const uint8_t> rest() const { return data_.subspan(pos_); }
  // Declares the input bad with a readable reason; later reads fail.
  bool fail(std::string reason);

 private:
  bool need(size_t n);
  std::span<const uint8_t> data_;
  size_t pos_ = 0;
  State state_ = State::Ok;
  std::string error_;
};

class PLAT_API ByteWriter {
 public:
  ByteWriter() = default;
  // Writes into a fixed buffer; overflow sets failed() and writes nothing more.
  ByteWriter(uint8_t* buffer, size_t capacity) : fixed_(buffer), capacity_(capacity) {}

  void u8(uint8_t v);
  void u16be(uint16_t v);
  void u16le(uint16_t v);
  void u32be(uint32_t v);
  void u32le(uint32_t v);
  void u64be(uint64_t v);
  void u64le(uint64_t v);
  void bytes(std::span<const uint8_t> b);
  void bytes(const void* p, size_t n);
  void text(std::string_view s);
  // Overwrite already written bytes (length fields written after their contents).
  bool patchU16be(size_t offset, uint16_t v);
  bool patchU32be(size_t offset, uint32_t v);

  size_t size() const { return fixed_ ? used_ : owned_.size(); }
  bool failed() const { return failed_; }
  const uint8_t* data() const { return fixed_ ? fixed_ : owned_.data(); }
  std::vector<uint8_t> take() { return std::move(owned_); }  // growable mode only

 private:
  uint8_t* room(size_t n);
  std::vector<uint8_t> owned_;
  uint8_t* fixed_ = nullptr;
  size_t capacity_ = 0;
  size_t used_ = 0;
  bool failed_ = false;
};

}  // namespace plat
