// Buffers the FireWire ports hand to the link manager: a payload on a 4096-byte page
// boundary, with room for a header of headerBytes just in front of it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>

// Allocates size bytes into allocation and answers where the header starts (the payload
// follows it on the boundary), or nullptr when out of memory.
inline uint8_t* PageAlignedIn(std::unique_ptr<uint8_t[]>& allocation, size_t size, size_t headerBytes) {
  constexpr uintptr_t kPage = 4096;
  allocation.reset(new (std::nothrow) uint8_t[size]);
  if (!allocation) return nullptr;
  const auto base = reinterpret_cast<uintptr_t>(allocation.get());
  uintptr_t boundary = (base + kPage - 1) / kPage * kPage;
  if (boundary - base < headerBytes) boundary += kPage;
  return allocation.get() + (boundary - headerBytes - base);
}
