/*
 * Drives OVFWPPDT against a simulated FireWire printer and checks both what the caller gets back
 * and what the printer saw. The connect-reply parser is tested alone from a table of byte strings.
 * The other tests follow one path: attach the printer, Initialize, Open, then pass frames to Write
 * for the data service or to Read for the control service. Printer faults such as silence, busy
 * logins and bus resets are switched on just before the call they should disturb, because the
 * earlier steps need a printer that answers.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "fw_fixture.h"
#include "ioplex/firewire/units.h"

using fwtest::Call;
using fwtest::Eventually;
using Printer = simfw::SimPpdtPrinter;

namespace {

// The port takes its operation from the first byte of a 4-byte header, so the payload starts at
// offset 4. Frame(OVFWPPDT::kSend, {1, 2, 3, 4}) gives 8 bytes, and a length passed with a frame
// counts the header too.
std::vector<uint8_t> Frame(uint8_t op, const std::vector<uint8_t>& payload) {
  std::vector<uint8_t> f = {op, 0, 0, 0};
  f.insert(f.end(), payload.begin(), payload.end());
  return f;
}

TEST(PPDTConnectReply, Elements) {
  struct Case {
    const char* what;
    std::vector<uint8_t> reply;
    int result;
    uint8_t out, in;
  };
  // Elements start after the 4-byte reply header. Type 0x02 carries the outbound queue and 0x03
  // the inbound one in its last byte, and success needs both. Type 0x80 holds a length and data
  // padded to a quadlet: with length 5 at offset 4, the data fills 8 to 12, padding runs to 15,
  // and the next element is read at 16.
  const Case cases[] = {
      {"both", {0x81, 0, 0, 0, 0x02, 0, 0, 0x10, 0x03, 0, 0, 0x11, 0, 0, 0, 0}, 0, 0x10, 0x11},
      {"first occurrence counts", {0x81, 0, 0, 0, 0x02, 0, 0, 5, 0x02, 0, 0, 6, 0x03, 0, 0, 7}, 0, 5, 7},
      {"data elements skipped",
       {0x81, 0, 0, 0, 0x80, 0, 0, 5, 'A', 'B', 'C', 'D', 'E', 0, 0, 0, 0x03, 0, 0, 2, 0x02, 0, 0, 1}, 0, 1, 2},
      {"other types one quadlet", {0x81, 0, 0, 0, 0x09, 1, 2, 3, 0x02, 0, 0, 1, 0x03, 0, 0, 2}, 0, 1, 2},
      {"no inbound queue", {0x81, 0, 0, 0, 0x02, 0, 0, 0x10, 0, 0, 0, 0}, -1, 0, 0},
      {"end of list first", {0x81, 0, 0, 0, 0x00, 0, 0, 0, 0x02, 0, 0, 1, 0x03, 0, 0, 2}, -1, 0, 0},
      {"refused", {0x81, 1, 0, 0, 0x02, 0, 0, 1, 0x03, 0, 0, 2}, -1, 0, 0},
      {"header only", {0x81, 0, 0, 0}, -1, 0, 0},
      {"data length past the reply", {0x81, 0, 0, 0, 0x80, 0xFF, 0xFF, 0xFF, 0x02, 0, 0, 1, 0x03, 0, 0, 2}, -1, 0, 0},
      {"cut element", {0x81, 0, 0, 0, 0x02, 0, 0, 1, 0x03, 0}, -1, 0, 0},
  };
  for (const auto& c : cases) {
    uint8_t out = 0, in = 0;
    EXPECT_EQ(ParsePPDTConnectReply(c.reply.data(), static_cast<uint32_t>(c.reply.size()), &out, &in), c.result)
        << c.what;
    // The queue numbers are compared for successful replies only; the zeros in the failing rows
    // are fillers, not a promise about the outputs.
    if (c.result == 0) {
      EXPECT_EQ(out, c.out) << c.what;
      EXPECT_EQ(in, c.in) << c.what;
    }
  }
  std::vector<uint8_t> big(4097, 0);
  EXPECT_EQ(ParsePPDTConnectReply(big.data(), 4097, nullptr, nullptr), -1);
}

// The bus is a base class and the unit is declared after the printer, so destruction runs unit,
// printer, bus, and the unit never outlives what it talks to.
class PpdtUnit : public ::testing::Test, public fwtest::Bus {
 protected:
  // An ASSERT that fails in here returns from this helper only, and the test body carries on after
  // it.
  void Init() {
    printer.attach(*bus);
    ASSERT_EQ(unit.Initialize(Lun(0)), 0);
  }
  void OpenUnit() {
    Init();
    ASSERT_EQ(unit.Open(-1), 0);
  }
  // The length goes in as the whole frame size and comes back changed by the unit, so it is kept
  // in lastLength for tests that check it.
  int32_t Write(std::vector<uint8_t>& frame) {
    int32_t length = static_cast<int32_t>(frame.size());
    const int32_t r = unit.Write(frame.data(), &length);
    lastLength = length;
    return r;
  }
  Printer printer{Options(0x0011BB0000000001ull)};
  OVFWPPDT unit;
  int32_t lastLength = 0;
};

TEST_F(PpdtUnit, OpenConnectsTheControlService) {
  OpenUnit();
  EXPECT_TRUE(printer.connected(0));
  EXPECT_FALSE(printer.connected(1));
  EXPECT_TRUE(unit.Connected(OVFWPPDT::kControl));
  const auto requests = printer.queue0Requests();
  ASSERT_EQ(requests.size(), 1u);
  // The name element gives length 0x0A for the ten characters of the service name. Header, 0x04
  // element, element header and name make 22 bytes, so two zeros pad the request to 24.
  const std::vector<uint8_t> connect = {0x81, 0, 0, 0, 0x04, 0, 0, 0, 0x80, 0, 0, 0x0A, 'O', 'R', 'V', 'E', 'K',
                                        '-', 'C', 'T', 'R', 'L', 0, 0};
  EXPECT_EQ(requests[0], connect);
  // Queue-0 ORBs: command 0x20 with their own sequence numbers.
  const auto log = printer.commands();
  // Connecting takes two ORBs: the first carries the request out, the second, numbered 1, fetches
  // the reply from the printer.
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].block[0], 0x20);
  EXPECT_EQ(log[1].block[3], 1);
  EXPECT_TRUE(log[1].fromTarget);
}

TEST_F(PpdtUnit, MegabyteWriteConnectsDataAndResendsWithNewSequences) {
  OpenUnit();
  const auto data = fwtest::Pattern(1 << 20);
  // Each entry is what the printer takes from one ORB. Of 1048576 bytes, 798575 are left after the
  // first, the same after the 0, then 398575, then 398572, which a fifth ORB finishes; hence
  // plan.size() + 1 writes.
  const std::vector<uint32_t> plan = {250001, 0, 400000, 3};
  printer.setAcceptPlan(plan);
  auto frame = Frame(OVFWPPDT::kSend, data);
  const auto before = frame;
  ASSERT_EQ(Write(frame), 0);
  EXPECT_EQ(lastLength, (1 << 20) + 4);
  EXPECT_EQ(printer.received(), data);
  EXPECT_EQ(frame, before);
  EXPECT_TRUE(printer.connected(1));
  std::vector<simfw::LoggedCommand> writes;
  for (const auto& c : printer.commands()) {
    // Only ORBs for the data queue are kept, since the log also holds the queue-0 connect traffic,
    // which is numbered separately.
    if (c.block[1] == Printer::kDataOut) writes.push_back(c);
  }
  ASSERT_EQ(writes.size(), plan.size() + 1);
  for (size_t i = 0; i < writes.size(); ++i) {
    EXPECT_EQ(writes[i].block[0], 0x00);
    EXPECT_EQ((writes[i].block[2] << 8) | writes[i].block[3], static_cast<int>(i)) << i;  // a new number each time
  }
}

TEST_F(PpdtUnit, ControlRepliesAndFrameRules) {
  OpenUnit();
  printer.queueControlReply("@BDC ST\r\n");
  std::vector<uint8_t> frame = Frame(OVFWPPDT::kReceive, std::vector<uint8_t>(60, 0));
  int32_t length = static_cast<int32_t>(frame.size());
  // The 64-byte frame is room for the reply, not its size: the length returned is 13, the header
  // plus the nine bytes that came.
  ASSERT_EQ(unit.Read(frame.data(), &length), 0);
  EXPECT_EQ(length, 4 + 9);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(frame.data() + 4), 9), "@BDC ST\r\n");
  std::vector<uint8_t> cmd = Frame(OVFWPPDT::kSend, {'s', 't', 1, 0, 1});
  length = static_cast<int32_t>(cmd.size());
  // Read also carries sends: a kSend frame given to Read reaches the control service, while the
  // same operation given to Write goes to the data service.
  ASSERT_EQ(unit.Read(cmd.data(), &length), 0);
  EXPECT_EQ(printer.controlReceived(), (std::vector<uint8_t>{'s', 't', 1, 0, 1}));

  // A frame shorter than its header fails with -1 on either call, whereas a whole frame with an
  // operation that Write does not take gives -50. Connecting the data service is such an operation
  // here; it is accepted through Read.
  uint8_t tiny[3] = {1, 0, 0};
  length = 3;
  EXPECT_EQ(unit.Write(tiny, &length), -1);
  EXPECT_EQ(unit.Read(tiny, &length), -1);
  std::vector<uint8_t> badOp = Frame(9, {1});
  EXPECT_EQ(Write(badOp), -50);
  std::vector<uint8_t> connectViaData = Frame(OVFWPPDT::kConnectData, {});
  EXPECT_EQ(Write(connectViaData), -50);

  // Closing a data service that is not connected sends nothing.
  const size_t sent = printer.queue0Requests().size();
  std::vector<uint8_t> close = Frame(OVFWPPDT::kCloseData, {});
  EXPECT_EQ(Write(close), 0);
  EXPECT_EQ(printer.queue0Requests().size(), sent);
  // Once connected, closing it terminates and disconnects.
  std::vector<uint8_t> one = Frame(OVFWPPDT::kSend, {1, 2, 3, 4});
  // In the default mode the send itself connects the data service, which gives the close below
  // something to end.
  ASSERT_EQ(Write(one), 0);
  ASSERT_TRUE(printer.connected(1));
  EXPECT_EQ(Write(close), 0);
  const auto requests = printer.queue0Requests();
  // Guards the index arithmetic below. The last two requests must be 0x82 and then 0x83, and byte
  // 7 of the 0x83 names the queue being closed.
  ASSERT_GE(requests.size(), 3u);
  EXPECT_EQ(requests[requests.size() - 2][0], 0x82);
  EXPECT_EQ(requests.back()[0], 0x83);
  EXPECT_EQ(requests.back()[7], Printer::kDataOut);
  EXPECT_FALSE(printer.connected(1));
  uint8_t id[256];
  uint32_t idLength = sizeof id;
  ASSERT_EQ(unit.GetDeviceID(id, &idLength), 0);
  // The ID text follows a two-byte prefix that idLength includes.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(id + 2), idLength - 2), Options().deviceID);
  EXPECT_EQ(unit.Close(0), 0);
  EXPECT_FALSE(printer.connected(0));
  EXPECT_EQ(printer.finalOrbs(), 0u);  // the data service was closed already
}

TEST_F(PpdtUnit, ConnectReplyWithoutInboundQueueFailsTheOpen) {
  Init();
  // Set before Open, because Open is what makes the control connection and reads its reply.
  printer.setOmitInboundQueue(true);
  EXPECT_EQ(unit.Open(-1), -1);
  EXPECT_FALSE(unit.Unit()->IsOpen());
}

TEST_F(PpdtUnit, OperateModeOneConnectsOnlyWhenAsked) {
  OpenUnit();
  ASSERT_EQ(unit.SetOperateMode(1, 0), 0);
  EXPECT_EQ(unit.SetOperateMode(2, 0), -50);
  std::vector<uint8_t> one = Frame(OVFWPPDT::kSend, {1, 2, 3, 4});
  EXPECT_EQ(Write(one), -1);  // no data service, and none opened by the send
  EXPECT_FALSE(printer.connected(1));
  // The single request is the control connect from Open, so the failed send put nothing on queue
  // 0.
  EXPECT_EQ(printer.queue0Requests().size(), 1u);
  std::vector<uint8_t> connect = Frame(OVFWPPDT::kConnectData, {});
  int32_t length = static_cast<int32_t>(connect.size());
  ASSERT_EQ(unit.Read(connect.data(), &length), 0);
  EXPECT_TRUE(printer.connected(1));
  ASSERT_EQ(Write(one), 0);
  EXPECT_EQ(printer.received(), (std::vector<uint8_t>{1, 2, 3, 4}));
  // Skip-0x82 mode: closing the data service sends only the disconnect.
  std::vector<uint8_t> close = Frame(OVFWPPDT::kCloseData, {});
  EXPECT_EQ(Write(close), 0);
  EXPECT_EQ(printer.queue0Requests().back()[0], 0x83);
  // The request just before the disconnect is still the 0x81 that connected the service, which
  // shows that no 0x82 came between them.
  EXPECT_EQ(printer.queue0Requests()[printer.queue0Requests().size() - 2][0], 0x81);
}

TEST_F(PpdtUnit, StuckTerminationIsBrokenByTheResetWatch) {
  OpenUnit();
  std::vector<uint8_t> one = Frame(OVFWPPDT::kSend, {1, 2, 3, 4});
  ASSERT_EQ(Write(one), 0);
  // Switched on after a successful send, so the service is connected and the close has a
  // termination to wait for. The close must then last at least two seconds, abort the task set and
  // fail.
  printer.setSilentTermination(true);
  std::vector<uint8_t> close = Frame(OVFWPPDT::kCloseData, {});
  const plat::Duration start = plat::now();
  EXPECT_EQ(Write(close), -1);
  EXPECT_GE(plat::now() - start, std::chrono::milliseconds(2000));
  EXPECT_GE(printer.taskSetAborts(), 1u);
}

TEST_F(PpdtUnit, BusResetInTheMiddleOfAMegabyte) {
  OpenUnit();
  const auto data = fwtest::Pattern(1 << 20);
  printer.setAcceptPlan({300000, 300000});
  // The 400000-byte mark falls inside the second accepted stretch, 300000 to 600000, so the reset
  // hits a transfer already under way. Comparing the received data shows that nothing was lost or
  // sent twice.
  printer.resetBusAfter(400000);
  auto frame = Frame(OVFWPPDT::kSend, data);
  ASSERT_EQ(Write(frame), 0);
  EXPECT_EQ(printer.received(), data);
  EXPECT_GE(printer.node()->generation(), 2u);
}

TEST_F(PpdtUnit, BusyLoginPassesEndInMinusOne) {
  Init();
  printer.setLoginBusy(1000);
  EXPECT_EQ(unit.Open(-1), -1);
  EXPECT_GE(printer.unit()->stats().opens, 3u);
}

TEST(PpdtUnitSilent, CancelOrCloseEndsTheBlockedWrite) {
  for (const char* version : {"10.6.8", "10.5.8"}) {
    for (bool byCancel : {true, false}) {
      SCOPED_TRACE(std::string(version) + (byCancel ? " cancel" : " close"));
      fwtest::OSVersionRoot os(version);
      fwtest::Bus here;
      Printer p(fwtest::Bus::Options());
      p.attach(*here.bus);
      OVFWPPDT unit;
      ASSERT_EQ(unit.Initialize(here.Lun(0)), 0);
      ASSERT_EQ(unit.Open(-1), 0);
      std::vector<uint8_t> one = Frame(OVFWPPDT::kSend, {1, 2, 3, 4});
      int32_t length = 8;
      // This first write connects the data service while the printer still answers; otherwise the
      // later write would block on the connect instead of on its data.
      ASSERT_EQ(unit.Write(one.data(), &length), 0);
      p.setSilent(true);
      std::vector<uint8_t> frame = Frame(OVFWPPDT::kSend, fwtest::Pattern(8192));
      const uint32_t before = p.unit()->stats().orbsSubmitted;
      // The lambda uses frame by reference, so frame has to live until join returns.
      Call call([&] {
        int32_t n = static_cast<int32_t>(frame.size());
        return unit.Write(frame.data(), &n);
      });
      // Waits for a new ORB beyond the earlier count, so that Cancel or Close meets a write
      // already in progress and not one yet to start.
      ASSERT_TRUE(Eventually([&] { return p.unit()->stats().orbsSubmitted > before; }));
      if (byCancel) {
        EXPECT_EQ(unit.Cancel(), 0);
      } else {
        EXPECT_EQ(unit.Close(0), 0);
      }
      EXPECT_NE(call.join(), 0);
      // Closing again must succeed even when Close(0) was what ended the write.
      EXPECT_EQ(unit.Close(1), 0);
      EXPECT_FALSE(unit.Unit()->IsOpen());
      EXPECT_EQ(p.received(), (std::vector<uint8_t>{1, 2, 3, 4}));
    }
  }
}

}  // namespace
