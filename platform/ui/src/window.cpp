/*
 * Keeps a window's title, frame, content view and first responder, and leaves showing, hiding and
 * key status to the shared application. Setters that find a real change run a copy of the observer
 * list and then tell the application if the window is visible. Views point back at the window with
 * a raw pointer, which is set when content is attached and cleared when it is replaced or the
 * window dies.
 */
#include "plat/ui/window.h"

#include "plat/ui/application.h"

namespace plat::ui {

Window::Window(Rect frame, std::string title, WindowKind kind)
    : title_(std::move(title)), kind_(kind), frame_(frame), content_(std::make_shared<View>(Rect{0, 0, frame.size.width, frame.size.height})) {
  content_->setWindowRecursive(this);
}

Window::Ptr Window::make(Rect frame, std::string title, WindowKind kind) {
  Ptr w(new Window(frame, std::move(title), kind));
  Application::shared().registerWindow(w);
  return w;
}

Window::~Window() {
  if (content_) content_->setWindowRecursive(nullptr);
  Application::shared().forgetWindow(this);
}

std::string Window::displayName() const {
  if (!identifier_.empty()) return identifier_;
  if (!title_.empty()) return title_;
  return "untitled window";
}

void Window::changed(std::string_view property) {
  auto copy = observers_;
  for (auto& [id, fn] : copy) fn(*this, property);
  if (visible_) Application::shared().contentChanged();
}

void Window::setTitle(std::string title) {
  if (title == title_) return;
  title_ = std::move(title);
  changed("title");
}

void Window::setFrame(Rect frame, bool) {
  if (frame == frame_) return;
  frame_ = frame;
  changed("frame");
}

void Window::setFrameOrigin(Point origin) { setFrame(Rect{origin, frame_.size}); }

void Window::center() {
  Rect s = Application::shared().screenFrame();
  // Half of the leftover space goes on each side: a window 400 wide on a screen 1000 wide with
  // origin 0 lands at x = 300.
  setFrameOrigin({s.origin.x + (s.size.width - frame_.size.width) / 2,
                  s.origin.y + (s.size.height - frame_.size.height) / 2});
}

void Window::setContentView(std::shared_ptr<View> view) {
  if (!view || view == content_) return;
  // A view taken from inside the old content leaves that tree first, so clearing the old content's
  // window does not reach it.
  view->removeFromSuperview();
  if (content_) content_->setWindowRecursive(nullptr);
  content_ = std::move(view);
  content_->setWindowRecursive(this);
  changed("contentView");
}

bool Window::isKeyWindow() const { return Application::shared().keyWindow() == this; }
bool Window::isMainWindow() const { return Application::shared().mainWindow() == this; }

void Window::setVisible(bool visible) {
  if (visible_ == visible) return;
  visible_ = visible;
  changed("visible");
}

void Window::makeKeyAndOrderFront() { Application::shared().windowShown(*this, true); }
void Window::orderFront() { Application::shared().windowShown(*this, false); }
void Window::orderOut() { Application::shared().windowHidden(*this, TraceKind::OrderedOut); }

void Window::close() {
  // The delegate or the application may drop the last reference during the close, so this one
  // keeps the window alive until the end.
  auto keep = shared_from_this();
  if (delegate_) delegate_->windowWillClose(*this);
  Application::shared().windowHidden(*this, TraceKind::Closed);
}

void Window::performClose() {
  if (delegate_ && !delegate_->windowShouldClose(*this)) return;
  close();
}

bool Window::makeFirstResponder(View* view) {
  // A view of another window is refused, because this window would not hear of its leaving and
  // would keep a stale pointer. Null is accepted and clears the responder.
  if (view && view->window() != this) return false;
  firstResponder_ = view;
  changed("firstResponder");
  return true;
}

void Window::viewLeaving(View* view) {
  // Walking up from the responder finds the leaving view whether it is the responder itself or one
  // of its ancestors.
  for (View* v = firstResponder_; v; v = v->superview())
    if (v == view) {
      firstResponder_ = nullptr;
      return;
    }
}

uint64_t Window::addObserver(Observer fn) {
  uint64_t id = nextObserver_++;
  observers_.emplace_back(id, std::move(fn));
  return id;
}

void Window::removeObserver(uint64_t id) {
  std::erase_if(observers_, [&](const auto& o) { return o.first == id; });
}

}  // namespace plat::ui
