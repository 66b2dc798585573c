// ui-sample: opens a window file in the terminal front end.
//   ui-sample [FILE.window]     (default: ui-sample.window beside the program)
// Type a control's number to press it; the program ends at the end of input or on Quit.
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>

#include "plat/runloop.h"
#include "plat/ui/alert.h"
#include "plat/ui/application.h"
#include "plat/ui/connections.h"
#include "plat/ui/sheet.h"
#include "plat/ui/text_front_end.h"
#include "plat/ui/window_file.h"

namespace ui = plat::ui;

namespace {

// The object the window file is connected to: it receives the outlets, runs the actions and
// supplies the bound properties. As application delegate it also ends the program with the last
// window.
class SampleOwner : public plat::Object, public ui::Connectable, public ui::ApplicationDelegate {
 public:
  std::string className() const override { return "SampleOwner"; }

  void describeConnections(ui::Connections& c) override {
    c.outlet("mainWindow", mainWindow_);
    c.outlet("nameField", nameField_);
    c.outlet("progress", progress_);
    c.outlet("questionSheet", question_);
    c.action("greet:", [this](ui::View&) { greet(); });
    c.action("advance:", [this](ui::View&) { progress_->setValue(progress_->value() + 25); });
    c.action("openSheet:", [this](ui::View&) {
      // The code is the tag of the sender that answerSheet: passes to endSheet. A tag of 1 means
      // yes, every other value no.
      ui::beginSheet(question_, *mainWindow_, [this](ui::Window&, int code) {
        setStatus(code == 1 ? "You like sheets." : "You do not like sheets.");
      });
    });
    c.action("answerSheet:", [this](ui::View& sender) {
      ui::endSheet(*question_, static_cast<int>(sender.tag()));
      question_->orderOut();
    });
    c.property("name", [this] { return ui::PropertyValue{name_}; },
               [this](const ui::PropertyValue& v) { name_ = ui::asString(v); });
    c.property("news", [this] { return ui::PropertyValue{news_}; },
               [this](const ui::PropertyValue& v) {
                 news_ = ui::asBool(v);
                 setStatus(news_ ? "News: yes." : "News: no.");
               });
    // Has a getter only, so the status changes solely through setStatus, which announces it.
    c.property("status", [this] { return ui::PropertyValue{status_}; });
  }

  void awakeFromWindowFile() override { setStatus("Ready."); }

  bool applicationShouldTerminateAfterLastWindowClosed(ui::Application&) override { return true; }

 private:
  void greet() {
    ui::Alert alert;
    alert.setMessageText("Hello, " + (name_.empty() ? std::string("stranger") : name_) + "!");
    alert.setInformativeText("This alert runs modally; it takes input too.");
    alert.addButton("OK");
    alert.addButton("Quit");
    // Result codes follow the order of addButton: OK has index 0 and Quit index 1, so swapping the
    // two calls would make OK end the program.
    if (alert.runModal() == ui::kAlertSecondButton) ui::Application::shared().terminate();
  }

  void setStatus(std::string s) {
    // Stored before the announcement, because whoever is told reads the value back through the
    // getter.
    status_ = std::move(s);
    propertyChanged("status");
  }

  // Filled in by the outlets. The actions use the windows and the progress view without a null
  // check, so the window file has to connect them.
  std::shared_ptr<ui::Window> mainWindow_, question_;
  std::shared_ptr<ui::TextField> nameField_;
  std::shared_ptr<ui::ProgressIndicator> progress_;
  std::string name_, status_;
  bool news_ = false;
};

std::string besideProgram(const char* name) {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  // If the link cannot be read, the bare name is returned and is looked up in the working
  // directory.
  if (n <= 0) return name;
  // readlink adds no terminating zero, so the length comes from its result.
  std::string self(buf, static_cast<size_t>(n));
  // The slash is kept: /opt/demo/ui-sample gives /opt/demo/ plus the name.
  return self.substr(0, self.find_last_of('/') + 1) + name;
}

}  // namespace

int main(int argc, char** argv) {
  plat::RunLoop::setMainToCurrent();
  std::string path = argc > 1 ? argv[1] : besideProgram("ui-sample.window");
  auto owner = std::make_shared<SampleOwner>();
  ui::Application::shared().keep(owner);
  auto loaded = ui::loadWindowFile(path, owner);
  // Loading comes before the front end is created, so a bad file ends with status 1 and the
  // terminal front end never starts.
  if (!loaded.ok()) {
    std::fprintf(stderr, "ui-sample: %s\n", loaded.error().message.c_str());
    return 1;
  }
  ui::TerminalFrontEnd frontEnd(STDIN_FILENO, STDOUT_FILENO);
  frontEnd.start();
  ui::Application::shared().run();
  return 0;
}
