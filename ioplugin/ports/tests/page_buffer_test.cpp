#include "ioplex/ports/page_buffer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace {

struct Case {
  size_t size;
  size_t headerBytes;
};

// The handlers' own buffers: status and read (no header), PPDT frames and the unidirectional
// command block (a 4-byte header in front of the boundary).
const Case kCases[] = {{4352, 0}, {8192, 0}, {8212, 4}, {8196, 4}, {4164, 4}};

TEST(PageAlignedIn, PayloadOnABoundaryWithItsHeaderInsideTheAllocation) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << "size " << c.size << " header " << c.headerBytes);
    // Several live allocations at once, so the bases differ.
    std::vector<std::unique_ptr<uint8_t[]>> allocations(16);
    for (auto& allocation : allocations) {
      uint8_t* header = PageAlignedIn(allocation, c.size, c.headerBytes);
      ASSERT_NE(header, nullptr);
      const auto base = reinterpret_cast<uintptr_t>(allocation.get());
      const auto start = reinterpret_cast<uintptr_t>(header);
      EXPECT_EQ((start + c.headerBytes) % 4096, 0u);
      EXPECT_GE(start, base);
      // At most a page less one byte goes to the alignment: the rest is the header's and the
      // payload's.
      EXPECT_LE(start - base, 4095u);
    }
  }
}

}  // namespace
