// The remote USB sharing client against a loopback sharing host.
#include "ioplex/net/rio_endpoint.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "plat/clock.h"
#include "rio_server.h"

namespace {

using sim::RioServer;
using Bytes = std::vector<uint8_t>;

struct ListDeleter {
  void operator()(tcpip_addrlist_t* l) const { ReleaseTCPIPAddrList(l); }
};
using List = std::unique_ptr<tcpip_addrlist_t, ListDeleter>;

// Unlike the LPR tests, the port travels in the address itself, in network byte order.
List listFor(uint16_t port) {
  tcpip_addr_t a{};
  a.in4.sin_family = AF_INET;
  a.in4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.in4.sin_port = htons(port);
  return List(CreateTCPIPAddrListFromAddr(&a));
}

double seconds(plat::Duration d) { return std::chrono::duration<double>(d).count(); }

TEST(RIOCodec, HeaderIsBigEndianAndTheHandleIsKeptAsBytes) {
  RIOHeader h;
  h.command = kRIOWrite;
  h.length = 0x1234;
  h.handle[0] = 0xC0;
  h.handle[3] = 0x01;
  uint8_t out[24];
  RIOEncodeHeader(h, out);
  // The 4 in the eighth byte is the write command, the length 0x1234 ends at the sixteenth, and
  // the last four bytes are the handle in its original order. The handle is the host's own token,
  // so it is never byte-swapped.
  const Bytes want = {0, 1, 0, 1, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0x12, 0x34, 0, 0, 0, 0, 0xC0, 0, 0, 0x01};
  EXPECT_EQ(Bytes(out, out + 24), want);
  RIOHeader back;
  ASSERT_TRUE(RIODecodeHeader(out, 24, &back));
  EXPECT_EQ(back.command, kRIOWrite);
  EXPECT_EQ(back.length, 0x1234u);
  EXPECT_EQ(Bytes(back.handle, back.handle + 4), Bytes({0xC0, 0, 0, 0x01}));
  // One byte short of the 24-byte header is refused.
  EXPECT_FALSE(RIODecodeHeader(out, 23, &back));
}

TEST(RIOCodec, WriteCountsAndDeviceIDs) {
  // The count is big-endian: 0x13 * 256 + 0x88 = 4864 + 136 = 5000. The result is then capped at
  // the number of bytes sent.
  const uint8_t taken[] = {0, 0, 0x13, 0x88};  // 5000
  EXPECT_EQ(RIOWriteTaken(taken, 4, 8192), 5000);
  EXPECT_EQ(RIOWriteTaken(taken, 4, 100), 100);  // never past what was sent
  EXPECT_EQ(RIOWriteTaken(taken, 3, 8192), -1);  // no count in the reply
  EXPECT_EQ(RIOWriteTaken(nullptr, 4, 8192), -1);
  struct Case {
    Bytes reply;
    long capacity;
    int result;
    Bytes out;
  };
  const Bytes text = {'M', 'F', 'G', ':', 'X', ';'};
  // Takes its first argument by value, so the shared text stays unchanged from case to case.
  auto plus = [](Bytes b, std::initializer_list<uint8_t> tail) {
    b.insert(b.end(), tail);
    return b;
  };
  // The output starts with a two-byte big-endian length that counts itself, so six characters give
  // 8. Up to two closing zeros are dropped; with three, one stays and the length becomes 9.
  // Capacity must cover the prefix as well: 8 just fits and 7 fails. A reply with no text left is
  // an error, not an empty ID.
  const Case cases[] = {
      {plus(text, {0, 0}), 64, 0, plus({0, 8}, {'M', 'F', 'G', ':', 'X', ';'})},
      {plus(text, {0}), 64, 0, plus({0, 8}, {'M', 'F', 'G', ':', 'X', ';'})},
      {text, 64, 0, plus({0, 8}, {'M', 'F', 'G', ':', 'X', ';'})},
      {plus(text, {0, 0, 0}), 64, 0, plus({0, 9}, {'M', 'F', 'G', ':', 'X', ';', 0})},
      {plus(text, {0, 0}), 8, 0, plus({0, 8}, {'M', 'F', 'G', ':', 'X', ';'})},
      {plus(text, {0, 0}), 7, -1, {}},
      {{0, 0}, 64, -1, {}},
      {{0}, 64, -1, {}},
      {{}, 64, -1, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply.size());
    char out[64] = {};
    long n = 0;
    EXPECT_EQ(RIODeviceIDFromReply(c.reply.data(), static_cast<long>(c.reply.size()), out, c.capacity, &n), c.result);
    if (c.result == 0) {
      EXPECT_EQ(Bytes(out, out + n), c.out);
    }
  }
}

class RIO : public testing::Test {
 protected:
  // The server must already be listening, since its port goes into the list. Assigning list_
  // releases the list of an earlier open, which the fixture would otherwise hold until the test
  // ends.
  int OpenOn(RIOEndpoint& e, RioServer& s, const char* queue = "PX-100") {
    list_ = listFor(s.port());
    return e.Open(list_.get(), queue);
  }
  List list_;
};

TEST_F(RIO, OpensByQueueNameAndEchoesTheHandle) {
  RioServer s;
  ASSERT_TRUE(s.ok());
  RIOEndpoint e;
  ASSERT_EQ(OpenOn(e, s), 0);
  EXPECT_TRUE(e.IsOpened());
  ASSERT_EQ(e.SoftReset(), 0);
  EXPECT_EQ(s.softResets(), 1);
  EXPECT_EQ(e.Close(0), 0);
  ASSERT_TRUE(s.WaitForDisconnect(5000));
  const auto q = s.requests();
  // Exactly three requests are expected: the open, the soft reset and the close.
  ASSERT_EQ(q.size(), 3u);
  EXPECT_EQ(q[0].command, kRIOOpen);
  EXPECT_EQ(q[0].word0, 1);
  EXPECT_EQ(q[0].word1, 1);
  // The host has not issued a handle yet, so the open carries zeros. Later requests must repeat
  // the four bytes from the open reply.
  EXPECT_EQ(Bytes(q[0].handle, q[0].handle + 4), Bytes(4, 0));
  EXPECT_EQ(std::string(q[0].payload.begin(), q[0].payload.end()), "PX-100");  // no closing zero
  for (size_t i = 1; i < q.size(); ++i) EXPECT_EQ(Bytes(q[i].handle, q[i].handle + 4), Bytes({0xC0, 0xFF, 0xEE, 0x01}));
  EXPECT_EQ(q[1].payload, Bytes({0, 0, 0, 3, 0, 0, 0, 0}));
  EXPECT_EQ(q[2].command, kRIOClose);
  EXPECT_FALSE(e.IsOpened());
  EXPECT_EQ(e.SoftReset(), -1);
}

TEST_F(RIO, WritesInChunksAndAdvancesByWhatThePrinterTook) {
  Bytes data(20000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 13 + 7);
  struct Case {
    uint32_t takeLimit;
    std::vector<uint32_t> chunks;  // payload sizes the printer saw
  };
  // With no limit, 20000 splits into 8192 + 8192 + 3616. With 5000 taken each time, 20000, 15000,
  // 10000 and 5000 bytes remain before the four writes, so three are full chunks and the last is
  // 5000. Untaken bytes are sent again.
  const Case cases[] = {{0, {8192, 8192, 3616}}, {5000, {8192, 8192, 8192, 5000}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.takeLimit);
    RioServer::Options o;
    o.takeLimit = c.takeLimit;
    RioServer s(o);
    RIOEndpoint e;
    ASSERT_EQ(OpenOn(e, s), 0);
    ASSERT_EQ(e.Write(reinterpret_cast<const char*>(data.data()), static_cast<long>(data.size())), 0);
    EXPECT_EQ(s.printed(), data);
    std::vector<uint32_t> sizes;
    for (const auto& q : s.requests())
      if (q.command == kRIOWrite) sizes.push_back(q.length);
    EXPECT_EQ(sizes, c.chunks);
    e.Close(0);
  }
}

// Write replies that cannot be trusted: no count, a count past the chunk, a printer that
// never takes anything.
TEST_F(RIO, WriteRepliesAreCheckedAndAStuckPrinterGivesUp) {
  RioServer::Options o;
  const uint8_t* h = o.handle;
  struct Case {
    const char* what;
    Bytes reply;
    int result;
    int writes;
  };
  // The first reply has three bytes where a count needs four. The second claims 65536 taken, which
  // is cut to the 10 sent, so the write is complete. A nonzero status is returned as the result
  // itself, and the count beside it is ignored.
  const Case cases[] = {
      {"no count", RioServer::Reply(4, 0, h, {0, 0, 1}), -1, 1},
      {"count past the chunk", RioServer::Reply(4, 0, h, {0, 1, 0, 0}), 0, 1},
      // Asked again with back-off until the busy wait (2 s here) has passed.
      {"nothing taken", RioServer::Reply(4, 0, h, {0, 0, 0, 0}), -1, 5},
      {"status 5", RioServer::Reply(4, 5, h, {0, 0, 0, 4}), 5, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Returning nullopt leaves the request to the server's normal handling; returning bytes sends
    // those in its place.
    RioServer s(o, [&](const RioServer::Request& q, int) -> std::optional<Bytes> {
      if (q.command == kRIOWrite) return c.reply;
      return std::nullopt;
    });
    RIOEndpoint e;
    e.SetBusyWait(2);
    ASSERT_EQ(OpenOn(e, s), 0);
    EXPECT_EQ(e.Write("0123456789", 10), c.result);
    int writes = 0;
    for (const auto& q : s.requests()) writes += q.command == kRIOWrite;
    // Only the printer that takes nothing is asked again. How often depends on timing, so that
    // case has a lower bound while the others must write exactly once.
    if (c.writes > 1) {
      EXPECT_GE(writes, c.writes);
    } else {
      EXPECT_EQ(writes, c.writes);
    }
    // The connection stays in step: the next transaction works.
    EXPECT_EQ(e.SoftReset(), 0);
    e.Close(0);
  }
}

TEST_F(RIO, ReadsTheBackChannelAndTheDeviceID) {
  RioServer::Options o;
  o.backChannel = {'@', 'B', 'D', 'C', ' ', 'S', 'T', '\r', '\n'};
  o.deviceID = "MFG:X;";
  RioServer s(o);
  RIOEndpoint e;
  ASSERT_EQ(OpenOn(e, s), 0);
  char buf[8192];
  // The length goes in as the room available and comes back as the bytes read, so it must be set
  // again before each call.
  long n = 4;
  ASSERT_EQ(e.Read(buf, &n, 0), 0);
  EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), "@BDC");
  n = sizeof buf;
  ASSERT_EQ(e.Read(buf, &n, 0), 0);
  EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), " ST\r\n");
  n = sizeof buf;
  ASSERT_EQ(e.Read(buf, &n, 0), 0);
  // An empty back channel is a success with zero bytes, not an error.
  EXPECT_EQ(n, 0);
  // A read may ask for 1 to 8192 bytes. Anything else fails and sets the length to 0, so a caller
  // never takes the old value for data.
  for (long bad : {0L, 8193L}) {
    n = bad;
    EXPECT_EQ(e.Read(buf, &n, 0), -1);
    EXPECT_EQ(n, 0);
  }
  char id[64];
  n = sizeof id;
  ASSERT_EQ(e.DeviceID(id, &n), 0);
  EXPECT_EQ(n, 8);
  EXPECT_EQ(std::string(id, 8), std::string("\x00\x08MFG:X;", 8));
  // The ID needs 8 bytes with its length prefix, so 7 is one too few.
  n = 7;
  EXPECT_EQ(e.DeviceID(id, &n), -1);
  e.Close(0);
}

TEST_F(RIO, BadReadRepliesFailWithNothingDelivered) {
  RioServer::Options o;
  const uint8_t* h = o.handle;
  struct Case {
    const char* what;
    Bytes reply;
    int result;
    bool failed;  // the connection is given up
  };
  // Each read asks for 8 bytes. Replies of 9 or 9000 bytes fail, but their payload is still
  // consumed, so the next header starts in the right place. A length of 0x7FFFFFFF is too much to
  // discard, and a header of 10 bytes instead of 24 never completes; after either the stream
  // position is lost and the connection is given up.
  const Case cases[] = {
      {"longer than asked", RioServer::Reply(3, 0, h, Bytes(9, 'x')), -1, false},
      {"above 8192, discarded", RioServer::Reply(3, 0, h, Bytes(9000, 'x')), -1, false},
      {"status 5 with data", RioServer::Reply(3, 5, h, Bytes(3, 'x')), 5, false},
      {"length beyond what is discarded", RioServer::Reply(3, 0, h, {}, 0x7FFFFFFF), -1, true},
      {"header cut short", Bytes(10, 0), -1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    bool cut = std::string(c.what) == "header cut short";
    RioServer s(o, [&](const RioServer::Request& q, int) -> std::optional<Bytes> {
      if (q.command == kRIORead) return c.reply;
      return std::nullopt;
    });
    RIOEndpoint e;
    ASSERT_EQ(OpenOn(e, s), 0);
    char buf[8];
    long n = sizeof buf;
    const auto start = plat::now();
    EXPECT_EQ(e.Read(buf, &n, 0), c.result);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(e.IsFailed(), c.failed);
    if (cut) {
      EXPECT_GE(seconds(plat::now() - start), 14.5);  // the 15 s reply limit
    }
    // A following transaction shows whether the stream is still in step: it works after a
    // discarded payload and fails once the connection is given up.
    EXPECT_EQ(e.SoftReset(), c.failed ? -1 : 0);
    e.Close(0);
  }
}

TEST_F(RIO, OpenRetriesARefusedQueueUntilTheArbitrationTimeOut) {
  RioServer s;
  RIOEndpoint e;
  EXPECT_EQ(e.ArbitrationTicks(), 900);
  // A negative time-out leaves the default in place.
  e.SetArbitrationTimeout(-1);
  EXPECT_EQ(e.ArbitrationTicks(), 900);
  e.SetArbitrationTimeout(7);
  const auto start = plat::now();
  EXPECT_EQ(OpenOn(e, s, "NOSUCH"), -1);
  const double took = seconds(plat::now() - start);
  EXPECT_GE(took, 6.9);
  EXPECT_LT(took, 15.0);
  // One try every 2 s.
  int opens = 0;
  for (const auto& q : s.requests()) opens += q.command == kRIOOpen;
  // Tries at about 0, 2, 4 and 6 s make four within the 7 s limit; the bounds allow one either way
  // for timing.
  EXPECT_GE(opens, 3);
  EXPECT_LE(opens, 5);
  EXPECT_EQ(e.Write("x", 1), -1);
  list_ = listFor(s.port());
  EXPECT_EQ(e.Open(list_.get(), ""), -1);
  // The cast picks the address list overload; a bare nullptr would fit the text overload just as
  // well.
  EXPECT_EQ(e.Open(static_cast<tcpip_addrlist_t*>(nullptr), "PX-100"), -1);
  EXPECT_EQ(e.Open("127.0.0.1", "PX-100"), -1);
}

TEST_F(RIO, CancelEndsAnOpenAndATransactionInProgress) {
  {
    RioServer s;
    RIOEndpoint e;
    e.SetArbitrationTimeout(0);  // no limit: only the cancel ends it
    std::thread canceller([&] {
      plat::sleepFor(std::chrono::seconds(5));
      e.Cancel();
    });
    const auto start = plat::now();
    EXPECT_EQ(OpenOn(e, s, "NOSUCH"), -1);
    // The cancel comes at 5 s, so the open must end within about 4 s of it.
    EXPECT_LT(seconds(plat::now() - start), 9.0);
    canceller.join();
  }
  {
    // A host that takes a write and never answers.
    RioServer s({}, [](const RioServer::Request& q, int) -> std::optional<Bytes> {
      // Empty bytes mean that nothing is sent, while nullopt would give the normal reply. The
      // client is left waiting for a header.
      if (q.command == kRIOWrite) return Bytes{};
      return std::nullopt;
    });
    RIOEndpoint e;
    ASSERT_EQ(OpenOn(e, s), 0);
    std::thread canceller([&] {
      plat::sleepFor(std::chrono::seconds(3));
      e.Cancel();
    });
    const auto start = plat::now();
    EXPECT_EQ(e.Write("data", 4), -1);
    // The bound lies below the 15 s reply limit, so it was the cancel that ended the wait and not
    // the time-out.
    EXPECT_LT(seconds(plat::now() - start), 10.0);
    canceller.join();
    // The abandoned reply could still arrive and be taken for the answer to a later request, so
    // the connection stays failed and further writes are refused.
    EXPECT_TRUE(e.IsFailed());
    EXPECT_EQ(e.Write("data", 4), -1);
    EXPECT_EQ(e.Close(0), -1);  // no close transaction on a connection out of step
  }
}

// A host that answers the close transaction but never ends its side: the drain times out
// (10 s, on the scaled clock) and the connection is given up, not kept as connected.
TEST_F(RIO, DisconnectGivesUpAConnectionWhoseDrainTimesOut) {
  RioServer::Options options;
  options.holdAfterClose = true;
  RioServer s(options);
  RIOEndpoint e;
  ASSERT_EQ(OpenOn(e, s), 0);
  EXPECT_TRUE(e.IsConnected());
  ASSERT_EQ(e.Write("data", 4), 0);
  const auto start = plat::now();
  // Close still reports success because the host answered the close transaction; only the wait for
  // the host to end its side ran out.
  EXPECT_EQ(e.Close(0), 0);
  EXPECT_GE(seconds(plat::now() - start), 9.0);
  EXPECT_FALSE(e.IsConnected());
  EXPECT_FALSE(e.IsOpened());
  EXPECT_LT(e.Socket(), 0);
  EXPECT_EQ(s.printed(), Bytes({'d', 'a', 't', 'a'}));
  // A later open starts afresh on a new connection.
  RioServer other;
  // The same endpoint object is used again, and OpenOn swaps in a list with the new server's port.
  ASSERT_EQ(OpenOn(e, other), 0);
  EXPECT_TRUE(e.IsConnected());
  EXPECT_EQ(e.Close(0), 0);
  EXPECT_TRUE(other.WaitForDisconnect(5000));
}

// A busy shared printer that takes nothing for a while, then takes the data: the write
// waits for it as long as the busy wait allows (30 s by default).
TEST_F(RIO, ABusySharedPrinterIsWaitedForUpToTheBusyWait) {
  RioServer::Options o;
  const uint8_t* h = o.handle;
  struct Case {
    const char* what;
    long busyWait;
    // A negative busy wait keeps the default. The 2.3 s of refusals fit within 30 s but not within
    // 1 s, so only the second case fails.
    int result;
  } cases[] = {{"default wait", -1, 0}, {"one second", 1, -1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Atomic because the handler runs while this thread is blocked in Write. It is declared before
    // the server so that it outlives the handler that uses it.
    std::atomic<int> writes{0};
    // Eight replies of 0 taken: about 2.3 s of back-off.
    RioServer s(o, [&](const RioServer::Request& q, int) -> std::optional<Bytes> {
      // fetch_add returns the value before the addition, so 0 to 7 are refused and the ninth write
      // is the first one taken.
      if (q.command == kRIOWrite && writes.fetch_add(1) < 8) return RioServer::Reply(4, 0, h, {0, 0, 0, 0});
      return std::nullopt;
    });
    RIOEndpoint e;
    e.SetBusyWait(c.busyWait);
    ASSERT_EQ(OpenOn(e, s), 0);
    const std::string data(20000, 'x');
    EXPECT_EQ(e.Write(data.data(), static_cast<long>(data.size())), c.result);
    if (c.result == 0) {
      // An exact match shows that chunks repeated during the refusals were not printed twice.
      EXPECT_EQ(s.printed(), Bytes(data.begin(), data.end()));
    }
    e.Close(0);
  }
}

}  // namespace
