// The setup assistant's network part: loopback KXPC printers found by the browse, asked over
// SNMP by scripted agents on their addresses for the "cd" reply, the page serial number and
// the device ID.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "ioplex/address.h"
#include "ioplex/dnssd/dns_helper.h"
#include "ioplex/dnssd/mdns_client.h"
#include "ioplex/dnssd/net_service.h"
#include "ioplex/info_keys.h"
#include "ioplex/lists/builders.h"
#include "ioplex/lists/invi_session.h"
#include "ioplex/net/kxpc_endpoint.h"
#include "ioplex/net/net_settings.h"
#include "ioplex/net/snmp_endpoint.h"
#include "dnssd_stubs.h"
#include "ioplex/ticks.h"
#include "kxpc_printers.h"
#include "snmp_agents.h"
#include "result_entries.h"
#include "test_root.h"
#include "usb_printer/usb_printer.h"

using lists_test::IP;
using lists_test::Kxpc;
using lists_test::SnmpAgents;
using lists_test::Entry;
using lists_test::Text;
using plat::Value;
using sim::KxpcResponder;

namespace {

using Bytes = std::vector<uint8_t>;
Bytes B(std::string_view s) { return Bytes(s.begin(), s.end()); }
Value S(const char* s) { return Value::string(s); }

// Folds the id bytes together most significant first, so 0x01 0x02 becomes 258. The agents'
// handler switches on this number to tell one kind of question from another.
int RequestID(const Bytes& request) {
  const Bytes id = ionet_test::RequestIdOf(request);
  int v = 0;
  for (uint8_t b : id) v = (v << 8) | b;
  return v;
}

// What each agent answers; switched by the test between passes.
struct Answers {
  // Index 0 is the agent playing PX-100 and index 1 the one playing LP-200. The flags are atomic
  // because the test flips them while the session's passes are asking.
  std::atomic<bool> deviceID[2] = {true, false};
  std::atomic<int> cdAsked{0}, serialAsked{0};
};

// Everything the session would look for on a real network is pointed at loopback sockets or the
// simulated bus. The settings are process-wide, so each test sets them up and takes them down
// again.
class InviNetwork : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kxpc_.ok());
    ASSERT_TRUE(agents_.ok());
    // The ports are read only after both ok() checks, since the session must be sent to the ports
    // that the responder and the agents really have.
    IoplexSetServicePort(kIoplexKXPCPort, kxpc_.port());
    IoplexSetKXPCBrowseDestination(IP("127.0.0.10"));
    IoplexSetServicePort(kIoplexSNMPPort, agents_.port());
    lists_test::UseScriptedDNSSD(script_);
    plat::usb::useBus(bus_);
  }
  // Runs after the test body, whose local session has been destroyed by then, so no pass is still
  // using the bus or the ports when they are taken away.
  void TearDown() override {
    IoplexSetFacadeFactoryForTesting({});
    IoplexSetServicePort(kIoplexKXPCPort, 0);
    IoplexSetServicePort(kIoplexSNMPPort, 0);
    IoplexSetKXPCBrowseDestination(std::nullopt);
    plat::usb::useBus(nullptr);
  }
  // Waits until the session has counted this many passes, sleeping at most 4000 times. Running out
  // is recorded as a failure but does not stop the test. The deep copy keeps the result as it was,
  // whatever later passes do.
  static Value After(IoplexXPrnInfoInvi& session, long passes) {
    for (int i = 0; i < 4000 && session.PassCount() < passes; ++i) OVSleep(50);
    EXPECT_GE(session.PassCount(), passes);
    return Value::share(session.GetList()).deepCopy(plat::Mutability::Immutable);
  }

  lists_test::TestRoot root_{"10.9"};
  // Declared before agents_, whose handler captures this and reads the flags: members are
  // destroyed in reverse order, so the answers outlive the agents.
  Answers answers_;
  KxpcResponder kxpc_{"127.0.0.10", {Kxpc("127.0.0.11", 1, "PX-100"), Kxpc("127.0.0.12", 2, "LP-200")}};
  // The handler gets the agent's index in the address list above and returns the replies to send;
  // an empty vector leaves the request unanswered.
  SnmpAgents agents_{{"127.0.0.11", "127.0.0.12"}, [this](size_t agent, const Bytes& request) {
                       std::vector<SnmpAgents::Reply> out;
                       switch (RequestID(request)) {
                         case 20:
                           // With the flag off nothing is sent, so to the session this printer is
                           // silent about its device ID although the browse still finds it.
                           if (answers_.deviceID[agent])
                             out.push_back({SnmpAgents::Answer(
                                 request, IoplexSNMPDeviceIDOID() + ".1",
                                 B(agent ? "MFG:ORVEK;MDL:LP-200;" : "MFG:ORVEK;MDL:PX-100;"))});
                           break;
                         case 16: {
                           ++answers_.cdAsked;
                           Bytes v = B("?cd:OK;\f");
                           // The leading byte is put in afterwards: written as \x10 in the
                           // literal, the escape would run on through "cd", which are hex digits
                           // too. The reply the session lists starts after this byte.
                           v[0] = 0x10;
                           out.push_back({SnmpAgents::Answer(request, IoplexSNMPTunnelOID() + ".1.99.100.1.0.0", v)});
                           break;
                         }
                         case 22:
                           ++answers_.serialAsked;
                           out.push_back({SnmpAgents::Answer(request, IoplexSNMPStatus5OID() + ".1", B("SN200"))});
                           break;
                         // Requests with another id get no reply.
                         default:
                           break;
                       }
                       return out;
                     }};
  ScriptedNetService script_;
  std::shared_ptr<plat::usb::SimBus> bus_ = std::make_shared<plat::usb::SimBus>();
};

}  // namespace

// Type 22 lists what it finds without a catalogue. A network printer has to give its device ID
// before it is listed, and no "cd" reply or serial number is asked for.
TEST_F(InviNetwork, EveryPrinterWithItsDeviceID) {
  ovsim::UsbPrinterSetup usb;
  usb.productID = 0x1200;
  usb.deviceID = "MFG:ORVEK;CMD:ESCPL2,BDC;MDL:PX-USB;CLS:PRINTER;";
  usb.serial = "U1";
  bus_->add(std::make_shared<ovsim::SimUsbPrinter>(usb));
  IoplexXPrnInfoAssistantRecordD record{};
  record.interfaces = kInfoInterfaceUSB;  // never narrows the search
  record.intervalSeconds = 0;
  auto session = std::make_unique<IoplexXPrnInfoInvi>(22, &record);
  ASSERT_TRUE(session->IsValid());
  // 9 is 1 for USB plus 8 for TCP/IP, although the record named USB alone.
  EXPECT_EQ(session->SearchedInterfaces(), 9u);

  // LP-200 gives no device ID yet: not listed.
  const Value first = After(*session, 1);
  // The catalogue count belongs to type 12; a type 22 result does not carry it.
  EXPECT_FALSE(first.contains(kInfoPMCount));
  ASSERT_EQ(first.get(kInfoPrinterList).size(), 2u);
  // The USB printer comes ahead of the network one.
  EXPECT_EQ(first.get(kInfoPrinterList).at(0).get(kInfoPrinterName).str(), "PX-USB");
  const Value usbEntry = Entry(first, "PX-USB");
  EXPECT_NE(usbEntry.get(kInfoDeviceID).str().find("MDL:PX-USB"), std::string_view::npos);
  EXPECT_EQ(usbEntry.get(kInfoTargetName).str(), "U1");
  const Value net = Entry(first, "PX-100");
  ASSERT_FALSE(net.isNull());
  EXPECT_EQ(net.get(kInfoDeviceID).str(), "MFG:ORVEK;MDL:PX-100;");
  // A network printer's target name is its address, where the USB printer above has its serial
  // number.
  EXPECT_EQ(net.get(kInfoTargetName).str(), "127.0.0.11");
  EXPECT_EQ(net.get(kInfoIOXType).asInteger(), 4);
  EXPECT_EQ(net.get(kInfoBiDType).asInteger(), 1);
  EXPECT_FALSE(net.contains(kInfoD4CDReply));
  EXPECT_EQ(answers_.cdAsked.load() + answers_.serialAsked.load(), 0);

  // Once it answers it is added; a listed printer that falls silent stays listed.
  answers_.deviceID[1] = true;
  answers_.deviceID[0] = false;
  // Two more passes, because one may already have been running when the flags changed and have
  // asked under the old answers. The second one starts after the change.
  const Value later = After(*session, session->PassCount() + 2);
  EXPECT_EQ(Entry(later, "LP-200").get(kInfoDeviceID).str(), "MFG:ORVEK;MDL:LP-200;");
  EXPECT_EQ(Entry(later, "PX-100").get(kInfoDeviceID).str(), "MFG:ORVEK;MDL:PX-100;");
  // PX-USB, PX-100 and LP-200.
  EXPECT_EQ(later.get(kInfoPrinterList).size(), 3u);
}

// Type 12 goes by the catalogue: the line's printer type decides which question is asked, "cd" for
// Inkjet and the serial number for Page.
TEST_F(InviNetwork, InvitedPrintersAnswerByTheirType) {
  answers_.deviceID[1] = true;
  Value list = Value::array();
  for (auto [name, type] : {std::pair{"PX-100", "Inkjet"}, std::pair{"LP-200", "Page"}}) {
    Value line = Value::dictionary();
    line.set(kInfoPrinterName, S(name));
    line.set(kInfoPrinterType, S(type));
    // This attribute is carried into the address of the listed entry, where it is read back below.
    line.set(kInfoAttribute, S("7"));
    list.append(line);
  }
  Value catalogue = Value::dictionary();
  catalogue.set(kInfoPrinterList, list);
  IoplexXPrnInfoAssistantRecordC record{};
  record.catalogue = catalogue.node();
  record.interfaces = kInfoInterfaceTCPIP;
  record.intervalSeconds = 0;
  record.options = kIoplexInfoOptionInkjet | kIoplexInfoOptionPage;
  auto session = std::make_unique<IoplexXPrnInfoInvi>(12, &record);
  ASSERT_TRUE(session->IsValid());
  // For type 12 the record's interfaces do narrow the search, unlike type 22.
  EXPECT_EQ(session->SearchedInterfaces(), kInfoInterfaceTCPIP);
  const Value first = After(*session, 1);
  EXPECT_EQ(first.get(kInfoPMCount).asInteger(), 2);
  const Value inkjet = Entry(first, "PX-100");
  ASSERT_FALSE(inkjet.isNull());
  // The 0x10 that the agent put in front is gone; the text from "cd" on is kept with its closing
  // form feed.
  EXPECT_EQ(Text(inkjet.get(kInfoD4CDReply)), "cd:OK;\f");
  EXPECT_EQ(inkjet.get(kInfoInvitationKind).str(), "1");
  EXPECT_EQ(IoplexAddressCopyValue(IoplexAddressCreateFromDataRef(inkjet.get(kInfoAddress)), "Attribute").str(), "7");
  const Value page = Entry(first, "LP-200");
  ASSERT_FALSE(page.isNull());
  EXPECT_EQ(Text(page.get(kInfoPagePrinterSerialNo)), "SN200");
  EXPECT_FALSE(page.contains(kInfoD4CDReply));
  // Answered printers are not asked again.
  const int cd = answers_.cdAsked.load(), serial = answers_.serialAsked.load();
  // Two further passes leave both counters where they were, so the answers in the list are kept
  // from the first pass.
  After(*session, session->PassCount() + 2);
  EXPECT_EQ(answers_.cdAsked.load(), cd);
  EXPECT_EQ(answers_.serialAsked.load(), serial);
}
