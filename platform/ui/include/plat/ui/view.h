// Views: a tree of rectangles with state. A view keeps its exact class name, so code
// that restyles "exactly a text field" can tell a subclass apart. No drawing: every
// change of state is announced to observers, which is all a toolkit needs to render.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "plat/api.h"
#include "plat/ui/geometry.h"

namespace plat::ui {

class Window;

class PLAT_API View : public std::enable_shared_from_this<View> {
 public:
  using Ptr = std::shared_ptr<View>;
  // Called after a property changed ("frame", "hidden", "subviews", "title", ...).
  using Observer = std::function<void(View& view, std::string_view property)>;

  explicit View(Rect frame = {});
  virtual ~View();
  View(const View&) = delete;
  View& operator=(const View&) = delete;

  // The exact class: "View", "Box", "TextField", "Button", ... or a registered subclass.
  const std::string& className() const { return className_; }

  Rect frame() const { return frame_; }
  void setFrame(Rect r);
  void setFrameOrigin(Point p);
  bool isHidden() const { return hidden_; }
  void setHidden(bool hidden);
  bool isHiddenOrHasHiddenAncestor() const;
  int64_t tag() const { return tag_; }
  void setTag(int64_t tag);

  // The element's id in its window file and the outlets bound to it (for tests and the renderer).
  const std::string& identifier() const { return identifier_; }
  void setIdentifier(std::string id) { identifier_ = std::move(id); }
  const std::vector<std::string>& outletNames() const { return outletNames_; }
  void addOutletName(std::string name) { outletNames_.push_back(std::move(name)); }

  View* superview() const { return superview_; }
  Window* window() const { return window_; }
  const std::vector<Ptr>& subviews() const { return subviews_; }

  enum class Order { Above, Below };
  // Appends (front-most); a view already elsewhere is moved.
  void addSubview(Ptr view);
  // Places view directly above or below relativeTo (a subview); appends when it is not one.
  void addSubview(Ptr view, Order order, const View* relativeTo);
  void removeFromSuperview();
  // Depth-first, this view included.
  View* viewWithTag(int64_t tag);
  void forEachDescendant(const std::function<void(View&)>& fn);

  uint64_t addObserver(Observer fn);
  void removeObserver(uint64_t id);

 protected:
  View(std::string className, Rect frame);
  void changed(std::string_view property);

 private:
  friend class Window;
  void setWindowRecursive(Window* w);
  void detachChild(View* child);

  std::string className_;
  Rect frame_;
  bool hidden_ = false;
  int64_t tag_ = 0;
  std::string identifier_;
  std::vector<std::string> outletNames_;
  View* superview_ = nullptr;
  Window* window_ = nullptr;
  std::vector<Ptr> subviews_;
  std::vector<std::pair<uint64_t, Observer>> observers_;
  uint64_t nextObserver_ = 1;
};

// View classes by name, for window files. The built-in classes are always there; a bundle
// may add a subclass (its className is the registered name).
using ViewFactory = std::function<std::shared_ptr<View>()>;
PLAT_API bool registerViewClass(const std::string& name, ViewFactory factory);
PLAT_API std::shared_ptr<View> createView(std::string_view className);  // nullptr when unknown
PLAT_API bool isViewClass(std::string_view className);

}  // namespace plat::ui
