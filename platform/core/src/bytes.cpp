// Out-of-line parts of ByteReader and ByteWriter; the per-byte paths are inline in the header.
#include "plat/bytes.h"

#include <utility>

namespace plat {

void ByteReader::rewind(size_t mark) {
  if (mark > data_.size()) {
    // Only a mark taken from this reader is valid; anything else is a parser bug.
    fail("rewind to " + std::to_string(mark) + " past the end (" + std::to_string(data_.size()) + ")");
    return;
  }
  pos_ = mark;
  if (state_ == State::NeedMore) state_ = State::Ok;
}

bool ByteReader::fail(std::string reason) {
  if (state_ != State::Malformed) {
    state_ = State::Malformed;
    error_ = std::move(reason);
  }
  return false;
}

template <typename T, bool Big>
bool ByteWriter::patch(size_t offset, T v) {
  const size_t n = size();
  if (offset > n || n - offset < sizeof(T)) return false;
  uint8_t* base = isFixed_ ? fixed_ : owned_.data();
  bytes_detail::store<T, Big>(base + offset, v);
  return true;
}

bool ByteWriter::patchU8(size_t offset, uint8_t v) { return patch<uint8_t, true>(offset, v); }
bool ByteWriter::patchU16be(size_t offset, uint16_t v) { return patch<uint16_t, true>(offset, v); }
bool ByteWriter::patchU16le(size_t offset, uint16_t v) { return patch<uint16_t, false>(offset, v); }
bool ByteWriter::patchU32be(size_t offset, uint32_t v) { return patch<uint32_t, true>(offset, v); }
bool ByteWriter::patchU32le(size_t offset, uint32_t v) { return patch<uint32_t, false>(offset, v); }

}  // namespace plat
