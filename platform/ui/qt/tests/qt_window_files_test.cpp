// Every window file of every bundle in the build tree, loaded into widgets: each widget tree
// matches its model (kinds, texts, enabled, hidden, default buttons, places), and a change of
// every control in the model reaches its widget.
#include <QCheckBox>
#include <QComboBox>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QTextBrowser>
#include <QTreeWidget>

#include <filesystem>
#include <set>

#include "plat/bundle.h"
#include "plat/object.h"
#include "plat/plist.h"
#include "plat/ui/controls.h"
#include "plat/ui/outline.h"
#include "plat/ui/text_view.h"
#include "plat/ui/web_view.h"
#include "plat/ui/window_file.h"
#include "qt_test_support.h"
#include "window_file_scan.h"

namespace fs = std::filesystem;
namespace ui = plat::ui;

namespace {

using ui_test::createOwnClass;
using ui_test::ownerFor;

// The widget class each kind of view is shown with.
const char* expectedClass(const ui::View& v) {
  // Casts are tried from top to bottom and the first match decides, so a view that is none of the
  // listed kinds falls through to a plain QWidget.
  if (dynamic_cast<const ui::OutlineView*>(&v)) return "QTreeWidget";
  if (dynamic_cast<const ui::WebView*>(&v) || dynamic_cast<const ui::TextView*>(&v)) return "QTextBrowser";
  if (dynamic_cast<const ui::ProgressIndicator*>(&v)) return "QProgressBar";
  if (dynamic_cast<const ui::ImageView*>(&v)) return "QLabel";
  if (auto* b = dynamic_cast<const ui::Button*>(&v)) {
    if (b->buttonType() == ui::ButtonType::Switch) return "QCheckBox";
    if (b->buttonType() == ui::ButtonType::Radio) return "QRadioButton";
    return "QPushButton";
  }
  // The same kind of view maps to two widgets: a field the user may edit is a QLineEdit, a fixed
  // one a QLabel.
  if (auto* f = dynamic_cast<const ui::TextField*>(&v)) return f->isEditable() ? "QLineEdit" : "QLabel";
  if (dynamic_cast<const ui::PopUpList*>(&v)) return "QComboBox";
  if (dynamic_cast<const ui::Box*>(&v)) return "QFrame";
  return "QWidget";
}

// Walks one window's views and widgets side by side. Visibility and window membership are measured
// against top_, and views counts the views that had a widget.
class Checker {
 public:
  explicit Checker(QWidget* top) : top_(top) {}
  size_t views = 0;

  // Recurses from the content view downwards. The root comes with a null parentWidget, which skips
  // the containment and geometry checks; below it, parentHeight is the height of the enclosing
  // view's frame.
  void tree(ui::View& v, QWidget* parentWidget, double parentHeight) {
    QWidget* w = gFrontEnd->widgetFor(v);
    std::string name = v.className() + " '" + v.identifier() + "'";
    // A fatal assertion returns from this call only: the view and its subtree go uncounted while
    // its siblings are still checked. It also needs a void function, which is why the count is
    // kept in a field.
    ASSERT_NE(w, nullptr) << name;
    ++views;
    EXPECT_STREQ(w->metaObject()->className(), expectedClass(v)) << name;
    EXPECT_EQ(w->window(), top_) << name;
    if (parentWidget) {
      EXPECT_TRUE(parentWidget->isAncestorOf(w)) << name;
      ui::Rect f = v.frame();
      // The model measures y upwards from the bottom edge, Qt downwards from the top. In a parent
      // 150 high, a frame at y 100 with height 30 has maxY 130, so its widget sits at y 20.
      EXPECT_EQ(w->geometry(), QRect(qRound(f.origin.x), qRound(parentHeight - f.maxY()), qRound(f.size.width),
                                     qRound(f.size.height)))
          << name;
    }
    // isVisibleTo tells whether the widget would show if top_ were shown, so this holds for
    // windows that are not on screen.
    EXPECT_EQ(w->isVisibleTo(top_), !v.isHiddenOrHasHiddenAncestor()) << name;
    // The attribute marks a widget that was disabled itself. QWidget::isEnabled would also be
    // false under a disabled parent and so could not be compared with the control's own flag.
    if (auto* c = dynamic_cast<ui::Control*>(&v)) { EXPECT_EQ(!w->testAttribute(Qt::WA_ForceDisabled), c->isEnabled()) << name; }
    texts(v, w, name);
    for (const auto& sub : v.subviews()) tree(*sub, w, v.frame().size.height);
  }

  // Compares content by kind. A fatal assertion here leaves only this function, so tree() still
  // goes on to the subviews.
  static void texts(ui::View& v, QWidget* w, const std::string& name) {
    if (auto* b = dynamic_cast<ui::Button*>(&v)) {
      auto* ab = qobject_cast<QAbstractButton*>(w);
      ASSERT_NE(ab, nullptr) << name;
      EXPECT_EQ(ab->text().toStdString(), b->title()) << name;
      if (auto* push = qobject_cast<QPushButton*>(w)) { EXPECT_EQ(push->isDefault(), b->isDefaultButton()) << name; }
      if (auto* check = qobject_cast<QCheckBox*>(w)) {
        // Both sides are reduced to on or not on, so a partially checked box counts as not on.
        EXPECT_EQ(check->checkState() == Qt::Checked, b->state() == ui::kStateOn) << name;
      }
      if (auto* radio = qobject_cast<QRadioButton*>(w)) { EXPECT_EQ(radio->isChecked(), b->state() == ui::kStateOn) << name; }
    } else if (auto* f = dynamic_cast<ui::TextField*>(&v)) {
      if (auto* edit = qobject_cast<QLineEdit*>(w)) {
        EXPECT_EQ(edit->text().toStdString(), f->stringValue()) << name;
        EXPECT_EQ(edit->echoMode() == QLineEdit::Password, f->isSecure()) << name;
      } else if (auto* label = qobject_cast<QLabel*>(w); label && !f->attributedValue()) {
        // Labels whose field has an attributed value are not compared; the plain string is checked
        // only where it is the whole content.
        EXPECT_EQ(label->text().toStdString(), f->stringValue()) << name;
      }
    } else if (auto* p = dynamic_cast<ui::PopUpList*>(&v)) {
      auto* combo = qobject_cast<QComboBox*>(w);
      ASSERT_NE(combo, nullptr) << name;
      // Fatal, because the loop below uses one index for both lists.
      ASSERT_EQ(combo->count(), static_cast<int>(p->items().size())) << name;
      for (size_t i = 0; i < p->items().size(); ++i)
        EXPECT_EQ(combo->itemText(static_cast<int>(i)).toStdString(), p->items()[i].title) << name;
      EXPECT_EQ(combo->currentIndex(), p->selectedIndex()) << name;
    } else if (auto* tv = dynamic_cast<ui::TextView*>(&v)) {
      EXPECT_EQ(qobject_cast<QTextBrowser*>(w)->toPlainText().toStdString(), tv->string()) << name;
    } else if (auto* ov = dynamic_cast<ui::OutlineView*>(&v)) {
      auto* tree = qobject_cast<QTreeWidget*>(w);
      int count = 0;
      // The iterator visits items at every depth, including those under collapsed parents, so the
      // total must equal the model's row count, not just the top level.
      for (QTreeWidgetItemIterator it(tree); *it; ++it) ++count;
      EXPECT_EQ(count, static_cast<int>(ov->rows().size())) << name;
    } else if (auto* box = dynamic_cast<ui::Box*>(&v)) {
      // Only direct children are searched, since a box nested inside this one has a title label of
      // the same name.
      auto* title = w->findChild<QLabel*>("ovBoxTitle", Qt::FindDirectChildrenOnly);
      ASSERT_NE(title, nullptr) << name;
      EXPECT_EQ(title->text().toStdString(), box->title()) << name;
    }
  }

 private:
  QWidget* top_;
};

// Each control changed in the model, its widget checked, then put back.
void changesReachTheWidgets(ui::Window& w) {
  w.contentView().forEachDescendant([&](ui::View& v) {
    QWidget* widget = gFrontEnd->widgetFor(v);
    if (!widget) return;
    std::string name = v.className() + " '" + v.identifier() + "'";
    bool hidden = v.isHidden();
    // Nothing is pumped between a change and its check, so the widget must follow at once. The
    // expectation asks the model again because a view under a hidden ancestor stays invisible
    // whichever way its own flag is set.
    v.setHidden(!hidden);
    EXPECT_EQ(widget->isVisibleTo(widget->window()), !v.isHiddenOrHasHiddenAncestor()) << name;
    v.setHidden(hidden);
    if (auto* c = dynamic_cast<ui::Control*>(&v)) {
      bool on = c->isEnabled();
      c->setEnabled(!on);
      EXPECT_EQ(!widget->testAttribute(Qt::WA_ForceDisabled), !on) << name;
      c->setEnabled(on);
    }
    if (auto* b = dynamic_cast<ui::Button*>(&v)) {
      std::string title = b->title();
      // Appending guarantees a different text even for an empty title, which becomes " (changed)".
      b->setTitle(title + " (changed)");
      EXPECT_EQ(qobject_cast<QAbstractButton*>(widget)->text().toStdString(), title + " (changed)") << name;
      b->setTitle(title);
    }
    if (auto* f = dynamic_cast<ui::TextField*>(&v); f && !f->attributedValue()) {
      std::string text = f->stringValue();
      f->setStringValue("changed");
      if (auto* edit = qobject_cast<QLineEdit*>(widget)) { EXPECT_EQ(edit->text(), "changed") << name; }
      if (auto* label = qobject_cast<QLabel*>(widget)) { EXPECT_EQ(label->text(), "changed") << name; }
      f->setStringValue(text);
    }
  });
}

// The window shown and every control it lets the user operate operated through its widget: a
// press, a tick, typed text and a chosen item each reach the model. The controls' actions are
// replaced by a recorder first, so no owner's code runs on a click.
size_t userInputReachesTheModel(ui::Window& w, const std::function<void()>& pump) {
  w.makeKeyAndOrderFront();
  pump();
  // Targets are collected before any is operated, so the choice rests on the state at the start
  // and the run loop is never pumped in the middle of the walk.
  std::vector<ui::View*> controls;
  w.contentView().forEachDescendant([&](ui::View& v) {
    auto* c = dynamic_cast<ui::Control*>(&v);
    if (c && c->isEnabled() && !v.isHiddenOrHasHiddenAncestor() && gFrontEnd->widgetFor(v)) controls.push_back(&v);
  });
  size_t operated = 0;
  for (ui::View* v : controls) {
    std::string name = v->className() + " '" + v->identifier() + "'";
    int sent = 0;
    static_cast<ui::Control*>(v)->setAction("recorded", [&sent](ui::View&) { ++sent; });
    QWidget* widget = gFrontEnd->widgetFor(*v);
    if (auto* b = dynamic_cast<ui::Button*>(v)) {
      // The selected member of a radio group is left out, as pressing it would not change the
      // choice. It does not count as operated.
      if (dynamic_cast<ui::RadioGroup*>(v->superview()) && b->state() == ui::kStateOn) continue;
      int before = b->state();
      qobject_cast<QAbstractButton*>(widget)->click();
      pump();
      ++operated;
      EXPECT_EQ(sent, 1) << name;
      if (b->buttonType() == ui::ButtonType::Switch) {
        EXPECT_NE(b->state(), before) << name;
        EXPECT_EQ(qobject_cast<QCheckBox*>(widget)->checkState() == Qt::Checked, b->state() == ui::kStateOn) << name;
      }
    } else if (auto* f = dynamic_cast<ui::TextField*>(v); f && f->isEditable()) {
      // The delegate is detached while the text is entered, so no owner's code reacts to it, and
      // is put back afterwards.
      auto* delegate = f->delegate();
      f->setDelegate(nullptr);
      auto* edit = qobject_cast<QLineEdit*>(widget);
      // QLineEdit::setText does not emit editingFinished, which normally follows Return or loss of
      // focus, so the signal is emitted by hand.
      edit->setText("typed by a person");
      emit edit->editingFinished();
      pump();
      ++operated;
      EXPECT_EQ(f->stringValue(), "typed by a person") << name;
      EXPECT_EQ(sent, 1) << name;
      f->setDelegate(delegate);
    } else if (auto* p = dynamic_cast<ui::PopUpList*>(v); p && p->items().size() >= 2) {
      // Picks an index that differs from the current one: 1 gives 0, while 0, 2 or no selection
      // gives 1. That is why two items are needed.
      int pick = p->selectedIndex() == 1 ? 0 : 1;
      // Emitting activated does not move the combo box's own index, so the currentIndex check
      // below passes only if the choice came back from the model.
      emit qobject_cast<QComboBox*>(widget)->activated(pick);
      pump();
      ++operated;
      EXPECT_EQ(p->selectedIndex(), pick) << name;
      EXPECT_EQ(qobject_cast<QComboBox*>(widget)->currentIndex(), pick) << name;
      EXPECT_EQ(sent, 1) << name;
    }
  }
  if (w.isVisible()) w.orderOut();
  pump();
  return operated;
}

class QtWindowFiles : public QtTest {
 protected:
  size_t operated = 0;
  size_t checkFile(const fs::path& file, const plat::Bundle* bundle) {
    // Each call ends by uninstalling the handler, so the one from SetUp would last for the first
    // file only.
    ui::testing::install([](const std::string& m) { ADD_FAILURE() << m; });
    ui::WindowFileOptions options;
    options.stubUnknownClasses = true;
    options.showVisibleAtLaunch = false;
    options.awake = false;
    options.createObject = [bundle](std::string_view cls) { return createOwnClass(cls, bundle); };
    auto owner = ownerFor(file, bundle);  // bindings call into it: it outlives the checks
    auto r = ui::loadWindowFile(file.string(), owner, options);
    // Not fatal, as this function returns a value. A file that fails to load adds no views and the
    // run moves on to the next.
    EXPECT_TRUE(r.ok()) << file.string() << ": " << (r.ok() ? "" : r.error().message);
    size_t views = 0;
    if (r.ok()) {
      for (const auto& w : (*r)->windows) {
        SCOPED_TRACE(w->displayName());
        QWidget* top = fe().widgetFor(*w);
        EXPECT_NE(top, nullptr);
        if (!top) continue;
        EXPECT_EQ(top->isVisible(), w->isVisible());
        Checker c(top);
        c.tree(w->contentView(), nullptr, 0);
        for (const auto& sub : w->contentView().subviews()) {
          EXPECT_EQ(gFrontEnd->widgetFor(*sub)->parentWidget(), gFrontEnd->widgetFor(w->contentView()));
        }
        // The order matters: the loaded state is compared first, then changes that are put back,
        // and last the user input, whose typed text and ticks remain.
        changesReachTheWidgets(*w);
        operated += userInputReachesTheModel(*w, [] { pump(); });
        views += c.views;
      }
    }
    ui::testing::uninstall();
    // Work still queued by the checks runs here, before this function's hold on the owner is
    // dropped.
    pump();
    owner.reset();
    return views;
  }
};

TEST_F(QtWindowFiles, EveryWindowFileOfEveryBundleBecomesWidgetsThatMatchTheModel) {
  const char* bin = std::getenv("OV_BINARY_DIR");
  ASSERT_NE(bin, nullptr);
  size_t files = 0, views = 0;
  std::set<std::string> names;
  ui_test::forEachBundleWindowFile(bin, [&](const fs::path& f, const plat::Bundle* bundle) {
    SCOPED_TRACE(f.string());
    views += checkFile(f, bundle);
    // Only bundle files enter the set, so the names required below cannot be satisfied by the
    // source tree pass.
    names.insert(f.filename().string());
    ++files;
  });
  const char* src = std::getenv("OV_SOURCE_DIR");
  ASSERT_NE(src, nullptr);
  ui_test::forEachSourceWindowFile(src, [&](const fs::path& f) {
    SCOPED_TRACE(f.string());
    views += checkFile(f, nullptr);
    ++files;
  });
  // The wizard's own files are among them when the sections are built.
  for (const char* name : {"MainMenu.window", "OVLicense.window", "OVPackageSelection.window", "OVInstall.window",
                           "OVPrinterSetup.window"})
    EXPECT_TRUE(names.count(name)) << name;
  // Keeps the test from passing when hardly any control was enabled and visible to operate.
  EXPECT_GT(operated, 30u);
  std::printf("checked %zu window files, %zu views, operated %zu controls\n", files, views, operated);
}

}  // namespace
