// The simulated bus: descriptors walked within the bytes there are, exclusive claims,
// transfers that wait for the device, time out, and end when aborted from another thread.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "plat/clock.h"
#include "plat/usb_sim.h"

using namespace plat::usb;

namespace {

// Checks the simulated bus against a small scripted device. Config() puts a configuration header
// before hand-written descriptors, Device serves them and plays the hardware through flags and a
// byte queue, and SimBusTest puts one such device on a bus and takes its only interface. The
// blocking tests run a transfer in one thread and act on it from another; the descriptor tests
// send cut or plain bytes and check what the bus makes of them.
std::vector<uint8_t> Config(std::vector<uint8_t> body) {
  std::vector<uint8_t> c = {9, 2, 0, 0, 1, 1, 0, 0x80, 50};
  c.insert(c.end(), body.begin(), body.end());
  // Total length, low byte first: the 9-byte header and the 23 bytes of kPrinterInterface make 32,
  // stored as 32, 0.
  c[2] = static_cast<uint8_t>(c.size());
  c[3] = static_cast<uint8_t>(c.size() >> 8);
  return c;
}

const std::vector<uint8_t> kPrinterInterface = {
    9, 4, 0, 0, 2, 7, 1, 2, 0,  // interface 0 alt 0, printer class bidirectional
    7, 5, 0x01, 2, 0, 2, 0,      // bulk out 1
    7, 5, 0x82, 2, 0, 2, 0,      // bulk in 2
};

// The flags and the call count are atomic because the test changes or reads them while a transfer
// thread is inside the device. The queue has its own mutex.
class Device : public SimDevice {
 public:
  explicit Device(std::vector<uint8_t> config) : config_(std::move(config)) {}
  uint32_t locationID() const override { return 0x14200000; }
  std::vector<uint8_t> deviceDescriptor() override {
    return {18, 1, 0, 2, 0, 0, 0, 64, 0x34, 0x12, 0x78, 0x56, 0, 1, 1, 2, 3, 1};
  }
  std::vector<uint8_t> configurationDescriptor() override { return config_; }
  int32_t claim(uint8_t) override { return busy ? kExclusiveAccess : kSuccess; }
  SimStep bulkOut(uint8_t, uint8_t, const uint8_t*, uint32_t length, uint32_t* accepted) override {
    ++outCalls;
    // Taking nothing and saying pending keeps the writer waiting, as nothing here calls changed()
    // for it.
    if (hang) {
      *accepted = 0;
      return {kSuccess, true, {}};
    }
    *accepted = length;
    return {};
  }
  SimStep bulkIn(uint8_t, uint8_t, uint8_t* data, uint32_t capacity, uint32_t* got) override {
    std::lock_guard lk(m);
    if (pending.empty()) {
      *got = 0;
      return {kSuccess, true, {}};
    }
    *got = static_cast<uint32_t>(std::min<size_t>(capacity, pending.size()));
    std::copy(pending.begin(), pending.begin() + *got, data);
    pending.erase(pending.begin(), pending.begin() + *got);
    return {};
  }
  void push(std::string s) {
    {
      std::lock_guard lk(m);
      pending.insert(pending.end(), s.begin(), s.end());
    }
    // Called after the queue's mutex is released, so the woken reader can take it straight away.
    // Without this call a read already waiting would not notice the bytes.
    changed();
  }
  std::atomic<bool> busy{false}, hang{false};
  std::atomic<int> outCalls{0};
  std::mutex m;
  std::vector<uint8_t> pending;

 private:
  std::vector<uint8_t> config_;
};

struct SimBusTest : ::testing::Test {
  void SetUp() override {
    device = std::make_shared<Device>(Config(kPrinterInterface));
    bus->add(device);
    auto list = bus->interfaces();
    ASSERT_EQ(list.size(), 1u);
    itf = list[0];
  }
  std::shared_ptr<SimBus> bus = std::make_shared<SimBus>();
  std::shared_ptr<Device> device;
  InterfaceRef itf;
};

}  // namespace

TEST_F(SimBusTest, InterfaceInfoAndPipes) {
  const auto info = itf->info();
  EXPECT_EQ(info.vendorID, 0x1234);
  EXPECT_EQ(info.productID, 0x5678);
  EXPECT_EQ(info.interfaceClass, 7);
  EXPECT_EQ(info.interfaceProtocol, 2);
  ASSERT_EQ(itf->open(), kSuccess);
  uint8_t n = 0;
  ASSERT_EQ(itf->pipeCount(&n), kSuccess);
  ASSERT_EQ(n, 2);
  PipeInfo p;
  ASSERT_EQ(itf->pipeProperties(2, &p), kSuccess);
  EXPECT_EQ(p.direction, kDirectionIn);
  EXPECT_EQ(p.transferType, kTransferBulk);
  // References run from 1 to 2 here, so 3 is the first one out of range.
  EXPECT_EQ(itf->pipeProperties(3, &p), kBadArgument);
}

TEST_F(SimBusTest, ExclusiveOpenAnswersBusy) {
  device->busy = true;
  // This refusal comes from the device's claim() and must leave the interface closed, or the next
  // open could not succeed.
  EXPECT_EQ(itf->open(), kExclusiveAccess);
  device->busy = false;
  EXPECT_EQ(itf->open(), kSuccess);
  EXPECT_EQ(itf->open(), kExclusiveAccess);  // this handle already holds it
  EXPECT_EQ(itf->close(), kSuccess);
  uint32_t done = 0;
  EXPECT_EQ(itf->bulkWrite(1, "x", 1, &done, 0), kNotOpen);
}

TEST_F(SimBusTest, ReadWaitsForDataAndTimesOut) {
  ASSERT_EQ(itf->open(), kSuccess);
  char buf[16];
  uint32_t len = sizeof buf;
  // Nothing is queued, so the read runs its full 50 ms and reports 0 bytes.
  EXPECT_EQ(itf->bulkRead(2, buf, &len, 50), kTimeout);
  EXPECT_EQ(len, 0u);
  std::thread t([&] {
    plat::sleepFor(std::chrono::milliseconds(20));
    device->push("hello");
  });
  // The timed-out read set len to 0, so the room has to be given again.
  len = sizeof buf;
  EXPECT_EQ(itf->bulkRead(2, buf, &len, 5000), kSuccess);
  t.join();
  EXPECT_EQ(std::string(buf, len), "hello");
}

TEST_F(SimBusTest, AbortFromAnotherThreadEndsHungWrite) {
  ASSERT_EQ(itf->open(), kSuccess);
  device->hang = true;
  // Stays at 1 until the write returns, which is how the test sees that it is still blocked.
  std::atomic<int32_t> result{1};
  std::thread writer([&] {
    uint32_t done = 0;
    // With a time-out of 0 there is no deadline, so only the abort can end this write.
    result = itf->bulkWrite(1, "abcd", 4, &done, 0);
  });
  // Waits, for at most 2000 steps of 5 ms, until the device has been asked. An abort sent before
  // the transfer began would not end it.
  for (int i = 0; i < 2000 && device->outCalls == 0; ++i) plat::sleepFor(std::chrono::milliseconds(5));
  plat::sleepFor(std::chrono::milliseconds(50));
  EXPECT_EQ(result.load(), 1);  // still blocked
  EXPECT_EQ(itf->abortPipe(1), kSuccess);
  writer.join();
  EXPECT_EQ(result.load(), kAborted);
}

TEST_F(SimBusTest, CloseWhileTransferBlockedIsHarmless) {
  ASSERT_EQ(itf->open(), kSuccess);
  device->hang = true;
  std::atomic<int32_t> result{1};
  std::thread writer([&] {
    uint32_t done = 0;
    result = itf->bulkWrite(1, "abcd", 4, &done, 0);
  });
  for (int i = 0; i < 2000 && device->outCalls == 0; ++i) plat::sleepFor(std::chrono::milliseconds(5));
  // Abort and close race on purpose. Whichever comes first, the writer must get kAborted; the
  // abort's own result is not checked, as it may find the interface closed.
  std::thread aborter([&] { itf->abortPipe(1); });
  // Returns only after the blocked write has left its loop.
  itf->close();
  aborter.join();
  writer.join();
  EXPECT_EQ(result.load(), kAborted);
  itf.reset();  // the writer's copy and ours gone: nothing dangles
}

TEST(SimBusDescriptors, WalkStopsAtShortLengthAndAtBytesReceived) {
  auto bus = std::make_shared<SimBus>();
  // An interface descriptor, then a descriptor whose length byte is 1, then garbage.
  std::vector<uint8_t> body = {9, 4, 0, 0, 1, 7, 1, 2, 0, 1, 5, 0x81, 2, 0};
  // The walk keeps the interface descriptor and stops at the length byte 1, so the interface
  // exists without pipes although its descriptor announces one endpoint.
  auto cfg = Config(body);
  bus->add(std::make_shared<Device>(cfg));
  // A descriptor claiming more bytes than there are.
  std::vector<uint8_t> cut = {9, 4, 1, 0, 1, 7, 1, 2, 0, 7, 5, 0x81};
  // The last descriptor claims 7 bytes with 3 left and is dropped whole; interface 1 before it is
  // kept.
  bus->add(std::make_shared<Device>(Config(cut)));
  auto list = bus->interfaces();
  ASSERT_EQ(list.size(), 2u);
  ASSERT_EQ(list[0]->open(), kSuccess);
  // Starts at 9 so that the 0 checked below must have come from the call.
  uint8_t n = 9;
  ASSERT_EQ(list[0]->pipeCount(&n), kSuccess);
  EXPECT_EQ(n, 0);
  ASSERT_EQ(list[1]->open(), kSuccess);
  ASSERT_EQ(list[1]->pipeCount(&n), kSuccess);
  EXPECT_EQ(n, 0);
}

TEST(SimBusDescriptors, StandardRequestsServeDescriptors) {
  auto bus = std::make_shared<SimBus>();
  bus->add(std::make_shared<Device>(Config(kPrinterInterface)));
  auto itf = bus->interfaces().at(0);
  uint8_t buf[64];
  uint16_t len = 9;
  // Sent without open(), since control requests do not need it. 0x0200 asks for the configuration,
  // and 9 bytes cut it down to its header.
  ASSERT_EQ(itf->deviceRequest(0x80, 6, 0x0200, 0, buf, &len, 5000, 10000), kSuccess);
  EXPECT_EQ(len, 9);
  // Byte 2 is the low byte of the total length, 32, and not of the 9 bytes sent.
  EXPECT_EQ(buf[2], 9 + kPrinterInterface.size());
  len = 64;
  // Device does not override stringDescriptor(), so string 1 comes back empty, which the base
  // turns into a stall with length 0.
  EXPECT_EQ(itf->deviceRequest(0x80, 6, 0x0301, 0x409, buf, &len, 5000, 10000), kPipeStalled);
  EXPECT_EQ(len, 0);
}
