// Lines from pipe reads: the same lines whatever the read boundaries, bounded in length.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "line_splitter.h"

using plat::detail::LineSplitter;

namespace {

std::vector<std::string> split(const std::string& input, size_t chunk, size_t maxLine) {
  LineSplitter s(maxLine);
  std::vector<std::string> lines;
  auto emit = [&](const std::string& l) { lines.push_back(l); };
  for (size_t off = 0; off < input.size(); off += chunk) s.feed(std::string_view(input).substr(off, chunk), emit);
  s.finish(emit);
  return lines;
}

TEST(LineSplitter, SameLinesForEveryReadSize) {
  struct Case {
    std::string input;
    size_t maxLine;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"", 16, {}},
      {"one\ntwo\n", 16, {"one", "two"}},
      {"one\ntwo", 16, {"one", "two"}},  // the last line without newline comes at the end
      {"\n\n", 16, {"", ""}},
      {"a\r\nb", 16, {"a\r", "b"}},  // bytes are kept as they came
      {std::string("nul\0byte\n", 9), 16, {std::string("nul\0byte", 8)}},
      {"12345678\n", 8, {"12345678"}},                    // exactly the bound: one line
      {"123456789\n", 8, {"12345678", "9"}},              // one past: two pieces
      {"1234567812345678\nx", 8, {"12345678", "12345678", "x"}},
      {"12345678123\n", 8, {"12345678", "123"}},
      {"123456789", 8, {"12345678", "9"}},                // at end of input too
  };
  for (const Case& c : cases) {
    for (size_t chunk : {size_t{1}, size_t{2}, size_t{3}, size_t{7}, size_t{8}, size_t{9}, size_t{1000}}) {
      EXPECT_EQ(split(c.input, chunk, c.maxLine), c.lines) << "input '" << c.input << "' read " << chunk << " at a time";
    }
  }
}

TEST(LineSplitter, HoldsAtMostTheBound) {
  LineSplitter s(100);
  size_t emitted = 0;
  for (int i = 0; i < 10000; ++i) {
    s.feed("x", [&](const std::string& l) {
      EXPECT_EQ(l.size(), 100u);
      ++emitted;
    });
    ASSERT_LE(s.pending(), 100u);
  }
  EXPECT_EQ(emitted, 99u);  // the last 100 bytes wait for a newline or the end
}

}  // namespace
