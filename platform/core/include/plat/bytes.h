// Bounds-checked byte reading and writing for every codec of the system.
// A reader never reads past its span. A failed read leaves the position where it was and
// sets the state: NeedMore when the bytes simply have not arrived yet (a stream parser can
// wait for more and retry from a mark), Malformed when the caller declared the input bad.
// Both states stick: later reads fail until rewind() (which clears NeedMore, not Malformed),
// so a parser can read a run of fields and check ok() once at the end.
#pragma once

#include "plat/api.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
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
  bool peek(uint8_t& out) const;  // no state change when nothing is left
  std::span<const uint8_t> rest() const { return data_.subspan(pos_); }
  // Declares the input bad with a readable reason; later reads fail. The first reason is kept.
  bool fail(std::string reason);

 private:
  bool need(size_t n);
  template <typename T, bool Big>
  bool fixed(T& out);
  std::span<const uint8_t> data_;
  size_t pos_ = 0;
  State state_ = State::Ok;
  std::string error_;
};

class PLAT_API ByteWriter {
 public:
  ByteWriter() = default;
  // Writes into a fixed buffer; overflow sets failed() and writes nothing more.
  ByteWriter(uint8_t* buffer, size_t capacity) : fixed_(buffer), capacity_(capacity), isFixed_(true) {}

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
  // False, and nothing written, when the field does not lie inside what was written.
  bool patchU8(size_t offset, uint8_t v);
  bool patchU16be(size_t offset, uint16_t v);
  bool patchU16le(size_t offset, uint16_t v);
  bool patchU32be(size_t offset, uint32_t v);
  bool patchU32le(size_t offset, uint32_t v);

  size_t size() const { return isFixed_ ? used_ : owned_.size(); }
  bool failed() const { return failed_; }
  const uint8_t* data() const { return isFixed_ ? fixed_ : owned_.data(); }
  std::vector<uint8_t> take() { return std::move(owned_); }  // growable mode only

 private:
  uint8_t* room(size_t n);
  template <typename T, bool Big>
  void put(T v);
  template <typename T, bool Big>
  bool patch(size_t offset, T v);
  std::vector<uint8_t> owned_;
  uint8_t* fixed_ = nullptr;
  size_t capacity_ = 0;
  size_t used_ = 0;
  bool failed_ = false;
  bool isFixed_ = false;  // a fixed buffer may be empty or null, so keep the mode apart
};

// ---- hot paths, inline ----

namespace bytes_detail {
template <typename T, bool Big>
inline T load(const uint8_t* p) {
  T v = 0;
  for (size_t i = 0; i < sizeof(T); ++i) {
    const size_t shift = Big ? (sizeof(T) - 1 - i) * 8 : i * 8;
    v = static_cast<T>(v | static_cast<T>(static_cast<T>(p[i]) << shift));
  }
  return v;
}
template <typename T, bool Big>
inline void store(uint8_t* p, T v) {
  for (size_t i = 0; i < sizeof(T); ++i) {
    const size_t shift = Big ? (sizeof(T) - 1 - i) * 8 : i * 8;
    p[i] = static_cast<uint8_t>(v >> shift);
  }
}
}  // namespace bytes_detail

inline bool ByteReader::need(size_t n) {
  if (state_ != State::Ok) return false;
  if (data_.size() - pos_ < n) {
    state_ = State::NeedMore;
    return false;
  }
  return true;
}

template <typename T, bool Big>
inline bool ByteReader::fixed(T& out) {
  if (!need(sizeof(T))) return false;
  out = bytes_detail::load<T, Big>(data_.data() + pos_);
  pos_ += sizeof(T);
  return true;
}

inline bool ByteReader::u8(uint8_t& out) {
  if (!need(1)) return false;
  out = data_[pos_++];
  return true;
}
inline bool ByteReader::u16be(uint16_t& out) { return fixed<uint16_t, true>(out); }
inline bool ByteReader::u16le(uint16_t& out) { return fixed<uint16_t, false>(out); }
inline bool ByteReader::u32be(uint32_t& out) { return fixed<uint32_t, true>(out); }
inline bool ByteReader::u32le(uint32_t& out) { return fixed<uint32_t, false>(out); }
inline bool ByteReader::u64be(uint64_t& out) { return fixed<uint64_t, true>(out); }
inline bool ByteReader::u64le(uint64_t& out) { return fixed<uint64_t, false>(out); }

inline bool ByteReader::bytes(size_t n, std::span<const uint8_t>& out) {
  if (!need(n)) return false;
  out = data_.subspan(pos_, n);
  pos_ += n;
  return true;
}
inline bool ByteReader::copy(size_t n, void* out) {
  if (!need(n)) return false;
  if (n) std::memcpy(out, data_.data() + pos_, n);
  pos_ += n;
  return true;
}
inline bool ByteReader::skip(size_t n) {
  if (!need(n)) return false;
  pos_ += n;
  return true;
}
inline bool ByteReader::peek(uint8_t& out) const {
  if (state_ != State::Ok || pos_ == data_.size()) return false;
  out = data_[pos_];
  return true;
}

inline uint8_t* ByteWriter::room(size_t n) {
  if (failed_) return nullptr;
  if (isFixed_) {
    if (capacity_ - used_ < n) {
      failed_ = true;
      return nullptr;
    }
    uint8_t* p = fixed_ + used_;
    used_ += n;
    return p;
  }
  const size_t at = owned_.size();
  owned_.resize(at + n);
  return owned_.data() + at;
}

template <typename T, bool Big>
inline void ByteWriter::put(T v) {
  if (uint8_t* p = room(sizeof(T))) bytes_detail::store<T, Big>(p, v);
}

inline void ByteWriter::u8(uint8_t v) {
  if (uint8_t* p = room(1)) *p = v;
}
inline void ByteWriter::u16be(uint16_t v) { put<uint16_t, true>(v); }
inline void ByteWriter::u16le(uint16_t v) { put<uint16_t, false>(v); }
inline void ByteWriter::u32be(uint32_t v) { put<uint32_t, true>(v); }
inline void ByteWriter::u32le(uint32_t v) { put<uint32_t, false>(v); }
inline void ByteWriter::u64be(uint64_t v) { put<uint64_t, true>(v); }
inline void ByteWriter::u64le(uint64_t v) { put<uint64_t, false>(v); }

inline void ByteWriter::bytes(const void* p, size_t n) {
  if (n == 0) return;
  if (uint8_t* d = room(n)) std::memcpy(d, p, n);
}
inline void ByteWriter::bytes(std::span<const uint8_t> b) { bytes(b.data(), b.size()); }
inline void ByteWriter::text(std::string_view s) { bytes(s.data(), s.size()); }

}  // namespace plat
