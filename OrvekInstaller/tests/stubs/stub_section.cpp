// A section that does only what the host tests need: it owns a window with the buttons of
// its step, records what the host asked, and follows the knobs of the probe.
//   items    (package selection) ticks of the list it hands the host, "1,0,1"
//   results  (installation) result of each top-level item, "0,1" (empty: none stored)
//   finishAtOnce (installation) "1": the end comes inside startInstall
#include <memory>
#include <sstream>
#include <string>

#include "ov/OVInstallItem.h"
#include "ov/wizard/OVSectionProtocol.h"
#include "plat/object.h"
#include "plat/ui/application.h"
#include "plat/ui/connections.h"
#include "plat/ui/controls.h"
#include "stub_probe.h"

#ifndef OV_STUB_NAME
#error "OV_STUB_NAME names the section"
#endif
// Two steps are needed so that OV_STUB_NAME is replaced by its value before # turns it into text.
#define OV_STR2(x) #x
#define OV_STR(x) OV_STR2(x)

namespace {

// Empty parts between commas are kept: "0,,1" gives three parts. An empty string gives none, and a
// trailing comma adds none.
std::vector<std::string> split(const std::string& s) {
  std::vector<std::string> out;
  std::stringstream in(s);
  std::string part;
  while (std::getline(in, part, ',')) out.push_back(part);
  return out;
}

// Only ever counts up, so a section created a second time records as #2 and a test can tell the
// two objects apart.
int instances = 0;

class OV_STUB_NAME : public plat::Object,
                     public plat::ui::Connectable,
                     public OVSectionProtocol,
                     public plat::ui::ApplicationDelegate {
 public:
  OV_STUB_NAME() : number_(++instances) { ovstub::record(tag() + " init"); }
  std::string className() const override { return OV_STR(OV_STUB_NAME); }

  void describeConnections(plat::ui::Connections& c) override {
    c.outlet("window", window_);
    c.outlet("endButton", endButton_);
    // Both actions use host_ unchecked, so setHostApp has to come before a button is pressed.
    c.action("forward:", [this](plat::ui::View& s) { host_->sectionForward(s); });
    c.action("back:", [this](plat::ui::View& s) { host_->sectionBack(s); });
  }

  std::shared_ptr<plat::ui::Window> mainWindow() override { return window_; }

  void setHostApp(OVHostApp* host) override {
    host_ = host;
    ovstub::record(tag() + " setHostApp");
    // The same source is built under several section names, and the name decides which part of the
    // host's item list this object plays: supplying it here, or reading it below.
    if (className() == "OVPackageSelection") {
      auto list = makeInstallItemList();
      for (const auto& tick : split(ovstub::knob("items"))) {
        auto item = std::make_shared<OVInstallItem>();
        item->setIsItemSelected(tick == "1");
        list->push_back(item);
      }
      host->setInstallItems(list);
      ovstub::record(tag() + " isInvite " + (host->isInvite() ? "YES" : "NO"));
    }
    // Fetched once, so startInstall works on the list the host had at this moment.
    if (className() == "OVInstall") items_ = host->installItems();
  }

  void startInstall() override {
    ovstub::record(tag() + " startInstall");
    if (items_) {
      auto results = split(ovstub::knob("results"));
      // Stops at the shorter list and skips empty parts. With three items and "0,,1", the first
      // gets 0, the second keeps what it had and the third gets 1.
      for (size_t i = 0; i < items_->size() && i < results.size(); ++i)
        if (!results[i].empty()) (*items_)[i]->setResult(static_cast<int64_t>(std::stoi(results[i])));
    }
    // Calls the host back while startInstall is still on the stack, so a test can cover an end
    // that comes before the start call has returned.
    if (ovstub::knob("finishAtOnce") == "1" && endButton_) host_->sectionForward(*endButton_);
  }

  void startMailcastConfiguration() override { ovstub::record(tag() + " startMailcastConfiguration"); }
  void cancelFromOrvekConnect(OVHostApp*) override { ovstub::record(tag() + " cancelFromOrvekConnect"); }

  plat::ui::TerminateReply applicationShouldTerminate(plat::ui::Application&) override {
    ovstub::record(tag() + " applicationShouldTerminate");
    return plat::ui::TerminateReply::Now;
  }

 private:
  std::string tag() const { return className() + "#" + std::to_string(number_); }
  int number_;
  OVHostApp* host_ = nullptr;
  std::shared_ptr<plat::ui::Window> window_;
  std::shared_ptr<plat::ui::Button> endButton_;
  OVInstallItemListPtr items_;
};

}  // namespace

OV_REGISTER_CLASS_AS(OV_STUB_NAME, OV_STR(OV_STUB_NAME))
