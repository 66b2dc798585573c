// A model window as a top-level dialog: its frame and title, the main menu, its kind's
// parent and modality, and the keys and close button that go to the model.
#include <QAction>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QKeyEvent>
#include <QMenu>
#include <QLabel>
#include <QMenuBar>
#include <QPainter>

#include <algorithm>

#include "plat/ui/testing.h"
#include "qt_internal.h"

namespace plat::ui::qt {

WindowWidget::WindowWidget(FrontEnd& fe, const std::shared_ptr<Window>& window)
    : QDialog(nullptr, Qt::Window), fe_(fe), window_(window) {
  setObjectName(toQString(window->displayName()));
  setSizeGripEnabled(false);
  setModal(false);
  menuBar_ = new QMenuBar(this);
  menuBar_->setNativeMenuBar(false);
  refreshMenu();
  contentHolder_ = new QWidget(this);
  observer_ = window->addObserver([this](Window& w, std::string_view p) {
    if (p == "contentView") {
      rebuildContent();
    } else if (p == "frame" || p == "title") {
      refreshFrame();
    } else if (p == "firstResponder") {
      // The model's first responder is where the keyboard goes.
      if (View* r = w.firstResponder())
        if (QWidget* target = fe_.widgetFor(*r)) target->setFocus(Qt::OtherFocusReason);
    }
  });
  rebuildContent();
  refreshFrame();
}

WindowWidget::~WindowWidget() {
  if (auto w = window_.lock()) w->removeObserver(observer_);
  content_.reset();
}

// Documents carry the main menu; panels, sheets and alerts reach Quit by its key alone. A
// window's kind may change (a document begun as a sheet), so this is asked each time.
bool WindowWidget::showsMenu() const {
  auto w = window_.lock();
  return menuBar_ && w && w->kind() == WindowKind::Document;
}

void WindowWidget::setCovered(bool covered) {
  if (contentHolder_ && contentHolder_->isHidden() != covered) contentHolder_->setVisible(!covered);
}

int WindowWidget::menuHeight() const { return showsMenu() ? menuBar_->sizeHint().height() : 0; }

void WindowWidget::rebuildContent() {
  content_.reset();
  auto w = window_.lock();
  if (!w || !contentHolder_) return;
  content_ = std::make_unique<Binding>(fe_, w->contentViewPtr(), contentHolder_);
  refreshFrame();
}

void WindowWidget::refreshFrame() {
  auto w = window_.lock();
  if (!w) return;
  Rect f = w->frame();
  int mh = menuHeight();
  QRect inner = toQtRect(Rect{0, 0, f.size.width, f.size.height}, f.size.height);
  setFixedSize(inner.width(), inner.height() + mh);
  if (menuBar_) {
    menuBar_->setVisible(showsMenu());
    menuBar_->setGeometry(0, 0, inner.width(), mh);
  }
  if (contentHolder_) contentHolder_->setGeometry(0, mh, inner.width(), inner.height());
  if (content_ && content_->widget()) {
    content_->widget()->setGeometry(0, 0, inner.width(), inner.height());
    content_->layoutChildren();
  }
  fitAlertText();
  // The model's screen has its origin at the bottom left; a sheet hangs below its window's menu.
  QRect place = toQtRect(f, Application::shared().screenFrame().size.height);
  int y = place.y();
  if (Window* parent = w->sheetParent())
    if (auto* pw = fe_.widgetFor(*parent, false)) y += pw->menuHeight();
  move(place.x(), y);
  QString title = toQString(w->title());
  setWindowTitle(title.isEmpty() ? QCoreApplication::applicationName() : title);
}

// An alert's places are fixed in the model, but its texts may need more lines than they give
// (a long question in bold): each label grows to its text and what lies below moves down.
void WindowWidget::fitAlertText() {
  auto w = window_.lock();
  if (!w || w->kind() != WindowKind::Alert || !content_ || !content_->widget()) return;
  QWidget* root = content_->widget();
  std::vector<QWidget*> kids;
  for (QObject* o : root->children())
    if (auto* k = qobject_cast<QWidget*>(o); k && !k->isHidden()) kids.push_back(k);
  std::sort(kids.begin(), kids.end(), [](QWidget* a, QWidget* b) { return a->y() < b->y(); });
  int grown = 0;
  for (QWidget* k : kids) {
    auto* label = qobject_cast<QLabel*>(k);
    if (!label || !label->wordWrap() || label->text().isEmpty()) continue;
    int need = label->heightForWidth(label->width());
    if (need <= label->height()) continue;
    int extra = need - label->height();
    int oldBottom = label->y() + label->height();
    label->resize(label->width(), need);
    for (QWidget* other : kids)
      if (other != label && other->y() >= oldBottom) other->move(other->x(), other->y() + extra);
    grown += extra;
  }
  if (grown == 0) return;
  setFixedSize(width(), height() + grown);
  if (contentHolder_) contentHolder_->resize(contentHolder_->width(), contentHolder_->height() + grown);
  root->resize(root->width(), root->height() + grown);
}

// Sheets and alerts have an edge of their own: without a window manager they would melt into
// the window behind them.
void WindowWidget::paintEvent(QPaintEvent* e) {
  QDialog::paintEvent(e);
  auto w = window_.lock();
  if (!w || (w->kind() != WindowKind::Sheet && w->kind() != WindowKind::Alert)) return;
  QPainter p(this);
  p.setPen(QColor(120, 120, 120));
  p.drawRect(rect().adjusted(0, 0, -1, -1));
}

void WindowWidget::configure() {
  auto w = window_.lock();
  if (!w) return;
  QWidget* parent = nullptr;
  Qt::WindowFlags flags = Qt::Window;
  Qt::WindowModality modality = Qt::NonModal;
  if (w->kind() == WindowKind::Sheet && w->sheetParent()) {
    parent = fe_.widgetFor(*w->sheetParent(), true);
    flags = Qt::Sheet | Qt::FramelessWindowHint;
    modality = Qt::WindowModal;
  } else if (w->kind() == WindowKind::Alert) {
    if (Window* main = Application::shared().mainWindow(); main && main != w.get()) parent = fe_.widgetFor(*main, false);
    flags = Qt::Dialog;
    modality = Qt::ApplicationModal;
  }
  if (parentWidget() != parent || windowFlags() != flags) setParent(parent, flags);
  setWindowModality(modality);
}

void WindowWidget::refreshMenu() {
  if (!menuBar_) return;
  menuBar_->clear();
  actions_.clear();
  for (const auto& item : Application::shared().mainMenu().items()) {
    QString title = toQString(item->title());
    if (item->tag() == 0 && !QCoreApplication::applicationName().isEmpty()) title = QCoreApplication::applicationName();
    QMenu* menu = menuBar_->addMenu(title);
    actions_.emplace_back(menu->menuAction(), item);
    Menu* sub = item->submenu();
    if (!sub) continue;
    for (const auto& si : sub->items()) {
      QAction* a = menu->addAction(toQString(si->title()));
      std::string key = si->keyEquivalent();
      if (key.size() == 1) a->setShortcut(QKeySequence(Qt::CTRL | static_cast<Qt::Key>(QChar(key[0]).toUpper().unicode())));
      std::weak_ptr<MenuItem> weak = si;
      QObject::connect(a, &QAction::triggered, a, [weak, key] {
        postToModel([weak, key]() -> Status {
          // Through the menu's key path, so a disabled menu on the way refuses (Quit included).
          if (!key.empty()) {
            if (Application::shared().mainMenu().performKeyEquivalent(key)) return okStatus();
            return makeError("the menu item is not available now");
          }
          auto i = weak.lock();
          if (i && i->perform()) return okStatus();
          return makeError("the menu item is not available now");
        });
      });
      actions_.emplace_back(a, si);
    }
    QObject::connect(menu, &QMenu::aboutToShow, menu, [this] { refreshMenuState(); });
  }
  refreshMenuState();
}

void WindowWidget::refreshMenuState() {
  for (auto& [action, item] : actions_)
    if (auto i = item.lock(); i && action) action->setEnabled(i->isEnabled());
}

void WindowWidget::keyPressEvent(QKeyEvent* e) {
  int key = e->key();
  if (key == Qt::Key_Return || key == Qt::Key_Enter) {
    postToModel([] { return testing::pressKey(kKeyCodeReturn); });
    return;
  }
  if (key == Qt::Key_Escape) {
    postToModel([] { return testing::pressKey(kKeyCodeEscape); });
    return;
  }
  if ((e->modifiers() & Qt::ControlModifier) && ((key >= Qt::Key_A && key <= Qt::Key_Z) || (key >= Qt::Key_0 && key <= Qt::Key_9))) {
    std::string c(1, key <= Qt::Key_9 ? static_cast<char>('0' + (key - Qt::Key_0)) : static_cast<char>('a' + (key - Qt::Key_A)));
    postToModel([c]() -> Status {
      if (testing::pressKey(0, c).ok()) return okStatus();
      if (Application::shared().mainMenu().performKeyEquivalent(c)) return okStatus();
      return makeError("nothing takes Ctrl+" + c);
    });
    return;
  }
  QWidget::keyPressEvent(e);  // not QDialog's: it would end the dialog itself
}

void WindowWidget::closeEvent(QCloseEvent* e) {
  e->ignore();  // the model closes its windows
  auto w = window_.lock();
  if (!w || (w->kind() != WindowKind::Document && w->kind() != WindowKind::Panel)) return;
  std::weak_ptr<Window> weak = w;
  postToModel([weak]() -> Status {
    auto win = weak.lock();
    if (!win || !win->isVisible()) return okStatus();
    if (Application::shared().modalWindow() && Application::shared().modalWindow() != win.get())
      return makeError("a modal window is in front");
    if (win->attachedSheet() && win->attachedSheet()->isVisible()) return makeError("a sheet covers the window");
    win->performClose();
    return okStatus();
  });
}

}  // namespace plat::ui::qt
