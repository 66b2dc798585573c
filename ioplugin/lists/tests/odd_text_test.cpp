// Text from printers at session level: the setup assistant's list of every USB and network
// printer, with USB device IDs, KXPC printer names and SNMP device IDs holding control bytes,
// invalid UTF-8, over-long and empty texts. The good printers beside the odd ones are all
// listed; an odd one is cleaned, or dropped when nothing is left of it.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "dnssd_stubs.h"
#include "ioplex/info_keys.h"
#include "ioplex/lists/invi_session.h"
#include "ioplex/net/kxpc_endpoint.h"
#include "ioplex/net/net_settings.h"
#include "ioplex/net/snmp_endpoint.h"
#include "ioplex/ticks.h"
#include "kxpc_printers.h"
#include "plat/plist.h"
#include "snmp_agents.h"
#include "test_root.h"
#include "usb_printer/usb_printer.h"

using lists_test::IP;
using lists_test::Kxpc;
using lists_test::SnmpAgents;
using plat::Value;

namespace {

using Bytes = std::vector<uint8_t>;
const std::string kFFFD = "\xEF\xBF\xBD";

struct NetRow {
  const char* address;
  std::string model;     // the KXPC name reply
  std::string deviceID;  // the SNMP device ID answer
  std::string listedAs;  // empty: not listed
  std::string listedID;
};

const std::vector<NetRow>& NetRows() {
  static const std::vector<NetRow> rows = {
      {"127.0.0.11", "PX-100", "MFG:ORVEK;MDL:PX-100;", "PX-100", "MFG:ORVEK;MDL:PX-100;"},
      {"127.0.0.12", "LP-\x01" "200", std::string("MFG:ORVEK;MDL:LP-200;\0", 22), "LP-200", "MFG:ORVEK;MDL:LP-200;"},
      {"127.0.0.13", "LP-300\xFF", "MDL:LP-300\xC3;", "LP-300" + kFFFD, "MDL:LP-300" + kFFFD + ";"},
      {"127.0.0.14", "LP-400\xE2\x80\xA8", "MDL:LP\xC2\x85-400;\r\n", "LP-400", "MDL:LP-400;"},
      {"127.0.0.15", std::string(64, 'X'), "MDL:XX;", "", ""},  // a name longer than its field
      {"127.0.0.16", "\x01\x02", "MDL:YY;", "", ""},             // nothing left of the name
      {"127.0.0.17", "LP-700", "\x01", "", ""},                 // nothing left of the device ID
  };
  return rows;
}

std::vector<sim::KxpcResponder::Printer> KxpcPrinters() {
  std::vector<sim::KxpcResponder::Printer> out;
  uint8_t last = 1;
  for (const NetRow& r : NetRows()) out.push_back(Kxpc(r.address, last++, r.model.c_str()));
  for (size_t i = 0; i < out.size(); ++i) out[i].model = NetRows()[i].model;  // bytes as they are
  return out;
}

std::vector<std::string> AgentAddresses() {
  std::vector<std::string> out;
  for (const NetRow& r : NetRows()) out.push_back(r.address);
  return out;
}

int RequestID(const Bytes& request) {
  int v = 0;
  for (uint8_t b : ionet_test::RequestIdOf(request)) v = (v << 8) | b;
  return v;
}

class OddText : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kxpc_.ok());
    ASSERT_TRUE(agents_.ok());
    IoplexSetServicePort(kIoplexKXPCPort, kxpc_.port());
    IoplexSetKXPCBrowseDestination(IP("127.0.0.10"));
    IoplexSetServicePort(kIoplexSNMPPort, agents_.port());
    lists_test::UseDNSSDServices([] { return std::make_unique<lists_test::StubDNSSDService>(); });
    plat::usb::useBus(bus_);
  }
  void TearDown() override {
    IoplexSetFacadeFactoryForTesting({});
    IoplexSetServicePort(kIoplexKXPCPort, 0);
    IoplexSetServicePort(kIoplexSNMPPort, 0);
    IoplexSetKXPCBrowseDestination(std::nullopt);
    plat::usb::useBus(nullptr);
  }
  void AddUSB(const std::string& deviceID, const char* serial) {
    ovsim::UsbPrinterSetup usb;
    usb.productID = 0x1200;
    usb.deviceID = deviceID;
    usb.serial = serial;
    bus_->add(std::make_shared<ovsim::SimUsbPrinter>(usb));
  }

  lists_test::TestRoot root_{"10.9"};
  sim::KxpcResponder kxpc_{"127.0.0.10", KxpcPrinters()};
  SnmpAgents agents_{AgentAddresses(), [](size_t agent, const Bytes& request) {
                       std::vector<SnmpAgents::Reply> out;
                       if (RequestID(request) == 20) {
                         const std::string& id = NetRows()[agent].deviceID;
                         out.push_back({SnmpAgents::Answer(request, IoplexSNMPDeviceIDOID() + ".1",
                                                           Bytes(id.begin(), id.end()))});
                       }
                       return out;
                     }};
  std::shared_ptr<plat::usb::SimBus> bus_ = std::make_shared<plat::usb::SimBus>();
};

}  // namespace

TEST_F(OddText, EveryGoodPrinterIsListedBesideTheOddOnes) {
  // USB device IDs are Mac Roman: 0x80 is a letter there, control bytes are not.
  AddUSB("MFG:ORVEK;CMD:ESCPL2,BDC;MDL:PX-USB;CLS:PRINTER;", "U1");
  AddUSB(std::string("MFG:ORVEK;CMD:ESCPL2,BDC;MDL:PX-\x01USB2;CLS:PRINTER;\0", 51), "U2");
  AddUSB("MFG:ORVEK;CMD:ESCPL2,BDC;MDL:PX-\x80;CLS:PRINTER;\x1B", "U3");
  IoplexXPrnInfoAssistantRecordD record{};
  record.intervalSeconds = 0;
  auto session = std::make_unique<IoplexXPrnInfoInvi>(22, &record);
  ASSERT_TRUE(session->IsValid());
  for (int i = 0; i < 4000 && session->PassCount() < 1; ++i) OVSleep(50);
  const Value result = Value::share(session->GetList()).deepCopy();
  session.reset();
  ASSERT_FALSE(result.isNull()) << "one odd printer emptied the whole list";

  std::map<std::string, std::string> listed;  // name -> device ID
  for (const Value& e : result.get(kInfoPrinterList).items()) {
    const std::string name(e.get(kInfoPrinterName).str());
    EXPECT_TRUE(plat::isCleanDisplayText(name)) << name;
    EXPECT_EQ(listed.count(name), 0u) << name << " is listed twice";
    listed[name] = std::string(e.get(kInfoDeviceID).str());
  }
  std::map<std::string, std::string> expected = {
      {"PX-USB", "MFG:ORVEK;CMD:ESCPL2,BDC;MDL:PX-USB;CLS:PRINTER;"},
      {"PX-USB2", "MFG:ORVEK;CMD:ESCPL2,BDC;MDL:PX-USB2;CLS:PRINTER;"},
      {"PX-\xC3\x84", "MFG:ORVEK;CMD:ESCPL2,BDC;MDL:PX-\xC3\x84;CLS:PRINTER;"},
  };
  for (const NetRow& r : NetRows())
    if (!r.listedAs.empty()) expected[r.listedAs] = r.listedID;
  EXPECT_EQ(listed, expected);
}
