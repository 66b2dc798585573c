// The front end: the QApplication, the event loop shared with the main run loop, and the
// windows following the application's.
#include <QApplication>
#include <QFont>
#include <QPainter>
#include <QPixmap>
#include <QScreen>
#include <QSocketNotifier>
#include <QStyleFactory>
#include <QTimer>

#include <algorithm>
#include <cstdlib>

#include "plat/log.h"
#include "plat/process.h"
#include "plat/runloop.h"
#include "qt_internal.h"

namespace plat::ui {
namespace qt {

FrontEnd::FrontEnd(QtFrontEndOptions options) : options_(std::move(options)) {}

FrontEnd::~FrontEnd() {
  if (appObserver_) Application::shared().removeObserver(appObserver_);
  RunLoop::main().setWaiter({});
  for (auto& [w, widget] : windows_) delete widget.data();
  windows_.clear();
  notifier_.reset();
}

void FrontEnd::start() {
  installWaiter();
  if (!appObserver_) appObserver_ = Application::shared().addObserver([this] { sync(); });
  sync();
}

void FrontEnd::installWaiter() {
  RunLoop::main().setWaiter([this](int fd, Duration timeout) { wait(fd, timeout); });
}

// One wait of the run loop, in Qt: the loop's descriptor becoming readable is an event of
// Qt's (the notifier), the time to the loop's next timer a Qt timer.
void FrontEnd::wait(int fd, Duration timeout) {
  if (notifierFd_ != fd) {
    notifier_ = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
    QObject::connect(notifier_.get(), &QSocketNotifier::activated, notifier_.get(), [] {});
    notifierFd_ = fd;
  }
  if (timeout == Duration::zero()) {
    QCoreApplication::processEvents(QEventLoop::AllEvents);
  } else {
    QTimer timer;
    if (timeout > Duration::zero()) {
      timer.setSingleShot(true);
      timer.setTimerType(Qt::PreciseTimer);
      auto ms = std::chrono::ceil<std::chrono::milliseconds>(timeout).count();
      timer.start(static_cast<int>(std::min<int64_t>(ms, 1 << 30)));
    }
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
  }
  // Nothing of Qt's is on the stack here: what it left for deletion can go.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

void FrontEnd::openUrl(const std::string& url) const {
  if (options_.openUrl) return options_.openUrl(url);
  if (Status s = plat::openUrl(url); !s.ok()) logError("cannot open " + url + ": " + s.error().message);
}

WindowWidget* FrontEnd::widgetFor(Window& w, bool create) {
  auto it = windows_.find(&w);
  if (it != windows_.end() && it->second && !it->second->expired() && it->second->window() == &w) return it->second;
  if (it != windows_.end()) {
    delete it->second.data();
    windows_.erase(it);
  }
  if (!create) return nullptr;
  auto* widget = new WindowWidget(*this, w.shared_from_this());
  windows_[&w] = widget;
  return widget;
}

QWidget* FrontEnd::widgetFor(const View& v) const {
  auto it = views_.find(&v);
  return it == views_.end() ? nullptr : it->second.data();
}

void FrontEnd::sync() {
  if (syncing_) {
    syncAgain_ = true;
    return;
  }
  syncing_ = true;
  for (int round = 0; round < 8; ++round) {
    syncAgain_ = false;
    Application& app = Application::shared();
    // Windows that are gone take their widgets with them.
    for (auto it = windows_.begin(); it != windows_.end();) {
      if (!it->second || it->second->expired()) {
        delete it->second.data();
        it = windows_.erase(it);
      } else {
        ++it;
      }
    }
    auto windows = app.windows();  // front to back
    for (auto& w : windows)
      if (!w->isVisible())
        if (auto* ww = widgetFor(*w, false); ww && ww->isVisible()) ww->hide();
    std::vector<Window*> order;
    for (auto it = windows.rbegin(); it != windows.rend(); ++it) {
      Window& w = **it;
      if (!w.isVisible()) continue;
      WindowWidget* ww = widgetFor(w, true);
      if (!ww->isVisible()) {
        ww->configure();
        ww->refreshFrame();
        ww->show();
      }
      ww->refreshMenuState();
      ww->setCovered(w.attachedSheet() && w.attachedSheet()->isVisible());
      order.push_back(&w);
    }
    if (order != order_) {
      for (Window* w : order)
        if (auto* ww = widgetFor(*w, false)) ww->raise();
      order_ = order;
    }
    if (Window* key = app.keyWindow(); key != key_) {
      key_ = key;
      if (auto* ww = key ? widgetFor(*key, false) : nullptr) ww->activateWindow();
    }
    if (!syncAgain_) break;
  }
  syncing_ = false;
}

}  // namespace qt

struct QtFrontEnd::Impl {
  std::unique_ptr<QApplication> app;  // when this front end made it
  std::unique_ptr<qt::FrontEnd> fe;
};

QtFrontEnd::QtFrontEnd(int& argc, char** argv, QtFrontEndOptions options) : impl_(std::make_unique<Impl>()) {
  if (!QApplication::instance()) {
    impl_->app = std::make_unique<QApplication>(argc, argv);
    if (QStyle* fusion = QStyleFactory::create("Fusion")) QApplication::setStyle(fusion);
    QFont font("DejaVu Sans");
    font.setPixelSize(12);  // the model's points are pixels here
    QApplication::setFont(font);
  }
  QApplication::setQuitOnLastWindowClosed(false);  // the model decides when to quit
  impl_->fe = std::make_unique<qt::FrontEnd>(std::move(options));
}

QtFrontEnd::~QtFrontEnd() {
  impl_->fe.reset();
  impl_->app.reset();
}

void QtFrontEnd::start() { impl_->fe->start(); }

QWidget* QtFrontEnd::widgetFor(Window& window) { return impl_->fe->widgetFor(window, true); }

QWidget* QtFrontEnd::widgetFor(const View& view) const { return impl_->fe->widgetFor(view); }

Status QtFrontEnd::saveScreenshot(const std::string& path) const {
  QScreen* screen = QGuiApplication::primaryScreen();
  if (!screen) return makeError("no screen to take a picture of");
  // Paint everything now, so the picture holds the model's latest state.
  for (QWidget* w : QApplication::topLevelWidgets())
    if (w->isVisible()) w->repaint();
  QCoreApplication::processEvents(QEventLoop::AllEvents);
  QPixmap shot = screen->grabWindow(0);
  if (shot.isNull()) {
    // Some platforms cannot read their screen back: the windows are drawn onto one picture.
    QSize size = screen->geometry().size();
    shot = QPixmap(size);
    shot.fill(Qt::darkGray);
    QPainter painter(&shot);
    std::vector<QWidget*> tops;
    for (QWidget* w : QApplication::topLevelWidgets())
      if (w->isVisible()) tops.push_back(w);
    for (QWidget* w : tops) painter.drawPixmap(w->geometry().topLeft(), w->grab());
  }
  if (!shot.save(qt::toQString(path), "PNG")) return makeError("cannot write " + path);
  return okStatus();
}

bool desktopDisplayAvailable() {
  for (const char* name : {"WAYLAND_DISPLAY", "DISPLAY", "QT_QPA_PLATFORM"})
    if (const char* v = std::getenv(name); v && *v) return true;
  return false;
}

}  // namespace plat::ui
