// The helper tool's packet codec and command-line form.
#include <gtest/gtest.h>

#include "kxsf/helper_protocol.h"

namespace {

// Views the string's bytes without copying them, zeros inside included. The string must outlive
// the span; a temporary lasts until the end of the full expression, which is enough for the calls
// below.
std::span<const uint8_t> bytesOf(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

TEST(KxsfHelperCodec, HeadersAreThreeBigEndianWords) {
  struct Case {
    _KXSFHelperPacketHeader h;
    std::vector<uint8_t> wire;
  } cases[] = {
      {{0, 2, 12}, {0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 12}},
      {{-1, 7, 0}, {0xff, 0xff, 0xff, 0xff, 0, 0, 0, 7, 0, 0, 0, 0}},
      {{0, 1, 65524}, {0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0xff, 0xf4}},
      {{0, 2, -2}, {0, 0, 0, 0, 0, 0, 0, 2, 0xff, 0xff, 0xff, 0xfe}},
  };
  // Each header goes both ways. 65524 is 0xfff4 and ends in ff f4, while -2 becomes ff ff ff fe
  // and decodes to -2 again: the codec carries a negative length and does not refuse it.
  for (const auto& c : cases) {
    uint8_t raw[kKXSFHelperHeaderSize];
    KXSFEncodeHelperHeader(c.h, raw);
    EXPECT_EQ(std::vector<uint8_t>(raw, raw + 12), c.wire);
    auto back = KXSFDecodeHelperHeader(c.wire);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, c.h);
  }
  // The length word counts the terminating zero, so "ab" is sent as 3 bytes. The explicit size
  // keeps that zero, where a plain literal would stop before it.
  auto packet = KXSFEncodeHelperPacket(0, 2, std::string("ab\0", 3));
  EXPECT_EQ(packet, (std::vector<uint8_t>{0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 3, 'a', 'b', 0}));
}

TEST(KxsfHelperCodec, BadInputIsRefused) {
  // Truncated headers.
  for (size_t n : {0u, 1u, 11u}) EXPECT_FALSE(KXSFDecodeHelperHeader(std::vector<uint8_t>(n, 0))) << n;
  // Payloads: exactly one zero, at the end.
  struct Payload {
    std::string bytes;
    bool ok;
  } payloads[] = {
      {std::string("'/bin/x'\0", 9), true},
      {"'/bin/x'", false},                       // no terminating zero
      {std::string("'/bin/x'\0'y'\0", 13), false},  // a zero inside
      {"", false},
  };
  for (const auto& p : payloads) EXPECT_EQ(KXSFCommandLineFromPayload(bytesOf(p.bytes)).has_value(), p.ok) << p.bytes;
  // Greetings.
  EXPECT_TRUE(KXSFGreetingMatches(bytesOf(std::string("SyncCommand\0", 12)), "SyncCommand"));
  EXPECT_FALSE(KXSFGreetingMatches(bytesOf("SyncCommand"), "SyncCommand"));  // not ended
  EXPECT_FALSE(KXSFGreetingMatches(bytesOf(std::string("Wrong\0", 6)), "SyncCommand"));
  // The match is exact: a longer greeting that starts with the expected one fails, and so does the
  // shorter "Sync".
  EXPECT_FALSE(KXSFGreetingMatches(bytesOf(std::string("SyncCommandX\0", 13)), "SyncCommand"));
  EXPECT_FALSE(KXSFGreetingMatches(bytesOf(std::string("Sync\0", 5)), "SyncCommand"));
}

TEST(KxsfHelperCodec, EveryWordComesBackWhole) {
  // Words a shell would act on or lose, among them an empty one and lone quotes.
  std::vector<std::string> words{"/usr/sbin/networksetup", "a b", "it's", "\"q\"", "x;rm -rf /", "$(id)", "`id`",
                                 "back\\slash", "line\nbreak", "", "'", "''", "-rf", "caf\xc3\xa9"};
  std::string line = KXSFJoinCommandLine(words);
  auto back = KXSFSplitCommandLine(line);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, words);
  // A quote inside a word closes the quoting, adds an escaped quote and opens it again.
  EXPECT_EQ(KXSFShellQuote("it's"), "'it'\\''s'");
}

// Splitting accepts only what joining produces: single-quoted words with exactly one space between
// them. Two spaces, a space at either end, an open quote or any bare text makes it fail as a
// whole.
TEST(KxsfHelperCodec, OnlyTheQuotedFormSplits) {
  for (const char* bad : {"", "/bin/sh", "'/bin/x' ; id", "'/bin/x'  'y'", "'/bin/x' ", " '/bin/x'", "'open",
                          "'/bin/x' $(id)", "'/bin/x'\\n", "'/bin/x' \"y\""})
    EXPECT_FALSE(KXSFSplitCommandLine(bad)) << bad;
}

}  // namespace
