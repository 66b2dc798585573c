// The DNS-SD service over the scripted backend: TXT rules, what is listed and what is not,
// the resolve limit, the LPD product borrowed from IPP, the one-shot,
// collecting and reverse requests, and Close while a browse runs.
#include "ioplex/dnssd/dns_helper.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "ioplex/os_version.h"
#include "plat/system.h"
#include "test_records.h"

using plat::Value;

namespace {

// Keeps the pairs in the order given and marks the record as having a TXT part even when there are
// none. Only the TXT fields are filled, which is all the TXT rules look at.
DNSSDResolved RecordWithTXT(std::vector<std::pair<std::string, std::string>> txt) {
  DNSSDResolved r;
  for (auto& [k, v] : txt) r.txt.emplace_back(k, TXTBytes(v));
  r.hasTXT = true;
  return r;
}

// The model is what stands between "(ORVEK " and the closing bracket. The maker is matched in any
// case while the model keeps its own, so "(orvek px-1)" gives "px-1". A missing bracket, another
// maker or an empty value gives null.
TEST(DNSSDTXTRules, ProductValues) {
  struct Case {
    std::string value;
    const char* model;  // nullptr: refused
  } cases[] = {
      {"(ORVEK PX-1)", "PX-1"},
      {"(orvek px-1)", "px-1"},
      {"(Orvek Série 5)", "Série 5"},
      {"(ORVEK PX-1", nullptr},
      {"ORVEK PX-1)", nullptr},
      {"(OTHER PX-1)", nullptr},
      {"(ORVEK " + std::string(63, 'M') + ")", nullptr},  // 71 bytes... plus one
      {"(ORVEK " + std::string(63, 'M'), nullptr},
      {"", nullptr},
  };
  // 71 bytes is the longest accepted value.
  const std::string longest = "(ORVEK " + std::string(63, 'M') + ")";
  // 7 bytes of "(ORVEK ", 63 of model and 1 of bracket.
  ASSERT_EQ(longest.size(), 71u);
  EXPECT_EQ(AnalyzeTXTRecord(RecordWithTXT({{"product", longest}}), "product").str(), std::string(63, 'M'));
  // Entry 6 holds the accepted 71-byte value up to here; with 64 letters it has 72 bytes and must
  // be refused. The index follows the order of the table, so a case put in above it has to move
  // it.
  cases[6].value = "(ORVEK " + std::string(64, 'M') + ")";
  for (const auto& c : cases) {
    const Value v = AnalyzeTXTRecord(RecordWithTXT({{"product", c.value}}), "product");
    if (c.model)
      EXPECT_EQ(v.str(), c.model) << c.value;
    else
      EXPECT_TRUE(v.isNull()) << c.value;
  }
  // A queue name may have 254 bytes. One more refuses the value as a whole and does not cut it,
  // and an empty one counts as absent.
  EXPECT_EQ(AnalyzeTXTRecord(RecordWithTXT({{"rp", std::string(254, 'q')}}), "rp").size(), 254u);
  EXPECT_TRUE(AnalyzeTXTRecord(RecordWithTXT({{"rp", std::string(255, 'q')}}), "rp").isNull());
  EXPECT_TRUE(AnalyzeTXTRecord(RecordWithTXT({{"rp", ""}}), "rp").isNull());
}

// Each invalid byte becomes a three-byte replacement character: the caps still hold after.
TEST(DNSSDTXTRules, CleanedValuesKeepTheirCaps) {
  // 200 + 54 is 254 bytes, just within the cap as received. A lone 0xb2 is not valid UTF-8, so
  // cleaning would grow the value to 200 + 54 * 3 = 362 bytes, and it has to be shortened again.
  const std::string badModel = std::string(200, 'M') + std::string(54, '\xb2');
  const Value model = AnalyzeTXTRecord(RecordWithTXT({{"usb_MDL", badModel}}), "usb_MDL");
  ASSERT_FALSE(model.isNull());
  EXPECT_LE(model.str().size(), 254u);
  // The shortening takes from the end: the valid part in front stays whole.
  EXPECT_EQ(model.str().substr(0, 200), std::string(200, 'M'));
  // The raw value has 71 bytes and passes the first check, but its 63 bad bytes would clean to
  // 189, so the model needs its own cap of 63.
  const Value product =
      AnalyzeTXTRecord(RecordWithTXT({{"product", "(ORVEK " + std::string(63, '\xb2') + ")"}}), "product");
  ASSERT_FALSE(product.isNull());
  EXPECT_LE(product.str().size(), 63u);
}

TEST(DNSSDTXTRules, DeviceIDAndHostName) {
  // The order of the parts is fixed and does not follow the record: MDL is given first here and
  // still comes after MFG. The next case shows the full order, CLS, CMD, MFG, MDL, DES.
  EXPECT_EQ(CreateDeviceIDFromTXTRecord(RecordWithTXT({{"usb_MDL", "PX-1"}, {"usb_MFG", "ORVEK"}})).str(),
            "MFG:ORVEK;MDL:PX-1;");
  EXPECT_EQ(CreateDeviceIDFromTXTRecord(RecordWithTXT({{"usb_DES", "d"},
                                                       {"usb_CLS", "PRINTER"},
                                                       {"usb_CMD", "ESC"},
                                                       {"usb_MFG", "M"},
                                                       {"usb_MDL", "X"}}))
                .str(),
            "CLS:PRINTER;CMD:ESC;MFG:M;MDL:X;DES:d;");
  // Without a usb_ key there is no ID at all: null, not an empty string.
  EXPECT_TRUE(CreateDeviceIDFromTXTRecord(RecordWithTXT({{"rp", "q"}})).isNull());

  // The domain is taken off together with the dot before it. A name with nothing left in front of
  // the domain gives null, and a host of another domain is kept whole, final dot included.
  EXPECT_EQ(CreateHostNameFromTXTRecord("mac.local.", "local.").str(), "mac");
  EXPECT_TRUE(CreateHostNameFromTXTRecord("local.", "local.").isNull());
  EXPECT_TRUE(CreateHostNameFromTXTRecord(".local.", "local.").isNull());
  EXPECT_EQ(CreateHostNameFromTXTRecord("mac.example.com.", "local.").str(), "mac.example.com.");
}

// A helper over a scripted backend. The helper owns the backend, so the tests drive it through
// script_, a second object on the same shared script, and may change the services while a browse
// runs.
class DNSHelperBrowse : public ::testing::Test {
 protected:
  void SetUp() override {
    auto* backend = new ScriptedNetService();
    // The shared script is taken from the backend before the next line gives the backend away.
    script_ = std::make_unique<ScriptedNetService>(backend->SharedScript());
    helper_ = std::make_unique<DNSHelper>(std::unique_ptr<SafeCFNetService>(backend));
  }
  // Ends the browse before the members go. log_ is declared last and so destroyed first, while a
  // running browse could still call back into it.
  void TearDown() override { helper_->Close(); }

  // The first listed service of that name, whatever its type, or a null value when there is none.
  Value Find(const std::string& name) {
    const Value list = helper_->GetList();
    for (const Value& r : list.items())
      if (r.get("Name").str() == name) return r;
    return {};
  }

  std::unique_ptr<ScriptedNetService> script_;
  std::unique_ptr<DNSHelper> helper_;
  CallbackLog log_;
};

TEST_F(DNSHelperBrowse, ListsOnlyCompleteServicesOfTheRequestedTypes) {
  script_->AddService(Printer("Office", "_ipp._tcp.", {{"product", "(ORVEK PX-1)"}}));
  script_->AddService(Printer("Shared", "_riousbprint._tcp.",
                              {{"product", "(ORVEK PX-2)"}, {"rp", "px2"}, {"usb_MFG", "ORVEK"}, {"usb_MDL", "PX-2"}}));
  // Sharing needs a queue: without rp this one is resolved but not listed.
  script_->AddService(Printer("NoQueue", "_riousbprint._tcp.", {{"product", "(ORVEK PX-3)"}}));
  script_->AddService(Printer("Foreign", "_ipp._tcp.", {{"product", "(OTHER X)"}}));
  script_->AddService(Printer("Loop", "_ipp._tcp.", {{"product", "(ORVEK PX-4)"}}, "127.0.0.1"));
  script_->AddService(Printer("NoAddress", "_ipp._tcp.", {{"product", "(ORVEK PX-5)"}}, nullptr));
  // Type and TXT are as good as Office's, so it is the name that keeps it out.
  script_->AddService(Printer("Shared PX @ Mac", "_ipp._tcp.", {{"product", "(ORVEK PX-6)"}}));
  script_->AddService(Printer("Scan", "_scanner._tcp.", {{"mdl", "SC-1"}}));
  script_->AddService(Printer("Raw", "_pdl-datastream._tcp.", {{"product", "(ORVEK PX-7)"}}));

  // Neither the raw type nor the LPD type is asked for. Of the nine services, Raw and the "@ Mac"
  // one start no resolve, which leaves seven.
  ASSERT_EQ(helper_->Open(kDNSSDTypeIPP | kDNSSDTypeUSBSharing | kDNSSDTypeScanner, &CallbackLog::Record, &log_), 0);
  // Every resolvable service of the three types is resolved; the shared one never is.
  ASSERT_TRUE(WaitFor([&] { return script_->ResolvesStarted() >= 7; }));
  // A resolve that has started is not yet a listed service, so the three reports are waited for
  // separately.
  ASSERT_TRUE(WaitFor([&] { return log_.Count(kDNSSDServiceAdded) >= 3; }));

  const Value office = Find("Office");
  ASSERT_FALSE(office.isNull());
  EXPECT_EQ(office.get("Type").str(), "_ipp._tcp.");
  EXPECT_EQ(office.get("Domain").str(), "local.");
  EXPECT_EQ(office.get("Product").str(), "PX-1");
  EXPECT_EQ(office.get("HostDomain").str(), "printer.local.");
  ASSERT_EQ(office.get("sockaddrArray").size(), 1u);
  EXPECT_TRUE(office.get("sockaddrArray").at(0) == Value::data(IPv4Address("192.0.2.10", 631)));
  // A string missing from the TXT record leaves no key behind, not an empty value.
  EXPECT_FALSE(office.contains("rp"));

  const Value shared = Find("Shared");
  ASSERT_FALSE(shared.isNull());
  EXPECT_EQ(shared.get("rp").str(), "px2");
  EXPECT_EQ(shared.get("DeviceID").str(), "MFG:ORVEK;MDL:PX-2;");
  EXPECT_EQ(shared.get("Host").str(), "printer");

  EXPECT_EQ(Find("Scan").get("Product").str(), "SC-1");
  for (const char* absent : {"NoQueue", "Foreign", "Loop", "NoAddress", "Shared PX @ Mac", "Raw"})
    EXPECT_TRUE(Find(absent).isNull()) << absent;
  // The waits above proved at least seven and three; these checks prove that nothing came on top.
  EXPECT_EQ(script_->ResolvesStarted(), 7);
  EXPECT_EQ(log_.Count(kDNSSDServiceAdded), 3u);
}

// Two ways for a service to go: A is withdrawn by itself, while B lives in example.com. and goes
// when that domain does.
TEST_F(DNSHelperBrowse, RemovalsAreReported) {
  script_->AddService(Printer("A", "_ipp._tcp.", {{"product", "(ORVEK PX-1)"}}));
  script_->AddService(Printer("B", "_ipp._tcp.", {{"product", "(ORVEK PX-1)"}}, "192.0.2.20", 631, "example.com."));
  script_->AddDomain("example.com.");
  ASSERT_EQ(helper_->Open(kDNSSDTypeIPP, &CallbackLog::Record, &log_), 0);
  // B can be reported only because its domain was announced as well as local.
  ASSERT_TRUE(WaitFor([&] { return log_.Count(kDNSSDServiceAdded) == 2; }));

  script_->RemoveService("A", "_ipp._tcp.", "local.");
  ASSERT_TRUE(WaitFor([&] { return log_.Count(kDNSSDServiceRemoved, "A") == 1; }));
  // B itself is still in the script here; losing the domain is enough to report it as removed.
  script_->RemoveDomain("example.com.");
  ASSERT_TRUE(WaitFor([&] { return log_.Count(kDNSSDServiceRemoved, "B") == 1; }));
  // With nothing left the list is null, not an empty array.
  EXPECT_TRUE(helper_->GetList().isNull());
}

TEST_F(DNSHelperBrowse, TheHundredAndFirstResolveWaitsForAFreeSlot) {
  for (int i = 0; i < 101; ++i) {
    auto s = Printer("P" + std::to_string(i), "_ipp._tcp.", {{"product", "(ORVEK PX-1)"}});
    // A resolve without an answer keeps its slot, so the first hundred fill them all and one
    // service has to wait.
    s.answerResolve = false;
    script_->AddService(s);
  }
  ASSERT_EQ(helper_->Open(kDNSSDTypeIPP, &CallbackLog::Record, &log_), 0);
  ASSERT_TRUE(WaitFor([&] { return script_->ResolvesStarted() == 100; }));
  // Nothing more starts while every slot is taken.
  plat::sleepFor(std::chrono::milliseconds(500));
  EXPECT_EQ(script_->ResolvesStarted(), 100);
  EXPECT_EQ(script_->ResolvesRunning(), 100);

  // Replaces the silent P0 by one that answers. This relies on P0 being among the hundred already
  // started: its answer frees a slot and the waiting service takes it.
  script_->AddService(Printer("P0", "_ipp._tcp.", {{"product", "(ORVEK PX-1)"}}));  // answers its resolve
  ASSERT_TRUE(WaitFor([&] { return script_->ResolvesStarted() == 101; }));
  // 99 silent ones are left and the newcomer makes 100 again: the slot was passed on, not added.
  EXPECT_EQ(script_->ResolvesRunning(), 100);
  EXPECT_EQ(log_.Count(kDNSSDServiceAdded, "P0"), 1u);
}

// As above, but P0 fails instead of answering. A failure must free the slot too, or a hundred dead
// services would block the rest.
TEST_F(DNSHelperBrowse, AFailedResolveFreesItsSlot) {
  for (int i = 0; i < 101; ++i) {
    auto s = Printer("P" + std::to_string(i), "_ipp._tcp.", {{"product", "(ORVEK PX-1)"}});
    s.answerResolve = false;
    script_->AddService(s);
  }
  ASSERT_EQ(helper_->Open(kDNSSDTypeIPP, &CallbackLog::Record, &log_), 0);
  ASSERT_TRUE(WaitFor([&] { return script_->ResolvesStarted() == 100; }));
  auto gone = Printer("P0", "_ipp._tcp.", {});
  gone.failResolve = true;
  script_->AddService(gone);
  ASSERT_TRUE(WaitFor([&] { return script_->ResolvesStarted() == 101; }));
  // A failure passes the slot on without listing anything.
  EXPECT_EQ(log_.Count(kDNSSDServiceAdded), 0u);
}

TEST_F(DNSHelperBrowse, AFailedResolveIsTriedAgainWithTheNextRound) {
  auto gone = Printer("Gone", "_ipp._tcp.", {});
  gone.failResolve = true;
  script_->AddService(gone);
  ASSERT_EQ(helper_->Open(kDNSSDTypeIPP, &CallbackLog::Record, &log_), 0);
  ASSERT_TRUE(WaitFor([&] { return script_->ResolvesStarted() == 1; }));
  // The second try comes with the next round and not straight after the failure, hence the long
  // wait.
  ASSERT_TRUE(WaitFor([&] { return script_->ResolvesStarted() == 2; }, std::chrono::seconds(90)));
  // Its second try ends the same way and holds no slot.
  EXPECT_TRUE(WaitFor([&] { return script_->ResolvesRunning() == 0; }));
}

TEST_F(DNSHelperBrowse, KnownServicesAreResolvedAgainEveryThirtySeconds) {
  script_->AddService(Printer("A", "_ipp._tcp.", {{"product", "(ORVEK PX-1)"}}));
  ASSERT_EQ(helper_->Open(kDNSSDTypeIPP, &CallbackLog::Record, &log_), 0);
  ASSERT_TRUE(WaitFor([&] { return log_.Count(kDNSSDServiceAdded) == 1; }));
  // A changed address shows at the next round.
  script_->AddService(Printer("A", "_ipp._tcp.", {{"product", "(ORVEK PX-1)"}}, "192.0.2.99"));
  // Rounds are 30 s apart, so 90 s leaves room for a slow machine. The change made above is
  // reported as resolved again, not as a new service.
  ASSERT_TRUE(WaitFor([&] { return log_.Count(kDNSSDServiceResolvedAgain) >= 1; }, std::chrono::seconds(90)));
  // The new address has replaced the old one in the same entry.
  EXPECT_TRUE(helper_->GetList().at(0).get("sockaddrArray").at(0) == Value::data(IPv4Address("192.0.2.99", 631)));
}

// One helper is opened and closed twenty times, so each Close must leave it fit for the next Open.
TEST_F(DNSHelperBrowse, CloseEndsABrowseAtAnyPoint) {
  script_->AddService(Printer("A", "_ipp._tcp.", {{"product", "(ORVEK PX-1)"}}));
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(helper_->Open(kDNSSDTypeIPP, &CallbackLog::Record, &log_), 0);
    // The log is kept across the rounds, so the number waited for grows: more than 0 in round 1,
    // more than 1 in round 3, more than 9 in round 19. Even rounds close at once.
    if (i % 2) WaitFor([&] { return log_.Count(kDNSSDServiceAdded) > static_cast<size_t>(i / 2); });
    helper_->Close();
  }
  // 1 means that no first browse is running, which is also the state after Close.
  EXPECT_EQ(helper_->IsFirstBrowsing(), 1);
}

// Open still gives 0, because the search fails later, while the browse runs. The caller learns of
// it from the first browse being over with nothing in the list.
TEST_F(DNSHelperBrowse, AFailedDomainSearchEndsTheBrowse) {
  script_->FailDomainSearch(true);
  ASSERT_EQ(helper_->Open(kDNSSDTypeIPP, nullptr, nullptr), 0);
  ASSERT_TRUE(WaitFor([&] { return helper_->IsFirstBrowsing() == 1; }));
  EXPECT_TRUE(helper_->GetList().isNull());
}

// Works without Open: the helper runs a single resolve and returns its record.
TEST_F(DNSHelperBrowse, OneShotResolve) {
  script_->AddService(Printer("Office", "_ipp._tcp.", {{"product", "(ORVEK PX-1)"}}));
  const Value r = helper_->ResolveService(Value::string("Office._ipp._tcp.local."), kDNSSDTypeIPP, 2000);
  EXPECT_EQ(r.get("Product").str(), "PX-1");
  // An unknown name does start a resolve, which then ends without an answer.
  EXPECT_TRUE(helper_->ResolveService(Value::string("Other._ipp._tcp.local."), kDNSSDTypeIPP, 300).isNull());
  // A name of no allowed type is refused before anything runs.
  EXPECT_TRUE(helper_->ResolveService(Value::string("Office._ipp._tcp.local."), kDNSSDTypeRaw, 300).isNull());
  // Office and Other. The refused third call would have made it 3.
  EXPECT_EQ(script_->ResolvesStarted(), 2);
}

TEST_F(DNSHelperBrowse, CollectingResolve) {
  script_->AddService(Printer("Office", "_ipp._tcp.", {{"product", "(ORVEK PX-1)"}}));
  Value array;
  // -1 means that no collecting request is active: before the start, and again after the stop.
  EXPECT_EQ(helper_->CreateResolveArray(&array), -1);
  ASSERT_EQ(helper_->StartResolveService(Value::string("Office._ipp._tcp.local."), kDNSSDTypeIPP, 1000), 0);
  // Start returns before there is a result, so the array is asked for until the call gives 1.
  ASSERT_TRUE(WaitFor([&] { return helper_->CreateResolveArray(&array) == 1; }));
  ASSERT_EQ(array.size(), 1u);
  EXPECT_EQ(array.at(0).get("Name").str(), "Office");
  EXPECT_EQ(helper_->StopResolveService(), 0);
  EXPECT_EQ(helper_->CreateResolveArray(&array), -1);
  // The name is an IPP one and only scanners are allowed, so the request is refused at the start.
  EXPECT_EQ(helper_->StartResolveService(Value::string("Office._ipp._tcp.local."), kDNSSDTypeScanner, 1000), -1);
}

TEST_F(DNSHelperBrowse, ReverseLookupMatchesAddressAndQueue) {
  script_->AddService(Printer("Shared", "_riousbprint._tcp.", {{"product", "(ORVEK PX-2)"}, {"rp", "px2"}}, "192.0.2.30"));
  Value addresses = Value::array();
  addresses.append(Value::string("192.0.2.30"));
  // The address and the queue must both match. The two lookups below change one of them at a time.
  const Value r = helper_->ReverseBonjourName(addresses, Value::string("px2"), kDNSSDTypeUSBSharing, 3000);
  EXPECT_EQ(r.get("Name").str(), "Shared");
  EXPECT_TRUE(helper_->ReverseBonjourName(addresses, Value::string("other"), kDNSSDTypeUSBSharing, 300).isNull());
  Value wrong = Value::array();
  wrong.append(Value::string("192.0.2.31"));
  // No queue is given here, so the address alone decides.
  EXPECT_TRUE(helper_->ReverseBonjourName(wrong, Value(), kDNSSDTypeUSBSharing, 300).isNull());
}

// From 10.10 an LPD service without a product takes the IPP service's, and is reached on 515.
class DNSHelperAlternateProduct : public DNSHelperBrowse {
 protected:
  // The version must be in place before the base class builds the helper. The process id in the
  // folder's name keeps test programs running side by side apart.
  void SetUp() override {
    root_ = std::filesystem::temp_directory_path() / ("dnssd-root-" + std::to_string(getpid()));
    std::filesystem::create_directories(root_);
    plat::setSystemRoot(root_.string());
    ASSERT_TRUE(plat::writeProductVersion("10.10"));
    ResetOSVersionCacheForTesting();
    // Proves that the version just written is the one in force, and not one cached by an earlier
    // test.
    ASSERT_EQ(OSVersion(), 101000);
    DNSHelperBrowse::SetUp();
  }
  void TearDown() override {
    // The helper closes first, while the version it worked under still holds. The folder is
    // removed last, when the system root no longer points at it.
    DNSHelperBrowse::TearDown();
    plat::setSystemRoot("/");
    ResetOSVersionCacheForTesting();
    std::filesystem::remove_all(root_);
  }
  std::filesystem::path root_;
};

TEST_F(DNSHelperAlternateProduct, LPDServiceBorrowsTheIPPProduct) {
  // It has a queue but no product, and a port that must not be used. The IPP service of the same
  // name supplies the product.
  script_->AddService(Printer("Office", "_printer._tcp.", {{"rp", "auto"}}, "192.0.2.10", 9999));
  script_->AddService(Printer("Office", "_ipp._tcp.", {{"product", "(ORVEK PX-1)"}}, "192.0.2.10", 631));
  ASSERT_EQ(helper_->Open(kDNSSDTypePrinter, &CallbackLog::Record, &log_), 0);
  // One report, although two services are scripted: the IPP one serves as a source and is not
  // reported itself.
  ASSERT_TRUE(WaitFor([&] { return log_.Count(kDNSSDServiceAdded) == 1; }));
  const Value list = helper_->GetList();
  ASSERT_EQ(list.size(), 1u);  // the IPP service itself was not asked for
  const Value lpd = list.at(0);
  EXPECT_EQ(lpd.get("Type").str(), "_printer._tcp.");
  EXPECT_EQ(lpd.get("Product").str(), "PX-1");
  // The address is its own, but the port is the LPD one, 515, and not the 9999 it announced.
  EXPECT_TRUE(lpd.get("sockaddrArray").at(0) == Value::data(IPv4Address("192.0.2.10", 515)));
}

}  // namespace
