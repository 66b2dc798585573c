// The page printer's serial-number answer found in the bytes it sends back, however they
// are cut into reads.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ioplex/lists/invi_session.h"

using State = SerialNumberCollector::State;

namespace {

// The state and serial are those expected after the last read, not after each one.
struct Row {
  const char* name;
  std::vector<std::string> reads;
  State state;
  const char* serial;
};

// Feeds every read even if an earlier one has settled the outcome, so bytes arriving after the
// decision are covered as well.
State FeedAll(SerialNumberCollector& c, const std::vector<std::string>& reads) {
  for (const std::string& r : reads) c.Feed(reinterpret_cast<const uint8_t*>(r.data()), r.size());
  return c.state();
}

}  // namespace

TEST(SerialNumberCollector, AnswersWhateverTheReads) {
  const std::string marker = "@OJL ANSWER SERIALNUMBER=";
  const std::string noise2048(2048, 'x');
  // The marker is 25 bytes long. Noise without a marker never fails the collector: 2048 bytes
  // leave it collecting, and 4096 still let a later answer through. Once the marker is there, a
  // missing line end does: 25 + 2100 bytes without one end as Failed. A lone \r is not yet a line
  // end, so that row goes on collecting.
  const Row rows[] = {
      {"whole answer", {marker + "ABC123\r\n"}, State::Answered, "ABC123"},
      {"split over reads", {marker.substr(0, 5), marker.substr(5) + "AB", "C1", "23\r", "\n"}, State::Answered,
       "ABC123"},
      {"noise before the marker", {"@OJL USTATUS DEVICE\r\nCODE=10001\r\n" + marker + "X9\r\nmore"}, State::Answered,
       "X9"},
      {"marker split across reads after noise", {std::string(300, 'n') + marker.substr(0, 12), marker.substr(12),
                                                 "SN-7\r\n"}, State::Answered, "SN-7"},
      {"line end split", {marker + "Q\r", "\n"}, State::Answered, "Q"},
      {"byte by byte", {}, State::Answered, "Z1"},
      {"empty serial", {marker + "\r\nrest"}, State::Failed, ""},
      {"2048 bytes of noise", {noise2048}, State::Collecting, ""},
      {"noise then the answer", {noise2048, noise2048, marker + "LATE\r\n"}, State::Answered, "LATE"},
      {"no line end within the cap", {marker + std::string(2100, '7')}, State::Failed, ""},
      {"too short to tell", {marker + "\r"}, State::Collecting, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SerialNumberCollector c;
    std::vector<std::string> reads = row.reads;
    // This row's reads are made here, one byte each: 25 for the marker and 4 for "Z1\r\n", 29 in
    // all.
    if (std::string(row.name) == "byte by byte")
      for (char ch : marker + "Z1\r\n") reads.emplace_back(1, ch);
    EXPECT_EQ(FeedAll(c, reads), row.state);
    EXPECT_EQ(c.serial(), row.serial);
  }
}

// Two answers in one read give the first serial, and feeding the same bytes again changes neither
// the state nor the serial.
TEST(SerialNumberCollector, EndsOnceDecided) {
  SerialNumberCollector c;
  const std::string a = "@OJL ANSWER SERIALNUMBER=FIRST\r\n@OJL ANSWER SERIALNUMBER=SECOND\r\n";
  EXPECT_EQ(c.Feed(reinterpret_cast<const uint8_t*>(a.data()), a.size()), State::Answered);
  EXPECT_EQ(c.Feed(reinterpret_cast<const uint8_t*>(a.data()), a.size()), State::Answered);
  EXPECT_EQ(c.serial(), "FIRST");
  SerialNumberCollector none;
  // A null pointer with length 0 is accepted as an empty read and decides nothing.
  EXPECT_EQ(none.Feed(nullptr, 0), State::Collecting);
}
