/*
 * Drives a PAP connection against a simulated printer, from the first open request through data,
 * status and back channel to the close. Opening the endpoint sets the printer's address; the
 * connection itself is made by the first Write that has data. The tests then compare return codes
 * with what the printer recorded: bytes, piece sizes, open times and close requests. Several tests
 * call Cancel or Disconnect while other threads are inside Read or Write, and join those threads
 * before the fixture deletes the endpoint. Times are in seconds of the platform clock, which can
 * run faster than real time.
 */
#include "ioplex/appletalk/pap_endpoint.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "plat/clock.h"
#include "plat/ddp.h"
#include "plat/log.h"
#include "sim/appletalk_printer.h"

namespace {

using Bytes = std::vector<uint8_t>;

double Seconds(plat::Duration d) { return std::chrono::duration<double>(d).count(); }

// Polls until the condition holds or the time is up. The condition is tested before the deadline,
// so it runs at least once.
template <typename F>
bool Eventually(F cond, int seconds = 60) {
  const plat::Duration end = plat::deadlineAfter(std::chrono::seconds(seconds));
  while (!cond()) {
    if (plat::now() > end) return false;
    plat::sleepFor(std::chrono::milliseconds(5));
  }
  return true;
}

Bytes Job(size_t n) {
  Bytes b(n);
  // The product alone would repeat every 256 bytes; mixing in the block number makes blocks
  // differ, so lost, doubled or swapped pieces show. Byte 1 is 31, while byte 257 is 31 ^ 1 = 30.
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>((i * 31) ^ (i >> 8));
  return b;
}

// Holds one printer and one endpoint, both created by StartPrinter, so a test can choose the
// printer's settings first.
class PapTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(hub_.start());
    plat::ddp::setHubPort(hub_.port());
    AppleTalkInitialize();
  }
  void TearDown() override {
    // The endpoint goes first, while its printer and the network still exist. The printer is
    // missing if the test failed before it was made.
    pap_.reset();
    if (printer_) printer_->stop();
    AppleTalkTerminate();
    plat::ddp::setHubPort(0);
  }
  // May be called again in one test. The new printer is built before the old one is destroyed, so
  // the old one must be stopped first.
  void StartPrinter(sim::AppleTalkPrinter::Settings s, long openTimeout = -1) {
    printer_ = std::make_unique<sim::AppleTalkPrinter>(s);
    ASSERT_TRUE(printer_->start());
    const auto a = printer_->listener();
    address_ = XDDPAddressMake(a.net, a.node, a.socket);
    pap_ = std::make_unique<PAPEndpoint>(openTimeout);
    // Succeeds for a silent printer too, since no connection is made yet.
    ASSERT_EQ(pap_->Open(&address_), 0);
  }
  // The length goes in as the size of the job and comes back as the number of bytes taken.
  int WriteAll(const Bytes& job, long* written) {
    *written = static_cast<long>(job.size());
    return pap_->Write(reinterpret_cast<const char*>(job.data()), written);
  }

  plat::ddp::Hub hub_{{100, 10, false, 0, 0, {}}};
  std::unique_ptr<sim::AppleTalkPrinter> printer_;
  std::unique_ptr<PAPEndpoint> pap_;
  _XDDPAddress address_{};
};

TEST_F(PapTest, AJobGoesOutInFlowQuantumPiecesThenEndOfFileThenCloseConn) {
  StartPrinter({});
  const Bytes job = Job(10000);
  long written = 0;
  ASSERT_EQ(WriteAll(job, &written), 0);
  EXPECT_EQ(written, 10000);
  EXPECT_EQ(pap_->FlowQuantum(), 8);
  EXPECT_EQ(pap_->Disconnect(), 0);
  const auto s = printer_->stats();
  EXPECT_EQ(s.data, job);
  // A flow quantum of 8 packets of 512 bytes makes pieces of 4096, and 10000 - 2 * 4096 = 1808 is
  // left for the last.
  EXPECT_EQ(s.pieces, (std::vector<size_t>{4096, 4096, 1808}));
  EXPECT_TRUE(s.endOfFile);
  EXPECT_EQ(s.closeRequests, 1);
  EXPECT_EQ(s.opens, 1);
  EXPECT_GE(s.tickles, 1);
  // Once ending, the connection takes nothing more.
  EXPECT_EQ(WriteAll(job, &written), -27);
  EXPECT_EQ(written, 0);
}

TEST_F(PapTest, ABusyPrinterIsAskedAgainEveryThreeSeconds) {
  sim::AppleTalkPrinter::Settings s;
  // Three opens are answered busy, so the fourth is the one that connects.
  s.busyOpens = 3;
  StartPrinter(s);
  const Bytes job = Job(100);
  long written = 0;
  ASSERT_EQ(WriteAll(job, &written), 0);
  const auto st = printer_->stats();
  ASSERT_EQ(st.opens, 4);
  EXPECT_EQ(st.openWaitFields[0], 0);
  // Three pauses of 180 ticks: 9 s, and the fourth asks with 9 s waited. A loaded machine
  // may stretch a pause or two (a clock second is 50 real milliseconds here), so the field
  // is held to what the printer saw, and the shortest gap shows the pause itself.
  EXPECT_GE(st.openWaitFields[3], 9);
  const double span = st.openTimes[3] - st.openTimes[0];
  EXPECT_GT(span, 8.5);
  EXPECT_LT(span, 20.0);
  EXPECT_NEAR(st.openWaitFields[3], span, 1.5);
  double shortest = span;
  for (int i = 1; i < 4; ++i) {
    const double gap = st.openTimes[i] - st.openTimes[i - 1];
    // Slightly under the 3 s pause, to allow for rounding and for the time a request takes to
    // reach the printer.
    EXPECT_GE(gap, 2.9) << i;
    shortest = std::min(shortest, gap);
  }
  EXPECT_LT(shortest, 4.0);
  EXPECT_EQ(st.connectionID, pap_->ConnectionID());
}

TEST_F(PapTest, ASilentPrinterFailsTheOpenAfterTheOpenTimeOut) {
  sim::AppleTalkPrinter::Settings s;
  s.silent = true;
  StartPrinter(s, 10);
  const Bytes job = Job(10);
  long written = 0;
  const plat::Duration start = plat::now();
  EXPECT_EQ(WriteAll(job, &written), -1);
  EXPECT_EQ(written, 0);
  const double seconds = Seconds(plat::now() - start);
  // Not before the 10 s given to StartPrinter; the upper bound leaves room for a slow machine.
  EXPECT_GE(seconds, 10.0);
  EXPECT_LT(seconds, 30.0);
  EXPECT_FALSE(pap_->IsConnected());
}

TEST_F(PapTest, StatusTextAndShortReplies) {
  sim::AppleTalkPrinter::Settings s;
  s.status = "status: busy; source: AppleTalk";
  StartPrinter(s);
  char status[256];
  ASSERT_EQ(pap_->Status(status), 0);
  // The length byte is made unsigned first, because a plain char above 127 could turn negative and
  // become a huge size.
  EXPECT_EQ(std::string(status + 1, static_cast<uint8_t>(status[0])), s.status);
  printer_->stop();

  s.shortStatus = true;
  StartPrinter(s);
  // Capture starts just before the call, so the lines counted below belong to this one Status.
  plat::startLogCapture();
  EXPECT_EQ(pap_->Status(status), -1);
  const auto lines = plat::stopLogCapture();
  size_t said = 0;
  for (const auto& l : lines) said += l.find("PAP: Status reply without its text") != std::string::npos;
  EXPECT_EQ(said, 1u) << testing::PrintToString(lines);
  printer_->stop();

  s.silent = true;
  StartPrinter(s);
  // Keeps the wait for the silent printer short.
  pap_->SetStatusIntervalAndRetry(1, 1);
  EXPECT_EQ(pap_->Status(status), -1);
  // On failure the caller finds an empty Pascal string.
  EXPECT_EQ(status[0], 0);
  EXPECT_EQ(pap_->Status(nullptr), -50);
}

TEST_F(PapTest, BackChannelDataThatDoesNotFitWaitsForTheNextRead) {
  sim::AppleTalkPrinter::Settings s;
  s.backChannel = "@PJL INFO STATUS CODE=10001";
  StartPrinter(s);
  char buffer[64];
  long length = sizeof buffer;
  EXPECT_EQ(pap_->Read(buffer, &length), -50);  // not connected yet
  const Bytes job = Job(10);
  long written = 0;
  ASSERT_EQ(WriteAll(job, &written), 0);
  // The text has 27 characters: the first Read has room for 10, and the second must deliver the
  // other 17.
  length = 10;
  ASSERT_EQ(pap_->Read(buffer, &length), 0);
  std::string got(buffer, static_cast<size_t>(length));
  length = sizeof buffer;
  ASSERT_EQ(pap_->Read(buffer, &length), 0);
  got.append(buffer, static_cast<size_t>(length));
  EXPECT_EQ(got, s.backChannel);
}

TEST_F(PapTest, AfterThePrinterClosesReadAndWriteAnswerCancelled) {
  StartPrinter({});
  const Bytes job = Job(100);
  long written = 0;
  ASSERT_EQ(WriteAll(job, &written), 0);
  printer_->closeConnection();
  char buffer[16];
  long length = sizeof buffer;
  // The close reaches the endpoint some time later, and until then Read may give other results.
  // The length is set anew in each round because Read overwrites it.
  ASSERT_TRUE(Eventually([&] {
    length = sizeof buffer;
    return pap_->Read(buffer, &length) == -27;
  }));
  EXPECT_EQ(WriteAll(job, &written), -27);
  EXPECT_EQ(pap_->Disconnect(), -1);  // the printer closed first
}

TEST_F(PapTest, ASendDataThatIsNotNewerGetsNoAnswer) {
  sim::AppleTalkPrinter::Settings s;
  s.staleRepeat = true;
  StartPrinter(s);
  // More than two pieces of 4096, so there are earlier requests for the printer to repeat.
  const Bytes job = Job(9000);
  long written = 0;
  ASSERT_EQ(WriteAll(job, &written), 0);
  EXPECT_EQ(pap_->Disconnect(), 0);
  const auto st = printer_->stats();
  // Had a repeated request been answered with data, bytes could appear twice here.
  EXPECT_EQ(st.data, job);
  EXPECT_FALSE(st.staleAnswered);
}

TEST_F(PapTest, CancelFromAnotherThreadEndsAWriteThePrinterNeverTakes) {
  StartPrinter({});
  const Bytes job = Job(100);
  long written = 0;
  ASSERT_EQ(WriteAll(job, &written), 0);
  // From now on nothing reaches anyone: the next piece is never asked for.
  hub_.setFilter([](const plat::ddp::Header&, std::span<const uint8_t>) { return false; });
  plat::sleepFor(std::chrono::seconds(3));  // the printer's pending request has gone unanswered
  // Starts at a value that fails the final check, so a Write that never stored its result cannot
  // pass.
  std::atomic<int> result{1};
  std::atomic<bool> started{false};
  std::thread writer([&] {
    const Bytes more = Job(20000);
    long n = static_cast<long>(more.size());
    started = true;
    result = pap_->Write(reinterpret_cast<const char*>(more.data()), &n);
  });
  while (!started.load()) plat::sleepFor(std::chrono::milliseconds(1));
  // Gives the writer time to get from setting its flag to waiting inside Write.
  plat::sleepFor(std::chrono::seconds(2));
  const plat::Duration start = plat::now();
  pap_->Cancel();
  writer.join();
  EXPECT_EQ(result.load(), -27);
  // Measured from the Cancel, so it bounds how long the blocked Write takes to notice.
  EXPECT_LT(Seconds(plat::now() - start), 20.0);
}

// A Disconnect from another thread while a Read and a Write are inside the connection: both
// return, and neither the reader nor the hand-over is deleted under them.
TEST_F(PapTest, DisconnectFromAnotherThreadWaitsForAReadAndAWriteInside) {
  sim::AppleTalkPrinter::Settings s;
  StartPrinter(s);
  long written = 0;
  const Bytes first = Job(100);
  ASSERT_EQ(WriteAll(first, &written), 0);
  printer_->vanish();  // from now on nothing is asked for and nothing answered
  // Both start at values their final checks refuse: 1 is neither 0 nor -27 for the read, and 0
  // would be a successful write.
  std::atomic<int> readResult{1}, writeResult{0};
  std::thread reader([&] {
    char buffer[512];
    long n = sizeof buffer;
    readResult = pap_->Read(buffer, &n);
  });
  std::thread writer([&] {
    const Bytes more = Job(5000);
    long n = static_cast<long>(more.size());
    writeResult = pap_->Write(reinterpret_cast<const char*>(more.data()), &n);
  });
  // Makes it likely, not certain, that both threads are inside; that is why two results are
  // accepted for the read.
  plat::sleepFor(std::chrono::milliseconds(20));
  // The result is left unchecked, as the printer is gone and cannot confirm the close.
  pap_->Disconnect();
  reader.join();
  writer.join();
  // A read that got nothing, or one that found the connection ending.
  EXPECT_TRUE(readResult.load() == 0 || readResult.load() == -27) << readResult.load();
  EXPECT_NE(writeResult.load(), 0);
  EXPECT_FALSE(pap_->IsConnected());
}

TEST_F(PapTest, AJobArrivesByteExactThroughLostPackets) {
  sim::AppleTalkPrinter::Settings s;
  s.loseEvery = 7;
  StartPrinter(s);
  // 102400 bytes are exactly 25 pieces of 4096, so the end of file does not come with a shorter
  // last piece.
  const Bytes job = Job(100 * 1024);
  long written = 0;
  ASSERT_EQ(WriteAll(job, &written), 0);
  EXPECT_EQ(written, static_cast<long>(job.size()));
  pap_->Disconnect();
  const auto st = printer_->stats();
  // Shows that packets really were dropped; otherwise the test would prove nothing about repeats.
  EXPECT_GT(st.lost, 0);
  EXPECT_EQ(st.data, job);
  EXPECT_TRUE(st.endOfFile);
}

TEST_F(PapTest, BadArguments) {
  StartPrinter({});
  long n = 5;
  EXPECT_EQ(pap_->Write(nullptr, &n), -50);
  EXPECT_EQ(pap_->Write("x", nullptr), -50);
  n = 0;
  // A length of 0 succeeds without opening a connection, while a null buffer or length is an
  // argument error.
  EXPECT_EQ(pap_->Write("x", &n), 0);
  EXPECT_EQ(n, 0);
  EXPECT_FALSE(pap_->IsConnected());  // nothing was sent
  PAPEndpoint other(-1);
  EXPECT_EQ(other.Open(nullptr), -1);
}

}  // namespace
