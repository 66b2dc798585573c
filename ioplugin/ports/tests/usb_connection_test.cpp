// USB connections as a host drives them: the plug-in loaded through its factory, the
// printing system's USB I/O module stand-in behind it and the simulated printer on the
// simulated bus; the pass-through handlers of the other I/O types over the fake host procs.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include "fake_host_procs/fake_host_procs.h"
#include "host_connection.h"
#include "ioplex/printer_commands.h"
#include "plat/usb_sim.h"
#include "test_support.h"
#include "usb_iomodule/usb_iomodule.h"
#include "usb_printer/usb_printer.h"

using namespace ports_test;

namespace {

const Bytes kEscAt = {0x1B, 0x40};

// A whole "@BDC ST" text reply: nothing cut off, nothing of a second one joined on.
bool WholeTextReply(const std::string& s) {
  return s.rfind("@BDC ST\r\nST:", 0) == 0 && s.size() > 14 && s.back() == '\f' &&
         s.find("@BDC", 1) == std::string::npos;
}

class UsbConnection : public HostConnectionTest {
 protected:
  void TearDown() override {
    HostConnectionTest::TearDown();
    module.reset();
    plat::usb::useBus(nullptr);
  }

  // The printer on the bus and the module stand-in that opens it by its model.
  void Plug(ovsim::UsbPrinterSetup setup = {}) {
    setup.productID = 0x1200;
    setup.deviceID = "MFG:ORVEK;CMD:ESCPL2,BDC;MDL:M;CLS:PRINTER;";
    printer = std::make_shared<ovsim::SimUsbPrinter>(setup);
    bus->add(printer);
    plat::usb::useBus(bus);
    address = UsbModelAddress();
    module = std::make_unique<ovsim::UsbIOModule>(address.node());
    module->setReadTimeoutMs(100);
  }
  // Over the module stand-in when one is plugged, else over the fake host procs.
  int32_t Init(long kind, const char* attributes = nullptr) {
    IoplexXPrnParameters p{};
    if (module) {
      p.address = address.node();
      p.hostContext = module->context();
      p.ioProcs = module->table();
    } else {
      address = TcpipAddress();
      p.address = address.node();
      p.hostContext = fake.context();
      p.ioProcs = fake.table();
    }
    if (kind == 0 || kind == 4) {
      p.errorCallback = ovsim::RecordingErrorCallback::Callback;
      p.userData = callback.userData();
    }
    if (kind == 5) p.userData = &record;
    attributes_ = attributes ? plat::Value::string(attributes) : plat::Value();
    p.pathOrAttributes = attributes ? attributes_.node() : nullptr;
    return T()->IoplexXPrnInitialize(R(), kind, &p);
  }
  std::string ReadSome(long capacity, int32_t* result) {
    std::vector<char> buffer(static_cast<size_t>(capacity));
    long n = capacity;
    *result = T()->IoplexXPrnRead(R(), buffer.data(), &n);
    return *result == 0 ? std::string(buffer.data(), static_cast<size_t>(std::max<long>(n, 0))) : std::string();
  }

  std::shared_ptr<plat::usb::SimBus> bus = std::make_shared<plat::usb::SimBus>();
  std::shared_ptr<ovsim::SimUsbPrinter> printer;
  std::unique_ptr<ovsim::UsbIOModule> module;
  ovsim::FakeHostProcs fake;
  IoplexStatusRecord record{};
  plat::Value address;
  plat::Value attributes_;
};

// The job preamble goes out once, before the data, in the form the connection asks for;
// the data follows byte for byte.
TEST_F(UsbConnection, KindZeroPrintsThePreambleAndTheDataByteExact) {
  struct Row {
    const char* name;
    long kind;
    const char* attributes;
    bool answersStatus;  // the printer reports before the first write
    bool filler;         // IOCTL 1
    Bytes preamble;
  };
  const Bytes text = B(RemoteStatusSwitchCommand(kRemoteStatusText));
  const Row rows[] = {
      {"silent printer: preamble at open", 0, nullptr, false, false, Cat({kEscAt, kEscAt, text})},
      {"answering printer: preamble at the first write", 0, nullptr, true, false, Cat({kEscAt, kEscAt, text})},
      {"filler asked by IOCTL 1", 0, nullptr, false, true,
       Cat({Bytes(kFillerLength, kFillerByte), B(kExitPacketModeCommand), kEscAt, text})},
      {"attribute bits 84: exit packet mode and the binary form", 4, "84", false, false,
       Cat({B(kExitPacketModeCommand), kEscAt, kEscAt, B(RemoteStatusSwitchCommand(kRemoteStatusBinary))})},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Plug();
    if (row.answersStatus) printer->pushStatus("04");
    ASSERT_EQ(Init(row.kind, row.attributes), 0);
    if (row.filler) {
      ASSERT_EQ(T()->IoplexXPrnIOCTL(R(), 1, 0), 0);
    }
    ASSERT_EQ(T()->IoplexXPrnOpen(R()), 0) << "printer took " << printer->bytesWritten() << " bytes, switched "
                                           << printer->statusSwitches() << " times";
    printer->setStatusInterval(std::chrono::seconds(1));  // in remote mode it reports on its own
    IoplexXInfo info{};
    ASSERT_EQ(T()->IoplexXPrnGetInfo(R(), &info), 0);
    EXPECT_EQ(info.ioType, 1);
    EXPECT_EQ(info.reverse, 1);
    EXPECT_EQ(info.protocolClass, 0);
    if (row.answersStatus) {
      EXPECT_TRUE(printer->data().empty());
    }
    const Bytes data = Pattern(3 << 20);
    ASSERT_EQ(WriteAll(data, 100000), 0);
    EXPECT_EQ(T()->IoplexXPrnClose(R()), 0);
    const Bytes sent = printer->data();
    EXPECT_EQ(sent.size(), row.preamble.size() + data.size());
    EXPECT_TRUE(sent == Cat({row.preamble, data}));
    EXPECT_EQ(module->softResets(), 0);  // a clean close
    EXPECT_EQ(module->kills(), 0);
    EXPECT_EQ(callback.count(-1), 0);
    T()->IoplexXPrnTerminate(R());
    module.reset();
    bus->remove(printer);
  }
}

// Replies cut across two reads or sent two in one read reach the host whole: through the
// error callback of kind 0 and the status record of kind 5, while the job goes on.
TEST_F(UsbConnection, SplitAndJoinedRepliesReachTheHostWhole) {
  struct Row {
    const char* name;
    long kind;
    bool join;
  };
  const Row rows[] = {
      {"kind 0, a reply cut after 7 bytes", 0, false},
      {"kind 0, two replies in one read", 0, true},
      {"kind 5, a reply cut after 7 bytes", 5, false},
      {"kind 5, two replies in one read", 5, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    callback.clear();
    Plug();
    ASSERT_EQ(Init(row.kind), 0);
    ASSERT_EQ(T()->IoplexXPrnOpen(R()), 0);
    printer->setStatusInterval(std::chrono::seconds(1));  // in remote mode it reports on its own
    printer->setThrottle(400000);
    if (row.join) {
      printer->joinNextTwoReplies();
      printer->pushStatus("05", "XB:7;");
      printer->pushStatus("05", "XC:8;");
    } else {
      printer->splitNextReply(7);
      printer->pushStatus("05", "XB:7;");
    }
    // The host reads its record between calls, as a printing system does.
    std::vector<std::string> texts;
    int unflagged = 0;
    auto seen = [&] {
      if (row.kind != 5) return;
      const std::string t(record.text, strnlen(record.text, sizeof record.text));
      if (t.empty() || (!texts.empty() && texts.back() == t)) return;
      texts.push_back(t);
      const uint32_t changed = kIoplexStatusAny | kIoplexStatusChanged;
      if ((record.flags & changed) != changed) ++unflagged;
    };
    const Bytes data = Pattern(2 << 20);
    ASSERT_EQ(WriteAll(data, 1 << 20, seen), 0);
    if (row.kind == 5) {
      EXPECT_EQ(unflagged, 0);  // each new text came with its "changed" flag
    } else {
      for (const auto& r : callback.reports())
        if (r.code == 0 && r.hadText) texts.push_back(r.text);
      EXPECT_EQ(callback.count(-1), 0);
    }
    ASSERT_FALSE(texts.empty());
    bool busy = false;
    for (const auto& t : texts) {
      EXPECT_TRUE(WholeTextReply(t)) << t;
      busy |= t.find("ST:05;XB:7;") != std::string::npos || t.find("ST:05;XC:8;") != std::string::npos;
    }
    EXPECT_TRUE(busy);
    EXPECT_EQ(T()->IoplexXPrnClose(R()), 0);
    const Bytes sent = printer->data();
    ASSERT_GE(sent.size(), data.size());
    EXPECT_TRUE(std::equal(data.begin(), data.end(), sent.end() - static_cast<long>(data.size())));
    T()->IoplexXPrnTerminate(R());
    module.reset();
    bus->remove(printer);
  }
}

// Read hands on the printer's data with the replies taken out; Status answers the reply.
TEST_F(UsbConnection, ReadLeavesTheRepliesToStatus) {
  Plug();
  ASSERT_EQ(Init(0), 0);
  ASSERT_EQ(T()->IoplexXPrnOpen(R()), 0);
  // Its own reports come in between too; a status asked after the cache's 90 ticks waits
  // for the next.
  printer->setStatusInterval(std::chrono::seconds(1));
  printer->pushRead("first|");
  printer->splitNextReply(5);
  printer->pushStatus("04", "XA:1;");
  printer->pushRead("second|");
  printer->joinNextTwoReplies();
  printer->pushStatus("04", "XB:2;");
  printer->pushStatus("04", "XC:3;");
  printer->pushRead("third");
  std::string got;
  for (int i = 0; i < 200 && got.size() < 18; ++i) {
    int32_t r = 0;
    got += ReadSome(4096, &r);
    ASSERT_EQ(r, 0);
  }
  EXPECT_EQ(got, "first|second|third");
  char status[256];
  ASSERT_EQ(T()->IoplexXPrnStatus(R(), status), 0);
  EXPECT_TRUE(WholeTextReply(status)) << status;
  EXPECT_EQ(T()->IoplexXPrnClose(R()), 0);
}

// Cancel from another thread ends a Write that waits on a printer that takes nothing; the
// Close that follows aborts the transfer and resets the printer.
TEST_F(UsbConnection, CancelFromASecondThreadEndsABlockedWrite) {
  Plug();
  ASSERT_EQ(Init(0), 0);
  ASSERT_EQ(T()->IoplexXPrnOpen(R()), 0);
  printer->setHangWrites(true);
  // It still reports while it takes nothing, so the status checks are answered.
  printer->setStatusInterval(std::chrono::seconds(1));
  const Bytes data = Pattern(16 << 20);  // more than the write queue holds
  std::atomic<bool> writing{true};
  std::atomic<int32_t> result{99};
  std::atomic<long> accepted{0};
  std::atomic<int64_t> returnedAt{0};
  std::thread writer([&] {
    long length = static_cast<long>(data.size());
    result = T()->IoplexXPrnWrite(R(), reinterpret_cast<const char*>(data.data()), &length);
    accepted = length;
    returnedAt = std::chrono::steady_clock::now().time_since_epoch().count();
    writing = false;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(writing.load());  // blocked on the full queue
  const auto cancelAt = std::chrono::steady_clock::now();
  EXPECT_EQ(T()->IoplexXPrnCancel(R()), 0);
  writer.join();
  const auto took = std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(returnedAt.load())) -
                    cancelAt;
  EXPECT_LT(std::chrono::duration<double>(took).count(), 2.0);
  EXPECT_EQ(result.load(), -1);
  EXPECT_GT(accepted.load(), 0);
  EXPECT_LT(accepted.load(), static_cast<long>(data.size()));
  EXPECT_EQ(T()->IoplexXPrnClose(R()), 0);
  EXPECT_GE(module->kills(), 1);
  EXPECT_EQ(module->softResets(), 1);
  // After Close the connection opens again, and the printer takes data again.
  printer->setHangWrites(false);
  ASSERT_EQ(T()->IoplexXPrnOpen(R()), 0);
  EXPECT_EQ(T()->IoplexXPrnClose(R()), 0);
}

// Pass-through (kind 1): raw data both ways and the status for each I/O type; USB over
// the module stand-in to the simulated printer, the others over the fake host procs.
TEST_F(UsbConnection, PassThroughMovesRawDataAndStatusForEachIOType) {
  enum class ReadAnswer { Data, Fails, Nothing };
  struct Row {
    const char* name;
    int16_t ioType;
    ReadAnswer read;
  };
  const Row rows[] = {
      {"USB", 1, ReadAnswer::Data},
      {"FireWire", 2, ReadAnswer::Data},
      {"AppleTalk", 3, ReadAnswer::Data},
      {"TCP/IP", 4, ReadAnswer::Fails},
      {"test", 1000, ReadAnswer::Nothing},
  };
  const std::string reply = ovsim::SimUsbPrinter::OJLStatus(10001, 150);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fake.clearRecord();
    const bool usb = row.ioType == 1;
    if (usb) {
      Plug();
      printer->setPlainMode(false);  // it only records: pass-through adds nothing to answer
    } else {
      fake.setIOMInfo(_IOMInfo{row.ioType, 1, 0, 0, {}});
    }
    ASSERT_EQ(Init(1), 0);
    ASSERT_EQ(T()->IoplexXPrnOpen(R()), 0);
    IoplexXInfo info{};
    ASSERT_EQ(T()->IoplexXPrnGetInfo(R(), &info), 0);
    EXPECT_EQ(info.ioType, row.ioType);

    const Bytes data = Pattern(1 << 20);
    ASSERT_EQ(WriteAll(data, 300000), 0);
    EXPECT_TRUE((usb ? printer->data() : fake.data()) == data);  // nothing added

    if (usb) {
      printer->pushRead("raw bytes");
    } else {
      fake.pushRead("raw bytes");
    }
    int32_t r = 0;
    std::string got;
    for (int i = 0; i < 50 && got.empty(); ++i) {
      got = ReadSome(4096, &r);
      if (r != 0 || row.read != ReadAnswer::Data) break;
    }
    switch (row.read) {
      case ReadAnswer::Data:
        EXPECT_EQ(r, 0);
        EXPECT_EQ(got, "raw bytes");
        break;
      case ReadAnswer::Fails: EXPECT_EQ(r, -1); break;
      case ReadAnswer::Nothing:
        EXPECT_EQ(r, 0);
        EXPECT_EQ(got, "");
        break;
    }

    char status[256];
    std::string expected;
    if (usb) {
      // The reply is cut out of the read stream, data in front of it dropped.
      printer->pushRead("noise " + reply.substr(0, 40));
      printer->pushRead(reply.substr(40));
      expected = reply;
    } else {
      fake.setStatusText("@BDC ST\r\nST:04;\f");
      expected = "@BDC ST\r\nST:04;\f";
    }
    r = 0;
    status[0] = 0;
    for (int i = 0; i < 20 && r == 0 && status[0] == 0; ++i) r = T()->IoplexXPrnStatus(R(), status);
    EXPECT_EQ(r, 0);
    EXPECT_EQ(std::string(status), expected);

    EXPECT_EQ(T()->IoplexXPrnClose(R()), 0);
    if (usb) {
      EXPECT_EQ(module->kills(), 0);  // a clean close
    } else {
      EXPECT_FALSE(fake.isOpen());
      EXPECT_EQ(fake.count("SetAttribute", "KillIO"), 0);
      if (row.ioType == 4) {
        EXPECT_EQ(fake.count("SetAttribute", "TCPIP Port Close"), 1);
      }
    }
    T()->IoplexXPrnTerminate(R());
    if (usb) {
      module.reset();
      bus->remove(printer);
      plat::usb::useBus(nullptr);
    }
  }
}

}  // namespace
