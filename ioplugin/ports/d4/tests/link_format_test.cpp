// The packet format: every command and reply against its bytes, the header and credit
// fields, the stream reader and the bad inputs it must refuse without losing bytes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ioplex/d4/link_format.h"

using namespace d4;
using Bytes = std::vector<uint8_t>;

namespace {

// Checks the packet format in both directions against literal bytes, then the stream reader that
// cuts received bytes into packets. Rows pairs each transaction with its expected bytes, T makes a
// Transaction with only the command set, and Same compares the decoded fields. Where a
// PacketReader test is about later packets, it first appends and takes kAnswer, because a new
// reader discards what it gets until it has found a first reply. Take hands out one packet per
// call, and NeedMore when none is complete.
struct Row {
  const char* what;
  Transaction t;
  Bytes bytes;
};

Transaction T(uint8_t command) {
  Transaction t;
  t.command = command;
  return t;
}

std::vector<Row> Rows() {
  std::vector<Row> rows;
  auto add = [&](const char* what, Transaction t, Bytes b) { rows.push_back({what, std::move(t), std::move(b)}); };
  Transaction t;

  t = T(kInit); t.revision = 0x10;
  // Six header bytes lead: psid, ssid, the total length high byte first, credit and control. The
  // length of 8 is these 6 plus the command and the revision.
  add("Init", t, {0, 0, 0, 8, 1, 0, 0x00, 0x10});
  // The replies 0x80 to 0x89 in this table are the request's command plus 0x80, with the result
  // byte next.
  t = T(0x80); t.result = 0; t.revision = 0x10;
  add("Init reply", t, {0, 0, 0, 9, 1, 0, 0x80, 0x00, 0x10});
  t = T(kOpenChannel); t.psid = t.ssid = 0x40; t.hostToPrinter = 0xFFFF; t.printerToHost = 4102;
  // No field set here supplies the last four bytes, but the length counts them: 6 + 1 + 2 + 2 + 2
  // + 4 = 17.
  add("OpenChannel", t, {0, 0, 0, 17, 1, 0, 0x01, 0x40, 0x40, 0xFF, 0xFF, 0x10, 0x06, 0, 0, 0, 0});
  t = T(0x81); t.result = 4; t.psid = t.ssid = 0x40; t.hostToPrinter = 0x1006; t.printerToHost = 0x0200; t.credit = 0x0102;
  add("OpenChannel reply", t, {0, 0, 0, 16, 1, 0, 0x81, 0x04, 0x40, 0x40, 0x10, 0x06, 0x02, 0x00, 0x01, 0x02});
  t = T(kCloseChannel); t.psid = t.ssid = 2;
  add("CloseChannel", t, {0, 0, 0, 10, 1, 0, 0x02, 0x02, 0x02, 0x00});
  t = T(0x82); t.result = 8; t.psid = t.ssid = 2;
  add("CloseChannel reply", t, {0, 0, 0, 10, 1, 0, 0x82, 0x08, 0x02, 0x02});
  t = T(kCredit); t.psid = t.ssid = 3; t.credit = 0xABCD;
  add("Credit", t, {0, 0, 0, 11, 1, 0, 0x03, 0x03, 0x03, 0xAB, 0xCD});
  t = T(0x83); t.result = 7; t.psid = t.ssid = 3;
  add("Credit reply", t, {0, 0, 0, 10, 1, 0, 0x83, 0x07, 0x03, 0x03});
  t = T(kCreditRequest); t.psid = t.ssid = 5;
  // The four FF bytes match no field set in t, so the encoder supplies them, and the decoder must
  // accept them without changing a field that Same compares.
  add("CreditRequest", t, {0, 0, 0, 13, 1, 0, 0x04, 0x05, 0x05, 0xFF, 0xFF, 0xFF, 0xFF});
  t = T(0x84); t.psid = t.ssid = 5; t.credit = 0x0203;
  add("CreditRequest reply", t, {0, 0, 0, 12, 1, 0, 0x84, 0x00, 0x05, 0x05, 0x02, 0x03});
  add("Exit", T(kExit), {0, 0, 0, 7, 1, 0, 0x08});
  t = T(0x88);
  add("Exit reply", t, {0, 0, 0, 8, 1, 0, 0x88, 0x00});
  t = T(kGetSocketID); t.name = "ORVEK-MIB";
  // The name runs to the end of the packet, with no length or terminator of its own: 7 + 9 = 16.
  add("GetSocketID", t, {0, 0, 0, 16, 1, 0, 0x09, 'O', 'R', 'V', 'E', 'K', '-', 'M', 'I', 'B'});
  t = T(0x89); t.socketId = 0x11; t.name = "ORVEK-MIB";
  add("GetSocketID reply", t, {0, 0, 0, 18, 1, 0, 0x89, 0x00, 0x11, 'O', 'R', 'V', 'E', 'K', '-', 'M', 'I', 'B'});
  t = T(kError); t.socketId = 0x21; t.errorCode = 0x0102;
  add("Error", t, {0, 0, 0, 10, 1, 0, 0x7F, 0x21, 0x01, 0x02});
  t = T(kEnterPacketModeReply);
  add("packet-mode answer", t, {0, 0, 0, 8, 1, 0, 0xC5, 0x00});
  return rows;
}

bool Same(const Transaction& a, const Transaction& b) {
  // A field that its packet does not carry must still have its default after decoding, or the
  // comparison fails.
  return a.command == b.command && a.result == b.result && a.revision == b.revision && a.psid == b.psid &&
         a.ssid == b.ssid && a.socketId == b.socketId && a.hostToPrinter == b.hostToPrinter &&
         a.printerToHost == b.printerToHost && a.credit == b.credit && a.errorCode == b.errorCode && a.name == b.name;
}

}  // namespace

TEST(D4LinkFormat, EveryCommandAndReplyEncodesAndDecodesToItsBytes) {
  for (const Row& row : Rows()) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(EncodeTransaction(row.t), row.bytes);
    Transaction back;
    std::string error;
    // Decodes the literal bytes, not the encoder's output, so a mistake made alike in both
    // directions still shows.
    ASSERT_TRUE(DecodeTransaction(row.bytes, &back, &error)) << error;
    EXPECT_TRUE(Same(back, row.t));
  }
}

TEST(D4LinkFormat, HeaderAndCreditFields) {
  const Bytes payload = {1, 2, 3};
  const Bytes p = EncodeDataPacket(0x40, payload, true, 0x07);
  // Length 9 is the 6 header bytes plus 3 of payload, and the one channel number fills both socket
  // bytes.
  EXPECT_EQ(p, (Bytes{0x40, 0x40, 0x00, 0x09, 0x07, 0x01, 1, 2, 3}));
  const PacketHeader h = ReadHeader(p.data());
  EXPECT_EQ(h.psid, 0x40);
  EXPECT_EQ(h.ssid, 0x40);
  EXPECT_EQ(h.length, 9);
  EXPECT_EQ(h.credit, 7);
  EXPECT_EQ(h.control, kEndOfMessage);
  // A transaction grants its credit byte; the host's own always carry 1.
  EXPECT_EQ(EncodeTransaction(T(kExit), 2)[4], 2);
  EXPECT_EQ(EncodeDataPacket(2, {}, false), (Bytes{2, 2, 0, 6, 0, 0}));
  EXPECT_EQ(kEnterPacketModeCommand.size(), 27u);
  const PacketHeader e = ReadHeader(kEnterPacketModeCommand.data());
  EXPECT_EQ(e.length, 27);
  EXPECT_EQ(e.credit, 1);
  EXPECT_EQ(e.control, 0x40);
}

TEST(D4LinkFormat, BadTransactionsAreRefusedWithAReason) {
  struct Bad {
    const char* what;
    Bytes bytes;
  };
  // The length field must equal the byte count exactly: 9 over 8 bytes and 8 over 9 bytes are both
  // refused. The short Init reply has a matching length of 8 but lacks its revision byte.
  const Bad bad[] = {
      {"truncated header", {0, 0, 0}},
      {"no command byte", {0, 0, 0, 6, 1, 0}},
      {"length field beyond the bytes", {0, 0, 0, 9, 1, 0, 0x80, 0x00}},
      {"length field short of the bytes", {0, 0, 0, 8, 1, 0, 0x80, 0x00, 0x10}},
      {"Init reply one byte short", {0, 0, 0, 8, 1, 0, 0x80, 0x00}},
      {"unknown command", {0, 0, 0, 7, 1, 0, 0x05}},
      {"not on socket 0", {2, 2, 0, 8, 1, 0, 0x88, 0x00}},
      {"GetSocketID reply without socket byte", {0, 0, 0, 8, 1, 0, 0x89, 0x00}},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.what);
    Transaction t;
    t.command = 0x55;
    std::string error;
    EXPECT_FALSE(DecodeTransaction(b.bytes, &t, &error));
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(t.command, 0x55);  // untouched on failure
  }
  Transaction named = T(kGetSocketID);
  // Forty characters still encode and 41 do not: the longer name gives an empty result, the
  // shorter one 6 + 1 + 40 = 47 bytes.
  named.name = std::string(41, 'A');
  EXPECT_TRUE(EncodeTransaction(named).empty());
  named.name.pop_back();
  EXPECT_EQ(EncodeTransaction(named).size(), 47u);
}

TEST(D4LinkFormat, RepliesAreCheckedAgainstTheWaitingCommand) {
  struct Case {
    uint8_t awaited;
    uint8_t reply;
    uint8_t result;
    ReplyVerdict verdict;
  };
  // What a result means depends on the command: 4 asks for a retry on OpenChannel but fails
  // CloseChannel, and 8 fails OpenChannel but counts as success for CloseChannel. A reply to
  // another command, such as 0x84 while kCredit waits, is Unexpected even with result 0.
  const Case cases[] = {
      {kInit, 0x80, 0, ReplyVerdict::Accepted},
      {kInit, 0x80, 1, ReplyVerdict::Failed},
      {kOpenChannel, 0x81, 4, ReplyVerdict::RetryLater},
      {kOpenChannel, 0x81, 8, ReplyVerdict::Failed},
      {kCloseChannel, 0x82, 8, ReplyVerdict::Accepted},
      {kCloseChannel, 0x82, 4, ReplyVerdict::Failed},
      {kEnterPacketMode, 0xC5, 0, ReplyVerdict::Accepted},
      {kCredit, 0x84, 0, ReplyVerdict::Unexpected},
      {kNoCommand, 0x88, 0, ReplyVerdict::Unexpected},  // reply without request
  };
  for (const Case& c : cases) {
    Transaction r = T(c.reply);
    r.result = c.result;
    std::string error;
    EXPECT_EQ(CheckReply(c.awaited, r, &error), c.verdict) << int(c.awaited) << " " << int(c.reply);
    if (c.verdict == ReplyVerdict::Unexpected) {
      EXPECT_FALSE(error.empty());
    }
  }
}

namespace {
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
const Bytes kAnswer = {0, 0, 0, 8, 1, 0, 0xC5, 0};
}  // namespace

TEST(D4PacketReader, StatusTextBeforeTheAnswerIsDiscarded) {
  PacketReader r;
  const std::string text = "@BDC ST2\r\nST:01;";
  Bytes in(text.begin(), text.end());
  in.insert(in.end(), kAnswer.begin(), kAnswer.end());
  ASSERT_TRUE(r.Append(in));
  Packet p;
  ASSERT_EQ(r.Take(&p), PacketReader::Next::Packet);
  EXPECT_EQ(p.bytes, kAnswer);
  EXPECT_EQ(r.Take(&p), PacketReader::Next::NeedMore);
  EXPECT_EQ(r.Buffered(), 0u);
}

TEST(D4PacketReader, FirstReplySplitAcrossReadsAndAnErrorPacketFirst) {
  PacketReader r;
  ASSERT_TRUE(r.Append(Bytes{'x', 'y', 'z', 0, 0, 0, 8, 1}));
  EXPECT_FALSE(r.FirstReplySeen());
  // At most 9 bytes are held while searching, one fewer than the 10-byte error packet below, the
  // longer of the two first replies.
  EXPECT_LE(r.Buffered(), 9u);
  ASSERT_TRUE(r.Append(Bytes{0, 0xC5, 0}));
  Packet p;
  ASSERT_EQ(r.Take(&p), PacketReader::Next::Packet);
  EXPECT_EQ(p.bytes, kAnswer);

  PacketReader e;
  const Bytes error = {0, 0, 0, 10, 1, 0, 0x7F, 0, 0, 0};
  ASSERT_TRUE(e.Append(Cat({Bytes(100, 0x41), error})));
  // An Error packet ends the search just as the answer does, and the 100 bytes of text before it
  // are dropped.
  ASSERT_EQ(e.Take(&p), PacketReader::Next::Packet);
  EXPECT_EQ(p.bytes, error);
}

TEST(D4PacketReader, SplitPacketsAreJoinedByteExact) {
  PacketReader r;
  Bytes payload(3000);
  // A step of 7 repeats only after 256 bytes, so lost or swapped slices change the payload.
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 7);
  const Bytes data = EncodeDataPacket(0x40, payload, true);
  const Bytes credit = EncodeTransaction([] { Transaction t; t.command = kCredit; t.psid = t.ssid = 0x40; t.credit = 1; return t; }());
  // The answer comes alone, as the printer sends nothing else before Init.
  ASSERT_TRUE(r.Append(kAnswer));
  const Bytes stream = Cat({data, credit});
  Packet p;
  std::vector<Packet> got;
  ASSERT_EQ(r.Take(&p), PacketReader::Next::Packet);
  got.push_back(p);
  // Odd slice sizes cut headers and payloads at every kind of place.
  for (size_t at = 0; at < stream.size();) {
    // The slices come to 1, 98, 777, 486, 971, 583 and 101 bytes of 3017. The first leaves a lone
    // byte, which a default reader must keep. The last ends the 3006-byte data packet and brings
    // the 11-byte credit packet whole, hence the loop around Take.
    const size_t n = std::min<size_t>(stream.size() - at, 1 + (at % 13) * 97);
    ASSERT_TRUE(r.Append(std::span<const uint8_t>(stream).subspan(at, n)));
    at += n;
    while (r.Take(&p) == PacketReader::Next::Packet) got.push_back(p);
  }
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[1].header.psid, 0x40);
  EXPECT_EQ(Bytes(got[1].payload().begin(), got[1].payload().end()), payload);
  EXPECT_EQ(got[2].bytes, credit);
  EXPECT_EQ(r.Buffered(), 0u);
}

TEST(D4PacketReader, BadStreamsFailOrWaitWithoutLosingBytes) {
  struct Case {
    const char* what;
    Bytes after;  // what follows the packet-mode answer
    PacketReader::Next next;
    size_t kept;  // bytes still held afterwards
  };
  // A length under the 6 header bytes is an error, and so is 0x0101 = 257 on socket 0, at once,
  // although only 7 bytes are there. A length that is merely not reached yet, 10 with 8 held,
  // waits.
  const Case cases[] = {
      {"truncated header: kept for the next read", {0x40, 0x40, 0x00}, PacketReader::Next::NeedMore, 3},
      {"length beyond the bytes: kept whole", {0x40, 0x40, 0x00, 0x0A, 0, 1, 'a', 'b'}, PacketReader::Next::NeedMore, 8},
      {"length field of 5", {0x40, 0x40, 0x00, 0x05, 0, 1, 'a'}, PacketReader::Next::Error, 7},
      {"length field of 0", {0x02, 0x02, 0x00, 0x00, 0, 0}, PacketReader::Next::Error, 6},
      {"transaction packet over 256 bytes", {0, 0, 0x01, 0x01, 1, 0, 0x80}, PacketReader::Next::Error, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PacketReader r;
    ASSERT_TRUE(r.Append(kAnswer));
    Packet p;
    ASSERT_EQ(r.Take(&p), PacketReader::Next::Packet);
    ASSERT_TRUE(r.Append(c.after));
    EXPECT_EQ(r.Take(&p), c.next);
    EXPECT_EQ(r.Buffered(), c.kept);
    if (c.next == PacketReader::Next::Error) {
      EXPECT_FALSE(r.Error().empty());
      EXPECT_FALSE(r.Append(Bytes{1}));  // stays failed until the next open
      r.Reset();
      EXPECT_FALSE(r.Failed());
    }
  }
}

TEST(D4PacketReader, LoneTrailingByteDroppedOnlyWhenAsked) {
  for (bool drop : {false, true}) {
    PacketReader r(drop);
    ASSERT_TRUE(r.Append(kAnswer));
    Packet p;
    ASSERT_EQ(r.Take(&p), PacketReader::Next::Packet);
    ASSERT_TRUE(r.Append(Bytes{0x40}));
    EXPECT_EQ(r.Take(&p), PacketReader::Next::NeedMore);
    EXPECT_EQ(r.Buffered(), drop ? 0u : 1u);
  }
}

TEST(D4PacketReader, AnswerFollowedByMoreBytesInOneReadIsNotTaken) {
  // Only the end of what was received is searched: the reply stands alone on the wire.
  PacketReader r;
  ASSERT_TRUE(r.Append(Cat({kAnswer, Bytes{0x40, 0x40, 0, 6, 0, 1}})));
  EXPECT_FALSE(r.FirstReplySeen());
  // Of the 14 bytes only the last 9 stay, so the answer has lost its first 5 bytes and cannot be
  // found later.
  EXPECT_EQ(r.Buffered(), 9u);
}

TEST(D4PacketReader, RefusesBytesBeyondItsCapacity) {
  PacketReader r;
  ASSERT_TRUE(r.Append(kAnswer));
  Packet p;
  ASSERT_EQ(r.Take(&p), PacketReader::Next::Packet);
  const Bytes big(PacketReader::kCapacity, 0x40);
  ASSERT_TRUE(r.Append(std::span<const uint8_t>(big).subspan(0, 10)));
  // Refused as a whole: the 10 bytes held plus a full capacity do not fit, and none of the new
  // ones is stored.
  EXPECT_FALSE(r.Append(big));
  EXPECT_EQ(r.Buffered(), 10u);
}
