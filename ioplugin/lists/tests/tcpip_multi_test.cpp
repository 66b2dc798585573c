// The SNMP fan-out against scripted agents on loopback addresses sharing one port.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ioplex/info_keys.h"
#include "ioplex/lists/tcpip_multi.h"
#include "ioplex/net/net_settings.h"
#include "ioplex/net/snmp_endpoint.h"
#include "ioplex/ticks.h"
#include "plat/clock.h"
#include "snmp_agents.h"
#include "test_root.h"

using lists_test::SnmpAgents;
using plat::Value;

namespace {

using Bytes = std::vector<uint8_t>;

Bytes B(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Joins the id's bytes with the highest first: 01 02 gives 258.
int RequestID(const Bytes& request) {
  const Bytes id = ionet_test::RequestIdOf(request);
  int v = 0;
  for (uint8_t b : id) v = (v << 8) | b;
  return v;
}

// A null type or invitation leaves its key out, which is not the same as an empty text.
Value Entry(std::vector<const char*> ips, const char* type = nullptr, const char* invitation = nullptr) {
  Value e = Value::dictionary();
  Value list = Value::array();
  for (const char* ip : ips) list.append(Value::string(ip));
  e.set("IPList", list);
  if (type) e.set(kInfoPrinterType, Value::string(type));
  if (invitation) e.set(kInfoInvitationKind, Value::string(invitation));
  return e;
}

// Sends the SNMP requests to the agents' port for one test; setting port 0 in TearDown takes the
// override away, as it is global.
class Multi : public testing::Test {
 protected:
  void Use(const SnmpAgents& agents) {
    ASSERT_TRUE(agents.ok());
    IoplexSetServicePort(kIoplexSNMPPort, agents.port());
  }
  void TearDown() override { IoplexSetServicePort(kIoplexSNMPPort, 0); }
  lists_test::TestRoot root_{"10.9"};
};

}  // namespace

TEST_F(Multi, StatusOfEveryPrinterInOneRun) {
  // The agent's number goes into its reply, so a status stored in the wrong entry would show.
  SnmpAgents agents({"127.0.0.21", "127.0.0.22", "127.0.0.23"}, [](size_t agent, const Bytes& request) {
    std::vector<SnmpAgents::Reply> out;
    if (agent == 2) return out;  // silent
    EXPECT_EQ(RequestID(request), 10);
    out.push_back({SnmpAgents::Answer(request, IoplexSNMPStatusOID() + ".1", B("@BDC ST\r\nST:0" + std::to_string(agent)))});
    return out;
  });
  Use(agents);
  Value entries = Value::array();
  for (const char* ip : {"127.0.0.21", "127.0.0.22", "127.0.0.23"}) entries.append(Entry({ip}));
  entries.append(Value::dictionary());  // no address list: left alone
  const uint32_t start = XTickCount();
  AppendInfoIoplexITCPIPMulti(IoplexITCPIPMulti::kStatus, entries, nullptr, 150, 675);
  const uint32_t took = XTickCount() - start;
  EXPECT_EQ(entries.at(0).get(kInfoStatus), Value::data(std::string_view("@BDC ST\r\nST:00")));
  EXPECT_EQ(entries.at(1).get(kInfoStatus), Value::data(std::string_view("@BDC ST\r\nST:01")));
  EXPECT_FALSE(entries.at(2).contains(kInfoStatus));
  EXPECT_EQ(entries.at(3).size(), 0u);
  // The silent printer keeps the run to its whole time, asked again every 150 ticks.
  EXPECT_GE(took, 675u);
  // Asked at 0, 150, 300, 450 and 600 ticks, that is five times in 675; one more or less is
  // allowed for timing.
  EXPECT_GE(agents.requests(2), 4);
  EXPECT_LE(agents.requests(2), 6);
  // A printer that has answered is not asked again, although the run goes on for the silent one.
  EXPECT_EQ(agents.requests(0), 1);
}

TEST_F(Multi, RepliesCountOnlyFromTheAddressAsked) {
  // Agent 0's answer comes from agent 1's socket: a reply from another address.
  SnmpAgents agents({"127.0.0.21", "127.0.0.22"}, [](size_t agent, const Bytes& request) {
    std::vector<SnmpAgents::Reply> out;
    if (agent == 0) out.push_back({SnmpAgents::Answer(request, IoplexSNMPDeviceIDOID() + ".1", B("MDL:X;")), 1});
    return out;
  });
  Use(agents);
  Value entries = Value::array();
  entries.append(Entry({"127.0.0.21"}));
  // With a resend every 60 ticks in a run of 200, at least a second request shows that the foreign
  // reply was not taken as the answer.
  AppendInfoIoplexITCPIPMulti(IoplexITCPIPMulti::kDeviceID, entries, nullptr, 60, 200);
  EXPECT_FALSE(entries.at(0).contains(kInfoDeviceID));
  EXPECT_GE(agents.requests(0), 2);
}

TEST_F(Multi, BadRepliesGiveTheTargetUp) {
  // Each reply comes from the right address but is unusable for a different reason. Such a reply
  // ends the asking, unlike silence or a reply from elsewhere.
  struct Case {
    const char* name;
    std::function<Bytes(const Bytes&)> reply;
  } cases[] = {
      {"error status", [](const Bytes& r) { return SnmpAgents::Answer(r, IoplexSNMPDeviceIDOID() + ".1", B("x"), 2); }},
      {"another object", [](const Bytes& r) { return SnmpAgents::Answer(r, "1.3.6.1.2.1.1.1.0", B("x")); }},
      {"empty value", [](const Bytes& r) { return SnmpAgents::Answer(r, IoplexSNMPDeviceIDOID() + ".1", {}); }},
      {"not SNMP", [](const Bytes&) { return B("\x30\x03garbage"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SnmpAgents agents({"127.0.0.21"}, [&](size_t, const Bytes& request) {
      return std::vector<SnmpAgents::Reply>{{c.reply(request)}};
    });
    Use(agents);
    Value entries = Value::array();
    entries.append(Entry({"127.0.0.21"}));
    const uint32_t start = XTickCount();
    // Resent after 200 ticks: a shorter wait can pass on a loaded machine before the bad
    // reply is read, and the resend would count as asking again.
    AppendInfoIoplexITCPIPMulti(IoplexITCPIPMulti::kDeviceID, entries, nullptr, 200, 600);
    EXPECT_FALSE(entries.at(0).contains(kInfoDeviceID));
    EXPECT_EQ(agents.requests(0), 1);  // given up, never asked again
    // With its only target given up, the run has nothing to wait for and ends before its 600
    // ticks.
    EXPECT_LT(XTickCount() - start, 600u);
  }
}

TEST_F(Multi, BusyPrinterIsAskedAgainASecondLater) {
  std::vector<uint32_t> ticks;
  // The handler runs on the agents' thread and the checks on the test's, so both take this lock.
  std::mutex m;
  SnmpAgents agents({"127.0.0.21"}, [&](size_t, const Bytes& request) {
    EXPECT_EQ(RequestID(request), 16);
    std::lock_guard<std::mutex> lock(m);
    ticks.push_back(XTickCount());
    // The tick is already in the vector, so requests 1 and 2 are told BUSY and the third gets OK.
    const std::string text = ticks.size() < 3 ? "cd:BUSY;\f" : "cd:OK;\f";
    // The reply text follows a leading zero byte, which must not appear in the stored value.
    Bytes value{0x00};
    value.insert(value.end(), text.begin(), text.end());
    return std::vector<SnmpAgents::Reply>{{SnmpAgents::Answer(request, IoplexSNMPTunnelOID() + ".1.99.100.1.0.0", value)}};
  });
  Use(agents);
  Value entries = Value::array();
  entries.append(Entry({"127.0.0.21"}, "inkjet", "01"));
  AppendInfoIoplexITCPIPMulti(IoplexITCPIPMulti::kByPrinterType, entries, nullptr, 150, 675);
  EXPECT_EQ(entries.at(0).get(kInfoD4CDReply), Value::data(std::string_view("cd:OK;\f")));
  std::lock_guard<std::mutex> lock(m);
  // Both busy answers were followed by a new request, and the good one ended the asking.
  ASSERT_EQ(ticks.size(), 3u);
  for (size_t i = 1; i < ticks.size(); ++i) {
    EXPECT_GE(ticks[i] - ticks[i - 1], 58u);   // a second, less a tick of rounding
    EXPECT_LT(ticks[i] - ticks[i - 1], 150u);  // sooner than a retry
  }
}

// The type is compared without regard to case. Inkjet accepts "1" and "21" but not "0", while Page
// accepts "1" and not "11". An unknown or missing type gets 0, no command.
TEST_F(Multi, CommandsByPrinterType) {
  struct Case {
    const char* type;
    const char* invitation;
    int command;
  } cases[] = {
      {"Inkjet", "1", IoplexITCPIPMulti::kCommandCD},   {"INKJET", "21", IoplexITCPIPMulti::kCommandCD},
      {"Inkjet", "0", 0},                                {"page", "1", IoplexITCPIPMulti::kCommandPageSerial},
      {"Page", "11", 0},                                 {"Page", "0", 0},
      {"Other", "1", 0},                                 {nullptr, "1", 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(IoplexITCPIPMulti::CommandFor(IoplexITCPIPMulti::kByPrinterType, Entry({}, c.type, c.invitation)),
              c.command)
        << (c.type ? c.type : "(none)") << " " << c.invitation;
  EXPECT_EQ(IoplexITCPIPMulti::CommandFor(IoplexITCPIPMulti::kStatus, Value::dictionary()),
            IoplexITCPIPMulti::kCommandStatus);
  // An unknown kind of run has no command either.
  EXPECT_EQ(IoplexITCPIPMulti::CommandFor(4, Value::dictionary()), 0);
}

// One entry lists both addresses, and the system version decides which is asked. The count of 0
// for the other agent shows that the second address isn't tried as well.
TEST_F(Multi, DualStackPrinterAskedOverIPv6FromTenFiveAndOverIPv4Before) {
  struct Case {
    const char* version;
    size_t answeringAgent;
  } cases[] = {{"10.4.11", 0}, {"10.5", 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    lists_test::TestRoot root(c.version);
    SnmpAgents agents({"127.0.0.21", "::1"}, [](size_t agent, const Bytes& request) {
      return std::vector<SnmpAgents::Reply>{
          {SnmpAgents::Answer(request, IoplexSNMPStatusOID() + ".1", B(agent == 0 ? "v4" : "v6"))}};
    });
    Use(agents);
    Value entries = Value::array();
    // The IPv4 text first: before 10.5 the reply comes from it, not from the last text.
    entries.append(Entry({"127.0.0.21", "::1"}));
    AppendInfoIoplexITCPIPMulti(IoplexITCPIPMulti::kStatus, entries, nullptr, 150, 300);
    EXPECT_EQ(entries.at(0).get(kInfoStatus), Value::data(std::string_view(c.answeringAgent == 0 ? "v4" : "v6")));
    EXPECT_EQ(agents.requests(c.answeringAgent), 1);
    EXPECT_EQ(agents.requests(1 - c.answeringAgent), 0);
  }
}

TEST_F(Multi, CloseRequestEndsTheRunWithinAPoll) {
  SnmpAgents agents({"127.0.0.21"}, [](size_t, const Bytes&) { return std::vector<SnmpAgents::Reply>{}; });
  Use(agents);
  // Serves only to carry the close request into the run; its body does nothing but wait for that
  // request.
  XThread stop(1);
  ASSERT_EQ(stop.Open(
                [](void* self) -> void* {
                  auto* t = static_cast<XThread*>(self);
                  t->SetState(1);
                  while (!t->IsCloseRequested()) OVSleep(5);
                  t->SetState(2);
                  return nullptr;
                },
                nullptr),
            0);
  Value entries = Value::array();
  entries.append(Entry({"127.0.0.21"}));
  // The request has to come from a second thread, since the test's own is inside the run by then.
  std::thread closer([&] {
    OVSleep(300);
    stop.CloseRequest();
  });
  const uint32_t start = XTickCount();
  AppendInfoIoplexITCPIPMulti(IoplexITCPIPMulti::kStatus, entries, &stop, 150, 6000);
  const uint32_t took = XTickCount() - start;
  // Joined first, so that CloseRequest has returned before the thread it addresses is closed.
  closer.join();
  stop.Close();
  // At 60 ticks a second, 400 ms are 24 ticks. The limit of 120 is far below the 6000 that the
  // silent agent would otherwise cost.
  EXPECT_LT(took, 120u);  // 300 ms and one 100 ms poll, with room for a loaded machine
}
