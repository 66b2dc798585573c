// The printer setup section asks from its main thread and its probe threads at once, and
// any facade that goes away resets the library under the others.
#include <atomic>
#include <thread>

#include "facade_fixture.h"

namespace kxsftest {
namespace {

class KXSFFacadeThreads : public Host {};

TEST_F(KXSFFacadeThreads, QueriesWhileFacadesComeAndGo) {
  ASSERT_TRUE(wifi::storePassword("home", "pw", wifi::KeychainDomain::User));
  backend_->setVisible("wlan0", {{"home", "00:11:22:aa:bb:cc", 6, -40, kWPA2, false},
                                 {"DIRECT-orvek-1a2b-0-110", "", 6, -50, kWPA2, false}});
  std::atomic<int> wrongAnswers{0};
  std::atomic<bool> stop{false};

  std::vector<std::thread> askers;
  for (int t = 0; t < 6; ++t) {
    askers.emplace_back([&, t] {
      // Each asker keeps its facades, as the section does.
      std::vector<std::shared_ptr<plat::Object>> mine;
      for (int round = 0; round < 30; ++round) {
        auto object = plat::ClassRegistry::create("KXSF");
        auto* k = dynamic_cast<KXSFIFProtocol*>(object.get());
        if (!k) {
          ++wrongAnswers;
          return;
        }
        mine.push_back(object);
        if (code(k->GetNICAvailability()) != 0) ++wrongAnswers;
        if (code(k->CheckExistWAC2Network(Value::string("1A2B"))) != 0) ++wrongAnswers;
        if (k->GetSSIDList(Value()).size() != 2) ++wrongAnswers;
        if (k->GetWirelessLANKeychainPassword().get("Password").str() != "pw") ++wrongAnswers;
        (void)k->GetSimpleAPSetupCapabilityWithHWType(t % 2 ? Value::string("1A2B") : Value());
        if (!k->IsPCSupport5GHz()) ++wrongAnswers;
      }
    });
  }
  std::thread releaser([&] {
    for (int i = 0; i < 40 && !stop; ++i) {
      auto object = plat::ClassRegistry::create("KXSF");
      if (auto* k = dynamic_cast<KXSFIFProtocol*>(object.get())) (void)k->GetWirelessLANStatus();
      object.reset();  // resets the library for everyone
    }
  });
  for (auto& a : askers) a.join();
  stop = true;
  releaser.join();
  EXPECT_EQ(wrongAnswers.load(), 0);
}

TEST_F(KXSFFacadeThreads, FirstQueriesAtTheSameMomentMakeOneSharedState) {
  std::vector<std::shared_ptr<plat::Object>> objects(8);
  std::atomic<int> ready{0};
  std::vector<std::thread> ts;
  auto scansBefore = backend_->counters().stateReads;
  for (size_t i = 0; i < objects.size(); ++i)
    ts.emplace_back([&, i] {
      objects[i] = plat::ClassRegistry::create("KXSF");
      ++ready;
      while (ready.load() < static_cast<int>(objects.size())) std::this_thread::yield();
      (void)dynamic_cast<KXSFIFProtocol*>(objects[i].get())->GetVersion();
    });
  for (auto& t : ts) t.join();
  // One set-up: the snapshot reads the Wi-Fi interface's state a fixed number of times.
  auto oneSetup = backend_->counters().stateReads - scansBefore;
  auto object = plat::ClassRegistry::create("KXSF");
  (void)dynamic_cast<KXSFIFProtocol*>(object.get())->GetVersion();
  EXPECT_EQ(backend_->counters().stateReads - scansBefore, oneSetup);  // no new set-up
  facades_ = objects;
  facades_.push_back(object);
}

}  // namespace
}  // namespace kxsftest
