// What the files of the Qt front end share: the view bindings, the window widgets and the
// event bridge.
#pragma once

#include <QDialog>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "plat/result.h"
#include "plat/ui/application.h"
#include "plat/ui/menu.h"
#include "plat/ui/qt_front_end.h"
#include "plat/ui/text.h"
#include "plat/ui/view.h"
#include "plat/ui/window.h"

class QSocketNotifier;
class QMenuBar;
class QAction;

namespace plat::ui::qt {

// Posts what the user did to the main run loop; it runs there, on the view if it still exists.
void postToModel(const std::shared_ptr<View>& view, std::function<Status(View&)> fn);
void postToModel(std::function<Status()> fn);

// Attributed text as Qt rich text (escaped, with runs' fonts, colours and links).
QString toHtml(const AttributedString& text);
QString toQString(const std::string& utf8);
std::string toStd(const QString& s);

// Model rectangle (origin bottom left, y up) inside a parent of the given height, as Qt's.
QRect toQtRect(const Rect& frame, double parentHeight, int yOffset = 0);

class FrontEnd;

// One view and the widget that shows it; children follow the view's subviews.
class Binding {
 public:
  Binding(FrontEnd& fe, const std::shared_ptr<View>& view, QWidget* parent);
  ~Binding();
  Binding(const Binding&) = delete;
  Binding& operator=(const Binding&) = delete;

  View* view() const { return raw_; }
  QWidget* widget() const { return widget_; }
  // Sets the widget from the view's state (all of it: changes are few and cheap).
  void refresh();
  void layoutChildren();
  void rebuildChildren();
  template <typename F>
  void forEach(F&& f) {
    f(*this);
    for (auto& c : children_) c->forEach(f);
  }

 private:
  void create(QWidget* parent);
  void changed(std::string_view property);
  FrontEnd& fe_;
  std::weak_ptr<View> view_;
  View* raw_;
  QPointer<QWidget> widget_;
  QPointer<QWidget> childParent_;  // where the subviews' widgets go
  uint64_t observer_ = 0;
  bool updating_ = false;
  std::vector<std::unique_ptr<Binding>> children_;
};

// The top-level widget of a model window: a dialog in every case, so sheets and alerts can be
// modal; its keys go to the model (Return, Escape, Ctrl+key) and its close button asks it.
class WindowWidget : public QDialog {
 public:
  WindowWidget(FrontEnd& fe, const std::shared_ptr<Window>& window);
  ~WindowWidget() override;
  Window* window() const { return window_.lock().get(); }
  bool expired() const { return window_.expired(); }
  void rebuildContent();
  void refreshFrame();
  void refreshMenu();
  void refreshMenuState();
  void fitAlertText();
  // Parent, flags and modality for the window's kind now (only while hidden).
  void configure();
  Binding* content() const { return content_.get(); }
  int menuHeight() const;
  bool showsMenu() const;
  // A sheet on the window hides what lies under it, so its controls are not seen twice.
  void setCovered(bool covered);

 protected:
  void keyPressEvent(QKeyEvent* e) override;
  void paintEvent(QPaintEvent* e) override;
  void closeEvent(QCloseEvent* e) override;
  void reject() override {}  // Escape and the close button go to the model, not to QDialog
  void accept() override {}

 private:
  FrontEnd& fe_;
  std::weak_ptr<Window> window_;
  uint64_t observer_ = 0;
  std::unique_ptr<Binding> content_;
  QPointer<QMenuBar> menuBar_;
  std::vector<std::pair<QPointer<QAction>, std::weak_ptr<MenuItem>>> actions_;
  QPointer<QWidget> contentHolder_;
};

class FrontEnd {
 public:
  FrontEnd(QtFrontEndOptions options);
  ~FrontEnd();
  void start();
  void sync();
  WindowWidget* widgetFor(Window& w, bool create);
  QWidget* widgetFor(const View& v) const;
  void remember(const View* v, QWidget* w) { views_[v] = w; }
  void forget(const View* v, QWidget* w) {
    auto it = views_.find(v);
    if (it != views_.end() && it->second == w) views_.erase(it);
  }
  void openUrl(const std::string& url) const;

 private:
  void installWaiter();
  void wait(int fd, Duration timeout);
  QtFrontEndOptions options_;
  std::map<Window*, QPointer<WindowWidget>> windows_;  // a sheet's dialog goes with its parent's
  std::map<const View*, QPointer<QWidget>> views_;
  std::vector<Window*> order_;
  Window* key_ = nullptr;
  uint64_t appObserver_ = 0;
  bool syncing_ = false, syncAgain_ = false;
  std::unique_ptr<QSocketNotifier> notifier_;
  int notifierFd_ = -1;
};

}  // namespace plat::ui::qt
