/*
 * Keeps the tree of views, spreads change notices, and builds views from class names. A parent
 * shares ownership of its children while a child holds a raw pointer back, so attaching and
 * detaching update the child list, the back pointer and the window of the whole subtree together.
 * Setters end in changed(), which runs the observers and then tells the application if the view
 * sits in a visible window. The class registry is separate state with its own mutex.
 */
#include "plat/ui/view.h"

#include <algorithm>
#include <map>
#include <mutex>

#include "plat/ui/application.h"
#include "plat/ui/controls.h"
#include "plat/ui/outline.h"
#include "plat/ui/text_view.h"
#include "plat/ui/web_view.h"
#include "plat/ui/window.h"

namespace plat::ui {

View::View(Rect frame) : View("View", frame) {}
View::View(std::string className, Rect frame) : className_(std::move(className)), frame_(frame) {}

View::~View() {
  // A child can outlive its parent when someone else shares it, so its raw back pointer must not
  // be left dangling.
  for (auto& v : subviews_) v->superview_ = nullptr;
}

void View::changed(std::string_view property) {
  // Observers may remove themselves while being told.
  auto copy = observers_;
  for (auto& [id, fn] : copy) fn(*this, property);
  if (window_ && window_->isVisible()) Application::shared().contentChanged();
}

void View::setFrame(Rect r) {
  if (r == frame_) return;
  frame_ = r;
  changed("frame");
}

void View::setFrameOrigin(Point p) { setFrame(Rect{p, frame_.size}); }

void View::setHidden(bool hidden) {
  if (hidden == hidden_) return;
  hidden_ = hidden;
  changed("hidden");
}

bool View::isHiddenOrHasHiddenAncestor() const {
  for (const View* v = this; v; v = v->superview_)
    if (v->hidden_) return true;
  return false;
}

void View::setTag(int64_t tag) {
  if (tag == tag_) return;
  tag_ = tag;
  changed("tag");
}

void View::setWindowRecursive(Window* w) {
  // The old window is told before window_ is overwritten, so it can drop a first responder inside
  // this subtree while the superview links below this view are still intact.
  if (window_ && window_ != w) window_->viewLeaving(this);
  window_ = w;
  for (auto& v : subviews_) v->setWindowRecursive(w);
}

void View::detachChild(View* child) {
  auto it = std::find_if(subviews_.begin(), subviews_.end(), [&](const Ptr& p) { return p.get() == child; });
  if (it == subviews_.end()) return;
  Ptr keep = *it;  // the caller may hold the only other reference
  subviews_.erase(it);
  keep->superview_ = nullptr;
  keep->setWindowRecursive(nullptr);
  changed("subviews");
}

void View::addSubview(Ptr view) { addSubview(std::move(view), Order::Above, nullptr); }

void View::addSubview(Ptr view, Order order, const View* relativeTo) {
  if (!view || view.get() == this) return;
  for (const View* a = this; a; a = a->superview_)
    if (a == view.get()) return;  // a view cannot hold its own ancestor
  // Detaching comes before the position lookup, because erasing from the same parent would
  // invalidate an iterator found earlier. Moving A above C in [A, B, C] first gives [B, C], then
  // [B, C, A].
  if (view->superview_) view->superview_->detachChild(view.get());
  // A relativeTo that is null or not a child here leaves the position at the end.
  auto at = subviews_.end();
  if (relativeTo) {
    auto it = std::find_if(subviews_.begin(), subviews_.end(), [&](const Ptr& p) { return p.get() == relativeTo; });
    if (it != subviews_.end()) at = order == Order::Below ? it : it + 1;
  }
  view->superview_ = this;
  View* raw = view.get();
  subviews_.insert(at, std::move(view));
  raw->setWindowRecursive(window_);
  changed("subviews");
}

void View::removeFromSuperview() {
  if (superview_) superview_->detachChild(this);
}

View* View::viewWithTag(int64_t tag) {
  if (tag_ == tag) return this;
  for (auto& v : subviews_)
    if (View* f = v->viewWithTag(tag)) return f;
  return nullptr;
}

void View::forEachDescendant(const std::function<void(View&)>& fn) {
  fn(*this);
  // The copy is taken after fn has seen this view, so children that fn adds are visited too, and
  // later changes to subviews_ cannot break the loop.
  auto copy = subviews_;
  for (auto& v : copy) v->forEachDescendant(fn);
}

uint64_t View::addObserver(Observer fn) {
  uint64_t id = nextObserver_++;
  observers_.emplace_back(id, std::move(fn));
  return id;
}

void View::removeObserver(uint64_t id) {
  std::erase_if(observers_, [&](const auto& o) { return o.first == id; });
}

namespace {

std::mutex& registryMutex() {
  static std::mutex m;
  return m;
}

// The transparent comparator lets find and count take a string_view without building a string.
std::map<std::string, ViewFactory, std::less<>>& registry() {
  static std::map<std::string, ViewFactory, std::less<>> r = [] {
    std::map<std::string, ViewFactory, std::less<>> m;
    m["View"] = [] { return std::make_shared<View>(); };
    m["Box"] = [] { return std::make_shared<Box>(); };
    m["TextField"] = [] { return std::make_shared<TextField>(); };
    m["Button"] = [] { return std::make_shared<Button>(); };
    m["CheckBox"] = [] { return std::make_shared<CheckBox>(); };
    m["RadioGroup"] = [] { return std::make_shared<RadioGroup>(); };
    m["PopUpButton"] = [] { return std::make_shared<PopUpList>(); };
    m["ImageView"] = [] { return std::make_shared<ImageView>(); };
    m["ProgressIndicator"] = [] { return std::make_shared<ProgressIndicator>(); };
    m["TextView"] = [] { return std::make_shared<TextView>(); };
    m["OutlineView"] = [] { return std::make_shared<OutlineView>(); };
    m["WebView"] = [] { return std::make_shared<WebView>(); };
    return m;
  }();
  return r;
}

}  // namespace

bool registerViewClass(const std::string& name, ViewFactory factory) {
  std::lock_guard<std::mutex> lock(registryMutex());
  // emplace never replaces an entry, so a name already taken, including a built-in one, returns
  // false and keeps its old factory.
  return registry().emplace(name, std::move(factory)).second;
}

std::shared_ptr<View> createView(std::string_view className) {
  ViewFactory f;
  {
    std::lock_guard<std::mutex> lock(registryMutex());
    auto it = registry().find(className);
    if (it == registry().end()) return nullptr;
    // The factory is copied out and run after the lock is released, since one that calls
    // createView itself would otherwise lock the same non-recursive mutex twice.
    f = it->second;
  }
  return f();
}

bool isViewClass(std::string_view className) {
  std::lock_guard<std::mutex> lock(registryMutex());
  return registry().count(className) != 0;
}

}  // namespace plat::ui
