// The owner and controller classes of the test window file.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "plat/object.h"
#include "plat/ui/application.h"
#include "plat/ui/connections.h"
#include "plat/ui/controls.h"
#include "plat/ui/sheet.h"
#include "plat/ui/window.h"

namespace test {

namespace ui = plat::ui;

// Calls in the order they came: "next: 2", "awake controller", ...
inline std::vector<std::string>& callLog() {
  // One log for the whole process, so entries outlive a test; a fixture that compares the log has
  // to clear it first.
  static std::vector<std::string> log;
  return log;
}

// An owner that records what reaches it and answers from plain fields. A test sets the reply
// fields before it acts, then reads the counters, lastSender, sheetCode or callLog().
class TestOwner : public plat::Object, public ui::Connectable, public ui::ApplicationDelegate, public ui::WindowDelegate {
 public:
  std::string className() const override { return "TestOwner"; }
  // The names given here are the ones a window file can bind to. Outlets are passed as the members
  // themselves, so loading a file fills them in. The lambdas hold a bare this and must not be
  // called after the owner is gone.
  void describeConnections(ui::Connections& c) override {
    c.outlet("mainWindow", mainWindow);
    c.outlet("continueButton", continueButton);
    c.outlet("nameField", nameField);
    c.outlet("setupSheet", setupSheet);
    c.outlet("screenA", screenA);
    c.outlet("screenB", screenB);
    c.action("next:", [this](ui::View& sender) {
      lastSender = &sender;
      callLog().push_back("next: " + std::to_string(sender.tag()));
    });
    c.action("openSheet:", [this](ui::View&) {
      // The callback stores the sheet's result, so sheetCode changes when the sheet ends, not when
      // it opens.
      ui::beginSheet(setupSheet, *mainWindow, [this](ui::Window&, int code) { sheetCode = code; });
    });
    c.action("endSheet:", [this](ui::View& sender) {
      // The tag of the pressed control serves as the sheet's return code, which lets one action
      // serve several buttons.
      ui::endSheet(*setupSheet, static_cast<int>(sender.tag()));
      setupSheet->orderOut();
    });
    // Screens live in holder windows; showing one moves its view into the sheet.
    c.action("forward:", [this](ui::View&) { swap(*screenB, *screenA); });
    c.action("back:", [this](ui::View&) { swap(*screenA, *screenB); });
    c.property("name", [this] { return ui::PropertyValue{name}; },
               [this](const ui::PropertyValue& v) { name = ui::asString(v); });
    // Registered without a setter, so the property is read-only: bound fields show it but cannot
    // change it.
    c.property("help", [this] { return ui::PropertyValue{help}; });
    c.property("agreed", [this] { return ui::PropertyValue{agreed}; },
               [this](const ui::PropertyValue& v) { agreed = ui::asBool(v); });
    c.property("progress", [this] { return ui::PropertyValue{progress}; });
  }
  void awakeFromWindowFile() override { callLog().push_back("awake owner"); }

  void setHelp(std::string h) {
    help = std::move(h);
    // Assigning the member alone tells nobody; this call makes bound views read the new value.
    propertyChanged("help");
  }

  // Shows `to`'s screen in the sheet, then returns the sheet's first screen to `from`.
  void swap(ui::Window& to, ui::Window& from) {
    // The order matters. With A in the sheet, adding B gives [A, B], so index 0 is still the old
    // screen and the next line sends A back, leaving [B]. Both the sheet and the incoming holder
    // need a first subview.
    setupSheet->contentView().addSubview(to.contentView().subviews().at(0));
    from.contentView().addSubview(setupSheet->contentView().subviews().at(0));
  }

  ui::TerminateReply applicationShouldTerminate(ui::Application&) override {
    ++terminateAsked;
    return terminateReply;
  }
  bool applicationShouldTerminateAfterLastWindowClosed(ui::Application&) override {
    ++lastWindowAsked;
    return quitAfterLastWindow;
  }
  bool windowShouldClose(ui::Window&) override { return allowClose; }

  std::shared_ptr<ui::Window> mainWindow, setupSheet, screenA, screenB;
  std::shared_ptr<ui::Button> continueButton;
  std::shared_ptr<ui::TextField> nameField;
  // A plain pointer that does not keep the view alive; good for comparing while the window exists.
  ui::View* lastSender = nullptr;
  std::string name, help;
  bool agreed = false;
  double progress = 0;
  // Stays -1 until a sheet reports its code.
  int sheetCode = -1;
  ui::TerminateReply terminateReply = ui::TerminateReply::Now;
  bool quitAfterLastWindow = true;
  bool allowClose = true;
  int terminateAsked = 0, lastWindowAsked = 0;
};

// A second object for a window file to create, with outlets to the owner and to a window, and an
// action of its own, to show that actions can go to targets other than the owner.
class TestController : public plat::Object, public ui::Connectable {
 public:
  std::string className() const override { return "TestController"; }
  void describeConnections(ui::Connections& c) override {
    c.outlet("owner", owner);
    c.outlet("window", window);
    c.action("ask:", [](ui::View&) { callLog().push_back("ask:"); });
  }
  void awakeFromWindowFile() override { callLog().push_back("awake controller"); }
  std::weak_ptr<TestOwner> owner;  // weak: the owner does not hold the controller
  std::shared_ptr<ui::Window> window;
};

}  // namespace test
