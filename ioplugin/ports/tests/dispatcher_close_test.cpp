// The dispatcher's Close while a call runs on another thread: the handler object is freed
// only once every caller inside the dispatcher has left, and the calls that come after
// Close are refused as before. ASan sees a freed handler used, TSan the flags shared
// unsynchronised.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "fake_host_procs/fake_host_procs.h"
#include "ioplex/address.h"
#include "ioplex/ports/dispatcher.h"
#include "ioplex/ports/link_manager.h"
#include "ioplex/ports/link_numbers.h"
#include "plat/log.h"
#include "plat/usb_sim.h"
#include "test_support.h"
#include "usb_iomodule/usb_iomodule.h"
#include "usb_printer/usb_printer.h"

using namespace std::chrono_literals;

namespace {

// The port's Status can be held until the test lets it go.
struct StatusGate {
  std::mutex m;
  std::condition_variable cv;
  bool hold = false;
  int inside = 0;

  bool WaitInside(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(m);
    return cv.wait_for(lock, limit, [&] { return inside > 0; });
  }
  void Release() {
    std::lock_guard<std::mutex> lock(m);
    hold = false;
    cv.notify_all();
  }
};

StatusGate* gGate = nullptr;
const Dep_PMIOProcs* gFake = nullptr;

int32_t GatedStatus(void* context, void* status256) {
  if (StatusGate* g = gGate) {
    std::unique_lock<std::mutex> lock(g->m);
    ++g->inside;
    g->cv.notify_all();
    g->cv.wait_for(lock, 5s, [&] { return !g->hold; });  // a bound for a broken test only
    --g->inside;
  }
  return gFake->Status(context, status256);
}

// The test handler over the fake host procs, with the Status entry gated: its Status and
// Read touch nothing its own Close frees, so only the dispatcher can free them under a caller.
struct TestStack : testing::Test {
  ovsim::FakeHostProcs procs;
  ovsim::RecordingErrorCallback callback;
  plat::Value address = ports_test::TcpipAddress();
  Dep_PMIOProcs table{};
  StatusGate gate;
  std::unique_ptr<IoplexHLM> lm;
  std::unique_ptr<IoplexH> dispatcher;

  void SetUp() override {
    procs.setIOMInfo(_IOMInfo{1000, 1, 0, 0, {}});
    procs.setStatusText("@BDC ST\r\nST:04;\f");
    table = *procs.table();
    table.Status = GatedStatus;
    gFake = procs.table();
    gGate = &gate;
    lm = std::make_unique<IoplexHLM>(kIoplexConnectionHandlers, address.node(), procs.context(), &table,
                                     ovsim::RecordingErrorCallback::Callback, callback.userData(), nullptr, nullptr);
    dispatcher = std::make_unique<IoplexH>(lm.get());
    ASSERT_EQ(dispatcher->Open(0), 0);
    ASSERT_EQ(dispatcher->Table(), &IoplexHPartsProcsTest);
  }
  void TearDown() override {
    gate.Release();
    dispatcher.reset();
    lm.reset();
    gGate = nullptr;
  }
  // What every call answers once the dispatcher is closed.
  void ExpectRefused() {
    char status[256];
    EXPECT_EQ(dispatcher->Status(status), -1);
    long n = 3;
    EXPECT_EQ(dispatcher->Write("abc", &n), -1);
    char buffer[16];
    n = sizeof buffer;
    EXPECT_EQ(dispatcher->Read(buffer, &n), -1);
    EXPECT_EQ(dispatcher->Flush(0), -1);
    EXPECT_EQ(dispatcher->Tab(), -1);
    EXPECT_EQ(dispatcher->IOCTL(1, 0), -1);
    EXPECT_FALSE(procs.isOpen());
  }
};

// Who closes while a Status is inside the handler, and whether the Status is let go
// before Close is seen waiting or as Close starts.
TEST_F(TestStack, CloseWaitsForAStatusInsideTheHandler) {
  enum Closer { kHost, kCloseRequest, kBoth };  // kCloseRequest: another thread's Write meets it
  struct Row {
    const char* name;
    Closer closer;
    bool releaseAtOnce;
  };
  const Row rows[] = {
      {"host Close, Status held", kHost, false},
      {"host Close, Status let go as Close starts", kHost, true},
      {"close request of a Write, Status held", kCloseRequest, false},
      {"close request of a Write, Status let go as Close starts", kCloseRequest, true},
      {"host Close and a Write's close request at once, Status held", kBoth, false},
  };
  plat::startLogCapture();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (!dispatcher) {
      dispatcher = std::make_unique<IoplexH>(lm.get());
      ASSERT_EQ(dispatcher->Open(0), 0);
    }
    {
      std::lock_guard<std::mutex> lock(gate.m);
      gate.hold = true;
    }
    std::atomic<int32_t> statusResult{99};
    std::thread status([&] {
      char text[256];
      statusResult = dispatcher->Status(text);
    });
    if (!gate.WaitInside(2s)) {
      gate.Release();
      status.join();
      FAIL() << "the Status never reached the port";
    }
    std::atomic<bool> hostDone{false}, writerDone{false};
    std::atomic<int32_t> closeResult{99};
    std::atomic<int32_t> writeResult{99};
    if (row.closer != kHost) lm->SetCloseRequested(true);
    std::thread writer([&] {
      if (row.closer == kHost) return;
      long n = 3;
      writeResult = dispatcher->Write("abc", &n);
      writerDone = true;
    });
    std::thread closer([&] {
      if (row.closer == kCloseRequest) return;
      closeResult = dispatcher->Close();
      hostDone = true;
    });
    // With both, the Write may come after the host's Close started and be refused at once.
    auto closed = [&] { return row.closer == kCloseRequest ? writerDone.load() : hostDone.load(); };
    if (!row.releaseAtOnce) {
      // Close frees the handler at once where it does not wait for the caller.
      for (int i = 0; i < 50 && !closed(); ++i) std::this_thread::sleep_for(1ms);
      EXPECT_FALSE(closed()) << "Close returned while a Status was inside the handler";
    }
    gate.Release();
    status.join();
    writer.join();
    closer.join();
    EXPECT_EQ(statusResult.load(), 0);
    if (row.closer != kCloseRequest) {
      EXPECT_EQ(closeResult.load(), 0);
    }
    if (row.closer == kCloseRequest) {
      EXPECT_EQ(writeResult.load(), 0);  // the handler's own answer
    }
    if (row.closer == kBoth) {
      EXPECT_TRUE(writeResult.load() == 0 || writeResult.load() == -1) << writeResult.load();
    }
    EXPECT_TRUE(dispatcher->IsClosed());
    ExpectRefused();
    EXPECT_EQ(dispatcher->Close(), 0);  // a second Close finds nothing left to free
    dispatcher.reset();
    lm->SetCloseRequested(false);
  }
  // Every caller left in time: no Close gave up waiting.
  for (const std::string& line : plat::stopLogCapture())
    EXPECT_EQ(line.find("did not leave"), std::string::npos) << line;
}

// Status and Read called over and over on another thread, Close after a varying number of
// them: Close lands before, inside and after a call, and every call after it is refused.
TEST_F(TestStack, CloseAmidRepeatedStatusAndReadCalls) {
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE(round);
    if (!dispatcher) {
      dispatcher = std::make_unique<IoplexH>(lm.get());
      ASSERT_EQ(dispatcher->Open(0), 0);
    }
    std::atomic<int> calls{0};
    std::atomic<bool> refusedThenAccepted{false};
    std::thread caller([&] {
      bool refused = false;
      for (int i = 0; i < 200000; ++i) {
        ++calls;
        int32_t r;
        if (i % 2 == 0 || round % 3 == 0) {
          char text[256];
          r = dispatcher->Status(text);
        } else {
          char buffer[64];
          long n = sizeof buffer;
          r = dispatcher->Read(buffer, &n);
        }
        if (r == -1) {
          if (refused) return;  // twice in a row: closed for good
          refused = true;
        } else if (refused) {
          refusedThenAccepted = true;
        }
      }
    });
    for (int i = 0; i < 2000 && calls.load() < 1 + round * round * 7; ++i) std::this_thread::sleep_for(100us);
    EXPECT_EQ(dispatcher->Close(), 0);
    caller.join();
    EXPECT_FALSE(refusedThenAccepted.load());
    ExpectRefused();
    dispatcher.reset();
  }
}

// The USB handler over the module stand-in and a slow simulated printer: Write and Flush
// called over and over on another thread while the host closes.
struct UsbStack : testing::Test {
  std::shared_ptr<plat::usb::SimBus> bus = std::make_shared<plat::usb::SimBus>();
  std::shared_ptr<ovsim::SimUsbPrinter> printer;
  plat::Value address;
  std::unique_ptr<ovsim::UsbIOModule> module;
  ovsim::RecordingErrorCallback callback;
  std::unique_ptr<IoplexHLM> lm;

  void SetUp() override {
    ovsim::UsbPrinterSetup s;
    s.productID = 0x1200;
    s.deviceID = "MFG:ORVEK;CMD:ESCPL2,BDC;MDL:M;CLS:PRINTER;";
    printer = std::make_shared<ovsim::SimUsbPrinter>(s);
    printer->setThrottle(2e6);
    bus->add(printer);
    plat::usb::useBus(bus);
    address = IoplexAddressCreateToDataRef(IoplexAddressCreate(kIoplexNativeUSB, plat::Value::string("M"), plat::Value()));
    module = std::make_unique<ovsim::UsbIOModule>(address.node());
    module->setReadTimeoutMs(200);
    lm = std::make_unique<IoplexHLM>(kIoplexConnectionHandlers, address.node(), module->context(), module->table(),
                                     ovsim::RecordingErrorCallback::Callback, callback.userData(), nullptr, nullptr);
    ASSERT_TRUE(lm->IsReady());
  }
  void TearDown() override {
    lm.reset();
    module.reset();
    plat::usb::useBus(nullptr);
  }
};

TEST_F(UsbStack, CloseAmidRepeatedWrites) {
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    IoplexH dispatcher(lm.get());
    ASSERT_EQ(dispatcher.Open(0), 0);
    ASSERT_EQ(dispatcher.Table(), &IoplexHPartsProcsUSB);
    std::atomic<int> calls{0};
    std::thread writer([&] {
      std::vector<char> chunk(4096, 'x');
      for (int i = 0; i < 20000; ++i) {
        long n = static_cast<long>(chunk.size());
        ++calls;
        const int32_t w = dispatcher.Write(chunk.data(), &n);
        const int32_t f = (i % 4 == 3) ? dispatcher.Flush(0) : 0;
        if ((w != 0 && w != 1) || (f != 0 && f != 1)) return;
      }
    });
    for (int i = 0; i < 2000 && calls.load() < 1 + round * 4; ++i) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(dispatcher.Close(), 0);
    writer.join();
    long n = 4;
    EXPECT_EQ(dispatcher.Write("late", &n), -1);
    EXPECT_EQ(dispatcher.Flush(0), -1);
  }
}

}  // namespace
