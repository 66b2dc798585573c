// Windows: a frame, a title, a content view and their place on screen (visible, key,
// main, front to back). Showing, ordering out and closing are recorded in the
// application's trace. A window that holds a sheet takes no input itself.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "plat/api.h"
#include "plat/ui/geometry.h"
#include "plat/ui/view.h"

namespace plat::ui {

class Window;

class PLAT_API WindowDelegate {
 public:
  virtual ~WindowDelegate() = default;
  // Asked when the user closes the window (performClose), not when code calls close().
  virtual bool windowShouldClose(Window& /*window*/) { return true; }
  virtual void windowWillClose(Window& /*window*/) {}
};

enum class WindowKind {
  Document,  // an ordinary window; can be main
  Panel,     // a utility or help panel; never main
  Sheet,     // shown attached to another window
  Alert,     // the window of an alert or save panel
};

class PLAT_API Window : public std::enable_shared_from_this<Window> {
 public:
  using Ptr = std::shared_ptr<Window>;
  using Observer = std::function<void(Window& window, std::string_view property)>;

  // Windows are made through make() so the application knows them.
  static Ptr make(Rect frame, std::string title = {}, WindowKind kind = WindowKind::Document);
  virtual ~Window();
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  const std::string& title() const { return title_; }
  void setTitle(std::string title);
  // The element id in its window file ("licenseWindow"); the trace names windows by it.
  const std::string& identifier() const { return identifier_; }
  void setIdentifier(std::string id) { identifier_ = std::move(id); }
  std::string displayName() const;  // identifier, else title, else "untitled window"
  WindowKind kind() const { return kind_; }
  void setKind(WindowKind kind) { kind_ = kind; }

  Rect frame() const { return frame_; }
  // display is accepted for the original's callers; the model has nothing to redraw.
  void setFrame(Rect frame, bool display = true);
  void setFrameOrigin(Point origin);
  void center();

  View& contentView() { return *content_; }
  const std::shared_ptr<View>& contentViewPtr() const { return content_; }
  void setContentView(std::shared_ptr<View> view);

  bool isVisible() const { return visible_; }
  bool isKeyWindow() const;
  bool isMainWindow() const;
  bool canBecomeMain() const { return kind_ == WindowKind::Document; }
  // Whether loading its window file shows it.
  bool isVisibleAtLaunch() const { return visibleAtLaunch_; }
  void setVisibleAtLaunch(bool on) { visibleAtLaunch_ = on; }

  void makeKeyAndOrderFront();
  void orderFront();  // visible and in front, key unchanged
  void orderOut();    // hidden, kept
  // Hides the window and its sheet for good (it may be shown again, as on the original
  // when not released). Tells the delegate; may end the application (last window).
  void close();
  // As the user clicks the close button: asks the delegate first.
  void performClose();

  WindowDelegate* delegate() const { return delegate_; }
  void setDelegate(WindowDelegate* d) { delegate_ = d; }  // not owned

  View* firstResponder() const { return firstResponder_; }
  bool makeFirstResponder(View* view);

  // Sheets: the sheet attached to this window, and the window a sheet is attached to.
  Window* attachedSheet() const { return sheet_; }
  Window* sheetParent() const { return sheetParent_; }

  uint64_t addObserver(Observer fn);
  void removeObserver(uint64_t id);

 private:
  friend class Application;
  friend class View;
  Window(Rect frame, std::string title, WindowKind kind);
  void changed(std::string_view property);
  void setVisible(bool visible);
  void viewLeaving(View* view);

  std::string title_, identifier_;
  WindowKind kind_;
  Rect frame_;
  std::shared_ptr<View> content_;
  bool visible_ = false;
  bool visibleAtLaunch_ = false;
  WindowDelegate* delegate_ = nullptr;
  View* firstResponder_ = nullptr;
  Window* sheet_ = nullptr;
  Window* sheetParent_ = nullptr;
  std::vector<std::pair<uint64_t, Observer>> observers_;
  uint64_t nextObserver_ = 1;
};

}  // namespace plat::ui
