#include "plat/ui/alert.h"

#include "plat/ui/application.h"

namespace plat::ui {

Alert::Alert()
    : window_(Window::make({0, 0, 420, 150}, {}, WindowKind::Alert)),
      message_(std::make_shared<TextField>(Rect{20, 100, 380, 30})),
      informative_(std::make_shared<TextField>(Rect{20, 60, 380, 34})) {
  // Unnamed: the trace and the modal guard name an alert by its message text.
  message_->setIdentifier("messageText");
  informative_->setIdentifier("informativeText");
  window_->contentView().addSubview(message_);
  window_->contentView().addSubview(informative_);
}

Alert::~Alert() {
  if (window_->isVisible()) window_->orderOut();
}

const std::string& Alert::messageText() const { return message_->stringValue(); }

void Alert::setMessageText(std::string text) {
  window_->setTitle(text);
  message_->setStringValue(std::move(text));
}

const std::string& Alert::informativeText() const { return informative_->stringValue(); }
void Alert::setInformativeText(std::string text) { informative_->setStringValue(std::move(text)); }

Button& Alert::addButton(std::string title) {
  int index = static_cast<int>(buttons_.size());
  auto b = std::make_shared<Button>(Rect{}, std::move(title));
  if (index == 0) b->setKeyEquivalent("\r");
  else if (b->title() == "Cancel") b->setKeyEquivalent("\x1b");
  b->setAction("alertButton", [index](View&) { Application::shared().stopModalWithCode(kAlertFirstButton + index); });
  buttons_.push_back(b);
  window_->contentView().addSubview(b);
  layout();
  return *b;
}

// Buttons from the right, the first one right-most, as the original lays them out.
void Alert::layout() {
  double x = 420 - 20;
  for (auto& b : buttons_) {
    x -= 100;
    b->setFrame({x, 16, 96, 28});
  }
}

int Alert::runModal() {
  // The alert may be let go while it runs (a timer that ends it); only locals are used after.
  Window::Ptr window = window_;
  if (buttons_.empty()) addButton("OK");
  window->center();
  window->makeKeyAndOrderFront();
  int code = Application::shared().runModalForWindow(*window);
  if (window->isVisible()) window->orderOut();
  return code;
}

}  // namespace plat::ui
