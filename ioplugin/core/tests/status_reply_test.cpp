/*
 * Checks how printer status replies are decoded and how they are taken out of the data they arrive
 * in. Small helpers build text and binary frames, and tables compare the result with the expected
 * fields. AnalyzePrinterStatus gets one reply at the start of a buffer; AnalyzeReadDataAndStatus
 * searches a whole read, closes the gaps in the data and hands back the last reply. A reply cut
 * off at the end of a read is carried, and the caller must put those bytes in front of the next
 * read.
 */
#include "ioplex/status_reply.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

Bytes bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }
// The left side is taken by value, so appending changes a copy and the shared constants in the
// tables stay as they are.
Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A text frame is a 9-byte header, the fields and a closing form feed: "ST:04;" gives 9 + 6 + 1 =
// 16 bytes, the length the table expects.
Bytes text(const std::string& fields) { return bytes("@BDC ST\r\n" + fields + "\f"); }

// A binary reply from its fields (the 16-bit length is filled in).
Bytes binary(const Bytes& fields) {
  Bytes b = bytes("@BDC ST2\r\n");
  // The length goes low byte first and counts just the fields. Three field bytes therefore make a
  // frame of 10 + 2 + 3 = 15 bytes.
  b.push_back(static_cast<uint8_t>(fields.size() & 0xFF));
  b.push_back(static_cast<uint8_t>(fields.size() >> 8));
  return b + fields;
}

// The decoder gets a pointer without a length, so a reply is placed in a zero-filled buffer of the
// full size. A longer reply is cut to fit.
struct Buffer {
  uint8_t b[kStatusBufferSize] = {};
  explicit Buffer(const Bytes& reply) { std::memcpy(b, reply.data(), std::min(reply.size(), sizeof b)); }
};

// A comparable and printable copy of the result. An empty {} in the tables stands for all zeros,
// which is what a failed decode has to leave behind.
struct Flags {
  int64_t length;
  int busy, counter, cancel, jobName, warning, binary, status04;
};

Flags flagsOf(const PrinterStatusResult& r) {
  return {r.replyLength, r.busyOrError, r.counter, r.cancelState, r.jobNameMatch, r.warning, r.binaryForm, r.status04};
}

bool operator==(const Flags& a, const Flags& b) {
  return a.length == b.length && a.busy == b.busy && a.counter == b.counter && a.cancel == b.cancel &&
         a.jobName == b.jobName && a.warning == b.warning && a.binary == b.binary && a.status04 == b.status04;
}
std::ostream& operator<<(std::ostream& o, const Flags& f) {
  return o << "{len " << f.length << " busy " << f.busy << " counter " << f.counter << " cancel " << f.cancel
           << " job " << f.jobName << " warn " << f.warning << " bin " << f.binary << " 04 " << f.status04 << "}";
}

// The third byte is the name length plus one: 13 for the 12 characters of the name.
const Bytes kJobCancel = Bytes{'J', 'H', 13, 0, 0} + bytes("JOBNAME12345");  // third byte 13, name from index 5

TEST(StatusDecode, Table) {
  // Form 0 asks for a text reply, 1 for a binary one, and -1 accepts both. rewrite turns on the
  // changing of cancel values, and withCancel passes kJobCancel for the job name comparison.
  struct Case {
    const char* name;
    Bytes reply;
    int form, rewrite;
    bool withCancel;
    int rc;
    Flags flags;
  };
  // A binary field is a tag byte, a length byte and that many value bytes; here tag 0x01, length
  // 1, value 3.
  const Bytes st01 = {0x01, 0x01, 0x03};  // status: idle
  // The first flag is the whole frame length: the job name case has 12 bytes of header and length,
  // 3 of status and 2 + 12 of name, so 29. Cancel values 01, 81 and A1 give the states 1, 2 and 3.
  // With rewrite on, A1 becomes state 1 in text form, while in binary form it leaves the state as
  // it was unless the own job cancel is passed. A length of 245 fails because the frame would take
  // 257 bytes.
  const Case cases[] = {
      {"text ST:04", text("ST:04;"), 0, 0, false, 0, {16, 0, 0, 0, 0, 0, 0, 1}},
      {"text busy 00", text("ST:00;"), 0, 0, false, 0, {16, 1, 0, 0, 0, 0, 0, 0}},
      {"text error 05", text("ST:05;WR:0101;"), -1, 0, false, 0, {24, 1, 0, 0, 0, 1, 0, 0}},
      {"text idle 03", text("ST:03;"), 0, 0, false, 0, {16, 0, 0, 0, 0, 0, 0, 0}},
      {"text cancel 01", text("ST:02;CA:01;"), 0, 0, false, 0, {22, 0, 0, 1, 0, 0, 0, 0}},
      {"text cancel 81", text("ST:02;CA:81;"), 0, 0, false, 0, {22, 0, 0, 2, 0, 0, 0, 0}},
      {"text cancel A1", text("ST:00;CA:A1;"), 0, 0, false, 0, {22, 1, 0, 3, 0, 0, 0, 0}},
      {"text cancel A1 rewritten", text("ST:00;CA:A1;"), 0, 1, false, 0, {22, 1, 0, 1, 0, 0, 0, 0}},
      {"text counter 0000", text("ST:03;CC:0000;"), 0, 0, false, 0, {24, 0, 0, 0, 0, 0, 0, 0}},
      {"text counter 0012", text("ST:03;CC:0012;"), 0, 0, false, 0, {24, 0, 1, 0, 0, 0, 0, 0}},
      {"text without ST", text("WR:01;"), 0, 0, false, -1, {}},
      {"text without form feed", bytes("@BDC ST\r\nST:00;"), 0, 0, false, -1, {}},
      {"text too short after ST", bytes("ST:0"), 0, 0, false, -1, {}},
      {"binary status 04", binary(Bytes{0x01, 0x01, 0x04}), -1, 0, false, 0, {15, 0, 0, 0, 0, 0, 1, 1}},
      {"binary busy", binary(Bytes{0x01, 0x01, 0x00}), 1, 0, false, 0, {15, 1, 0, 0, 0, 0, 1, 0}},
      {"binary 0x18 value 2", binary(st01 + Bytes{0x18, 0x01, 0x02}), 1, 0, false, 0, {18, 1, 0, 0, 0, 0, 1, 0}},
      {"binary warning and unknown field", binary(st01 + Bytes{0x30, 0x02, 9, 9, 0x04, 0x00}), 1, 0, false, 0,
       {21, 0, 0, 0, 0, 1, 1, 0}},
      {"binary cancel 81", binary(st01 + Bytes{0x13, 0x01, 0x81}), 1, 0, false, 0, {18, 0, 0, 2, 0, 0, 1, 0}},
      {"binary cancel A1 rewritten leaves the state alone", binary(st01 + Bytes{0x13, 0x01, 0xA1}), 1, 1, false, 0,
       {18, 0, 0, 0, 0, 0, 1, 0}},
      {"binary plain cancel, then A1 rewritten: the state stays 1",
       binary(st01 + Bytes{0x13, 0x01, 0x01, 0x13, 0x01, 0xA1}), 1, 1, false, 0, {21, 0, 0, 1, 0, 0, 1, 0}},
      {"binary cancel A1, own job cancel keeps it", binary(st01 + Bytes{0x13, 0x01, 0xA1}), 1, 1, true, 0,
       {18, 0, 0, 3, 0, 0, 1, 0}},
      {"binary job name matches", binary(st01 + Bytes{0x19, 12} + bytes("JOBNAME12345")), 1, 0, true, 0,
       {29, 0, 0, 0, 1, 0, 1, 0}},
      {"binary job name differs", binary(st01 + Bytes{0x19, 12} + bytes("JOBNAME12346")), 1, 0, true, 0,
       {29, 0, 0, 0, 0, 0, 1, 0}},
      {"binary L = 2", binary(Bytes{0x01, 0x00}), 1, 0, false, -1, {}},
      {"binary L = 245", binary(st01 + Bytes(242, 0)), 1, 0, false, -1, {}},
      {"binary warning only", binary(Bytes{0x04, 0x01, 0x00}), 1, 0, false, -1, {}},
      {"binary field runs past the end", binary(st01 + Bytes{0x30, 0x05, 1}), 1, 0, false, -1, {}},
      {"binary field header cut", binary(st01 + Bytes{0x30}), 1, 0, false, -1, {}},
      {"binary form asked of a text reply", text("ST:00;"), 1, 0, false, -1, {}},
      {"unknown form", text("ST:00;"), 2, 0, false, -1, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Buffer buf(c.reply);
    PrinterStatusResult r;
    // Filling the result with a nonzero pattern shows up a field that the decoder forgets to set,
    // also when it fails.
    std::memset(&r, 0x5A, sizeof r);
    const JobCancelCommand cancel = c.withCancel ? JobCancelCommand{kJobCancel.data(), kJobCancel.size()}
                                                 : JobCancelCommand{};
    EXPECT_EQ(AnalyzePrinterStatus(buf.b, &r, c.form, c.rewrite, cancel), c.rc);
    EXPECT_EQ(flagsOf(r), c.flags);
  }
}

TEST(StatusDecode, RewriteChangesTheCallersBuffer) {
  Buffer t(text("ST:00;CA:A1;"));
  PrinterStatusResult r;
  ASSERT_EQ(AnalyzePrinterStatusASCII(t.b, &r, 1), 0);
  // Offset 15 is the 9-byte header plus the 6 bytes of "ST:00;". The rewrite happens in the buffer
  // itself, so the caller passes on the changed reply.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(t.b) + 15, 5), "CA:01");
  Buffer b(binary(Bytes{0x01, 0x01, 0x00, 0x13, 0x01, 0x81}));
  ASSERT_EQ(AnalyzePrinterStatusBinary(b.b, &r, 1), 0);
  // Index 17 is the cancel value: 12 bytes of header and length, 3 of status, then tag and length
  // of the cancel field.
  EXPECT_EQ(b.b[17], 0x01);
}

TEST(StatusDecode, JobNameNeedsMatchingLengthAndEnoughCommand) {
  const Bytes reply = binary(Bytes{0x01, 0x01, 0x00, 0x19, 12} + bytes("JOBNAME12345"));
  PrinterStatusResult r;
  Bytes cmd = kJobCancel;
  cmd[2] = 12;  // claims an 11-byte name
  Buffer a(reply);
  ASSERT_EQ(AnalyzePrinterStatusBinary(a.b, &r, 0, {cmd.data(), cmd.size()}), 0);
  EXPECT_EQ(r.jobNameMatch, 0);
  cmd[2] = 20;  // longer names match on their first twelve characters
  Buffer b(reply);
  ASSERT_EQ(AnalyzePrinterStatusBinary(b.b, &r, 0, {cmd.data(), cmd.size()}), 0);
  EXPECT_EQ(r.jobNameMatch, 1);
  // A command shorter than the name it would be compared with never matches (nor is read past).
  Buffer c(reply);
  // Ten bytes leave 5 for the name after the 5 in front of it, fewer than the 12 to compare.
  ASSERT_EQ(AnalyzePrinterStatusBinary(c.b, &r, 0, {cmd.data(), 10}), 0);
  EXPECT_EQ(r.jobNameMatch, 0);
  // The command letters r and j are accepted as well, here in lower case.
  Bytes rj = Bytes{'r', 'j', 13, 0, 0} + bytes("JOBNAME12345");
  Buffer d(reply);
  ASSERT_EQ(AnalyzePrinterStatusBinary(d.b, &r, 0, {rj.data(), rj.size()}), 0);
  EXPECT_EQ(r.jobNameMatch, 1);
}

struct ReadResult {
  int rc;
  std::string kept;
  std::string carried;
  std::string status;
};

// Runs one read and splits the buffer as the call leaves it: the first length bytes are data, and
// the carried bytes follow directly behind them.
ReadResult strip(const Bytes& input, int form, bool withCarry = true) {
  Bytes data = input;
  int64_t length = static_cast<int64_t>(data.size());
  int64_t carried = -1;
  uint8_t status[kStatusBufferSize];
  PrinterStatusResult r;
  ReadResult out;
  out.rc = AnalyzeReadDataAndStatus(data.data(), &length, status, &r, form, 0, {}, withCarry ? &carried : nullptr);
  if (out.rc != 0) {
    EXPECT_EQ(length, 0);
    EXPECT_EQ(data, input) << "a refused read leaves the bytes as they were";
    EXPECT_EQ(r.replyLength, 0);
    return out;
  }
  out.kept.assign(data.begin(), data.begin() + length);
  if (withCarry) out.carried.assign(data.begin() + length, data.begin() + length + carried);
  // Cuts the zero bytes off the end so that the status can be compared with a reply. The array is
  // not initialised here, so this relies on the call zeroing the part it does not use. The replies
  // in the table end in a nonzero byte and lose nothing.
  size_t used = sizeof status;
  while (used > 0 && status[used - 1] == 0) --used;
  out.status.assign(reinterpret_cast<char*>(status), used);
  return out;
}

std::string str(const Bytes& b) { return std::string(b.begin(), b.end()); }

TEST(StatusInReadData, Table) {
  const Bytes reply1 = text("ST:04;"), reply2 = text("ST:00;CA:01;");
  const Bytes bin1 = binary(Bytes{0x01, 0x01, 0x04});
  struct Case {
    const char* name;
    Bytes input;
    int form;
    int rc;
    std::string kept, carried, status;
  };
  // An unfinished frame is carried as long as it can still end within 256 bytes. The text frame
  // with 300 extra bytes is already 315 long and is refused; the binary length bytes 0x00, 0x01
  // mean 256, which makes a frame of 268 and is refused as well.
  const Case cases[] = {
      {"data, reply, data", bytes("ab") + reply1 + bytes("cd"), 0, 0, "abcd", "", str(reply1)},
      {"two replies, the last one stays", reply1 + bytes("x") + reply2, 0, 0, "x", "", str(reply2)},
      {"no reply", bytes("plain data"), 0, 0, "plain data", "", ""},
      {"header without its end is carried", bytes("ab") + bytes("@BDC ST\r\nST:0"), 0, 0, "ab",
       "@BDC ST\r\nST:0", ""},
      {"a prefix of a header at the end is carried", bytes("data@BDC S"), 0, 0, "data", "@BDC S", ""},
      {"a prefix of the binary header too", bytes("data@BDC ST2\r"), 0, 0, "data", "@BDC ST2\r", ""},
      {"a single @ at the end", reply1 + bytes("xy@"), 0, 0, "xy", "@", str(reply1)},
      {"binary header in text form", bytes("ab") + bin1, 0, -1, "", "", ""},
      {"text frame that cannot end within 256 bytes", bytes("@BDC ST\r\nST:00;") + Bytes(300, 'z'), 0, -1, "", "",
       ""},
      {"text reply that does not decode", bytes("x") + text("XX:00;") + bytes("y"), 0, -1, "", "", ""},
      {"binary: data, reply, data", bytes("ab") + bin1 + bytes("cd"), 1, 0, "abcd", "", str(bin1)},
      {"binary header short of 12 bytes is carried", bytes("ab") + bytes("@BDC ST2\r\n\x03"), 1, 0, "ab",
       "@BDC ST2\r\n\x03", ""},
      {"binary reply not complete yet", bytes("ab") + Bytes(bin1.begin(), bin1.end() - 1), 1, 0, "ab",
       str(Bytes(bin1.begin(), bin1.end() - 1)), ""},
      {"binary length 0", bytes("ab@BDC ST2\r\n") + Bytes{0, 0} + bytes("zz"), 1, -1, "", "", ""},
      {"binary frame longer than 256", bytes("@BDC ST2\r\n") + Bytes{0x00, 0x01} + Bytes(300, 1), 1, -1, "", "",
       ""},
      {"binary reply without status field", binary(Bytes{0x04, 0x01, 0x00}), 1, -1, "", "", ""},
      {"text header in binary form", bin1 + text("ST:00;"), 1, -1, "", "", ""},
      {"unknown form", bytes("ab"), 3, -1, "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ReadResult r = strip(c.input, c.form);
    EXPECT_EQ(r.rc, c.rc);
    EXPECT_EQ(r.kept, c.kept);
    EXPECT_EQ(r.carried, c.carried);
    EXPECT_EQ(r.status, c.status);
  }
}

TEST(StatusInReadData, ReplySplitAcrossTwoReads) {
  for (int form = 0; form <= 1; ++form) {
    const Bytes reply = form == 0 ? text("ST:00;CA:81;WR:01;") : binary(Bytes{0x01, 0x01, 0x00, 0x04, 0x00});
    const Bytes whole = bytes("head") + reply + bytes("tail");
    // Tries each cut inside the stream, so it also falls within the header, the length bytes and
    // the fields, and at both ends of the reply.
    for (size_t cut = 1; cut < whole.size(); ++cut) {
      SCOPED_TRACE(testing::Message() << "form " << form << " cut " << cut);
      Bytes first(whole.begin(), whole.begin() + cut);
      int64_t length = static_cast<int64_t>(first.size()), carried = 0;
      uint8_t status[kStatusBufferSize];
      PrinterStatusResult r;
      ASSERT_EQ(AnalyzeReadDataAndStatus(first.data(), &length, status, &r, form, 0, {}, &carried), 0);
      std::string data(first.begin(), first.begin() + length);
      // Has to be noted before the second call, which overwrites r.
      const bool seenFirst = r.replyLength != 0;
      // The carried bytes go in front of the next read.
      Bytes second(first.begin() + length, first.begin() + length + carried);
      second.insert(second.end(), whole.begin() + cut, whole.end());
      length = static_cast<int64_t>(second.size());
      ASSERT_EQ(AnalyzeReadDataAndStatus(second.data(), &length, status, &r, form, 0, {}, &carried), 0);
      data.append(second.begin(), second.begin() + length);
      EXPECT_EQ(carried, 0);
      EXPECT_EQ(data, "headtail");
      EXPECT_TRUE(seenFirst || r.replyLength == static_cast<int64_t>(reply.size())) << "decoded exactly once";
      // If the first read held the complete reply, the second must report none, since a reply left
      // in the data would be decoded twice.
      EXPECT_TRUE(!seenFirst || r.replyLength == 0);
    }
  }
}

TEST(StatusInReadData, WithoutCarryTheTailStaysInTheData) {
  // With no place to report carried bytes, the unfinished reply stays counted in the length, so
  // the caller still gets those bytes.
  const ReadResult r = strip(bytes("ab@BDC ST\r\nST:0"), 0, false);
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.kept, "ab@BDC ST\r\nST:0");
}

TEST(StatusInReadData, ManyRepliesInALargeRead) {
  Bytes data;
  std::string expected;
  for (int i = 0; i < 50; ++i) {
    const std::string chunk(1000, static_cast<char>('a' + i % 26));
    // Only the final reply differs, so the status shows that the last of the 50 was handed back.
    data = data + bytes(chunk) + text(i == 49 ? "ST:04;" : "ST:00;");
    expected += chunk;
  }
  const ReadResult r = strip(data, 0);
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.kept, expected);
  EXPECT_EQ(r.status, str(text("ST:04;")));
}

}  // namespace
