// The namescout tool as a real child over its pipes: the raw protocol against the product
// build, the placeholder build, and the plug-in's client against the scripted build.
#include <gtest/gtest.h>
#include <signal.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "ioplex/dnssd/namescout_client.h"
#include "plat/log.h"
#include "plat/system.h"
#include "test_records.h"

using plat::Value;

namespace {

// Reads one packet in two steps: the fixed-size header, then as many payload bytes as the header
// announces. Read returns 0 for success, not a byte count. Look at *ok before using the packet,
// because a failed read or a header that does not decode still returns one.
_DNSHelperPacket ReadPacket(OVPipe& pipe, bool* ok) {
  _DNSHelperPacket p{};
  uint8_t head[kDNSHelperPacketHeaderSize];
  *ok = pipe.Read(reinterpret_cast<char*>(head), sizeof head) == 0 && DecodeDNSHelperHeader(head, &p.header, nullptr);
  // A packet of length 0 ends with its header, so a second read here would wait for bytes that
  // belong to the next packet.
  if (*ok && p.header.length) {
    p.payload.resize(p.header.length);
    *ok = pipe.Read(reinterpret_cast<char*>(p.payload.data()), static_cast<int>(p.header.length)) == 0;
  }
  return p;
}

// True when Write took the bytes, which it reports with 0.
bool Send(OVPipe& pipe, const std::vector<uint8_t>& bytes) {
  return pipe.Write(reinterpret_cast<const char*>(bytes.data()), static_cast<int>(bytes.size())) == 0;
}

// Speaks to the tool with hand-made packets and no client class, so the byte layout itself is
// checked.
TEST(NameScoutTool, RawProtocol) {
  OVPipe pipe;
  ASSERT_EQ(pipe.Open(NAMESCOUT_TOOL, "rw"), 0);
  ASSERT_TRUE(Send(pipe, EncodeDNSHelperPacket(0, 1, {})));
  bool ok = false;
  _DNSHelperPacket p = ReadPacket(pipe, &ok);
  ASSERT_TRUE(ok);
  EXPECT_EQ(p.header.result, 0);
  EXPECT_EQ(p.header.command, 1u);
  // The payload is compared byte by byte: 0, 0, 0, 1 is the number 1 with its high byte first.
  EXPECT_EQ(p.payload, (std::vector<uint8_t>{0, 0, 0, 1}));
  // Unknown commands are answered and the tool goes on.
  for (uint32_t c : {0u, 13u}) {
    ASSERT_TRUE(Send(pipe, EncodeDNSHelperPacket(0, c, {})));
    p = ReadPacket(pipe, &ok);
    ASSERT_TRUE(ok);
    // A refusal is a complete packet: result -1, the request's own command number and no payload,
    // so the reader stays in step with the stream.
    EXPECT_EQ(p.header.result, -1);
    EXPECT_EQ(p.header.command, c);
    EXPECT_TRUE(p.payload.empty());
  }
  // A known command after two refused ones must still get its reply.
  ASSERT_TRUE(Send(pipe, EncodeDNSHelperPacket(0, 1, {})));
  ReadPacket(pipe, &ok);
  EXPECT_TRUE(ok);
  // The end of its input ends it, with status 0.
  EXPECT_EQ(pipe.Close(), 0);
}

TEST(NameScoutTool, AnOversizedLengthEndsTheToolWithoutReply) {
  OVPipe pipe;
  ASSERT_EQ(pipe.Open(NAMESCOUT_TOOL, "rw"), 0);
  // Three big-endian words: result 0, command 1, length 0x0000FFF5 = 65525. That is one more than
  // the 65524 the client's log message gives as the limit.
  const std::vector<uint8_t> header = {0, 0, 0, 0, 0, 0, 0, 1, 0x00, 0x00, 0xFF, 0xF5};  // 65525
  // No payload follows the header, so the tool has to give up on the length alone.
  ASSERT_TRUE(Send(pipe, header));
  char byte;
  EXPECT_EQ(pipe.Read(&byte, 1), -1);  // end of its output, nothing before it
  EXPECT_EQ(pipe.Close(), 0);
}

// This build starts normally and Open succeeds; that nothing is there shows only at the first
// read.
TEST(NameScoutTool, PlaceholderEndsAtOnce) {
  OVPipe pipe;
  ASSERT_EQ(pipe.Open(NAMESCOUT_PLACEHOLDER, "rw"), 0);
  char byte;
  EXPECT_EQ(pipe.Read(&byte, 1), -1);
  EXPECT_EQ(pipe.Close(), 0);
}

TEST(NameScoutTool, PipeModes) {
  OVPipe pipe;
  // The tool exists here, so the failure comes from the mode word.
  EXPECT_EQ(pipe.Open(NAMESCOUT_TOOL, "x"), -1);
  // A program that cannot be started is reported by Open itself, not by a later read.
  EXPECT_EQ(pipe.Open("/nonexistent/namescout", "rw"), -1);
  // After two failed opens the pipe has no child, and writing and reading must answer -1.
  EXPECT_EQ(pipe.Write("a", 1), -1);
  char b;
  EXPECT_EQ(pipe.Read(&b, 1), -1);
}

// The host's descriptors without close-on-exec stay with the host.
TEST(NameScoutTool, StartsWithOnlyItsStandardDescriptors) {
  const int leaky = ::open("/dev/null", O_RDONLY);  // no O_CLOEXEC, as a careless host might
  // A descriptor below 3 would be one of the standard three, and the record "0 1 2" would then
  // prove nothing.
  ASSERT_GE(leaky, 3);
  OVPipe pipe;
  ASSERT_EQ(pipe.Open(NAMESCOUT_FDS, "rw"), 0);
  char record[64] = {};
  ASSERT_EQ(pipe.Read(record, sizeof record), 0);
  // The record is text in a 64-byte block; strnlen stops at the first zero byte, or at the block's
  // end if there is none.
  EXPECT_EQ(std::string(record, strnlen(record, sizeof record)), "0 1 2")
      << "its two sockets and the host's error output";
  EXPECT_EQ(pipe.Close(), 0);
  ::close(leaky);
}

TEST(NameScoutTool, TheDefaultPathIsUnderTheSystemRoot) {
  auto root = plat::makeTempDirectory("namescout-root");
  ASSERT_TRUE(root.ok());
  // The system root is shared by the whole process, so the old one is put back for the tests that
  // follow.
  const std::string before = plat::systemRoot();
  plat::setSystemRoot(*root);
  const std::string installed = plat::resolvePath(kNameScoutDefaultPath);
  ASSERT_EQ(installed, *root + kNameScoutDefaultPath);
  // Cutting at the last slash gives the folder of the install path, which is made before the copy
  // goes into it.
  ASSERT_TRUE(plat::makeDirectories(installed.substr(0, installed.rfind('/'))).ok());
  // This program writes its record unasked, so a single read below shows that it was the one
  // started.
  ASSERT_TRUE(plat::copyPath(NAMESCOUT_FDS, installed).ok());
  OVPipe pipe;
  // A null path makes Open take the default path under the current system root.
  EXPECT_EQ(pipe.Open(nullptr, "rw"), 0);
  char record[64] = {};
  EXPECT_EQ(pipe.Read(record, sizeof record), 0) << "the tool at the root's install path answers";
  pipe.Close();
  plat::setSystemRoot(before);
  EXPECT_TRUE(plat::removeTree(*root).ok());
}

// Constructing a client for a missing tool succeeds; each call then reports the failure in its own
// way, with -1 or a null Value.
TEST(NameScoutClientTool, AMissingToolFailsEveryCall) {
  NameScoutClient client("/nonexistent/namescout");
  EXPECT_FALSE(client.HasPipe());
  Value array;
  EXPECT_EQ(client.Open(0x08, nullptr, nullptr), -1);
  EXPECT_TRUE(client.GetList().isNull());
  EXPECT_TRUE(client.ResolveService(Value::string("A._ipp._tcp.local."), 0x08, 100).isNull());
  EXPECT_EQ(client.StartResolveService(Value::string("A._ipp._tcp.local."), 0x08, 100), -1);
  EXPECT_EQ(client.CreateResolveArray(&array), -1);
  EXPECT_EQ(client.StopResolveService(), -1);
  EXPECT_EQ(client.SetIPv4only(), -1);
  // 1 means the first browse is over, so a caller that waits for its end does not wait for a tool
  // that never ran.
  EXPECT_EQ(client.IsFirstBrowsing(), 1);
  client.Close();
}

// Writing to a pipe whose reader is dead raises SIGPIPE by default, which would end this test
// program. Getting through the calls below is the proof that it does not.
TEST(NameScoutClientTool, ADeadToolEndsTheFirstBrowseAndRaisesNoSignal) {
  NameScoutClient client(NAMESCOUT_SCRIPTED);
  ASSERT_TRUE(client.HasPipe());
  ASSERT_EQ(client.Open(0x08, nullptr, nullptr), 0);
  ASSERT_EQ(::kill(client.ToolPid(), SIGKILL), 0);
  // A live tool would still answer 0 this soon after Open.
  EXPECT_EQ(client.IsFirstBrowsing(), 1);
  EXPECT_EQ(client.SetIPv4only(), -1);
  EXPECT_TRUE(client.GetList().isNull());
}

TEST(NameScoutClientTool, BrowseWithoutCallback) {
  NameScoutClient client(NAMESCOUT_SCRIPTED);
  ASSERT_EQ(client.Open(kDNSSDTypeIPP | kDNSSDTypeRaw, nullptr, nullptr), 0);
  Value list;
  // Printers turn up one after another, so the list is asked for again until both are there.
  ASSERT_TRUE(WaitFor([&] {
    list = client.GetList();
    return list.size() == 2;
  }));
  EXPECT_EQ(client.IsFirstBrowsing(), 0);  // its first 5 s
  client.Close();
}

// Notifications and replies reach the client together; each ping must still get its own reply and
// not a notification.
TEST(NameScoutClientTool, CallbackModeNotifiesBetweenReplies) {
  NameScoutClient client(NAMESCOUT_SCRIPTED);
  CallbackLog log;
  ASSERT_EQ(client.Open(kDNSSDTypeAll, &CallbackLog::Record, &log), 0);
  ASSERT_TRUE(WaitFor([&] {
    int32_t result = -1;
    std::vector<uint8_t> payload;
    // Replies keep coming in order while notifications arrive.
    EXPECT_EQ(client.Transaction(kNameScoutPing, {}, &result, &payload), 0);
    EXPECT_EQ(payload, (std::vector<uint8_t>{0, 0, 0, 1}));
    return log.Count(kDNSSDServiceAdded) == 4;
  }));
  // Exactly one event per name: a service announced twice would fail here even if the total came
  // to 4.
  for (const char* name : {"Office", "Büro", "Shared", "Scan"}) EXPECT_EQ(log.Count(kDNSSDServiceAdded, name), 1u);
  EXPECT_EQ(client.GetList().size(), 4u);
  client.Close();
}

TEST(NameScoutClientTool, ResolvesAndReverseLookup) {
  {
    // Each block has its own client, whose tool ends with the block. None of them calls Open, so
    // resolving needs no browse.
    NameScoutClient client(NAMESCOUT_SCRIPTED);
    const Value r = client.ResolveService(Value::string("Büro._pdl-datastream._tcp.local."), kDNSSDTypeRaw, 2000);
    EXPECT_EQ(r.get("Product").str(), "PX-2");
  }
  {
    NameScoutClient client(NAMESCOUT_SCRIPTED);
    ASSERT_EQ(client.StartResolveService(Value::string("Office._ipp._tcp.local."), kDNSSDTypeIPP, 300), 0);
    Value array;
    // StartResolveService does not hand over the result; it is polled for, and 1 means the array
    // has been filled.
    ASSERT_TRUE(WaitFor([&] { return client.CreateResolveArray(&array) == 1; }));
    ASSERT_EQ(array.size(), 1u);
    EXPECT_EQ(array.at(0).get("Product").str(), "PX-1");
    EXPECT_EQ(client.StopResolveService(), 0);
  }
  {
    NameScoutClient client(NAMESCOUT_SCRIPTED);
    Value ips = Value::array();
    ips.append(Value::string("192.0.2.12"));
    EXPECT_EQ(client.ReverseBonjourName(ips, Value::string("px3"), kDNSSDTypeUSBSharing, 2000).get("Name").str(),
              "Shared");
    // With no addresses and no name there is nothing to look up, and the answer is null.
    EXPECT_TRUE(client.ReverseBonjourName(Value::array(), Value(), kDNSSDTypeUSBSharing, 2000).isNull());
  }
}

TEST(NameScoutClientTool, AListTooBigForAPacketLeavesTheStreamInStep) {
  ::setenv("NAMESCOUT_TEST_PRINTERS", "400", 1);
  // The child takes its environment when it starts, so the variable has to be set only while the
  // constructor runs.
  NameScoutClient client(NAMESCOUT_SCRIPTED);
  ::unsetenv("NAMESCOUT_TEST_PRINTERS");
  ASSERT_EQ(client.Open(kDNSSDTypeIPP, nullptr, nullptr), 0);
  int32_t result = 0;
  std::vector<uint8_t> payload;
  // Early lists may still fit. The wait ends when the exchange itself works (0) but the tool
  // refuses the list (-1).
  ASSERT_TRUE(WaitFor([&] {
    return client.Transaction(kNameScoutGetList, {}, &result, &payload) == 0 && result == -1;
  }));
  EXPECT_TRUE(payload.empty());
  // If part of the big list had been written, this ping would read those bytes instead of its
  // reply.
  EXPECT_EQ(client.Transaction(kNameScoutPing, {}, &result, &payload), 0);
  EXPECT_EQ(payload, (std::vector<uint8_t>{0, 0, 0, 1}));
  client.Close();
}

}  // namespace

namespace {

TEST(NameScoutClientTool, UnknownNotificationsAndOtherRepliesAreSkipped) {
  NameScoutClient client(NAMESCOUT_ODD);
  CallbackLog log;
  ASSERT_EQ(client.Open(kDNSSDTypeIPP, &CallbackLog::Record, &log), 0);
  // Several rounds, because a stray reply left over from one would be taken for the answer in the
  // next.
  for (int i = 0; i < 3; ++i) {
    int32_t result = -1;
    std::vector<uint8_t> payload;
    ASSERT_EQ(client.Transaction(kNameScoutPing, {}, &result, &payload), 0);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(payload, (std::vector<uint8_t>{0, 0, 0, 7}));
  }
  // The log is filled from the callback, so its events are read under its mutex.
  std::lock_guard<std::mutex> lock(log.mutex);
  EXPECT_TRUE(log.events.empty());
}

// The same odd tool without a callback: here too a reply meant for something else must not be
// handed to the ping.
TEST(NameScoutClientTool, WithoutCallbackOnlyTheRequestsReplyAnswersIt) {
  NameScoutClient client(NAMESCOUT_ODD);
  ASSERT_EQ(client.Open(kDNSSDTypeIPP, nullptr, nullptr), 0);
  for (int i = 0; i < 3; ++i) {
    int32_t result = -1;
    std::vector<uint8_t> payload;
    ASSERT_EQ(client.Transaction(kNameScoutPing, {}, &result, &payload), 0);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(payload, (std::vector<uint8_t>{0, 0, 0, 7}));
  }
}

// A reply header out of bounds ends the exchange, says why once, and leaves the pipe
// cancelled rather than read from the middle of a packet.
TEST(NameScoutClientTool, AnOutOfBoundsReplyIsLoggedOnceAndEndsThePipe) {
  ::setenv("OV_NAMESCOUT_ODD_OVERSIZED", "1", 1);
  NameScoutClient client(NAMESCOUT_ODD);
  ::unsetenv("OV_NAMESCOUT_ODD_OVERSIZED");
  // The capture starts before Open, because the message is logged while Open waits for its reply.
  plat::startLogCapture();
  EXPECT_EQ(client.Open(kDNSSDTypeIPP, nullptr, nullptr), -1);
  const auto lines = plat::stopLogCapture();
  size_t said = 0;
  // Each matching line adds 1, so the sum tells a single message from a repeated one.
  for (const auto& l : lines) said += l.find("namescout: payload length 65525 above 65524") != std::string::npos;
  EXPECT_EQ(said, 1u) << testing::PrintToString(lines);
  int32_t result = 0;
  // After a bad length nobody knows where the next packet begins, so later requests fail instead
  // of reading on.
  EXPECT_EQ(client.Transaction(kNameScoutPing, {}, &result, nullptr), -1);
}

TEST(NameScoutClientTool, DroppingTheClientMidBrowseEndsTheTool) {
  pid_t tool = -1;
  CallbackLog log;  // outlives the client's reader
  {
    auto client = std::make_unique<NameScoutClient>(NAMESCOUT_SCRIPTED);
    ASSERT_EQ(client->Open(kDNSSDTypeAll, &CallbackLog::Record, &log), 0);
    // The pid is kept outside the block because the client that knows it is gone when it is
    // checked.
    tool = client->ToolPid();
    // Waits for a first event so that the client is dropped while notifications are really coming
    // in.
    WaitFor([&] { return log.Count(kDNSSDServiceAdded) > 0; });
  }
  // The destructor waited for it: the process is gone, not a zombie of ours.
  EXPECT_EQ(::kill(tool, 0), -1);
}

}  // namespace
