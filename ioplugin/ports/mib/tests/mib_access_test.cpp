/*
 * Runs the record functions against a local SNMP agent shared by the tests of the suite. Each test
 * first points the SNMP service port at that agent, because opening looks the port up at that
 * moment. One test covers what open and close refuse; the other follows a record through a good
 * request, failing ones and the close.
 */
#include "ioplex/mib_access.h"

#include <gtest/gtest.h>

#include <string>

#include "ioplex/net/net_settings.h"
#include "snmp_responder.h"

using namespace ionet_test;

namespace {

class MIBAccess : public testing::Test {
 protected:
  static void SetUpTestSuite() { agent_ = new Snmpd(); }
  static void TearDownTestSuite() {
    delete agent_;
    agent_ = nullptr;
  }
  void SetUp() override {
    // If the agent did not start, the test stops here with the agent's own error text.
    ASSERT_TRUE(agent_->ready()) << agent_->error();
    IoplexSetServicePort(kIoplexSNMPPort, agent_->port());
  }
  void TearDown() override { IoplexSetServicePort(kIoplexSNMPPort, 0); }
  static Snmpd* agent_;
};
Snmpd* MIBAccess::agent_ = nullptr;

TEST_F(MIBAccess, OpenGuards) {
  IoplexXExtensionMIBOpenRecord r{nullptr, "127.0.0.1"};
  ASSERT_EQ(IoplexXExtensionMIBOpen(&r), 0);
  IoplexXExtensionMIB* first = r.object;
  ASSERT_NE(first, nullptr);
  // A second open on the same record fails and must not touch the object already there.
  EXPECT_EQ(IoplexXExtensionMIBOpen(&r), -1);
  EXPECT_EQ(r.object, first);
  EXPECT_EQ(IoplexXExtensionMIBClose(&r), 0);
  EXPECT_EQ(r.object, nullptr);
  EXPECT_EQ(IoplexXExtensionMIBClose(&r), 0);
  EXPECT_EQ(IoplexXExtensionMIBClose(nullptr), 0);

  const std::string tooLong(kIoplexMIBMaxHostLength + 1, 'a');
  // An empty host, an IPv6 address, a null and a text one character over the limit are all
  // refused, with no object left in the record.
  for (const char* host : {"", "::1", static_cast<const char*>(nullptr), tooLong.c_str()}) {
    IoplexXExtensionMIBOpenRecord bad{nullptr, host};
    EXPECT_EQ(IoplexXExtensionMIBOpen(&bad), -1) << (host ? host : "(null)");
    EXPECT_EQ(bad.object, nullptr);
  }
  EXPECT_EQ(IoplexXExtensionMIBOpen(nullptr), -1);
}

TEST_F(MIBAccess, TransportsHandOutTheDecodedReply) {
  IoplexXExtensionMIBOpenRecord r{nullptr, "localhost"};
  ASSERT_EQ(IoplexXExtensionMIBOpen(&r), 0);
  const std::string deviceId = IoplexSNMPDeviceIDOID();
  IoplexXExtensionMIBTransportRecord t{};
  t.object = r.object;
  // GetNext starting from this OID arrives at the device ID text, which the reply carries as its
  // single binding.
  t.tag = kSNMPGetNextRequest;
  t.oid = deviceId.c_str();
  t.tries = 2;
  t.timeoutMs = 1000;
  t.checkReply = 1;
  t.matchRequest = 1;
  ASSERT_EQ(IoplexXExtensionMIBTransport(&t), 0);
  ASSERT_NE(t.reply, nullptr);
  ASSERT_EQ(t.reply->count, 1);
  EXPECT_EQ(t.reply->tag, kSNMPGetResponse);
  // Built with the length from the binding, as the value is counted bytes and need not end in a
  // zero.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(t.reply->bindings[0]->value.bytes),
                        static_cast<size_t>(t.reply->bindings[0]->valueLength)),
            "MFG:ORVEK;MDL:PX-10;");

  // An object the agent does not have: the error status, and no reply handed out.
  const std::string missing = IoplexSNMPOIDPrefix() + ".1.7";
  t.tag = kSNMPGetRequest;
  t.oid = missing.c_str();
  // The agent did answer, but with an error status, which comes back as -1000. The malformed OID
  // below gives -1 instead.
  EXPECT_EQ(IoplexXExtensionMIBTransport(&t), -1000);
  EXPECT_EQ(t.reply, nullptr);
  t.oid = "1.2 3";
  EXPECT_EQ(IoplexXExtensionMIBTransport(&t), -1);

  EXPECT_EQ(IoplexXExtensionMIBClose(&r), 0);
  // Copies the pointer that close has set to null; the old copy in this record would still name
  // the deleted object.
  t.object = r.object;
  t.oid = deviceId.c_str();
  EXPECT_EQ(IoplexXExtensionMIBTransport(&t), -1);
  EXPECT_EQ(t.reply, nullptr);
  EXPECT_EQ(IoplexXExtensionMIBTransport(nullptr), -1);
}

}  // namespace
