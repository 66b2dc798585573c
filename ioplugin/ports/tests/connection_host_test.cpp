// The connection interface as a host drives it: the plug-in loaded through its factory,
// a fake printing system's I/O procs behind it.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <functional>
#include <thread>

#include "fake_host_procs/fake_host_procs.h"
#include "host_connection.h"
#include "ioplex/status_reply.h"
#include "test_support.h"

using namespace ports_test;
using ovsim::FakeHostProcs;
using ovsim::RecordingErrorCallback;

namespace {

// Shared fixture for the tests below. It owns the fake host procs, the status record and the
// address that a parameter record points at, so these outlive each local record. Each test starts
// with fresh ones.
class ConnectionHost : public HostConnectionTest {
 protected:
  // Builds a record that is valid for the given kind. The node is taken from the fixture's copy,
  // because callers pass temporaries such as UriAddress(...) that are gone once their statement
  // ends.
  IoplexXPrnParameters Params(long kind, const plat::Value& address) {
    address_ = address;
    IoplexXPrnParameters p{};
    p.address = address_.node();
    p.hostContext = procs.context();
    p.ioProcs = procs.table();
    // These three kinds are refused without an error callback, as the table in
    // KindAndParameterRecordValidity shows. Other kinds get none, and kind 5 would be refused with
    // one.
    if (kind == 0 || kind == 2 || kind == 4) {
      p.errorCallback = RecordingErrorCallback::Callback;
      p.userData = callback.userData();
    }
    // Kind 5 uses the same userData field for its status record, so it can't also carry the
    // callback's data.
    if (kind == 5) p.userData = &record;
    return p;
  }
  // The parameter record lives only for this call, while what it points at belongs to the fixture.
  // Tests that need a null or odd field call Params themselves and change the record before
  // initializing.
  int32_t Init(long kind, const plat::Value& address) {
    const IoplexXPrnParameters p = Params(kind, address);
    return T()->IoplexXPrnInitialize(R(), kind, &p);
  }
  int32_t Ioctl(long code, intptr_t value) { return T()->IoplexXPrnIOCTL(R(), code, value); }

  FakeHostProcs procs;
  IoplexStatusRecord record{};
  plat::Value address_;
};

// Runs all rows on one connection record. Each row ends with Terminate, refused rows too, so the
// next Initialize starts from an empty record and its answer depends on its own parameters.
TEST_F(ConnectionHost, KindAndParameterRecordValidity) {
  PlatRef attributes = PlatStringCreateWithUTF8("10");
  const char* path = "/Library/Printers/ORVEK/IOModules";
  struct Row {
    const char* name;
    long kind;
    bool address, procs, callback, statusRecord;
    // Goes into pathOrAttributes, whose meaning depends on the kind: the rows pass a C string path
    // for kinds 2 and 3, and a string object for kinds 4 and 5.
    const void* sixth;
    int32_t result;
  };
  const std::vector<Row> rows = {
      {"kind 0", 0, true, true, true, false, nullptr, 0},
      {"kind 0 without callback", 0, true, true, false, false, nullptr, -1},
      {"kind 2 with path", 2, true, true, true, false, path, 0},
      {"kind 2 without callback", 2, true, true, false, false, path, -1},
      {"kind 4 with attributes", 4, true, true, true, false, attributes, 0},
      {"kind 4 without callback", 4, true, true, false, false, attributes, -1},
      {"kind 5 with a status record", 5, true, true, false, true, attributes, 0},
      {"kind 5 with a callback", 5, true, true, true, true, attributes, -1},
      {"kind 5 without a status record", 5, true, true, false, false, attributes, -1},
      {"kind 1", 1, true, true, false, false, nullptr, 0},
      {"kind 1 with a callback it never calls", 1, true, true, true, false, nullptr, 0},
      {"kind 3", 3, true, true, false, false, path, 0},
      {"kind 500", 500, true, true, false, false, nullptr, 0},
      {"kind 2000 over TCP/IP", 2000, true, true, true, false, nullptr, 0},
      {"no address", 0, false, true, true, false, nullptr, -1},
      {"kind 6", 6, true, true, true, false, nullptr, -1},
      {"kind 501", 501, true, true, true, false, nullptr, -1},
      {"negative kind", -1, true, true, true, false, nullptr, -1},
  };
  const plat::Value address = TcpipAddress();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    IoplexXPrnParameters p{};
    p.address = row.address ? address.node() : nullptr;
    p.hostContext = procs.context();
    p.ioProcs = row.procs ? procs.table() : nullptr;
    p.errorCallback = row.callback ? RecordingErrorCallback::Callback : nullptr;
    // The status record wins when a row sets both flags. In "kind 5 with a callback" userData is
    // therefore a proper record, and the refusal can only come from the callback being set.
    p.userData = row.statusRecord ? static_cast<void*>(&record) : row.callback ? callback.userData() : nullptr;
    p.pathOrAttributes = row.sixth;
    EXPECT_EQ(T()->IoplexXPrnInitialize(R(), row.kind, &p), row.result);
    // A refused Initialize must leave no connection behind: the context is set exactly when the
    // answer is 0.
    EXPECT_EQ(R()->context != nullptr, row.result == 0);
    // Terminate answers 0 even when the Initialize before it was refused and there is nothing to
    // end.
    EXPECT_EQ(T()->IoplexXPrnTerminate(R()), 0);
    EXPECT_EQ(R()->context, nullptr);
  }
  EXPECT_EQ(T()->IoplexXPrnInitialize(R(), 0, nullptr), -1);
  EXPECT_EQ(T()->IoplexXPrnInitialize(nullptr, 0, nullptr), -1);
  PlatRelease(attributes);
}

// Network addresses without host procs, or of types the host's module does not serve,
// go through the built-in TCP/IP module (Bonjour LPR for its status): ready at once (the
// address is resolved at Open).
TEST_F(ConnectionHost, NetworkConnectionsUseTheBuiltInTCPIPModule) {
  struct Row {
    const char* name;
    long kind;
    plat::Value address;
    bool procs;
  };
  const std::vector<Row> rows = {
      {"kind 500 without host procs", 500, TcpipAddress(), false},
      {"ipp (type 8)", 0, UriAddress("ipp://10.0.0.9/ipp/print"), true},
      {"Bonjour raw printing (type 13)", 0, UriAddress("dnssd://Desk._pdl-datastream._tcp.local./"), true},
      {"Bonjour IPP (type 15)", 0, UriAddress("dnssd://Desk._ipp._tcp.local./"), true},
      {"Bonjour LPR (type 6) over the interposer", 0, UriAddress("dnssd://Desk._printer._tcp.local./"), true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    procs.setConnectionType("");
    IoplexXPrnParameters p = Params(row.kind, row.address);
    // Cleared after Params, which always fills in the procs. Only the kind 500 row goes without
    // them; the others show that the address type alone can lead to the built-in module.
    if (!row.procs) p.ioProcs = nullptr;
    ASSERT_EQ(T()->IoplexXPrnInitialize(R(), row.kind, &p), 0);
    EXPECT_NE(R()->context, nullptr);
    EXPECT_EQ(T()->IoplexXPrnTerminate(R()), 0);
  }
}

// USB without host procs, or over a host module that does not say it is the USB module,
// goes through the built-in USB module: ready at once (the printer is looked for at Open,
// which the built-in connection tests drive on the simulated bus).
TEST_F(ConnectionHost, UsbWithoutOurHostModuleUsesTheBuiltInModule) {
  struct Row {
    const char* name;
    bool procs;
    // nullopt stands for a module that gives no connection type, which is a different case from
    // one that names another module.
    std::optional<std::string> connectionType;
  };
  const std::vector<Row> rows = {
      {"USB without host procs", false, "ORVEK USB"},
      {"USB module that is not ours", true, "OTHER USB"},
      {"USB module that does not say", true, std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    procs.clearRecord();
    procs.setConnectionType(row.connectionType);
    IoplexXPrnParameters p = Params(0, UsbAddress());
    // This row's connection type would match, but with no procs there is nobody to ask, so the
    // type can't decide the outcome.
    if (!row.procs) p.ioProcs = nullptr;
    ASSERT_EQ(T()->IoplexXPrnInitialize(R(), 0, &p), 0);
    EXPECT_NE(R()->context, nullptr);
    EXPECT_EQ(T()->IoplexXPrnTerminate(R()), 0);
  }
}

// The plug-in resolves for itself: an address without a host fails at once, sending nothing.
TEST_F(ConnectionHost, SocketAddressResolvesLateAndTriesAgain) {
  // Initialize accepts an address with a port but no host, because resolving waits until Open.
  // Both Opens then fail, and the zero count of host Opens shows that the failure comes before the
  // host's module is called.
  ASSERT_EQ(Init(500, UriAddress("socket://:9100")), 0);
  EXPECT_EQ(T()->IoplexXPrnOpen(R()), -1);
  EXPECT_EQ(T()->IoplexXPrnOpen(R()), -1);
  EXPECT_EQ(procs.count("Open"), 0);
  // The host may name the type itself.
  EXPECT_EQ(Ioctl(21000, 4), 0);
  // The fake port now reports the same type 4 that IOCTL 21000 has just named. With the type
  // given, Open no longer depends on the host missing from the address, and the host sees its
  // first Open.
  procs.setIOMInfo(_IOMInfo{4, 1, 3, 0, {}});
  EXPECT_EQ(T()->IoplexXPrnOpen(R()), 0);
  EXPECT_EQ(procs.count("Open"), 1);
  EXPECT_EQ(T()->IoplexXPrnClose(R()), 0);
}

// The handler is chosen only after the host port is open and has reported its info. When there is
// no handler for that info, Open must close the port again: one host Open, one host Close, and
// nothing left open.
TEST_F(ConnectionHost, HandlerNotBuiltYetFailsOpenAndClosesThePort) {
  struct Row {
    const char* name;
    long kind;
    _IOMInfo info;
  };
  const std::vector<Row> rows = {
      {"USB IEEE 1284.4 handler", 0, {1, 1, 1, 0, {}}},
      {"USB KXD4 handler, a port that never reports a status", 0, {1, 1, 6, 0, {}}},
      {"Bluetooth in pass-through has no table", 1, {5, 0, 0, 0, {}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    procs.clearRecord();
    procs.setIOMInfo(row.info);
    // The kind matters as well as the port: the Bluetooth row uses kind 1, and Params gives that
    // kind no callback.
    ASSERT_EQ(Init(row.kind, TcpipAddress()), 0);
    EXPECT_EQ(T()->IoplexXPrnOpen(R()), -1);
    EXPECT_EQ(procs.count("Open"), 1);
    EXPECT_EQ(procs.count("Close"), 1);
    EXPECT_FALSE(procs.isOpen());
    long length = 1;
    // A failed Open leaves no dispatcher, so a valid one-byte Write is refused.
    EXPECT_EQ(T()->IoplexXPrnWrite(R(), "x", &length), -1);
    T()->IoplexXPrnTerminate(R());
  }
}

// Sends the codes to a connection that is initialized but not open, and checks both the answer and
// what reached the host. A few codes are then repeated on an open connection, where a handler can
// answer.
TEST_F(ConnectionHost, EveryIoctlCodeSendsItsKeyAndAnswers) {
  const plat::Value address = TcpipAddressWithAttribute("10");
  ASSERT_EQ(Init(500, address), 0);
  procs.setDeviceID("MFG:ORVEK;MDL:PX-200;");
  procs.clearRecord();
  uint8_t command[11] = {'J', 'H', 7, 0, 1, 2, 3, 4, 5, 6, 7};
  char id[64] = {};
  // The device ID has 21 characters, 22 bytes with its terminator, so it fits the 64-byte buffer.
  // The two-byte buffer below is too small and is refused before the host is asked.
  IoplexDeviceIDRequest request{id, sizeof id};
  char tiny[2] = {};
  IoplexDeviceIDRequest small{tiny, 2};
  IoplexDeviceIDRequest noBuffer{nullptr, 64};
  ControlElement mib{};
  PlatRef product = PlatStringCreateWithUTF8("ORVEK IJ-2100");
  struct Row {
    long code;
    intptr_t value;
    int32_t result;
    // With nullptr the call must not touch the host at all, which is checked as strictly as a key.
    // The rows answering -1 all have nullptr: they are refused inside the plug-in, while the -9787
    // rows did reach the host.
    const char* key;  // SetAttribute or GetAttribute reaching the host, or nullptr
    bool number;
    int32_t expectedNumber;
  };
  const std::vector<Row> rows = {
      {1, 0, 0, nullptr, false, 0},
      {2, 30, 0, "SetArbitrationTimeout", true, 30},
      {3, 0, 0, "USB D4Reset", false, 0},
      {4, 2, 0, nullptr, false, 0},
      {5, reinterpret_cast<intptr_t>(command), 0, nullptr, false, 0},
      {5, 0, -1, nullptr, false, 0},
      {6, reinterpret_cast<intptr_t>(&mib), -9787, "MIB", false, 0},
      {6, 0, -1, nullptr, false, 0},
      {7, reinterpret_cast<intptr_t>(&mib), -9787, "MIBExpand", false, 0},
      {7, 0, -1, nullptr, false, 0},
      {8, reinterpret_cast<intptr_t>(&request), 0, "GetDeviceID", false, 0},
      {8, reinterpret_cast<intptr_t>(&small), -1, nullptr, false, 0},
      {8, reinterpret_cast<intptr_t>(&noBuffer), -1, nullptr, false, 0},
      {8, 0, -1, nullptr, false, 0},
      {9, reinterpret_cast<intptr_t>(product), 0, nullptr, false, 0},
      {10, reinterpret_cast<intptr_t>(&mib), -1, nullptr, false, 0},  // no dispatcher
      {11, reinterpret_cast<intptr_t>(&mib), -1, nullptr, false, 0},
      {101, 1, -1, nullptr, false, 0},  // no D4 setting in the unidirectional mode
      {102, 0, -1, nullptr, false, 0},
      {103, 0, 0, nullptr, false, 0},
      {103, 1, -1, nullptr, false, 0},
      {104, 0, 0, nullptr, false, 0},
      {105, 1, 0, nullptr, false, 0},
      {105, 0, 0, nullptr, false, 0},
      {106, 2, 0, nullptr, false, 0},
      {107, 1, 0, nullptr, false, 0},
      {108, 45, 0, "AppendDelayTimeoutV1", true, 45},
      {109, 0, 0, nullptr, false, 0},
      {110, 8, 0, nullptr, false, 0},
      {111, 40, 0, nullptr, false, 0},
      {112, 0, -1, nullptr, false, 0},  // only while open
      {113, 0, 0, nullptr, false, 0},
      {114, reinterpret_cast<intptr_t>(&mib), -1, nullptr, false, 0},
      {201, 0, -1, nullptr, false, 0},
      {202, 0, -1, nullptr, false, 0},
      {10000, 2500, 0, "SetSearchUSBTimeout", true, 2500},
      {10001, 0, -9787, "ArbitrationControl", false, 0},
      {20000, 0, 0, nullptr, false, 0},
      {20000, 1, 0, nullptr, false, 0},
      {21000, 4, 0, "SetResolvedNativeType", true, 4},
      {0, 0, -1, nullptr, false, 0},
      {12, 0, -1, nullptr, false, 0},
      {-3, 0, -1, nullptr, false, 0},
      {99999, 0, -1, nullptr, false, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(testing::Message() << "IOCTL " << row.code << " value " << row.value);
    // Cleared for each row, so the calls read below come from this IOCTL alone.
    procs.clearRecord();
    EXPECT_EQ(Ioctl(row.code, row.value), row.result);
    const auto calls = procs.calls();
    if (!row.key) {
      // The streamed text is evaluated only if the check fails, so front() is never called on an
      // empty list.
      EXPECT_TRUE(calls.empty()) << calls.front().op << " " << calls.front().key;
      continue;
    }
    // Stops the test unless there is exactly one call, since the checks below index calls[0].
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].key, row.key);
    EXPECT_EQ(calls[0].hasNumber, row.number);
    if (row.number) {
      EXPECT_EQ(calls[0].number, row.expectedNumber);
    }
    if (row.code == 6 || row.code == 7) {
      // The caller's own pointer must reach the host, not the address of a copy, so that the host
      // can write its answer into the element.
      EXPECT_EQ(calls[0].value, &mib);
    }
  }
  // Filled by the one row of code 8 with a large enough buffer. The refused rows of that code must
  // not have disturbed it.
  EXPECT_STREQ(id, "MFG:ORVEK;MDL:PX-200;");
  PlatRelease(product);

  // With a dispatcher, the handler answers its own codes (the unidirectional one has none).
  procs.setIOMInfo(_IOMInfo{1, 0, 0, 0, {}});
  ASSERT_EQ(T()->IoplexXPrnOpen(R()), 0);
  EXPECT_EQ(Ioctl(10, reinterpret_cast<intptr_t>(&mib)), -1);
  // The same code and value answered -1 in the table, where the connection was closed. Only the
  // open state has changed.
  EXPECT_EQ(Ioctl(112, 0), 0);
  EXPECT_EQ(Ioctl(112, 1), -1);
  EXPECT_EQ(T()->IoplexXPrnClose(R()), 0);
}

// Walks through the argument checks in three states: before Initialize, initialized, and open on a
// unidirectional port. While open, each refused call has one thing wrong, so its -1 can be put
// down to that check.
TEST_F(ConnectionHost, InterfaceGuards) {
  long length = 0;
  char buffer[16] = {};
  EXPECT_EQ(T()->IoplexXPrnOpen(R()), -1);  // before Initialize
  EXPECT_EQ(T()->IoplexXPrnTerminate(R()), 0);
  ASSERT_EQ(Init(500, TcpipAddress()), 0);
  procs.setIOMInfo(_IOMInfo{1, 0, 0, 0, {}});
  ASSERT_EQ(T()->IoplexXPrnOpen(R()), 0);
  // Where long has 64 bits this is 2147483648, one more than a signed 32-bit count can hold. It
  // tests the upper limit, and the -1 below tests the lower one.
  length = 0x80000000L;
  EXPECT_EQ(T()->IoplexXPrnWrite(R(), buffer, &length), -1);
  length = -1;
  EXPECT_EQ(T()->IoplexXPrnWrite(R(), buffer, &length), -1);
  EXPECT_EQ(T()->IoplexXPrnWrite(R(), buffer, nullptr), -1);
  // A valid length again, so the null buffer is the only reason left to refuse the Write.
  length = 4;
  EXPECT_EQ(T()->IoplexXPrnWrite(R(), nullptr, &length), -1);
  length = 0;
  EXPECT_EQ(T()->IoplexXPrnRead(R(), buffer, &length), -1);
  EXPECT_EQ(T()->IoplexXPrnGetInfo(R(), nullptr), -1);
  EXPECT_EQ(T()->IoplexXPrnStatus(R(), nullptr), -1);
  EXPECT_EQ(T()->IoplexXPrnControl(R(), nullptr), -1);
  EXPECT_EQ(T()->IoplexXPrnTab(R()), 0);
  // A valid buffer and length this time: the refusal now comes from the port having no reverse
  // channel, not from an argument check as with the zero length above.
  length = 4;
  EXPECT_EQ(T()->IoplexXPrnRead(R(), buffer, &length), -1);  // unidirectional
  EXPECT_EQ(T()->IoplexXPrnStatus(R(), buffer), -1);
  EXPECT_EQ(T()->IoplexXPrnClose(R()), 0);
}

TEST_F(ConnectionHost, SecondOpenOrInitializeKeepsTheFirst) {
  ASSERT_EQ(Init(500, TcpipAddress()), 0);
  void* first = R()->context;
  // Initializing a record that already holds a connection is refused and must neither replace nor
  // free it, so the context pointer stays the same.
  EXPECT_EQ(Init(500, TcpipAddress()), -1);
  EXPECT_EQ(R()->context, first);
  procs.setIOMInfo(_IOMInfo{1, 0, 0, 0, {}});
  ASSERT_EQ(T()->IoplexXPrnOpen(R()), 0);
  EXPECT_EQ(T()->IoplexXPrnOpen(R()), -1);
  // The second Open is refused before it reaches the host, and the port opened first stays open
  // and usable for the data below.
  EXPECT_EQ(procs.count("Open"), 1);
  EXPECT_TRUE(procs.isOpen());
  const auto data = Pattern(100000);
  EXPECT_EQ(WriteAll(data, 10000), 0);
  // Compared before Close, so WriteAll may return only once the port has taken all the bytes.
  EXPECT_EQ(procs.data(), data);
  EXPECT_EQ(T()->IoplexXPrnClose(R()), 0);
  EXPECT_EQ(procs.count("SetAttribute", "KillIO"), 0);  // flushed: nothing to kill
}

TEST_F(ConnectionHost, UnidirectionalInfoHidesTheReverseChannel) {
  ASSERT_EQ(Init(500, TcpipAddress()), 0);
  procs.setIOMInfo(_IOMInfo{1, 1, 1, 0, {}});
  ASSERT_EQ(T()->IoplexXPrnOpen(R()), 0);
  IoplexXInfo info;
  // Filled with a pattern so that any byte GetInfo leaves unwritten fails the comparison of the
  // whole record.
  std::memset(&info, 0xAA, sizeof info);
  EXPECT_EQ(T()->IoplexXPrnGetInfo(R(), &info), 0);
  // The port reports {1, 1, 1, 0}. The type is kept, while the second and third fields, which
  // describe the reverse channel, must come back as 0.
  const IoplexXInfo expected{1, 0, 0, {}};
  EXPECT_EQ(std::memcmp(&info, &expected, sizeof info), 0);
  T()->IoplexXPrnClose(R());
}

// Kind 500 moves the data in the chunk size of the port's form; a FireWire PPDT port
// gets a header on every chunk, 4096-aligned data and start and end commands.
TEST_F(ConnectionHost, TenMiBArriveByteExactInEachChunkForm) {
  struct Row {
    const char* name;
    _IOMInfo info;
    // Size of a whole port write, header included. For the PPDT row a write carries 262144 - 4 =
    // 262140 data bytes, so 10 MiB makes 40 full writes and a last one of 160 + 4 = 164 bytes. The
    // plain row divides evenly into 2560 writes.
    uint32_t chunk;
    uint32_t header;
  };
  const std::vector<Row> rows = {
      {"plain", {1, 0, 0, 0, {}}, 4096, 0},
      {"FireWire", {2, 0, 0, 0, {}}, 65536, 0},
      {"FireWire PPDT", {2, 1, 1, 0, {}}, 262144, 4},
  };
  const auto data = Pattern(10 << 20);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    procs.clearRecord();
    procs.setIOMInfo(row.info);
    procs.setAttributeAnswer("FireWire Type2", 0);
    ASSERT_EQ(Init(500, TcpipAddress()), 0);
    ASSERT_EQ(T()->IoplexXPrnOpen(R()), 0);
    // 100003 is no multiple of any chunk size, so the ends of the caller's writes fall inside
    // chunks and the queue has to join the pieces.
    EXPECT_EQ(WriteAll(data, 100003), 0);
    EXPECT_EQ(T()->IoplexXPrnClose(R()), 0);
    EXPECT_EQ(procs.count("SetAttribute", "KillIO"), 0);
    T()->IoplexXPrnTerminate(R());

    const auto sizes = procs.writeSizes();
    const auto sink = procs.data();
    std::vector<uint8_t> payload;
    size_t at = 0;
    for (size_t i = 0; i < sizes.size(); ++i) {
      // Only the last write may be short. A short one earlier would mean that chunks were sent
      // before they were full.
      if (i + 1 < sizes.size()) {
        ASSERT_EQ(sizes[i], row.chunk) << "write " << i;
      }
      if (row.header) {
        // Makes sure the header bytes exist before they are indexed. Each header is a 1 followed
        // by three zeros.
        ASSERT_GE(sizes[i], row.header);
        ASSERT_EQ(sink[at], 1);
        ASSERT_EQ(sink[at + 1] | sink[at + 2] | sink[at + 3], 0);
      }
      // Strips each header, so what remains must be the caller's data, byte for byte.
      payload.insert(payload.end(), sink.begin() + at + row.header, sink.begin() + at + sizes[i]);
      at += sizes[i];
    }
    EXPECT_TRUE(payload == data);

    const auto calls = procs.calls();
    // Ports without the header get no start and end commands either, so nothing is read back and
    // the FireWire attribute is not set.
    if (!row.header) {
      EXPECT_EQ(procs.count("Read"), 0);
      EXPECT_EQ(procs.count("SetAttribute", "FireWire Type2"), 0);
      continue;
    }
    EXPECT_EQ(procs.count("SetAttribute", "FireWire Type2"), 1);
    std::vector<std::string> order;
    for (const auto& c : calls) {
      if (c.op == "Write") {
        // The write starts with the four header bytes, so it is the data after them that lies on a
        // 4096-byte boundary.
        EXPECT_EQ((c.address + 4) % 4096, 0u);
        // A run of writes counts as one "W", so the 41 chunks give a single entry and the order
        // doesn't depend on their number.
        if (order.empty() || order.back() != "W") order.push_back("W");
      } else if (c.op == "Read") {
        ASSERT_EQ(c.size, 4u);
        ASSERT_EQ(c.head.size(), 4u);
        // A reply becomes its first byte followed by the other three combined, so 4, 0, 0, 0 gives
        // "40". The expected list then says: one reply before all the data, one after it, and none
        // in between.
        order.push_back(std::to_string(c.head[0]) + std::to_string(c.head[1] | c.head[2] | c.head[3]));
      }
    }
    EXPECT_EQ(order, (std::vector<std::string>{"40", "W", "30"}));
  }
}

TEST_F(ConnectionHost, WriteLargerThanTheQueueAnswersOneAndContinues) {
  procs.setIOMInfo(_IOMInfo{1, 0, 0, 0, {}});
  ASSERT_EQ(Init(500, TcpipAddress()), 0);
  ASSERT_EQ(T()->IoplexXPrnOpen(R()), 0);
  procs.setWritesBlock(true);
  const auto data = Pattern(6 << 20);
  long length = static_cast<long>(data.size());
  const auto start = plat::now();
  // An answer of 1 means that part of the data was taken: length comes back as the number of bytes
  // queued, and the caller must offer the rest again.
  EXPECT_EQ(T()->IoplexXPrnWrite(R(), reinterpret_cast<const char*>(data.data()), &length), 1);
  const double took = Seconds(start, plat::now());
  EXPECT_GT(took, 0.45);  // about 30 ticks
  // It does not wait for the blocked port, which never ends by itself; copying 6 MiB under a
  // sanitizer on a loaded machine takes a while (a clock second is 50 real milliseconds).
  EXPECT_LT(took, 60.0);
  EXPECT_GT(length, 4 << 20);
  EXPECT_LT(length, 6 << 20);
  // Must come before the rest is written, since the queue is full and only the port's writes make
  // room in it.
  procs.releaseWrites();
  // Continues at exactly the count returned. If that count were wrong, bytes would be missing or
  // doubled in the final comparison.
  const std::vector<uint8_t> rest(data.begin() + length, data.end());
  EXPECT_EQ(WriteAll(rest, rest.size()), 0);
  EXPECT_TRUE(procs.data() == data);
  EXPECT_EQ(T()->IoplexXPrnClose(R()), 0);
}

// Thread B cancels while thread A is in a Write whose port write hangs: A returns at
// its next poll, Close kills the port's I/O once, and the connection opens again.
TEST_F(ConnectionHost, CancelFromASecondThreadEndsABlockedWrite) {
  procs.setIOMInfo(_IOMInfo{1, 0, 0, 0, {}});
  ASSERT_EQ(Init(500, TcpipAddress()), 0);
  ASSERT_EQ(T()->IoplexXPrnOpen(R()), 0);
  procs.setWritesBlock(true);
  const auto data = Pattern(8 << 20);
  // Written by thread B and read by the main thread, hence atomic. It stays 0 if B's assertion
  // fails, because an ASSERT in a lambda leaves only the lambda; the main thread checks for that
  // before using the time.
  std::atomic<int64_t> cancelledAt{0};
  std::thread b([&] {
    // Waits until the port's write really hangs, so the cancel can't come before there is anything
    // to interrupt.
    ASSERT_TRUE(procs.waitForBlockedWrite(std::chrono::seconds(10)));
    plat::sleepFor(std::chrono::milliseconds(200));
    cancelledAt = plat::now().count();
    EXPECT_EQ(T()->IoplexXPrnCancel(R()), 0);
  });
  int32_t r = 1;
  size_t done = 0;
  // Each answer of 1 moves on by the bytes taken and tries again. With the port blocked, 8 MiB
  // can't all be queued, so the loop ends with the -1 that the cancel causes; the guard keeps a
  // fault from looping forever.
  for (int guard = 0; r == 1 && guard < 100000; ++guard) {
    long length = static_cast<long>(data.size() - done);
    r = T()->IoplexXPrnWrite(R(), reinterpret_cast<const char*>(data.data() + done), &length);
    done += static_cast<size_t>(length);
    if (done == data.size()) break;
  }
  const auto returned = plat::now();
  b.join();
  EXPECT_EQ(r, -1);
  ASSERT_NE(cancelledAt.load(), 0);
  const double latency = Seconds(plat::Duration(cancelledAt.load()), returned);
  // The poll is 50 ms of clock time; the bound leaves a loaded machine room to wake the
  // writer (a clock second is 50 real milliseconds) and stays far below the 15 s close wait.
  EXPECT_LT(latency, 8.0);
  long length = 10;
  // The cancel outlasts the call it interrupted: Writes stay refused until the connection has been
  // closed and opened again.
  EXPECT_EQ(T()->IoplexXPrnWrite(R(), reinterpret_cast<const char*>(data.data()), &length), -1);
  EXPECT_EQ(T()->IoplexXPrnOpen(R()), -1);  // a second Open before Close
  EXPECT_EQ(T()->IoplexXPrnClose(R()), 0);
  EXPECT_EQ(procs.count("SetAttribute", "KillIO"), 1);
  EXPECT_EQ(procs.count("SetAttribute", "CancelRequest"), 1);
  EXPECT_FALSE(procs.isOpen());

  procs.setWritesBlock(false);
  // Drops the cancelled job's bytes and calls, so data() below holds only the second job.
  procs.clearRecord();
  ASSERT_EQ(T()->IoplexXPrnOpen(R()), 0);
  const auto small = Pattern(50000);
  EXPECT_EQ(WriteAll(small, small.size()), 0);
  EXPECT_EQ(procs.data(), small);
  EXPECT_EQ(T()->IoplexXPrnClose(R()), 0);
}

TEST_F(ConnectionHost, CancelAfterTerminateFindsNothing) {
  ASSERT_EQ(Init(500, TcpipAddress()), 0);
  // Cancel needs only an initialized connection, not an open one, and answers 0 even with no call
  // running.
  EXPECT_EQ(T()->IoplexXPrnCancel(R()), 0);
  EXPECT_EQ(T()->IoplexXPrnTerminate(R()), 0);
  EXPECT_EQ(T()->IoplexXPrnCancel(R()), -1);  // the record holds no connection now
}

TEST_F(ConnectionHost, OpenRetriesFollowTheArbitrationTime) {
  procs.setIOMInfo(_IOMInfo{1, 0, 0, 0, {}});
  ASSERT_EQ(Init(500, UsbSharingAddress()), 0);
  // Two failures and then a success give three attempts, whose start times are compared below.
  procs.failOpens(2);
  ASSERT_EQ(T()->IoplexXPrnOpen(R()), 0);
  auto opens = procs.openTimes();
  ASSERT_EQ(opens.size(), 3u);
  // Three seconds from the start of each attempt, which a loaded machine may reach the
  // module a little after: the gap between two calls can come out a few ticks short.
  EXPECT_GT(Seconds(opens[0], opens[1]), 2.5);
  EXPECT_LT(Seconds(opens[0], opens[1]), 4.5);
  EXPECT_EQ(T()->IoplexXPrnClose(R()), 0);

  procs.clearRecord();
  // Sets the time limit to four seconds. Attempts start at 0 and about 3 seconds, and the limit
  // passes before a third at 6, so the host sees two Opens and the call takes at least 4 seconds.
  EXPECT_EQ(Ioctl(2, 4), 0);
  procs.failOpens(100);
  const auto start = plat::now();
  EXPECT_EQ(T()->IoplexXPrnOpen(R()), -1);
  const double took = Seconds(start, plat::now());
  EXPECT_GE(took, 4.0);
  EXPECT_LT(took, 7.0);
  EXPECT_EQ(procs.count("Open"), 2);
}

TEST_F(ConnectionHost, ErrorsReachTheCallbackOncePerOpen) {
  ASSERT_EQ(Init(0, TcpipAddress()), 0);
  // One failure for each of the two Opens. If an Open to this address retried, the first would use
  // up both failures and succeed.
  procs.failOpens(2);
  EXPECT_EQ(T()->IoplexXPrnOpen(R()), -1);
  EXPECT_EQ(callback.count(-1), 1);
  EXPECT_EQ(T()->IoplexXPrnOpen(R()), -1);
  EXPECT_EQ(callback.count(-1), 2);
  // Two reports in all, so no other code came along with the two of -1.
  EXPECT_EQ(callback.reports().size(), 2u);
  EXPECT_FALSE(callback.reports()[0].hadText);
}

TEST_F(ConnectionHost, StatusRecordIsZeroedAtOpenAndItsLowHalfBeforeCalls) {
  ASSERT_EQ(Init(5, TcpipAddress()), 0);
  // Filled with a nonzero pattern, so any byte that Open doesn't clear shows in the comparison.
  std::memset(&record, 0xEE, sizeof record);
  procs.setIOMInfo(_IOMInfo{4, 1, 3, 0, {}});
  EXPECT_EQ(T()->IoplexXPrnOpen(R()), 0);  // the record is zeroed first
  IoplexStatusRecord zero{};
  EXPECT_EQ(std::memcmp(&record, &zero, sizeof record), 0);
  char status[256];
  long length = 1;
  ControlElement element{};
  // Close comes last because the other calls need the open connection. Their answers are ignored;
  // only the effect on the record is checked.
  const std::vector<std::pair<const char*, std::function<int32_t()>>> calls = {
      {"Write", [&] { return T()->IoplexXPrnWrite(R(), "x", &length); }},
      {"Flush", [&] { return T()->IoplexXPrnFlush(R(), 0); }},
      {"Status", [&] { return T()->IoplexXPrnStatus(R(), status); }},
      {"IOCTL 10", [&] { return T()->IoplexXPrnIOCTL(R(), 10, reinterpret_cast<intptr_t>(&element)); }},
      {"Close", [&] { return T()->IoplexXPrnClose(R()); }},
  };
  for (const auto& [name, call] : calls) {
    SCOPED_TRACE(name);
    // The low 16 bits must be cleared before each call and the high 16 kept: 0xABCD00FF becomes
    // 0xABCD0000.
    record.flags = 0xABCD00FFu;
    call();
    EXPECT_EQ(record.flags, 0xABCD0000u);
  }
  record.flags = 0xABCD00FFu;
  // Tab, called here on the closed connection, leaves the record alone, low half included.
  T()->IoplexXPrnTab(R());
  EXPECT_EQ(record.flags, 0xABCD00FFu);
}

TEST_F(ConnectionHost, ShortWritesArriveWholeAndASilentModuleFailsTheJob) {
  procs.setIOMInfo(_IOMInfo{1, 0, 0, 0, {}});
  ASSERT_EQ(Init(500, TcpipAddress()), 0);
  ASSERT_EQ(T()->IoplexXPrnOpen(R()), 0);
  // With at most 1000 bytes taken at a time, a 4096-byte chunk needs at least five port writes.
  // Each must go on where the last one stopped for the data to arrive whole.
  procs.setWriteLimit(1000);
  const auto data = Pattern(300000);
  EXPECT_EQ(WriteAll(data, 65536), 0);
  EXPECT_TRUE(procs.data() == data);
  EXPECT_EQ(T()->IoplexXPrnClose(R()), 0);

  ASSERT_EQ(T()->IoplexXPrnOpen(R()), 0);
  // The port now reports success but takes nothing. The job has to give up after a while and fail,
  // not retry without end.
  procs.setZeroCountWrites(1 << 20);
  EXPECT_EQ(WriteAll(data, 65536), -1);
  EXPECT_EQ(T()->IoplexXPrnClose(R()), 0);
  // The record wasn't cleared between the two jobs, so the single KillIO also shows that the first
  // Close, with all its data sent, killed nothing.
  EXPECT_EQ(procs.count("SetAttribute", "KillIO"), 1);
}

}  // namespace

namespace {

TEST_F(ConnectionHost, FlushRightAfterOpenAnswersAtOnce) {
  procs.setIOMInfo(_IOMInfo{1, 0, 0, 0, {}});
  ASSERT_EQ(Init(500, TcpipAddress()), 0);
  ASSERT_EQ(T()->IoplexXPrnOpen(R()), 0);
  const auto start = plat::now();
  EXPECT_EQ(T()->IoplexXPrnFlush(R(), 0), 0);
  // An empty queue has nothing to wait for. The bound is in clock time: 0.2 seconds are 10 real
  // milliseconds.
  EXPECT_LT(Seconds(start, plat::now()), 0.2);
  EXPECT_EQ(T()->IoplexXPrnClose(R()), 0);
  EXPECT_EQ(procs.count("SetAttribute", "KillIO"), 0);
}

// A failed port write stays the job's answer even when the end command then succeeds.
TEST_F(ConnectionHost, FailedWriteOnAPPDTPortStaysFailed) {
  procs.setIOMInfo(_IOMInfo{2, 1, 1, 0, {}});
  procs.setAttributeAnswer("FireWire Type2", 0);
  ASSERT_EQ(Init(500, TcpipAddress()), 0);
  ASSERT_EQ(T()->IoplexXPrnOpen(R()), 0);
  // 1 MiB is four payloads of 262140 bytes and 16 bytes more, so five port writes are due and the
  // failure comes before the last. The host's -9783 reaches the caller as -1.
  procs.failWriteAt(1, -9783);
  const auto data = Pattern(1 << 20);
  EXPECT_EQ(WriteAll(data, data.size()), -1);
  // The thread has ended with its end command; later calls keep answering the failure.
  for (int guard = 0; guard < 200 && procs.count("Read") < 2; ++guard) plat::sleepFor(std::chrono::milliseconds(50));
  EXPECT_EQ(procs.count("Read"), 2);
  long length = 10;
  EXPECT_EQ(T()->IoplexXPrnWrite(R(), reinterpret_cast<const char*>(data.data()), &length), -1);
  EXPECT_EQ(T()->IoplexXPrnFlush(R(), 0), -1);
  EXPECT_EQ(T()->IoplexXPrnClose(R()), 0);
  // Close still kills the port's I/O after a failed job, although the end command itself went
  // through.
  EXPECT_EQ(procs.count("SetAttribute", "KillIO"), 1);
}

}  // namespace

namespace {

// Cancel while Open waits between attempts: the open gives up, the module hears both
// cancel keys, and after Close the connection opens again.
TEST_F(ConnectionHost, CancelDuringOpenRetriesEndsTheOpen) {
  procs.setIOMInfo(_IOMInfo{1, 0, 0, 0, {}});
  ASSERT_EQ(Init(500, UsbSharingAddress()), 0);
  EXPECT_EQ(Ioctl(2, 0), 0);  // no limit: only a cancel ends the retries
  procs.failOpens(1000);
  const auto start = plat::now();
  std::atomic<int64_t> cancelledAt{0};
  std::thread b([&] {
    // The cancel must find the Open under way, however late this thread gets to run.
    for (int i = 0; i < 2000 && procs.count("Open") == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Four clock seconds reach past the retry at 3 seconds and stop short of the one at 6, so the
    // cancel falls into the wait between two attempts.
    plat::sleepFor(std::chrono::seconds(4));
    cancelledAt = plat::now().count();
    T()->IoplexXPrnCancel(R());
  });
  EXPECT_EQ(T()->IoplexXPrnOpen(R()), -1);
  const auto returned = plat::now();
  b.join();
  // Shows that Open was still retrying until about the time of the cancel and had not given up on
  // its own.
  EXPECT_GT(Seconds(start, returned), 3.5);
  // Counted from the cancel, which a loaded machine may give late: the retries poll every
  // 50 ms of clock time, and nothing but the cancel would end them.
  ASSERT_NE(cancelledAt.load(), 0);
  EXPECT_LT(Seconds(plat::Duration(cancelledAt.load()), returned), 5.0);
  EXPECT_EQ(procs.count("SetAttribute", "CancelRequest"), 1);
  EXPECT_EQ(procs.count("SetAttribute", "CancelOpen"), 1);
  EXPECT_EQ(T()->IoplexXPrnClose(R()), 0);
  // Takes back the failures still left of the 1000, so the next Open depends only on the earlier
  // cancel being over.
  procs.failOpens(0);
  EXPECT_EQ(T()->IoplexXPrnOpen(R()), 0);
  EXPECT_EQ(T()->IoplexXPrnClose(R()), 0);
}

}  // namespace
