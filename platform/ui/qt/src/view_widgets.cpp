// Views as widgets: one binding per view, made by the view's kind, following its changes.
#include <QAbstractItemView>
#include <QCheckBox>
#include <QComboBox>
#include <QFile>
#include <QFileInfo>
#include <QFrame>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPixmap>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollBar>
#include <QTextBrowser>
#include <QTimer>
#include <QTreeWidget>
#include <QUrl>

#include <cmath>

#include "plat/log.h"
#include "plat/runloop.h"
#include "plat/ui/controls.h"
#include "plat/ui/outline.h"
#include "plat/ui/testing.h"
#include "plat/ui/text_view.h"
#include "plat/ui/web_view.h"
#include "qt_internal.h"

namespace plat::ui::qt {
namespace {

// State and input take separate paths here. A Binding observes its view; a change arrives in
// changed(), which rebuilds widgets where it must and otherwise has refresh() read the view's
// whole state again. Most input runs the other way: signal handlers copy out plain values and hand
// them with a weak pointer to postToModel, which queues the work on the main run loop. While
// refresh() runs, updating_ is set, so the signals it causes in an outline are not mistaken for
// input. Widget properties whose names start with "ov" remember what was shown or edited last.
constexpr qint64 kMaxPageBytes = 4 << 20;  // a local page larger than this is not shown

QString colorCss(const Color& c) {
  auto ch = [](double v) { return std::clamp(static_cast<int>(std::lround(v * 255)), 0, 255); };
  return QString("rgba(%1,%2,%3,%4)").arg(ch(c.red)).arg(ch(c.green)).arg(ch(c.blue)).arg(std::clamp(c.alpha, 0.0, 1.0));
}

// An address without a scheme counts as local, so a bare path such as /a/b.html is opened as a
// file by refresh().
bool isLocalUrl(const QUrl& u) { return u.isLocalFile() || u.scheme().isEmpty(); }

// A value with no boolean reading is judged as a number, where anything but 0 is ticked; one that
// is no number either counts as 0 and stays unticked.
bool checkValue(const Value& v) {
  if (auto b = v.asBool()) return *b;
  return v.asReal().value_or(0) != 0;
}

// Space in an outline ticks the selected row's box in the model (and asks its delegate),
// as the original does; Qt's own handling would tick the current item behind its back.
class OutlineKeys : public QObject {
 public:
  OutlineKeys(QObject* parent, std::weak_ptr<View> view) : QObject(parent), view_(std::move(view)) {}
  // Returning true swallows Space before the tree sees it, even when the view is already gone and
  // nothing gets posted. The cast inside the posted call holds only because create() installs this
  // filter for outline views.
  bool eventFilter(QObject* o, QEvent* e) override {
    if (e->type() != QEvent::KeyPress) return QObject::eventFilter(o, e);
    auto* k = static_cast<QKeyEvent*>(e);
    if (k->key() != Qt::Key_Space) return QObject::eventFilter(o, e);
    postToModel(view_.lock(), [](View& v) {
      static_cast<OutlineView&>(v).keyDown(kKeyCodeSpace, " ");
      return okStatus();
    });
    return true;
  }

 private:
  std::weak_ptr<View> view_;
};

// A progress indicator about as wide as it is high is a spinner where a bar would be an empty
// box: turning dots while it runs, nothing while it is stopped.
class ProgressWidget : public QProgressBar {
 public:
  explicit ProgressWidget(QWidget* parent) : QProgressBar(parent) {
    timer_.setInterval(100);
    QObject::connect(&timer_, &QTimer::timeout, this, [this] {
      step_ = (step_ + 1) % kDots;
      update();
    });
  }
  // 32 by 32 is a spinner (32 < 64), 200 by 20 a bar (200 >= 40). It is worked out from the
  // present size, so resizing can switch between the two.
  bool isSpinner() const { return width() < 2 * height(); }
  // refresh() gives a running indeterminate indicator the range 0 to 0 and a stopped one 0 to 1,
  // so this test must change together with the ranges set there.
  bool busy() const { return minimum() == 0 && maximum() == 0; }

 protected:
  void paintEvent(QPaintEvent* e) override {
    if (!isSpinner()) return QProgressBar::paintEvent(e);
    // Painting is what starts and stops the timer: the first paint after the range changes brings
    // it in line, and each tick then asks for the next paint.
    if (busy() != timer_.isActive()) busy() ? timer_.start() : timer_.stop();
    if (!busy()) return;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const double r = std::min(width(), height()) / 2.0;
    const QPointF c(width() / 2.0, height() / 2.0);
    for (int i = 0; i < kDots; ++i) {
      double a = 2 * M_PI * i / kDots;
      QColor dot = palette().color(QPalette::WindowText);
      // Opacity climbs from 0.15 to 1 around the ring. At step 0, dot 0 gets 0/7 and dot 7 gets
      // 7/7; at step 1, dot 0 gets (0 - 1 + 8) % 8 = 7 and is the brightest, so the bright end
      // moves on by one dot. Adding kDots keeps the remainder from going negative.
      dot.setAlphaF(0.15 + 0.85 * ((i - step_ + kDots) % kDots) / (kDots - 1.0));
      p.setBrush(dot);
      p.setPen(Qt::NoPen);
      p.drawEllipse(c + QPointF(std::cos(a), std::sin(a)) * r * 0.7, r * 0.15, r * 0.15);
    }
  }

 private:
  static constexpr int kDots = 8;
  QTimer timer_;
  int step_ = 0;
};

}  // namespace

// Only a weak pointer is queued, so waiting input does not keep a closed window's view alive; if
// the view is gone when its turn comes, the input is dropped. A failure is logged, since the
// handler that posted it has long returned.
void postToModel(const std::shared_ptr<View>& view, std::function<Status(View&)> fn) {
  if (!view) return;
  std::weak_ptr<View> weak = view;
  RunLoop::main().post([weak, fn = std::move(fn)] {
    if (auto v = weak.lock()) {
      if (Status s = fn(*v); !s.ok()) logInfo("desktop input: " + s.error().message);
    }
  });
}

// No view guards this form: whatever fn captures must still be valid when the run loop gets to it,
// or be checked inside fn.
void postToModel(std::function<Status()> fn) {
  RunLoop::main().post([fn = std::move(fn)] {
    if (Status s = fn(); !s.ok()) logInfo("desktop input: " + s.error().message);
  });
}

// create() has to come first, because the children's widgets are parented to the one it makes. The
// observer captures this, which is why the destructor must remove it.
Binding::Binding(FrontEnd& fe, const std::shared_ptr<View>& view, QWidget* parent) : fe_(fe), view_(view), raw_(view.get()) {
  create(parent);
  observer_ = view->addObserver([this](View&, std::string_view p) { changed(p); });
  rebuildChildren();
  refresh();
}

// Children go first, while the widget that holds theirs still exists. forget() erases the map
// entry only if it still names this widget, so a newer binding of the same view keeps its own
// entry.
Binding::~Binding() {
  children_.clear();
  if (auto v = view_.lock()) v->removeObserver(observer_);
  fe_.forget(raw_, widget_);
  delete widget_.data();  // null when its parent went first
}

// Makes the widget and connects its signals, but leaves nearly all state to refresh(). It runs
// again when changed() needs another kind of widget, so it must not rely on being called once.
// Handlers that capture this have the widget as context and end with it; work that goes through
// the run loop captures the weak pointer instead.
void Binding::create(QWidget* parent) {
  View* v = raw_;
  std::weak_ptr<View> weak = view_;
  QWidget* w = nullptr;
  if (dynamic_cast<OutlineView*>(v)) {
    auto* tree = new QTreeWidget(parent);
    tree->setContextMenuPolicy(Qt::NoContextMenu);
    tree->setRootIsDecorated(true);
    tree->setSelectionMode(QAbstractItemView::SingleSelection);
    tree->installEventFilter(new OutlineKeys(tree, weak));
    // refresh() stores each item's index into the view's rows() under this role in column 0; -1
    // stands for no item.
    auto rowOf = [](QTreeWidgetItem* item) { return item ? item->data(0, Qt::UserRole).toInt() : -1; };
    QObject::connect(tree, &QTreeWidget::itemChanged, tree, [this, weak, rowOf](QTreeWidgetItem* item, int col) {
      // Filling the tree in refresh() fires itemChanged as well; without this check every refresh
      // would post its own values back as edits.
      if (updating_) return;
      auto* ov = static_cast<OutlineView*>(raw_);
      if (col < 0 || static_cast<size_t>(col) >= ov->columns().size()) return;
      std::string id = ov->columns()[static_cast<size_t>(col)].identifier;
      int row = rowOf(item);
      bool isCheck = ov->columns()[static_cast<size_t>(col)].kind == OutlineColumn::Kind::Check;
      // Row, column and text are copied before anything is queued: the queued refresh() clears the
      // tree and deletes this item.
      std::string text = toStd(item->text(col));
      // The model decides and the tree shows its answer; not from inside the item's own signal.
      QMetaObject::invokeMethod(widget_, [this] { refresh(); }, Qt::QueuedConnection);
      postToModel(weak.lock(), [row, id, isCheck, text](View& v) {
        auto& o = static_cast<OutlineView&>(v);
        Application::EventScope scope(Event{EventKind::MouseDown, 0, {}});
        if (isCheck) o.clickCheckBox(row, id);
        else o.editCell(row, id, Value::string(text));
        return okStatus();
      });
    });
    QObject::connect(tree, &QTreeWidget::itemPressed, tree, [weak, rowOf](QTreeWidgetItem* item, int) {
      int row = rowOf(item);
      postToModel(weak.lock(), [row](View& v) {
        auto& o = static_cast<OutlineView&>(v);
        Application::EventScope scope(Event{EventKind::MouseDown, 0, {}});
        o.clickRow(row);
        if (o.window()) o.window()->makeFirstResponder(&o);
        return okStatus();
      });
    });
    auto expand = [this, weak, rowOf](QTreeWidgetItem* item, bool open) {
      // refresh() expands items too, and that must not come back as a user's click.
      if (updating_) return;
      int row = rowOf(item);
      postToModel(weak.lock(), [row, open](View& v) {
        auto& o = static_cast<OutlineView&>(v);
        // The row is checked again here because the list may have changed since the click: row 5
        // posted before the view shrank to 3 rows is ignored.
        if (row < 0 || static_cast<size_t>(row) >= o.rows().size()) return okStatus();
        OutlineItem it = o.rows()[static_cast<size_t>(row)].item;
        open ? o.expandItem(it) : o.collapseItem(it);
        return okStatus();
      });
    };
    QObject::connect(tree, &QTreeWidget::itemExpanded, tree, [expand](QTreeWidgetItem* i) { expand(i, true); });
    QObject::connect(tree, &QTreeWidget::itemCollapsed, tree, [expand](QTreeWidgetItem* i) { expand(i, false); });
    w = tree;
  } else if (dynamic_cast<WebView*>(v) || dynamic_cast<TextView*>(v)) {
    bool web = dynamic_cast<WebView*>(v) != nullptr;
    auto* browser = new QTextBrowser(parent);
    // With its own navigation off, the browser only reports clicks through anchorClicked, and the
    // handler below decides where they lead.
    browser->setOpenLinks(false);
    browser->setOpenExternalLinks(false);
    browser->setContextMenuPolicy(Qt::NoContextMenu);
    QObject::connect(browser, &QTextBrowser::anchorClicked, browser, [this, weak, web, browser](const QUrl& link) {
      // A remote page's stand-in offers one link, the page itself, to the user's browser.
      QUrl offer = browser->property("ovOffer").toUrl();
      if (!offer.isEmpty()) {
        if (link == offer) fe_.openUrl(toStd(offer.toString()));
        return;
      }
      QUrl base = browser->property("ovUrl").toUrl();
      std::string url = toStd((base.isEmpty() ? link : base.resolved(link)).toString());
      if (web) {
        postToModel(weak.lock(), [url](View& v) {
          static_cast<WebView&>(v).navigate(url, NavigationType::LinkClicked);
          return okStatus();
        });
      } else {
        fe_.openUrl(url);
      }
    });
    w = browser;
  } else if (dynamic_cast<ProgressIndicator*>(v)) {
    auto* bar = new ProgressWidget(parent);
    bar->setTextVisible(false);
    w = bar;
  } else if (dynamic_cast<ImageView*>(v)) {
    auto* label = new QLabel(parent);
    label->setAlignment(Qt::AlignCenter);
    w = label;
  } else if (auto* b = dynamic_cast<Button*>(v)) {
    QAbstractButton* button = nullptr;
    switch (b->buttonType()) {
      case ButtonType::Switch: button = new QCheckBox(parent); break;
      case ButtonType::Radio: button = new QRadioButton(parent); break;
      default: {
        auto* push = new QPushButton(parent);
        // Push buttons inside a QDialog are auto-default unless told otherwise, and would take
        // over Return when focused. Only the button the model names as default is marked, in
        // refresh().
        push->setAutoDefault(false);
        button = push;
      }
    }
    button->setAutoExclusive(false);  // the model's radio group decides
    QObject::connect(button, &QAbstractButton::clicked, button, [this, weak] {
      refresh();  // back to the model's state until it answers
      postToModel(weak.lock(), [](View& v) { return testing::press(v); });
    });
    w = button;
  } else if (auto* f = dynamic_cast<TextField*>(v)) {
    if (f->isEditable()) {
      auto* edit = new QLineEdit(parent);
      edit->setContextMenuPolicy(Qt::NoContextMenu);
      // Every edit reaches the model as it is made (a continue button may wait for any text);
      // leaving the field after edits ends the editing there.
      QObject::connect(edit, &QLineEdit::textEdited, edit, [weak, edit](const QString& now) {
        // textEdited fires for typing but not for setText, so the flag marks real edits only.
        // editingFinished reads and clears it.
        edit->setProperty("ovEdited", true);
        std::string text = toStd(now);
        postToModel(weak.lock(), [text](View& v) -> Status {
          auto& f = static_cast<TextField&>(v);
          // Tested when the posted call runs, not when the key was hit: the field may have been
          // disabled or hidden in between.
          if (!f.isEnabled() || !f.isEditable() || v.isHiddenOrHasHiddenAncestor()) return makeError("the field takes no input now");
          Application::EventScope scope(Event{EventKind::KeyDown, 0, text});
          f.userEdit(text);
          return okStatus();
        });
      });
      QObject::connect(edit, &QLineEdit::editingFinished, edit, [weak, edit] {
        std::string text = toStd(edit->text());
        bool edited = edit->property("ovEdited").toBool();
        edit->setProperty("ovEdited", false);
        postToModel(weak.lock(), [text, edited](View& v) -> Status {
          auto& f = static_cast<TextField&>(v);
          // Three cases. If the model's text differs from the widget's, the whole text is typed
          // in. If it matches after edits, only the end of editing is reported: typing "ab" and
          // tabbing out finds "ab" already there. If nothing was edited, as when tabbing through,
          // nothing happens; this also covers a second editingFinished after Return.
          if (f.stringValue() != text) return testing::typeInto(v, text);
          if (!edited) return okStatus();
          if (!f.isEnabled() || !f.isEditable() || v.isHiddenOrHasHiddenAncestor()) return okStatus();
          Application::EventScope scope(Event{EventKind::KeyDown, 0, {}});
          f.userEndEditing();
          return okStatus();
        });
      });
      w = edit;
    } else {
      auto* label = new QLabel(parent);
      label->setWordWrap(true);
      label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
      label->setContextMenuPolicy(Qt::NoContextMenu);
      QObject::connect(label, &QLabel::linkActivated, label, [this](const QString& link) { fe_.openUrl(toStd(link)); });
      w = label;
    }
    // changed() compares this with the view to notice that a label must become a line edit, or the
    // reverse.
    w->setProperty("ovEditable", f->isEditable());
  } else if (dynamic_cast<PopUpList*>(v)) {
    auto* combo = new QComboBox(parent);
    combo->setContextMenuPolicy(Qt::NoContextMenu);
    // activated fires for the user's choice and not for setCurrentIndex, so this needs no
    // updating_ check. refresh() first puts the list back on the model's choice, and the posted
    // call checks the index again in case the items changed.
    QObject::connect(combo, QOverload<int>::of(&QComboBox::activated), combo, [this, weak](int index) {
      refresh();
      postToModel(weak.lock(), [index](View& v) {
        auto& p = static_cast<PopUpList&>(v);
        if (index < 0 || static_cast<size_t>(index) >= p.items().size()) return okStatus();
        return testing::choose(v, p.items()[static_cast<size_t>(index)].title);
      });
    });
    w = combo;
  } else if (dynamic_cast<Box*>(v)) {
    auto* frame = new QFrame(parent);
    auto* title = new QLabel(frame);
    title->setObjectName("ovBoxTitle");
    title->hide();
    w = frame;
  } else {
    w = new QWidget(parent);  // plain views, radio groups, screen holders
  }
  // The style sheets refresh() writes for boxes select by this name.
  w->setObjectName(toQString(v->identifier().empty() ? v->className() : v->identifier()));
  widget_ = w;
  childParent_ = w;
  fe_.remember(v, w);
}

void Binding::changed(std::string_view property) {
  if (!widget_) return;
  if (property == "subviews") {
    rebuildChildren();
    return;
  }
  // A button that changes kind or a field that becomes editable needs another widget.
  if (property == "buttonType" || property == "editable") {
    auto* f = dynamic_cast<TextField*>(raw_);
    auto* b = dynamic_cast<Button*>(raw_);
    // Only switches and radio buttons have widget classes of their own; the other types share
    // QPushButton, so going from Toggle to OnOff needs no new widget, while going from Switch to
    // Radio does.
    bool rebuild = (f && widget_->property("ovEditable").toBool() != f->isEditable()) ||
                   (b && (b->buttonType() == ButtonType::Switch) != (qobject_cast<QCheckBox*>(widget_) != nullptr)) ||
                   (b && (b->buttonType() == ButtonType::Radio) != (qobject_cast<QRadioButton*>(widget_) != nullptr));
    if (rebuild) {
      // Parent and geometry are read before the delete that would lose them, and the children go
      // while their parent widget still exists. create() then registers the new widget with the
      // front end.
      QWidget* parent = widget_->parentWidget();
      QRect g = widget_->geometry();
      children_.clear();
      fe_.forget(raw_, widget_);
      delete widget_.data();
      create(parent);
      widget_->setGeometry(g);
      rebuildChildren();
    }
  }
  refresh();
  // Children are placed from this view's height, so a new height moves them although their own
  // frames stay the same: an upper edge at 30 lands at 70 in a height of 100, and at 90 in one of
  // 120.
  if (property == "frame") layoutChildren();
}

// Drops all child widgets and makes them anew rather than matching old to new. Qt puts later
// siblings on top, so building in subview order keeps the back-to-front order.
void Binding::rebuildChildren() {
  children_.clear();
  if (!childParent_) return;
  if (auto v = view_.lock())
    for (const auto& sub : v->subviews()) {
      children_.push_back(std::make_unique<Binding>(fe_, sub, childParent_));
    }
  layoutChildren();
}

void Binding::layoutChildren() {
  // A window's content view fills the window, whatever frame it was given.
  Window* w = raw_->window();
  bool content = !raw_->superview() && w && &w->contentView() == raw_;
  double h = content ? w->frame().size.height : raw_->frame().size.height;
  for (auto& c : children_)
    if (QWidget* w = c->widget()) {
      w->setGeometry(toQtRect(c->view()->frame(), h));
      // The child's constructor ran refresh() before this geometry was set, so scaled images and
      // box titles have to be worked out again.
      if (dynamic_cast<ImageView*>(c->view()) || dynamic_cast<Box*>(c->view())) c->refresh();  // sized to the frame
    }
}

// Branches are picked by widget class first and by view type where widgets are shared: labels
// serve both text fields and image views. An editable field is caught by the QLineEdit branch, so
// the later TextField branch sees only labels. The strong pointer keeps the view alive until the
// end.
void Binding::refresh() {
  QWidget* w = widget_;
  auto self = view_.lock();
  if (!w || !self) return;
  View* v = self.get();
  updating_ = true;
  w->setVisible(!v->isHidden());
  if (auto* c = dynamic_cast<Control*>(v)) w->setEnabled(c->isEnabled());
  // Views that take no input let clicks through to what lies under them.
  bool passive = !dynamic_cast<Control*>(v) && v->subviews().empty() && !dynamic_cast<OutlineView*>(v) &&
                 !dynamic_cast<TextView*>(v) && !dynamic_cast<WebView*>(v);
  w->setAttribute(Qt::WA_TransparentForMouseEvents, passive);

  if (auto* tree = qobject_cast<QTreeWidget*>(w)) {
    auto* ov = static_cast<OutlineView*>(v);
    // clear() loses the scroll position, so it is saved here and put back once the rows are in.
    int scroll = tree->verticalScrollBar()->value();
    tree->clear();
    QStringList headers;
    for (const auto& c : ov->columns()) headers << toQString(c.title);
    tree->setColumnCount(std::max<int>(1, static_cast<int>(ov->columns().size())));
    tree->setHeaderLabels(headers);
    tree->setHeaderHidden(headers.isEmpty() || std::all_of(headers.begin(), headers.end(), [](const QString& s) { return s.isEmpty(); }));
    std::vector<QTreeWidgetItem*> parents;
    for (size_t r = 0; r < ov->rows().size(); ++r) {
      const auto& row = ov->rows()[r];
      // parents[k] is the latest item at level k. For levels 0, 1, 1, 0 the third row cuts the
      // list back to one entry and hangs under row 0, and the fourth empties it and becomes
      // top-level. A level that skips ahead is padded with nulls, and such a row also goes to the
      // top.
      parents.resize(static_cast<size_t>(row.level));
      QTreeWidgetItem* item = parents.empty() || !parents.back() ? new QTreeWidgetItem(tree) : new QTreeWidgetItem(parents.back());
      item->setData(0, Qt::UserRole, static_cast<int>(r));
      Qt::ItemFlags flags = Qt::ItemIsEnabled | Qt::ItemIsSelectable;
      for (size_t c = 0; c < ov->columns().size(); ++c) {
        const auto& col = ov->columns()[c];
        Value value = ov->valueAt(static_cast<int>(r), col.identifier);
        if (col.kind == OutlineColumn::Kind::Check) {
          // Qt keeps flags per item, not per cell, so one check column makes the whole row
          // checkable; only cells given a check state show a box.
          flags |= Qt::ItemIsUserCheckable;
          item->setCheckState(static_cast<int>(c), checkValue(value) ? Qt::Checked : Qt::Unchecked);
        } else {
          item->setText(static_cast<int>(c), toQString(std::string(value.str())));
          if (col.editable) flags |= Qt::ItemIsEditable;
        }
      }
      item->setFlags(flags);
      // Qt by default shows the arrow only on items that have children; an expandable row needs it
      // even when no child rows are listed yet.
      item->setChildIndicatorPolicy(row.expandable ? QTreeWidgetItem::ShowIndicator : QTreeWidgetItem::DontShowIndicator);
      if (row.expanded) item->setExpanded(true);
      if (static_cast<int>(r) == ov->selectedRow()) tree->setCurrentItem(item);
      parents.push_back(item);
    }
    tree->verticalScrollBar()->setValue(scroll);
    // Columns as wide as what they show (a tick box needs little room), the last one takes
    // what is left: a name is not cut short beside an empty stretch.
    QHeaderView* header = tree->header();
    header->setStretchLastSection(true);
    for (int c = 0; c + 1 < tree->columnCount(); ++c) header->setSectionResizeMode(c, QHeaderView::ResizeToContents);
  } else if (auto* browser = qobject_cast<QTextBrowser*>(w)) {
    if (auto* web = dynamic_cast<WebView*>(v)) {
      QUrl url(toQString(web->currentURL()));
      // Refreshes also come for frame or visibility changes, and those must not reload the page.
      // Counting loads catches a repeated load of the same address.
      if (browser->property("ovUrl").toUrl() != url || browser->property("ovLoads").toInt() != static_cast<int>(web->loads().size())) {
        browser->setProperty("ovUrl", url);
        browser->setProperty("ovLoads", static_cast<int>(web->loads().size()));
        // A leftover offer would make the click handler drop every link of the next page.
        browser->setProperty("ovOffer", QUrl());
        bool shown = false;
        if (url.isEmpty()) {
          browser->clear();
        } else if (isLocalUrl(url)) {
          QFile file(url.isLocalFile() ? url.toLocalFile() : url.toString());
          // A file of exactly 4194304 bytes is still shown; one byte more, or a failed open, gives
          // the message below.
          if (file.open(QIODevice::ReadOnly) && file.size() <= kMaxPageBytes) {
            // Base address and search path let relative images and styles be found next to the
            // page.
            browser->document()->setBaseUrl(url);
            browser->setSearchPaths({QFileInfo(file).absolutePath()});
            browser->setHtml(QString::fromUtf8(file.readAll()));
            shown = true;
          } else {
            browser->setHtml("<p>" + url.toString().toHtmlEscaped() + " cannot be shown.</p>");
          }
        } else {
          // Remote pages are not fetched here: the user may open them in their browser.
          QString shownUrl = url.toString(QUrl::FullyEncoded).toHtmlEscaped();
          browser->setProperty("ovOffer", url);
          browser->setHtml("<p>This page opens in your web browser:</p><p><a href=\"" + shownUrl + "\">" + shownUrl +
                           "</a></p>");
        }
        // Only a page that was really shown is reported as loaded. It is posted because refresh()
        // can be running inside the view's own change notice.
        if (shown && web->isLoading()) {
          postToModel(self, [](View& v) {
            static_cast<WebView&>(v).finishLoading();
            return okStatus();
          });
        }
      }
    } else {
      auto* tv = static_cast<TextView*>(v);
      QString html = toHtml(tv->content());
      // The generated markup is compared with the copy kept from last time, because the browser's
      // toHtml() returns its own rewriting of it. Skipping equal text keeps the user's selection.
      if (browser->property("ovHtml").toString() != html) {
        browser->setProperty("ovHtml", html);
        int scroll = browser->verticalScrollBar()->value();
        browser->setHtml(html);
        browser->verticalScrollBar()->setValue(scroll);
      }
      browser->setReadOnly(!tv->isEditable());
      browser->setTextInteractionFlags(tv->isSelectable() ? Qt::TextBrowserInteraction : Qt::LinksAccessibleByMouse);
      browser->setFrameShape(tv->drawsBackground() ? QFrame::StyledPanel : QFrame::NoFrame);
    }
  } else if (auto* bar = qobject_cast<QProgressBar*>(w)) {
    auto* p = static_cast<ProgressIndicator*>(v);
    if (p->isIndeterminate()) {
      bar->setRange(0, p->isAnimating() ? 0 : 1);
      bar->setValue(0);
    } else {
      double span = p->maxValue() - p->minValue();
      bar->setRange(0, 1000);
      // QProgressBar counts in integers, so the value is scaled to thousandths: 20 between 0 and
      // 50 gives 400, and a range of 0 to 1 still moves smoothly. An empty or reversed range shows
      // 0.
      bar->setValue(span > 0 ? static_cast<int>(std::lround((p->value() - p->minValue()) / span * 1000)) : 0);
    }
  } else if (auto* b = dynamic_cast<Button*>(v)) {
    // Only clicked is connected, and Qt does not send it for setChecked or setCheckState, so
    // setting the state below is not taken for a press.
    auto* button = static_cast<QAbstractButton*>(w);
    button->setText(toQString(b->title()));
    if (auto* push = qobject_cast<QPushButton*>(w)) {
      push->setDefault(b->isDefaultButton());
      bool toggles = b->buttonType() == ButtonType::PushOnPushOff || b->buttonType() == ButtonType::Toggle ||
                     b->buttonType() == ButtonType::OnOff;
      push->setCheckable(toggles);
      if (toggles) push->setChecked(b->state() == kStateOn);
    } else if (auto* check = qobject_cast<QCheckBox*>(w)) {
      check->setTristate(b->state() == kStateMixed);
      check->setCheckState(b->state() == kStateOn ? Qt::Checked : b->state() == kStateMixed ? Qt::PartiallyChecked : Qt::Unchecked);
    } else if (auto* radio = qobject_cast<QRadioButton*>(w)) {
      // Unchecking works because create() turned auto-exclusion off; Qt refuses to uncheck the
      // checked button of an exclusive group.
      radio->setChecked(b->state() == kStateOn);
    }
  } else if (auto* edit = qobject_cast<QLineEdit*>(w)) {
    auto* f = static_cast<TextField*>(v);
    QString text = toQString(f->stringValue());
    // setText moves the cursor to the end, so text that already matches is left alone; otherwise
    // typing in the middle of a word would jump.
    if (edit->text() != text) edit->setText(text);
    edit->setEchoMode(f->isSecure() ? QLineEdit::Password : QLineEdit::Normal);
    edit->setPlaceholderText(toQString(f->placeholder()));
  } else if (auto* combo = qobject_cast<QComboBox*>(w)) {
    auto* p = static_cast<PopUpList*>(v);
    QStringList items;
    for (const auto& i : p->items()) items << toQString(i.title);
    QStringList now;
    for (int i = 0; i < combo->count(); ++i) now << combo->itemText(i);
    // Refilling resets the current index, so it is done only when titles differ, and the index is
    // set afterwards in either case.
    if (now != items) {
      combo->clear();
      combo->addItems(items);
    }
    combo->setCurrentIndex(p->selectedIndex());
  } else if (auto* f = dynamic_cast<TextField*>(v)) {
    auto* label = static_cast<QLabel*>(w);
    if (f->attributedValue()) {
      label->setTextFormat(Qt::RichText);
      label->setText(toHtml(*f->attributedValue()));
    } else {
      label->setTextFormat(Qt::PlainText);  // a plain value is never read as markup
      label->setText(toQString(f->stringValue()));
    }
    QFont font = label->font();
    font.setBold(v->identifier() == "messageText" && v->window() && v->window()->kind() == WindowKind::Alert);
    label->setFont(font);
    label->setStyleSheet(f->textColor() ? "color:" + colorCss(*f->textColor()) + ";" : QString());
  } else if (auto* image = dynamic_cast<ImageView*>(v)) {
    auto* label = static_cast<QLabel*>(w);
    QPixmap pixmap;
    if (!image->image().path.empty()) pixmap.load(toQString(image->image().path));
    // No path and an unreadable file both end up as an empty label. Otherwise the picture is
    // fitted inside the label: 200 by 100 in a 50 by 50 label becomes 50 by 25, centred.
    if (pixmap.isNull()) label->clear();
    else label->setPixmap(pixmap.scaled(w->size().isEmpty() ? pixmap.size() : w->size(), Qt::KeepAspectRatio, Qt::SmoothTransformation));
    label->setProperty("ovImage", toQString(image->image().name));
  } else if (auto* box = dynamic_cast<Box*>(v)) {
    auto* frame = static_cast<QFrame*>(w);
    switch (box->borderType()) {
      case 0: frame->setFrameStyle(QFrame::NoFrame); break;
      case 1: frame->setFrameStyle(QFrame::Box | QFrame::Plain); break;
      case 2: frame->setFrameStyle(QFrame::Panel | QFrame::Sunken); break;
      default: frame->setFrameStyle(QFrame::StyledPanel | QFrame::Sunken); break;
    }
    QString css;
    // QLabel is a QFrame too, so a rule without the name would also colour the title and any
    // labels inside the box.
    if (box->fillColor()) css += "QFrame#" + w->objectName() + "{background-color:" + colorCss(*box->fillColor()) + ";}";
    if (box->borderColor() && box->borderType() != 0)
      css += "QFrame#" + w->objectName() + "{border:1px solid " + colorCss(*box->borderColor()) + ";}";
    frame->setStyleSheet(css);
    // Searching direct children only keeps a nested box's title from being picked up.
    if (auto* title = frame->findChild<QLabel*>("ovBoxTitle", Qt::FindDirectChildrenOnly)) {
      title->setTextFormat(Qt::PlainText);
      title->setText(toQString(box->title()));
      title->setVisible(!box->title().empty());
      // Eight pixels are left free on each side, so a width of 200 gives 184; boxes narrower than
      // 16 get a width of 0, not a negative one.
      title->setGeometry(8, 2, std::max(0, w->width() - 16), 16);
    }
  }
  updating_ = false;
}

}  // namespace plat::ui::qt
