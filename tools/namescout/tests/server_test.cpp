// The namescout command table, in process: each command's action, result and payload, the
// echoed command word, malformed payloads, oversized replies and the notifications.
#include "namescout/server.h"

#include <gtest/gtest.h>

#include <thread>

#include "fake_service.h"
#include "ioplex/cf_helpers.h"

using plat::Value;

namespace {

// Takes the place of standard output: Write is the server's writer and appends encoded packets to
// one byte stream, with the Wire itself as context. Packets decodes that stream again, so the
// tests check what a client would read.
struct Wire {
  std::mutex mutex;
  std::vector<uint8_t> bytes;
  static void Write(void* context, _DNSHelperPacketHeader* header, char* payload) {
    auto* self = static_cast<Wire*>(context);
    uint8_t head[kDNSHelperPacketHeaderSize];
    EncodeDNSHelperHeader(*header, head);
    std::lock_guard<std::mutex> lock(self->mutex);
    self->bytes.insert(self->bytes.end(), head, head + sizeof head);
    if (payload && header->length > 0) self->bytes.insert(self->bytes.end(), payload, payload + header->length);
  }
  std::vector<_DNSHelperPacket> Packets() {
    std::lock_guard<std::mutex> lock(mutex);
    // A new reader on each call starts from the first byte, so the result holds every packet since
    // the test began, not just the new ones.
    DNSHelperPacketReader reader;
    reader.Feed(bytes);
    std::vector<_DNSHelperPacket> out;
    _DNSHelperPacket p;
    while (reader.Next(&p) == DNSHelperPacketReader::Status::Packet) out.push_back(p);
    // Once the packets are used up the reader must ask for more input; any other status fails the
    // test.
    EXPECT_EQ(reader.Next(&p), DNSHelperPacketReader::Status::NeedMore) << "trailing bytes";
    return out;
  }
};

// A small service record, with just enough in it to be written as a property list and recognised
// by its name.
Value Dict(const char* name) {
  Value d = Value::dictionary();
  d.set("Name", Value::string(name));
  d.set("Type", Value::string("_ipp._tcp."));
  return d;
}

class NameScoutServerTest : public ::testing::Test {
 protected:
  NameScoutServerTest() {
    auto fake = std::make_unique<FakeService>();
    // The raw pointer is taken before ownership moves to the server, and is valid as long as the
    // server lives. The server is declared last and so destroyed first, while the wire it writes
    // to still exists.
    fake_ = fake.get();
    server_ = std::make_unique<NameScoutServer>(&Wire::Write, &wire_, std::move(fake));
  }
  // Runs one command and returns its reply. Comparing the packet count before and after catches
  // both a missing reply and a second one. It takes the last packet, so it suits tests where no
  // notification arrives at the same time.
  _DNSHelperPacket Do(uint32_t command, std::vector<uint8_t> payload = {}) {
    const size_t before = wire_.Packets().size();
    _DNSHelperPacketHeader h{0, command, static_cast<uint32_t>(payload.size())};
    server_->DoCommand(&h, payload.empty() ? nullptr : reinterpret_cast<char*>(payload.data()));
    auto packets = wire_.Packets();
    EXPECT_EQ(packets.size(), before + 1) << "exactly one reply";
    return packets.back();
  }
  Wire wire_;
  FakeService* fake_;
  std::unique_ptr<NameScoutServer> server_;
};

// Commands are given as plain numbers, which pins the wire values and not just the constants. The
// last three rows, 0, 13 and 0xDEADBEEF, lie outside the table and must be answered with -1
// without touching the service.
TEST_F(NameScoutServerTest, EachCommandIsAnsweredOnceWithItsCommandWord) {
  fake_->list = Value::array();
  fake_->list.append(Dict("A"));
  fake_->resolved = Dict("R");
  fake_->collected = Value::array();
  fake_->collected.append(Dict("C"));
  // A result other than 0 that is still a success: command 8 must pass the 1 on and keep its
  // payload.
  fake_->collectResult = 1;
  fake_->openResult = 0;
  fake_->firstBrowsing = 1;
  Value ips = Value::array();
  ips.append(Value::string("192.0.2.1"));
  struct Case {
    uint32_t command;
    std::vector<uint8_t> payload;
    int32_t result;
    const char* call;  // what the service was asked, nullptr: nothing
    bool hasPayload;
  } cases[] = {
      {1, {}, 0, nullptr, true},
      {2, BuildNameScoutIntegers({0x08}), 0, "Open", false},
      {3, {}, 0, "Close", false},
      {4, {}, 0, "GetList", true},
      {5, BuildNameScoutNameRequest(0x08, 700, "R._ipp._tcp.local."), 0, "ResolveService", true},
      {6, BuildNameScoutNameRequest(0x08, 700, "R._ipp._tcp.local."), 0, "StartResolveService", false},
      {7, {}, 0, "StopResolveService", false},
      {8, {}, 1, "CreateResolveArray", true},
      {9, {}, 0, "IsFirstBrowsing", false},
      {10, {}, 0, "SetIPv4only", false},
      {11, BuildNameScoutReverseRequest(0x02, 900, ips, Value::string("q")), 0, "ReverseBonjourName", true},
      {12, BuildNameScoutIntegers({0x3F, 1}), 0, "Open", false},
      {0, {}, -1, nullptr, false},
      {13, {}, -1, nullptr, false},
      {0xDEADBEEF, {}, -1, nullptr, false},
  };
  for (auto& c : cases) {
    // Taken before the command, so that the checks below see only what this row caused. A row
    // without an expected call requires the count to stay the same.
    const size_t calls = fake_->calls.size();
    const _DNSHelperPacket reply = Do(c.command, c.payload);
    EXPECT_EQ(reply.header.command, c.command);
    EXPECT_EQ(reply.header.result, c.result) << c.command;
    EXPECT_EQ(!reply.payload.empty(), c.hasPayload) << c.command;
    if (c.call) {
      ASSERT_EQ(fake_->calls.size(), calls + 1) << c.command;
      EXPECT_EQ(fake_->calls.back(), c.call);
    } else {
      EXPECT_EQ(fake_->calls.size(), calls) << c.command;
    }
  }
}

TEST_F(NameScoutServerTest, PayloadsAndArguments) {
  // The integer travels with its most significant byte first.
  EXPECT_EQ(Do(1).payload, (std::vector<uint8_t>{0, 0, 0, 1}));

  fake_->resolved = Dict("Büro");
  // A name outside ASCII is checked both ways: in the request as it reaches the service, and in
  // the XML reply after parsing it back.
  const _DNSHelperPacket r = Do(5, BuildNameScoutNameRequest(0x04, 1234, "Büro._pdl-datastream._tcp.local."));
  EXPECT_EQ(fake_->lastName, "Büro._pdl-datastream._tcp.local.");
  EXPECT_EQ(fake_->lastFlags, 0x04);
  EXPECT_EQ(fake_->lastTimeout, 1234);
  EXPECT_EQ(CreatePropertyListWithData(Value::data(r.payload), plat::Mutability::Immutable).get("Name").str(), "Büro");

  Value ips = Value::array();
  ips.append(Value::string("192.0.2.1"));
  // A null queue name must still be null when it reaches the service, not an empty string or an
  // error.
  Do(11, BuildNameScoutReverseRequest(0x01, 50, ips, Value()));
  EXPECT_TRUE(fake_->lastAddresses == ips);
  EXPECT_TRUE(fake_->lastQueue.isNull());

  // The first-browse answer is inverted on the wire.
  fake_->firstBrowsing = 0;
  EXPECT_EQ(Do(9).header.result, 1);

  // No service results: -1 without payload; an empty list: 0 without payload.
  fake_->resolved = {};
  EXPECT_EQ(Do(5, BuildNameScoutNameRequest(0x08, 0, "X._ipp._tcp.local.")).header.result, -1);
  fake_->list = Value::array();
  const _DNSHelperPacket empty = Do(4);
  EXPECT_EQ(empty.header.result, 0);
  EXPECT_TRUE(empty.payload.empty());
}

// Parsing comes before the service call in DoCommand, so a payload that fails to parse must leave
// the call list as it was.
TEST_F(NameScoutServerTest, MalformedRequestsAnswerMinusOneWithoutCallingTheService) {
  // Two whole integers, then a name of two letters without the zero byte that should close it.
  const std::vector<uint8_t> noZero = {0, 0, 0, 8, 0, 0, 0, 0, 'A', 'B'};
  // One integer, where command 12 reads two and command 5 also needs a name.
  const std::vector<uint8_t> shortInts = {0, 0, 0, 8};
  // In a reverse request the third integer is the length of the property list that follows. Here
  // it announces 100 bytes and none come.
  std::vector<uint8_t> plistTooLong = BuildNameScoutIntegers({1, 0, 100});
  // A negative length must be refused before it can be taken as a huge unsigned size.
  std::vector<uint8_t> plistNegative = BuildNameScoutIntegers({1, 0, -1});
  // A length of 0 matches the payload but leaves no dictionary to read.
  std::vector<uint8_t> notDict = BuildNameScoutIntegers({1, 0, 0});
  Value noArray = Value::dictionary();
  noArray.set("rp", Value::string("q"));
  const Value xml = CreateDataWithPropertyList(noArray);
  // This one has a correct length and a readable dictionary, so it gets past the earlier checks
  // and fails only because the addresses are absent.
  std::vector<uint8_t> missingArray = BuildNameScoutIntegers({1, 0, static_cast<int32_t>(xml.size())});
  missingArray.insert(missingArray.end(), xml.bytes().begin(), xml.bytes().end());
  struct Case {
    uint32_t command;
    std::vector<uint8_t> payload;
  } cases[] = {{2, {}}, {5, noZero}, {5, shortInts}, {6, noZero}, {11, plistTooLong},
               {11, plistNegative}, {11, notDict}, {11, missingArray}, {12, shortInts}};
  for (auto& c : cases) {
    const size_t calls = fake_->calls.size();
    const _DNSHelperPacket reply = Do(c.command, c.payload);
    EXPECT_EQ(reply.header.result, -1) << c.command;
    EXPECT_TRUE(reply.payload.empty());
    EXPECT_EQ(fake_->calls.size(), calls) << c.command;
  }
}

TEST_F(NameScoutServerTest, AReplyTooBigForAPacketIsRefused) {
  fake_->list = Value::array();
  // Each entry has at least 34 characters of keys and values: 8 for the two keys, 16 or more for
  // the name and 10 for the type. That makes over 68000 bytes for 2000 entries even before the XML
  // tags.
  for (int i = 0; i < 2000; ++i) fake_->list.append(Dict(("Printer number " + std::to_string(i)).c_str()));
  const _DNSHelperPacket reply = Do(4);
  // The list was not empty, so the missing bytes must show as a failure and not as an empty list.
  EXPECT_EQ(reply.header.result, -1);
  EXPECT_TRUE(reply.payload.empty());
}

TEST_F(NameScoutServerTest, NotificationsGoOutWholeBetweenReplies) {
  // The second integer, 1, asks for notifications, so the fake receives the server's callback and
  // context.
  Do(12, BuildNameScoutIntegers({0x08, 1}));
  ASSERT_NE(fake_->callback, nullptr);
  // A browse worker notifies while the main loop answers pings.
  std::thread worker([&] {
    // Kinds 1 to 4 take turns, which gives 50 of each in 200 rounds.
    for (int i = 0; i < 200; ++i) fake_->callback(fake_->context, Dict("N"), 1 + i % 4);
  });
  // Calls DoCommand directly, because Do expects exactly one new packet and the worker adds its
  // own in between.
  for (int i = 0; i < 200; ++i) {
    _DNSHelperPacketHeader h{0, 1, 0};
    server_->DoCommand(&h, nullptr);
  }
  // The worker must be done before the packets are counted, or late notifications would be missed.
  worker.join();
  size_t pings = 0, notes[4] = {};
  for (const auto& p : wire_.Packets()) {
    if (p.header.command == 1) {
      ++pings;
      EXPECT_EQ(p.payload, (std::vector<uint8_t>{0, 0, 0, 1}));
    } else if (p.header.command >= 1001 && p.header.command <= 1003) {
      // Commands 1001 to 1003 fill the first three slots. A 1004 would fall through to the failure
      // below.
      ++notes[p.header.command - 1001];
      EXPECT_EQ(CreatePropertyListWithData(Value::data(p.payload), plat::Mutability::Immutable).get("Name").str(), "N");
    } else if (p.header.command != 12) {
      ADD_FAILURE() << "unexpected packet " << p.header.command;
    }
  }
  EXPECT_EQ(pings, 200u);
  EXPECT_EQ(notes[0], 50u);
  EXPECT_EQ(notes[1], 50u);
  EXPECT_EQ(notes[2], 50u);  // kind 4 is never sent
}

}  // namespace

namespace {

// The list goes out as one property list: an entry that cannot be written is left out, the
// others still go.
TEST_F(NameScoutServerTest, AnUnwritableEntryIsLeftOutOfTheList) {
  fake_->list = Value::array();
  fake_->list.append(Dict("Office"));
  // The control character 1 is not allowed in XML text, so this entry alone cannot be written. It
  // stands in the middle to show that entries on both sides survive.
  fake_->list.append(Dict("Bad\x01"));
  fake_->list.append(Dict("Desk"));
  const _DNSHelperPacket reply = Do(4);
  EXPECT_EQ(reply.header.result, 0);
  const Value list = CreatePropertyListWithData(Value::data(reply.payload), plat::Mutability::Immutable);
  // Two of the three remain, in their original order, and the reply still counts as a success.
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list.at(0).get("Name").str(), "Office");
  EXPECT_EQ(list.at(1).get("Name").str(), "Desk");
}

}  // namespace
