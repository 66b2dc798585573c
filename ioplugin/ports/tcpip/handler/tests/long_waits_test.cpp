// The TCP/IP handler's long waits, on a clock 100 times faster than real time so that a
// minute takes under a second: delay mode's keep-alive on an idle job, and a printer that
// stops answering status requests.
#include <gtest/gtest.h>

#include "handler_job.h"
#include "ioplex/ticks.h"
#include "plat/clock.h"

using namespace tcpip_test;

namespace {

// Waits (bounded, clock time) until the sink holds more than size bytes; its size then.
size_t GrownPast(RawSink& sink, size_t size, int limitSeconds) {
  for (int i = 0; i < limitSeconds * 10; ++i) {
    if (sink.data().size() > size) return sink.data().size();
    OVSleep(100);
  }
  return sink.data().size();
}

// Delay mode on a job that goes idle: every 50 s without new data, 16 of the held bytes go
// out so the printer does not drop the connection.
TEST(TCPIPHandlerLongWaits, AnIdleJobSendsSixteenHeldBytesEveryFiftySeconds) {
  Job job;
  ASSERT_TRUE(job.Open(2 | 4));
  ASSERT_TRUE(job.handler->IsDelayMode());
  const std::string data = Pattern(200000);
  ASSERT_EQ(job.Write(data), 0);
  ASSERT_EQ(job.handler->Flush(0), 0);
  // What goes out at once: all but the held chunks.
  size_t before = 0;
  for (int i = 0; i < 200 && before + 5 * 16384 < data.size(); ++i) {
    OVSleep(50);
    before = job.sink.data().size();
  }
  ASSERT_LT(before, data.size());
  const uint32_t idleFrom = XTickCount();
  const size_t first = GrownPast(job.sink, before, 120);
  const uint32_t idle = XTickCount() - idleFrom;
  EXPECT_EQ(first, before + 16);
  EXPECT_GE(idle, 45u * 60);
  EXPECT_LE(idle, 60u * 60);
  const size_t second = GrownPast(job.sink, first, 120);
  EXPECT_EQ(second, first + 16);
  EXPECT_TRUE(job.sink.data() == data.substr(0, second));
  job.Close();
  ASSERT_TRUE(job.sink.WaitClosed(1));
  EXPECT_TRUE(job.sink.data() == data) << job.sink.data().size();
  EXPECT_EQ(job.callback.count(-1), 0);
}

// A printer that stops answering status: the request fails within its limit, the failure is
// reported, and the job fails from then on, even once the printer answers again.
TEST(TCPIPHandlerLongWaits, SilentStatusFailsTheRestOfTheJob) {
  Job job;
  std::atomic<bool> silent{false};
  const Bytes statusOID = BerOID(ParseOID(IoplexSNMPStatusOID()));
  const Responder::Handler printer = Agent(true);
  Responder agent(AF_INET, [&](const Bytes& request) {
    if (silent.load() && Contains(request, Bytes(statusOID.begin() + 2, statusOID.end())))
      return std::vector<Responder::Reply>{};
    return printer(request);
  });
  ASSERT_TRUE(agent.ok());
  IoplexSetServicePort(kIoplexSNMPPort, agent.port());
  ASSERT_TRUE(job.Open(0));
  const std::string data = Pattern(100000);
  ASSERT_EQ(job.Write(data), 0);
  char status[256];
  ASSERT_EQ(job.handler->Status(status), 0);
  silent = true;
  const uint32_t start = XTickCount();
  EXPECT_NE(job.handler->Status(status), 0);
  EXPECT_LE(XTickCount() - start, 1800u + 120);
  long n = 1000;
  EXPECT_EQ(job.handler->Write(data.data(), &n), -1);
  EXPECT_GE(job.callback.count(-1), 1);
  silent = false;
  n = 1000;
  EXPECT_EQ(job.handler->Write(data.data(), &n), -1);
  EXPECT_EQ(job.handler->Flush(0), -1);
  job.Close();
}

}  // namespace

int main(int argc, char** argv) {
  plat::useScaledClock(100);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
