// The TCP/IP protocol handler over the link manager, the built-in TCP/IP module and its
// port, against loopback peers: the printer's SNMP agent and a raw sink on the moved 9100.
#include "ioplex/tcpip/tcpip_handler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "fake_host_procs/fake_host_procs.h"
#include "ioplex/ports/link_manager.h"
#include "ioplex/printer_commands.h"
#include "handler_job.h"
#include "ioplex/net/snmp_endpoint.h"

using namespace tcpip_test;

namespace {

std::string Exit() { return std::string(kExitPacketModeCommand.begin(), kExitPacketModeCommand.end()); }

// What goes in front of the job: nothing, the filler with one initialise, or the remote
// prologue unless the job brings the exit-packet-mode command itself.
TEST(TCPIPHandler, JobReachesTheRawSinkWithItsPrologue) {
  const std::string body = Pattern(300000);
  const std::string init = "\x1B\x40";
  struct Row {
    const char* name;
    std::string attribute;
    uint32_t flags;
    std::string data;
    std::string expected;
  } rows[] = {
      {"plain", "", 0, body, body},
      {"filler", "", 1, body, std::string(16384, '\x11') + Exit() + init + body},
      {"remote prologue", "80", 0, body, Exit() + init + init + body},
      {"job with its own exit command", "80", 0, Exit() + body, Exit() + body},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Job job(row.attribute);
    ASSERT_TRUE(job.Open(row.flags));
    EXPECT_FALSE(job.handler->IsDelayMode());
    ASSERT_EQ(job.Write(row.data), 0);
    ASSERT_EQ(job.handler->Flush(0), 0);
    long n = 4;
    char buffer[4];
    EXPECT_EQ(job.handler->Read(buffer, &n), -1);
    job.Close();
    ASSERT_TRUE(job.sink.WaitClosed(1));
    EXPECT_TRUE(job.sink.data() == row.expected) << job.sink.data().size() << " bytes";
    EXPECT_FALSE(job.sink.reset());
    EXPECT_EQ(job.callback.count(-1), 0);
  }
}

// Delay mode holds the last 64 KiB back until Close.
TEST(TCPIPHandler, DelayModeHoldsTheTailUntilClose) {
  Job job;
  ASSERT_TRUE(job.Open(2 | 4));
  EXPECT_TRUE(job.handler->IsDelayMode());
  const std::string data = Pattern(400000);
  ASSERT_EQ(job.Write(data), 0);
  ASSERT_EQ(job.handler->Flush(0), 0);
  // What the printer holds before Close: everything but the held-back chunks.
  for (int i = 0; i < 2000 && job.sink.data().size() + 4 * 16384 + 16384 < data.size(); ++i) OVSleep(5);
  const size_t before = job.sink.data().size();
  EXPECT_LT(before, data.size());
  EXPECT_GE(data.size() - before, static_cast<size_t>(3 * 16384));
  job.Close();
  ASSERT_TRUE(job.sink.WaitClosed(1));
  EXPECT_TRUE(job.sink.data() == data) << job.sink.data().size();
  EXPECT_EQ(job.callback.count(-1), 0);
}

TEST(TCPIPHandler, StatusAndPowerManagementOverSNMP) {
  Job job;
  ASSERT_TRUE(job.Open(0));
  char status[256];
  ASSERT_EQ(job.handler->Status(status), 0);
  EXPECT_EQ(std::string(status), "@BDC ST\r\nST:04;CODE=10001;\f");
  int value = 99;
  EXPECT_EQ(job.handler->IOCTL(201, reinterpret_cast<intptr_t>(&value)), 0);
  EXPECT_EQ(value, -1);
  EXPECT_EQ(job.handler->IOCTL(202, reinterpret_cast<intptr_t>(&value)), 0);
  EXPECT_EQ(value, 2);
  EXPECT_EQ(job.handler->IOCTL(203, 0), -1);
  EXPECT_EQ(job.handler->IOCTL(102, 0), -1);  // no job cancel set up
  job.Close();
}

// The host cancels a long job on a printer with job-cancel type 1: the "rj" command goes
// out once through the immediate tunnel, writing stops and the dispatcher closes after. A
// printer that answers without ":OK;" is asked again 500 ms later, three times at most.
TEST(TCPIPHandler, TypeOneCancelSendsOneReset) {
  struct Row {
    const char* name;
    int busyAnswers;
    int commands;
  } rows[] = {{"answered", 0, 1}, {"answered on the second try", 1, 2}, {"never answered", 100, 3}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Job job("10");
    const uint8_t jh[] = {'J', 'H', 7, 0, 1, 2, 3, 4, 5, 6, 7};
    ASSERT_EQ(job.lm->SetupJobCancelCommand(jh), 0);
    ASSERT_TRUE(job.Open(0));
    ASSERT_EQ(job.Write(Pattern(200000)), 0);
    ASSERT_EQ(job.handler->Flush(0), 0);
    job.tunnelBusy = row.busyAnswers;
    job.lm->SetCancel(1);
    long n = 1000;
    const std::string more = Pattern(1000);
    EXPECT_EQ(job.handler->Write(more.data(), &n), -1);
    EXPECT_TRUE(job.handler->IsRJSent());
    EXPECT_TRUE(job.lm->IsCloseRequested());
    n = 1000;
    EXPECT_EQ(job.handler->Write(more.data(), &n), -1);
    job.Close();
    EXPECT_EQ(job.tunnelCommands.load(), row.commands);
  }
}

// Over a host's own TCP/IP module, which knows no polled close: delay mode is on by
// default, Close drains the held tail, closes on a thread of its own and sends the plain
// port close once.
TEST(TCPIPHandler, HostModuleGetsTheThreadedCloseAndTheWholeJob) {
  ovsim::FakeHostProcs host;
  ovsim::RecordingErrorCallback callback;
  host.setIOMInfo(_IOMInfo{4, 1, 3, 0, {}});
  host.setStatusText("@BDC ST\r\nST:04;\f");
  const Value address = DataOf(IoplexAddressCreate(kIoplexNativeTCPIP, Value::string("PX-200"), Value::string("10.0.0.9")));
  IoplexHLM lm(0, address.node(), host.context(), host.table(), ovsim::RecordingErrorCallback::Callback,
               callback.userData(), nullptr, nullptr);
  ASSERT_TRUE(lm.IsReady());
  _IOMInfo d{};
  ASSERT_EQ(lm.Open(&d), 0);
  IoplexHTCPIP handler(&lm, &d);
  ASSERT_EQ(handler.Open(0), 0);
  EXPECT_TRUE(handler.IsDelayMode());
  const std::string data = Pattern(300000);
  for (size_t done = 0; done < data.size();) {
    long n = static_cast<long>(std::min<size_t>(65536, data.size() - done));
    ASSERT_EQ(handler.Write(data.data() + done, &n), 0);
    done += static_cast<size_t>(n);
  }
  ASSERT_EQ(handler.Flush(0), 0);
  EXPECT_LT(host.bytesWritten(), data.size());  // the tail is held back
  EXPECT_EQ(handler.Close(), 0);
  lm.Close();
  const auto got = host.data();
  EXPECT_TRUE(std::string(got.begin(), got.end()) == data) << got.size();
  EXPECT_EQ(host.count("SetAttribute", "TCPIPPortCloseType2"), 1);
  EXPECT_EQ(host.count("SetAttribute", "TCPIP Port Close"), 1);
  EXPECT_EQ(callback.count(-1), 0);
}

// Waits (bounded, clock time) until what the sink holds stops growing; its size then.
size_t SettledSize(RawSink& sink, size_t atLeast) {
  size_t last = 0;
  for (int i = 0; i < 400; ++i) {
    const size_t now = sink.data().size();
    if (now >= atLeast && now == last) return now;
    last = now;
    OVSleep(250);
  }
  return last;
}

// Delay mode holds the tail for Close; a printer gone by then cannot take it, and Close
// says so through the error handler instead of answering as if the job had gone out.
TEST(TCPIPHandler, DelayModeReportsTheTailItCouldNotSend) {
  Job job;
  ASSERT_TRUE(job.Open(2 | 4));
  ASSERT_TRUE(job.handler->IsDelayMode());
  const std::string data = Pattern(400000);
  ASSERT_EQ(job.Write(data), 0);
  ASSERT_EQ(job.handler->Flush(0), 0);
  const size_t before = SettledSize(job.sink, data.size() - 6 * 16384);
  ASSERT_LT(before, data.size());
  EXPECT_EQ(job.callback.count(-1), 0);
  job.sink.ResetConnection();
  ASSERT_TRUE(job.sink.WaitResetSent());
  job.Close();
  EXPECT_GE(job.callback.count(-1), 1);
  EXPECT_EQ(job.sink.data().size(), before);
  EXPECT_TRUE(job.sink.data() == data.substr(0, before));
}

// A printer that answers SNMP but refuses the connection keeps the port retrying; a host
// that keeps a status record hears 1 (not finished) once a Write has taken 60 ticks, so it
// can show the state and call again; its cancel then ends the job.
TEST(TCPIPHandler, RefusingPrinterAnswersNotFinishedAfterSixtyTicks) {
  const uint16_t closed = [] {
    RawSink s;
    return s.port();
  }();
  Job job("", Job::Report::StatusRecord);
  IoplexSetServicePort(kIoplexRawPort, closed);
  ASSERT_TRUE(job.Open(0));
  // More than the write queue's smallest size (5 MiB) holds.
  const std::string data = Pattern(8 << 20);
  size_t done = 0;
  bool waitedSixty = false;
  for (int i = 0; i < 200 && done < data.size() && !waitedSixty; ++i) {
    long n = static_cast<long>(std::min<size_t>(100000, data.size() - done));
    const uint32_t start = XTickCount();
    const int32_t r = job.handler->Write(data.data() + done, &n);
    const uint32_t took = XTickCount() - start;
    ASSERT_TRUE(r == 0 || r == 1) << r;
    done += static_cast<size_t>(n);
    if (r == 1 && took >= 60) {
      waitedSixty = true;
      // The call ends soon after its 60 ticks, not when the printer takes data.
      EXPECT_LT(took, 240u);
    }
  }
  EXPECT_TRUE(waitedSixty);
  EXPECT_LT(done, data.size());
  EXPECT_GE(job.agent.requests(), 2);  // the port asked whether the printer lives
  const uint32_t start = XTickCount();
  job.lm->SetCancel(1);
  job.Close();
  EXPECT_LT(XTickCount() - start, 20u * 60);
}

// A printer whose command channel is busy answers ":BUSY;": Control asks again each second
// until the printer takes the command, and hands over that answer.
TEST(TCPIPHandler, BusyPrinterCommandsAreAskedAgain) {
  Job job;
  ASSERT_TRUE(job.Open(0));
  job.tunnelBusy = 2;
  const uint8_t command[] = {'s', 't', 0x01};
  uint8_t reply[64] = {};
  ControlElement element{command, sizeof command, reply, sizeof reply};
  const uint32_t start = XTickCount();
  ASSERT_EQ(job.handler->Control(&element), 0);
  const std::string answer(reinterpret_cast<char*>(reply), static_cast<size_t>(element.replyLength));
  EXPECT_NE(answer.find(":OK;"), std::string::npos) << answer;
  EXPECT_FALSE(SNMPTunnelIsBusy(reply, element.replyLength));
  EXPECT_EQ(job.tunnelCommands.load(), 3);
  EXPECT_GE(XTickCount() - start, 2u * 60 - 6);  // a second between tries
  job.Close();
}

// ---- printers that stall, vanish or reset ----

constexpr const char* ProtocolName(Job::Protocol p) { return p == Job::Protocol::Raw ? "raw 9100" : "LPR"; }
constexpr Job::Protocol kProtocols[] = {Job::Protocol::Raw, Job::Protocol::LPR};

// Runs Close; should it still be inside after `limit` ticks, KillIO frees it so the test
// ends (and fails) instead of hanging. The ticks Close took.
uint32_t TimedClose(Job& job, uint32_t limit) {
  std::atomic<bool> done{false};
  std::thread watchdog([&] {
    const uint32_t start = XTickCount();
    while (!done.load() && XTickCount() - start < limit) OVSleep(10);
    // Bounded: each KillIO ends the endpoint wait under way.
    for (int i = 0; i < 1000 && !done.load(); ++i) {
      job.lm->KillIO();
      OVSleep(50);
    }
  });
  const uint32_t start = XTickCount();
  job.Close();
  const uint32_t took = XTickCount() - start;
  done = true;
  watchdog.join();
  return took;
}

// Waits (bounded, clock time) until the sink has taken bytes and then taken no more for a
// while: the printer stopped reading and the socket buffers are full.
void WaitForStall(RawSink& sink) {
  size_t last = 0;
  int still = 0;
  for (int i = 0; i < 1000 && still < 10; ++i) {
    OVSleep(20);
    const size_t now = sink.data().size();
    still = now > 0 && now == last ? still + 1 : 0;
    last = now;
  }
}

// The host cancels a job on a printer that accepted it and stopped reading: the write
// thread waits in the endpoint, and Close ends it with KillIO at the cancel time-out
// (480 ticks) instead of waiting for it.
TEST(TCPIPHandler, CancelThenCloseOnAStalledPrinterEndsAtTheCancelTimeOut) {
  for (const Job::Protocol protocol : kProtocols) {
    SCOPED_TRACE(ProtocolName(protocol));
    Job job("", Job::Report::ErrorCallback, protocol);
    job.sink.SetReadLimit(100000);
    ASSERT_TRUE(job.Open(0));
    std::atomic<int32_t> written{1};
    // More than the socket buffers hold; the host's Write waits in the handler's queue.
    const std::string data = Pattern(12 << 20);
    std::thread writer([&] { written = job.Write(data); });
    WaitForStall(job.sink);
    EXPECT_EQ(job.sink.data().size(), 100000u);
    const uint32_t start = XTickCount();
    job.lm->SetCancel(1);
    writer.join();
    TimedClose(job, 2000);
    const uint32_t took = XTickCount() - start;
    EXPECT_GE(took, 480u - 10);
    EXPECT_LE(took, 480u + 240);
  }
}

// A printer that goes away in the middle of a job: the job fails, the failure is
// reported, and Close does not wait for anything.
TEST(TCPIPHandler, APrinterThatVanishesMidJobFailsItAndCloseEndsAtOnce) {
  for (const Job::Protocol protocol : kProtocols) {
    SCOPED_TRACE(ProtocolName(protocol));
    Job job("", Job::Report::ErrorCallback, protocol);
    job.sink.SetReadLimit(100000);
    ASSERT_TRUE(job.Open(0));
    std::atomic<int32_t> written{1};
    const std::string data = Pattern(12 << 20);
    std::thread writer([&] { written = job.Write(data); });
    WaitForStall(job.sink);
    job.sink.ResetConnection();
    ASSERT_TRUE(job.sink.WaitResetSent());
    writer.join();
    EXPECT_EQ(written.load(), -1);
    EXPECT_LE(TimedClose(job, 2000), 240u);
    EXPECT_GE(job.callback.count(-1), 1);
  }
}

// A printer that resets after Flush: with sent bytes it never acknowledged the job is lost
// and the error handler hears it; once it had acknowledged everything, the job is done.
TEST(TCPIPHandler, AResetAfterFlushFailsOnlyWithBytesUnacknowledged) {
  const std::string data = Pattern(2 << 20);
  for (const Job::Protocol protocol : kProtocols) {
    for (const bool everythingRead : {false, true}) {
      SCOPED_TRACE(std::string(ProtocolName(protocol)) + (everythingRead ? ", all read" : ", 102400 read"));
      Job job("", Job::Report::ErrorCallback, protocol);
      if (!everythingRead) job.sink.SetReadLimit(102400);
      ASSERT_TRUE(job.Open(0));
      ASSERT_EQ(job.Write(data), 0);
      ASSERT_EQ(job.handler->Flush(0), 0);
      if (everythingRead) {
        for (int i = 0; i < 1000 && job.sink.data().size() < data.size(); ++i) OVSleep(10);
        ASSERT_EQ(job.sink.data().size(), data.size());
      } else {
        WaitForStall(job.sink);
      }
      job.sink.ResetConnection();
      ASSERT_TRUE(job.sink.WaitResetSent());
      EXPECT_LE(TimedClose(job, 2000), 240u);
      EXPECT_EQ(job.callback.count(-1), everythingRead ? 0 : 1);
    }
  }
}

// Plain mode sends whole chunks: Close without Flush drops the partly filled one, and says so.
TEST(TCPIPHandler, PlainModeCloseWithoutFlushReportsThePartChunk) {
  Job job;
  ASSERT_TRUE(job.Open(0));
  ASSERT_FALSE(job.handler->IsDelayMode());
  const std::string data = Pattern(100000);
  ASSERT_EQ(job.Write(data), 0);
  job.Close();
  ASSERT_TRUE(job.sink.WaitClosed(1));
  EXPECT_EQ(job.sink.data().size(), 6u * 16384);
  EXPECT_TRUE(job.sink.data() == data.substr(0, 6 * 16384));
  EXPECT_EQ(job.callback.count(-1), 1);
}

}  // namespace
