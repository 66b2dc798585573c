/*
 * Runs the LPR client against a fake daemon on the loopback address and compares what the daemon
 * recorded with the expected protocol bytes. The fixture fixes the host and user names and
 * redirects the service port, so the control file is predictable. The first Write sends the
 * announcement (queue command, control file, data command), with an acknowledgement awaited at
 * each step, and print data follows only after the last one. Tests that inspect the record call
 * WaitForJob first, since the daemon works independently of the endpoint. Name clean-up is also
 * checked directly, without a connection.
 */
#include "ioplex/net/lpr_endpoint.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "ioplex/net/net_settings.h"
#include "lpd_fake.h"
#include "plat/clock.h"

namespace {

// Lets unique_ptr give the list back through its own release function instead of delete.
struct ListDeleter {
  void operator()(tcpip_addrlist_t* l) const { ReleaseTCPIPAddrList(l); }
};
using List = std::unique_ptr<tcpip_addrlist_t, ListDeleter>;

// The address carries no port: Open gets the service port separately, and OpenTo maps that to the
// fake daemon.
List loopback() {
  tcpip_addr_t a{};
  a.in4.sin_family = AF_INET;
  a.in4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return List(CreateTCPIPAddrListFromAddr(&a));
}

double seconds(plat::Duration d) { return std::chrono::duration<double>(d).count(); }

// Fixed names, the well-known port pointed at the fake daemon.
class LPR : public testing::Test {
 protected:
  void SetUp() override { IoplexSetLPRNames("mac", "ann"); }
  // The names and the port mapping are global settings that outlive the endpoint, so they are put
  // back here or the next test would inherit them.
  void TearDown() override {
    IoplexSetLPRNames(std::nullopt, std::nullopt);
    IoplexSetServicePort(kIoplexLPRPort, 0);
  }
  // The mapping must be set before Open, because each fake daemon has a port of its own. The
  // fixture keeps ownership of the list.
  int OpenTo(LPREndpoint& e, const sim::LpdFake& d) {
    IoplexSetServicePort(kIoplexLPRPort, d.port());
    return e.Open(kIoplexLPRPort, list_.get(), 0, kTCPOptionNoDelay);
  }
  List list_ = loopback();
};

TEST_F(LPR, AnnouncesTheJobAndStreamsTheDataByteExact) {
  sim::LpdFake d;
  ASSERT_TRUE(d.ok());
  LPREndpoint e;
  ASSERT_EQ(OpenTo(e, d), 0);
  // The data holds an escape, a zero and bytes above 0x7F, so treating it as text would show. The
  // zero is added as a counted string because a plain literal would end there.
  std::string data = std::string("\x1b%-12345X@PJL\r\n", 15) + std::string(1, '\0') + "\xff\xfe";
  for (int i = 0; i < 20000; ++i) data += static_cast<char>(i * 7);
  EXPECT_FALSE(e.CommandSent());
  // The split shows that the announcement goes out once, ahead of the first 100 bytes, and that
  // the remaining 19918 follow with nothing in between.
  ASSERT_EQ(e.Write(data.data(), 100), 0);
  EXPECT_TRUE(e.CommandSent());
  ASSERT_EQ(e.Write(data.data() + 100, static_cast<long>(data.size() - 100)), 0);
  EXPECT_EQ(e.Close(5000), 0);
  ASSERT_TRUE(d.WaitForJob(5000));
  const sim::LpdFake::Job j = d.job();
  const std::string cf = "Hmac\nPann\nldfA001mac\nUdfA001mac\nJUnknown\n";
  // The command announces this length in decimal: 5 + 5 + 11 + 11 + 9 = 41, newlines included.
  ASSERT_EQ(cf.size(), 41u);
  // The literals are split after \x02 and \x03 because a hex escape would swallow the digits that
  // follow. The announced data length is a fixed large number, not the 20018 bytes really sent.
  const std::string announcement = std::string("\x02LPRQName\n") + "\x02" "41 cfA001mac\n" + cf +
                                   std::string(1, '\0') + "\x03" "1073741824000 dfA001mac\n";
  EXPECT_EQ(j.raw, announcement + data);
  EXPECT_EQ(j.queue, "LPRQName");
  EXPECT_EQ(j.controlFile, cf);
  EXPECT_TRUE(j.controlZero);
  EXPECT_EQ(j.data, data);
  EXPECT_EQ(d.connections(), 1);
}

// Each announcement step refused, or the daemon hanging up there: the first Write fails, no
// print data is sent, and a second Write sends nothing either.
TEST_F(LPR, ARefusedOrClosedStepFailsTheJobWithNoDataSent) {
  struct Case {
    int step;
    int answer;
  };
  // Steps 0 to 3 are the queue command, the control file command, the control file itself and the
  // data command. An answer other than 0 is a refusal.
  const Case cases[] = {{0, 1}, {1, 1}, {2, 2}, {3, 0xFF}, {0, sim::LpdFake::kClose},
                        {2, sim::LpdFake::kClose}, {3, sim::LpdFake::kClose}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "step " << c.step << " answer " << c.answer);
    std::vector<int> acks = {0, 0, 0, 0};
    acks[static_cast<size_t>(c.step)] = c.answer;
    sim::LpdFake d(acks);
    LPREndpoint e;
    ASSERT_EQ(OpenTo(e, d), 0);
    EXPECT_EQ(e.Write("PRINTDATA", 9), -1);
    EXPECT_FALSE(e.CommandSent());
    EXPECT_EQ(e.Write("PRINTDATA", 9), -1);
    e.Close(1000);
    ASSERT_TRUE(d.WaitForJob(5000));
    const auto j = d.job();
    // The refusing answer counts too: a refusal at step 2 means three steps were answered and the
    // data command was never reached.
    EXPECT_EQ(j.stepsAnswered, c.step + 1);
    EXPECT_EQ(j.raw.find("PRINTDATA"), std::string::npos);
    EXPECT_EQ(j.raw.find("LPRQName"), j.raw.rfind("LPRQName"));  // announced once
  }
}

TEST_F(LPR, AFirstAcknowledgementMissingFailsAfterTheArbitrationTimeOut) {
  sim::LpdFake d({sim::LpdFake::kSilent});
  LPREndpoint e;
  EXPECT_EQ(e.ArbitrationTimeout(), 30000);
  // A negative value is ignored and the default stays. The 4 set next is in seconds, as the
  // measured wait shows.
  e.SetArbitrationTimeout(-3);
  EXPECT_EQ(e.ArbitrationTimeout(), 30000);
  e.SetArbitrationTimeout(4);
  ASSERT_EQ(OpenTo(e, d), 0);
  const auto start = plat::now();
  EXPECT_EQ(e.Write("x", 1), -1);
  const double took = seconds(plat::now() - start);
  EXPECT_GE(took, 3.9);
  EXPECT_LT(took, 30.0);
  e.Close(500);
}

// Arbitration 0: the first acknowledgement is awaited without limit, and later ones always
// are; only a cancel from another thread ends the wait.
TEST_F(LPR, WaitsWithoutLimitUntilCancelled) {
  for (int silentStep : {0, 2}) {
    SCOPED_TRACE(silentStep);
    std::vector<int> acks = {0, 0, 0, 0};
    acks[static_cast<size_t>(silentStep)] = sim::LpdFake::kSilent;
    sim::LpdFake d(acks);
    LPREndpoint e;
    e.SetArbitrationTimeout(0);
    ASSERT_EQ(OpenTo(e, d), 0);
    std::thread canceller([&] {
      // 45 s lies well past the default limit, so a wait that lasts this long shows that no limit
      // applied.
      plat::sleepFor(std::chrono::seconds(45));
      e.Cancel();
    });
    const auto start = plat::now();
    EXPECT_EQ(e.Write("x", 1), -1);
    EXPECT_GE(seconds(plat::now() - start), 44.0);
    // The thread uses the endpoint by reference, so it must be joined before the endpoint goes out
    // of scope.
    canceller.join();
    EXPECT_EQ(e.Close(500), 0);
  }
}

TEST_F(LPR, HasNoBackChannel) {
  LPREndpoint e;
  char b[8];
  long n = sizeof b;
  EXPECT_EQ(e.Read(b, &n, 10), -1);
}

// Names from the system can hold anything; in the control file they must stay one line
// each, and the host must stay one word inside the file names.
TEST(LPRNames, AreMadeSafeForTheControlFile) {
  struct Case {
    const char* in;
    const char* host;
    const char* user;
  };
  // The host loses blanks, control characters and non-ASCII bytes; the user name keeps its spaces.
  // Both stop at 31 characters, so the 40-digit name loses its last nine.
  const Case cases[] = {
      {"mac", "mac", "mac"},
      {"ma\nc", "mac", "mac"},
      {"evil\nldfA001x", "evilldfA001x", "evilldfA001x"},
      {"a b\tc\r", "abc", "a bc"},
      {"\x7f" "x", "x", "x"},
      {"0123456789012345678901234567890123456789", "0123456789012345678901234567890",
       "0123456789012345678901234567890"},
      {"Zo\xc3\xab", "Zo", "Zo\x91"},  // Mac Roman for the user
      {"", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(LPRSafeHostName(c.in), c.host);
    EXPECT_EQ(LPRSafeUserName(c.in), c.user);
  }
}

TEST_F(LPR, AHostileNameAddsNoControlLine) {
  // Left as they are, these names would add an "l" line and a "U" line, which are commands in a
  // control file. Without the newlines they become hlinjected and uUx.
  IoplexSetLPRNames("h\nlinjected", "u\nUx");
  sim::LpdFake d;
  LPREndpoint e;
  ASSERT_EQ(OpenTo(e, d), 0);
  ASSERT_EQ(e.Write("d", 1), 0);
  e.Close(2000);
  ASSERT_TRUE(d.WaitForJob(5000));
  const auto j = d.job();
  EXPECT_EQ(j.controlFile, "Hhlinjected\nPuUx\nldfA001hlinjected\nUdfA001hlinjected\nJUnknown\n");
  EXPECT_EQ(j.dataCommand, "\x03" "1073741824000 dfA001hlinjected");
}

// The "P" line names the user at the console, and is empty when nobody is logged in there.
TEST_F(LPR, ThePersonLineNamesTheConsoleUser) {
  struct Row {
    const char* name;
    std::optional<std::string> console;
    const char* line;
  } rows[] = {{"someone at the seat", "bob", "Pbob\n"}, {"nobody logged in", std::nullopt, "P\n"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    IoplexSetLPRNames("mac", std::nullopt);
    // The lookup stays installed after this iteration ends, so it holds its own copy of the value.
    const std::optional<std::string> console = row.console;
    IoplexSetConsoleUserLookupForTesting([console] { return console; });
    EXPECT_EQ(IoplexLPRUserName(), console.value_or(""));
    sim::LpdFake d;
    LPREndpoint e;
    ASSERT_EQ(OpenTo(e, d), 0);
    ASSERT_EQ(e.Write("d", 1), 0);
    e.Close(2000);
    ASSERT_TRUE(d.WaitForJob(5000));
    // The leading newline ties the match to the start of a line, so "P\n" matches only an empty
    // person line.
    EXPECT_NE(d.job().controlFile.find(std::string("\n") + row.line), std::string::npos) << d.job().controlFile;
  }
  // TearDown does not reset the lookup, so it has to be done here.
  IoplexSetConsoleUserLookupForTesting(nullptr);
}

}  // namespace
