/*
 * Checks the KXPC message format without opening an endpoint: the request builders must give fixed
 * bytes, and AnalyzeKXPCReadData must take or refuse replies made by the sim builders. Small
 * helpers copy a good reply and change one thing in it, so a refusal can be traced to that change.
 * A table runs these through the analyzer, and the fields it does not cover are checked after it.
 * The last tests cover the resolved dictionary and the endpoint's settings before any browse.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ioplex/net/kxpc_endpoint.h"
#include "kxpc_responder.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Reads two digits per byte, so "4F52" gives 0x4F, 0x52; an odd last digit is ignored. The
// callers' split literals are joined by the compiler and are split only for reading.
Bytes hex(const std::string& s) {
  Bytes out;
  for (size_t i = 0; i + 1 < s.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(s.substr(i, 2), nullptr, 16)));
  return out;
}

TEST(KXPCRequests, AreTheFixedBytes) {
  EXPECT_EQ(KXPCProbeRequest(), hex("4F5256454B50" "00FF001000000000"));
  EXPECT_EQ(KXPCNameQuery(), hex("4F5256454B51" "0200000000000000"));
  // The two name queries differ in byte 6 alone, 2 for the printer name and 4 for the scanner
  // name. Replies are told apart by the same byte, as the class 4 case below shows.
  EXPECT_EQ(KXPCScannerNameQuery(), hex("4F5256454B51" "0400000000000000"));
  EXPECT_EQ(KXPCStatusQuery(), hex("4F5256454B43" "0200001300000003" "010000"));
  EXPECT_EQ(KXPCStatusQuery().size(), 17u);
}

// Takes the reply by value, so the good original can be used again in other cases. at() throws on
// a bad index instead of writing past the end.
Bytes with(Bytes b, size_t at, uint8_t v) {
  b.at(at) = v;
  return b;
}
// Leaves the length field alone, so a shortened reply still claims the data it has lost.
Bytes cut(Bytes b, size_t n) {
  b.resize(n);
  return b;
}
// Adds zero bytes without touching the length field; dataLength is applied on top where the header
// should cover them.
Bytes padded(Bytes b, size_t n) {
  b.resize(n, 0);
  return b;
}
// The length sits in bytes 12 and 13, high byte first: 498 is stored as 0x01, 0xF2. It counts what
// follows the 14-byte header.
Bytes dataLength(Bytes b, uint16_t n) {
  b.at(12) = static_cast<uint8_t>(n >> 8);
  b.at(13) = static_cast<uint8_t>(n);
  return b;
}

// An expected result is 0 or -1. An empty name means the name is not compared.
struct Case {
  const char* what;
  Bytes datagram;
  int kind;
  int result;
  std::string name;  // the name taken, for good name replies
};

TEST(KXPCReplies, AreCheckedAgainstWhatArrived) {
  const std::array<uint8_t, 6> mac = {0x00, 0x80, 0x77, 0x12, 0x34, 0x56};
  const Bytes probe = sim::KxpcProbeReply(mac);
  const Bytes name = sim::KxpcNameReply("ORVEK PX-100");
  const Bytes scanner = sim::KxpcScannerNameReply("PX-100 Scan   ");
  const Bytes status = sim::KxpcStatusReply(Bytes{'@', 'B', 'D', 'C', ' ', 'S', 'T'});
  const std::string n63(63, 'm'), n64(64, 'm');
  // Limits are tested from both sides: names of 63 and 64 bytes, status lengths of 256 and 257,
  // name data of 498 and 499. 498 plus the 14-byte header is 512, the longest datagram taken. In
  // the case without a closing zero, length field and datagram shrink together, so only the zero
  // is missing. In the 62-byte case the replacement character needs 3 bytes, and 62 + 3 = 65
  // exceeds 63, so it is left out whole.
  const std::vector<Case> cases = {
      {"probe reply", probe, kKXPCProbeReply, 0, ""},
      {"probe reply of 23", sim::KxpcProbeReply(mac, 23), kKXPCProbeReply, 0, ""},
      {"probe reply of 22", sim::KxpcProbeReply(mac, 22), kKXPCProbeReply, -1, ""},
      {"probe reply, byte 6 set", with(probe, 6, 1), kKXPCProbeReply, -1, ""},
      {"probe reply, other command", with(probe, 9, 0x11), kKXPCProbeReply, -1, ""},
      {"probe reply cut short", cut(probe, 30), kKXPCProbeReply, -1, ""},
      {"13 bytes", cut(probe, 13), kKXPCProbeReply, -1, ""},
      {"bad magic", with(probe, 0, 'X'), kKXPCProbeReply, -1, ""},
      {"name reply as probe", name, kKXPCProbeReply, -1, ""},
      {"name reply", name, kKXPCNameReply, 0, "ORVEK PX-100"},
      {"name offset 0 reads from byte 19", sim::KxpcNameReply("AB", 0), kKXPCNameReply, 0, "AB"},
      {"name offset 5", sim::KxpcNameReply("XYZ", 5), kKXPCNameReply, 0, "XYZ"},
      {"name of 63", sim::KxpcNameReply(n63), kKXPCNameReply, 0, n63},
      {"name of 64", sim::KxpcNameReply(n64), kKXPCNameReply, -1, ""},
      {"empty name", sim::KxpcNameReply(""), kKXPCNameReply, -1, ""},
      // Any host can answer: names are made valid text, or refused when none is left.
      {"control bytes dropped", sim::KxpcNameReply("PX-\x01" "100\x7F"), kKXPCNameReply, 0, "PX-100"},
      {"a stray byte becomes U+FFFD", sim::KxpcNameReply("PX-\xFF"), kKXPCNameReply, 0, "PX-\xEF\xBF\xBD"},
      {"nothing left", sim::KxpcNameReply("\x01\x02"), kKXPCNameReply, -1, ""},
      {"cleaned name still within 63 bytes", sim::KxpcNameReply(std::string(62, 'n') + "\xFF"), kKXPCNameReply, 0,
       std::string(62, 'n')},
      {"scanner name cleaned", sim::KxpcScannerNameReply("SC-\x1B" "1  "), kKXPCScannerNameReply, 0, "SC-1"},
      {"name without zero", cut(dataLength(name, static_cast<uint16_t>(name.size() - 15)), name.size() - 1),
       kKXPCNameReply, -1, ""},
      {"name data length past the datagram", dataLength(name, 200), kKXPCNameReply, -1, ""},
      {"name data length above 498", dataLength(padded(name, 512), 499), kKXPCNameReply, -1, ""},
      {"name data length 498", dataLength(padded(name, 512), 498), kKXPCNameReply, 0, "ORVEK PX-100"},
      {"name offset past the data", with(name, 18, 200), kKXPCNameReply, -1, ""},
      {"name reply of class 4", with(name, 6, 4), kKXPCNameReply, -1, ""},
      {"scanner reply as name", scanner, kKXPCNameReply, -1, ""},
      {"scanner name, blanks cut", scanner, kKXPCScannerNameReply, 0, "PX-100 Scan"},
      {"scanner name ABC", sim::KxpcScannerNameReply("ABC   "), kKXPCScannerNameReply, 0, "ABC"},
      {"scanner name only blanks", sim::KxpcScannerNameReply("   "), kKXPCScannerNameReply, -1, ""},
      {"scanner name of 64", sim::KxpcScannerNameReply(n64), kKXPCScannerNameReply, -1, ""},
      {"scanner reply cut", cut(scanner, 25), kKXPCScannerNameReply, -1, ""},
      {"status reply", status, kKXPCStatusReply, 0, ""},
      {"status reply, byte 14 set", with(status, 14, 1), kKXPCStatusReply, -1, ""},
      {"status length 0", sim::KxpcStatusReply({}), kKXPCStatusReply, -1, ""},
      {"status length 256", sim::KxpcStatusReply(Bytes(256, 'S')), kKXPCStatusReply, 0, ""},
      {"status length 257", sim::KxpcStatusReply(Bytes(257, 'S')), kKXPCStatusReply, -1, ""},
      {"status longer than the datagram", with(cut(status, 20), 13, 6), kKXPCStatusReply, -1, ""},
      {"513 bytes", dataLength(Bytes(513, 0), 0), kKXPCStatusReply, -1, ""},
      {"probe reply as status", probe, kKXPCStatusReply, -1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh record for each case, so a name or error from the case before cannot make this one
    // pass.
    KXPCReplyInfo info;
    EXPECT_EQ(AnalyzeKXPCReadData(c.datagram.data(), static_cast<long>(c.datagram.size()), c.kind, &info), c.result);
    if (c.result == 0) {
      EXPECT_TRUE(info.error.empty());
      if (!c.name.empty()) {
        EXPECT_EQ(std::string(info.name), c.name);
      }
    } else {
      EXPECT_FALSE(info.error.empty());  // a reason a person can read
    }
  }
  // The table compares only results, names and errors, so the MAC address and the status bytes are
  // checked here.
  KXPCReplyInfo info;
  ASSERT_EQ(AnalyzeKXPCReadData(probe.data(), static_cast<long>(probe.size()), kKXPCProbeReply, &info), 0);
  EXPECT_EQ(Bytes(info.mac, info.mac + 6), Bytes(mac.begin(), mac.end()));
  ASSERT_EQ(AnalyzeKXPCReadData(status.data(), static_cast<long>(status.size()), kKXPCStatusReply, &info), 0);
  EXPECT_EQ(info.statusLength, 7);
  // The string is built from the reported length of 7 and does not count on a closing zero.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(info.status), 7), "@BDC ST");
  // A null buffer is refused even though the length given with it is plausible.
  EXPECT_EQ(AnalyzeKXPCReadData(nullptr, 20, kKXPCStatusReply, &info), -1);
}

TEST(KXPCReplies, ResolvedDictionary) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(0x7F00000B);
  const uint8_t mac[6] = {0x00, 0x80, 0x77, 0xAB, 0xCD, 0x0F};
  const plat::Value d = CreateResolvedDictionary("PX Scan", a, mac, 6);
  EXPECT_EQ(d.get("InfoScannerName").str(), "PX Scan");
  EXPECT_EQ(d.get("InfoTargetName").str(), "127.0.0.11");
  // Each byte is written as two upper-case digits, so 0x0F keeps its leading zero.
  EXPECT_EQ(d.get("InfoMACAddress").str(), "00:80:77:AB:CD:0F");
  EXPECT_EQ(d.get("InfoScannerTargetType").str(), "IPv4");
  // Without a name or a MAC address the result is null, not a dictionary with gaps.
  EXPECT_TRUE(CreateResolvedDictionary("", a, mac, 6).isNull());
  EXPECT_TRUE(CreateResolvedDictionary("X", a, mac, 0).isNull());
}

TEST(KXPCEndpointSettings, IntervalsAreWholeSecondsOrMore) {
  KXPCEndpoint e;
  EXPECT_EQ(e.SetBroadcastIntervalMilliSec(999), -1);
  EXPECT_EQ(e.SetBroadcastIntervalMilliSec(1000), 0);
  EXPECT_EQ(e.SetUnicastIntervalMilliSec(999), -1);
  EXPECT_EQ(e.SetUnicastIntervalMilliSec(1000), 0);
  // Six tries is the base. Extra seconds add one try per 3 s, rounded up: 10 s gives 4 more and 3
  // s gives 1 more.
  EXPECT_EQ(e.ExchangeTries(), 6);
  EXPECT_EQ(KXPCEndpoint(10).ExchangeTries(), 10);
  EXPECT_EQ(KXPCEndpoint(3).ExchangeTries(), 7);
  // 1 means that no browse is running, which also holds before the first Open.
  EXPECT_EQ(e.IsFirstBrowsing(), 1);
  EXPECT_TRUE(e.CreateList(0).isNull());
}

}  // namespace
