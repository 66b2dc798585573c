// The desktop front end on the test window file: what the user does in a widget reaches the
// model, what the model changes reaches the widget, sheets and alerts are modal dialogs that
// end, and the run loop's timers and posts go on while an alert runs.
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>
#include <QTextBrowser>
#include <QTimer>
#include <QTreeWidget>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "plat/ui/alert.h"
#include "plat/ui/outline.h"
#include "plat/ui/save_panel.h"
#include "plat/ui/text_view.h"
#include "plat/ui/web_view.h"
#include "plat/ui/window_file.h"
#include "qt_test_support.h"
#include "test_owner.h"

using TestControllerClass = test::TestController;
// Registered under its plain name, without the namespace. This happens at file scope, so the name
// is known before a test loads its window file.
OV_REGISTER_CLASS_AS(TestControllerClass, "TestController")

namespace ui = plat::ui;
namespace uit = plat::ui::testing;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The path hangs on OV_SOURCE_DIR: with it set to /src, "Test.window" becomes
// /src/platform/ui/tests/data/Test.window. When the variable is unset the path starts at the
// working directory, so the tests must then be run from the source root.
std::string testData(const std::string& name) {
  const char* src = std::getenv("OV_SOURCE_DIR");
  return std::string(src ? src : ".") + "/platform/ui/tests/data/" + name;
}

// Each test gets its own owner, loaded file and shown main window, so a test may rename, close or
// swap things without undoing it for the next one.
class QtFrontEndTest : public QtTest {
 protected:
  void SetUp() override {
    QtTest::SetUp();
    // The call log outlives a single test, so it is emptied before the file is loaded. What
    // loading writes to it then comes first, and tests that compare the whole log or its size
    // count on those entries.
    test::callLog().clear();
    owner = std::make_shared<test::TestOwner>();
    auto r = ui::loadWindowFile(testData("Test.window"), owner);
    // A fatal failure here makes GoogleTest skip the test body, so the bodies can use `file` and
    // the owner's outlets without checking the load again.
    ASSERT_TRUE(r.ok()) << r.error().message;
    file = r.value();
    owner->mainWindow->makeKeyAndOrderFront();
    pump();
    top = fe().widgetFor(*owner->mainWindow);
  }
  ui::View& view(const std::string& id) {
    auto v = file->view(id);
    // EXPECT and not ASSERT, because ASSERT can't be used in a function that returns a value. The
    // id is printed since a null pointer would not tell which view was asked for.
    EXPECT_TRUE(v) << id;
    return *v;
  }
  // Finds the button in the model by its title and gives the Qt button that shows it. The window
  // has to be named, because sheets and alerts are searched as well as the main window.
  QPushButton* buttonTitled(const std::string& title, ui::Window& w) {
    return widget<QPushButton>(*uit::findByTitle(title, &w));
  }
  std::shared_ptr<test::TestOwner> owner;
  std::shared_ptr<ui::LoadedWindowFile> file;
  // Borrowed from the front end: the fixture never deletes it.
  QWidget* top = nullptr;
};

TEST_F(QtFrontEndTest, TheWindowIsShownWithItsTitleFrameAndMenu) {
  ASSERT_NE(top, nullptr);
  EXPECT_TRUE(top->isVisible());
  EXPECT_EQ(top->windowTitle(), "Test");
  auto* bar = top->findChild<QMenuBar*>();
  ASSERT_NE(bar, nullptr);
  // Content below the menu: the model's 500 x 300 in points, its origin at the screen's bottom left.
  EXPECT_EQ(top->width(), 500);
  // WindowWidget::refreshFrame() adds the menu bar's height for a document window, so the content
  // keeps its full 300 below the bar. Other kinds of window add 0.
  EXPECT_EQ(top->height(), 300 + bar->height());
  // The model's window has its top edge at 500, its origin at 200 plus its height of 300. On a
  // screen 900 high that edge is 900 - 500 = 400 down from the top, where Qt counts from.
  EXPECT_EQ(top->pos(), QPoint(100, 900 - 500));
  auto* cont = widget<QPushButton>(view("continue"));
  ASSERT_NE(cont, nullptr);
  EXPECT_TRUE(cont->isDefault());
  EXPECT_EQ(cont->text(), "Continue");
  // The button's frame, flipped: y counts from the window's top in Qt.
  auto* back = widget<QPushButton>(view("back"));
  ui::Rect f = view("back").frame();
  // Qt wants the top edge and the model gives the bottom one, hence maxY: in a content view 300
  // high, a frame at y 20 with height 30 has maxY 50 and lands at y 250.
  EXPECT_EQ(back->geometry(), QRect(int(f.origin.x), int(300 - f.maxY()), int(f.size.width), int(f.size.height)));
}

TEST_F(QtFrontEndTest, APressATickAndTypedTextReachTheModel) {
  QTest::mouseClick(widget<QPushButton>(view("back")), Qt::LeftButton);
  pump();
  // The two "awake" entries were written during SetUp, after the log was cleared. The click adds
  // exactly one entry, so a press delivered twice would fail here.
  EXPECT_EQ(test::callLog(), (std::vector<std::string>{"awake controller", "awake owner", "next: 1"}));

  auto* agree = widget<QCheckBox>(view("agree"));
  ASSERT_NE(agree, nullptr);
  agree->click();
  pump();
  EXPECT_TRUE(owner->agreed);
  EXPECT_TRUE(agree->isChecked());

  auto* name = widget<QLineEdit>(view("nameField"));
  ASSERT_NE(name, nullptr);
  name->setFocus();
  QTest::keyClicks(name, "Ada");
  QTest::keyClick(name, Qt::Key_Tab);  // leaving the field ends the edit
  pump();
  // Two separate effects: the owner's name is set by the field's action, while stringValue() is
  // the text held by the model's field. Either could be right without the other.
  EXPECT_EQ(owner->name, "Ada");
  EXPECT_EQ(owner->nameField->stringValue(), "Ada");

  // Return goes to the default button through the model's key path.
  QTest::keyClick(top, Qt::Key_Return);
  // WindowWidget::keyPressEvent() only posts the key to the model, so nothing is pressed until the
  // posted work has run.
  pump();
  EXPECT_EQ(test::callLog().back(), "next: 2");
}

// A continue button that waits for any text must see each keystroke, not only the text the
// user leaves the field with.
TEST_F(QtFrontEndTest, EveryEditReachesTheModelAsItIsMade) {
  // Keeps the field's whole text at each change and counts the ends of editing, so that a change
  // per keystroke can be told from a single one on leaving the field.
  struct Recorder : ui::TextFieldDelegate {
    std::vector<std::string> changes;
    int ends = 0;
    void controlTextDidChange(ui::TextField& f) override { changes.push_back(f.stringValue()); }
    void controlTextDidEndEditing(ui::TextField&) override { ++ends; }
  } recorder;
  owner->nameField->setDelegate(&recorder);
  auto* name = widget<QLineEdit>(view("nameField"));
  ASSERT_NE(name, nullptr);
  name->setFocus();
  QTest::keyClicks(name, "Ad");
  pump();
  // Both keys are typed before the pump, yet each gives its own change with the text as it stood
  // then: the two are not merged into one "Ad".
  EXPECT_EQ(recorder.changes, (std::vector<std::string>{"A", "Ad"}));
  EXPECT_EQ(owner->nameField->stringValue(), "Ad");
  EXPECT_EQ(recorder.ends, 0);  // still in the field
  QTest::keyClick(name, Qt::Key_Backspace);
  pump();
  EXPECT_EQ(owner->nameField->stringValue(), "A");
  QTest::keyClick(name, Qt::Key_Tab);
  pump();
  EXPECT_EQ(recorder.ends, 1);
  EXPECT_EQ(owner->name, "A");  // the field's action ran once editing ended
  // The recorder is a local of this test while the field lives on with the fixture, so the field
  // must let go of the pointer before the recorder ends.
  owner->nameField->setDelegate(nullptr);
}

TEST_F(QtFrontEndTest, KeyEquivalentsPressTheirButtonsAndEscapeItsOwn) {
  auto details = std::make_shared<ui::Button>(ui::Rect{10, 40, 80, 24}, "Details");
  details->setKeyEquivalent("d");
  auto cancel = std::make_shared<ui::Button>(ui::Rect{100, 40, 80, 24}, "Cancel");
  // The escape character as a key equivalent. The widget sends Escape by its key code and not as
  // text, so the model has to match the two.
  cancel->setKeyEquivalent("\x1b");
  std::vector<std::string> pressed;
  details->setAction("details:", [&](ui::View&) { pressed.push_back("details"); });
  cancel->setAction("cancel:", [&](ui::View&) { pressed.push_back("cancel"); });
  owner->mainWindow->contentView().addSubview(details);
  owner->mainWindow->contentView().addSubview(cancel);
  // WindowWidget turns Ctrl+D into "d" ('a' plus 3, the distance from Key_A) and offers it to the
  // model's windows before the main menu. Both keys are posted, and the order of `pressed` shows
  // that posts run in the order they were made.
  QTest::keyClick(top, Qt::Key_D, Qt::ControlModifier);
  QTest::keyClick(top, Qt::Key_Escape);
  pump();
  EXPECT_EQ(pressed, (std::vector<std::string>{"details", "cancel"}));
  EXPECT_TRUE(owner->mainWindow->isVisible());  // Escape went to the button, not to the dialog
  // The actions hold `pressed` by reference, so the buttons leave the window before that vector
  // goes out of scope.
  details->removeFromSuperview();
  cancel->removeFromSuperview();
}

TEST_F(QtFrontEndTest, ADisabledControlRefusesAndItsWidgetKeepsTheModelsState) {
  // view() gives a plain View, so the cast relies on "agree" being a button in the window file.
  auto& agree = static_cast<ui::Button&>(view("agree"));
  agree.setEnabled(false);
  auto* box = widget<QCheckBox>(agree);
  EXPECT_FALSE(box->isEnabled());
  box->setEnabled(true);  // a click that gets through anyway is refused by the model
  box->click();
  // Looked at before the pump on purpose: the box must not show a tick while the model has yet to
  // answer. The checks after the pump cover the model's own side.
  EXPECT_FALSE(box->isChecked());
  pump();
  EXPECT_FALSE(owner->agreed);
  EXPECT_EQ(agree.state(), ui::kStateOff);
}

TEST_F(QtFrontEndTest, ModelChangesReachTheWidgets) {
  owner->nameField->setStringValue("Bob");
  // No pump in this test: a change in the model must have reached its widget by the time the
  // setter returns.
  EXPECT_EQ(widget<QLineEdit>(*owner->nameField)->text(), "Bob");
  owner->setHelp("Type your name.");
  EXPECT_EQ(widget<QLabel>(view("help"))->text(), "Type your name.");
  // Markup in a plain value stays text.
  owner->setHelp("<b>not bold</b>");
  // A QLabel left at its default would guess from the tags that the text is rich and show it in
  // bold, so the format has to be set to plain.
  EXPECT_EQ(widget<QLabel>(view("help"))->textFormat(), Qt::PlainText);
  owner->continueButton->setTitle("Next");
  EXPECT_EQ(widget<QPushButton>(*owner->continueButton)->text(), "Next");
  owner->continueButton->setEnabled(false);
  EXPECT_FALSE(widget<QPushButton>(*owner->continueButton)->isEnabled());
  view("back").setHidden(true);
  EXPECT_FALSE(widget<QPushButton>(view("back"))->isVisible());
  auto& bar = static_cast<ui::ProgressIndicator&>(view("bar"));
  bar.setValue(25);
  // The widget counts in thousandths: 25 out of 100 is 250 out of 1000.
  EXPECT_EQ(widget<QProgressBar>(bar)->value(), 250);  // of 1000
  bar.setIndeterminate(true);
  bar.startAnimation();
  // Qt draws a busy bar when minimum and maximum are both 0, so a maximum of 0 stands for the
  // indeterminate state.
  EXPECT_EQ(widget<QProgressBar>(bar)->maximum(), 0);  // busy
  owner->mainWindow->setTitle("Renamed");
  // The window's observer answers a "title" change with refreshFrame(), which sets the Qt title
  // again.
  EXPECT_EQ(top->windowTitle(), "Renamed");
}

TEST_F(QtFrontEndTest, AScreenMovedBetweenWindowsIsShownWhereItNowIs) {
  owner->setupSheet->makeKeyAndOrderFront();
  owner->swap(*owner->screenA, *owner->setupSheet);  // screen A into the sheet, Done out
  pump();
  QWidget* sheet = fe().widgetFor(*owner->setupSheet);
  auto* forward = buttonTitled("Forward", *owner->setupSheet);
  ASSERT_NE(forward, nullptr);
  // window() climbs the parent chain to the top-level widget, so this proves the button now sits
  // in the sheet's own tree and is not merely visible somewhere.
  EXPECT_EQ(forward->window(), sheet);
  EXPECT_TRUE(forward->isVisible());
}

TEST_F(QtFrontEndTest, ASheetIsAWindowModalDialogOnItsWindowAndEnds) {
  widget<QPushButton>(view("sheetButton"))->click();
  pump();
  ASSERT_TRUE(owner->setupSheet->isVisible());
  QWidget* sheet = fe().widgetFor(*owner->setupSheet);
  EXPECT_TRUE(sheet->isVisible());
  // WindowWidget::configure() picks this for a sheet that has a parent window, together with the
  // Qt parent checked next. An alert gets application modality instead.
  EXPECT_EQ(sheet->windowModality(), Qt::WindowModal);
  EXPECT_EQ(sheet->parentWidget(), top);
  // Every WindowWidget makes a menu bar in its constructor, so findChild() finds one here too. It
  // is hidden because showsMenu() holds for documents alone.
  EXPECT_FALSE(sheet->findChild<QMenuBar*>()->isVisible());  // the menu stays with the window
  // Behind the sheet the window takes no input: the model refuses it as well.
  widget<QPushButton>(view("back"))->click();
  pump();
  // click() called from code is not stopped by Qt's modality, so it is the model that must refuse.
  // The count of 2 is the two "awake" entries from SetUp.
  EXPECT_EQ(test::callLog().size(), 2u);

  buttonTitled("Done", *owner->setupSheet)->click();
  pump();
  EXPECT_EQ(owner->sheetCode, 7);
  EXPECT_FALSE(sheet->isVisible());
  EXPECT_FALSE(owner->setupSheet->isVisible());
}

TEST_F(QtFrontEndTest, AnAlertRunsModallyWhileTimersPostsAndQtGoOn) {
  ui::Alert alert;
  alert.setMessageText("Replace the file?");
  alert.setInformativeText("It exists.");
  alert.addButton("Replace");
  alert.addButton("Cancel");
  std::vector<std::string> seen;
  bool qtRan = false;
  auto& loop = plat::RunLoop::main();
  // Due at 5 ms, before the modal timer at 10 ms. If it stays out of `seen` during the alert, its
  // run mode held it back and not its time.
  loop.addTimer(5ms, [&] { seen.push_back("default-mode timer"); }, plat::Duration::zero(), plat::kDefaultModes);
  loop.addTimer(
      10ms,
      [&] {
        seen.push_back("modal timer");
        QWidget* dialog = fe().widgetFor(alert.window());
        EXPECT_TRUE(dialog->isVisible());
        EXPECT_EQ(dialog->windowModality(), Qt::ApplicationModal);
        // A timeout of 0 never holds up the run, and where the platform reports no exposure,
        // visibility is enough.
        EXPECT_TRUE(QTest::qWaitForWindowExposed(dialog, 0) || dialog->isVisible());
        // Asked for before the click that ends the run, so that Qt's own timer has to be served
        // while runModal() is still on the stack.
        QTimer::singleShot(0, dialog, [&] { qtRan = true; });
        loop.post([&] {
          seen.push_back("posted");
          // As the user clicks: into the model, which ends the run.
          buttonTitled("Replace", alert.window())->click();
        });
      },
      plat::Duration::zero(), plat::modes(plat::RunMode::ModalPanel));
  // Blocks until the posted click ends the run, which is why everything that acts on the alert is
  // queued beforehand.
  int code = alert.runModal();
  EXPECT_EQ(code, ui::kAlertFirstButton);
  EXPECT_TRUE(qtRan);
  EXPECT_EQ(seen, (std::vector<std::string>{"modal timer", "posted"}));
  EXPECT_FALSE(fe().widgetFor(alert.window())->isVisible());
  // Back in the default mode the overdue timer fires at last. It also has to fire before the test
  // returns, as its callback writes to the local `seen`.
  pump();
  EXPECT_EQ(seen.back(), "default-mode timer");  // its mode came back
}

TEST_F(QtFrontEndTest, EscapeInASavePanelCancelsIt) {
  ui::SavePanel panel;
  panel.setDirectory("/tmp");
  panel.setNameFieldValue("Licence.rtf");
  // Set up before runModal(), which does not return until the panel ends. The timer needs the
  // modal panel mode to fire inside that run.
  plat::RunLoop::main().addTimer(
      1ms,
      [&] {
        QWidget* dialog = fe().widgetFor(panel.window());
        ASSERT_TRUE(dialog->isVisible());
        QTest::keyClick(dialog, Qt::Key_Escape);
      },
      plat::Duration::zero(), plat::modes(plat::RunMode::ModalPanel));
  EXPECT_EQ(panel.runModal(), ui::kSavePanelCancel);
}

TEST_F(QtFrontEndTest, QuitFromTheMenuGoesThroughTheModelsQuitItem) {
  auto* bar = top->findChild<QMenuBar*>();
  ASSERT_NE(bar, nullptr);
  QAction* quit = nullptr;
  // refreshMenu() puts nothing but menus on the bar, so each of its actions has a menu to walk
  // through.
  for (QAction* menu : bar->actions())
    for (QAction* a : menu->menu()->actions())
      if (a->text() == "Quit") quit = a;
  ASSERT_NE(quit, nullptr);
  // refreshMenu() makes the shortcut from the item's one-character key equivalent: "q" is raised
  // to Q and joined with Ctrl.
  EXPECT_EQ(quit->shortcut(), QKeySequence("Ctrl+Q"));
  // The enclosing application menu is switched off, not Quit itself. The Quit action still looks
  // enabled to Qt, as its state is only refreshed when a menu opens or is rebuilt, so trigger()
  // goes through and the refusal must come from performKeyEquivalent().
  ui::Application::shared().mainMenu().itemWithTag(0)->setEnabled(false);
  quit->trigger();
  pump();
  EXPECT_FALSE(ui::Application::shared().isTerminated());
  ui::Application::shared().mainMenu().itemWithTag(0)->setEnabled(true);
  quit->trigger();
  pump();
  EXPECT_TRUE(ui::Application::shared().isTerminated());
}

TEST_F(QtFrontEndTest, TheCloseButtonAsksTheWindowsDelegate) {
  owner->allowClose = false;
  top->close();
  // closeEvent() ignores Qt's event and posts performClose() to the model, so the delegate is
  // asked in the pump. A refusal leaves both the model's window and its widget showing.
  pump();
  EXPECT_TRUE(owner->mainWindow->isVisible());
  EXPECT_TRUE(top->isVisible());
  owner->allowClose = true;
  top->close();
  pump();
  EXPECT_FALSE(owner->mainWindow->isVisible());
  EXPECT_FALSE(top->isVisible());
}

// An outline with a tick-box column and a data source of two rows.
class Items : public ui::OutlineDataSource, public ui::OutlineDelegate {
 public:
  // A null item stands for the root, which has the two rows. The rows themselves have no children.
  int numberOfChildren(ui::OutlineView&, ui::OutlineItem item) override { return item ? 0 : 2; }
  // An item is the address of its row, which the other methods cast back to Row. The array never
  // moves, so these addresses hold as long as the data source does.
  ui::OutlineItem child(ui::OutlineView&, int i, ui::OutlineItem) override { return &rows[i]; }
  bool isItemExpandable(ui::OutlineView&, ui::OutlineItem) override { return false; }
  plat::Value objectValue(ui::OutlineView&, const ui::OutlineColumn& c, ui::OutlineItem item) override {
    auto* r = static_cast<Row*>(item);
    return c.identifier == "on" ? plat::Value::boolean(r->on) : plat::Value::string(r->name);
  }
  void setObjectValue(ui::OutlineView& v, const plat::Value& value, const ui::OutlineColumn&, ui::OutlineItem item) override {
    // A value that can't be read as a number counts as 0 and so clears the tick.
    static_cast<Row*>(item)->on = value.asReal().value_or(0) != 0;
    v.reloadData();
  }
  // Decided by row and not by column: "Locked" refuses its tick, "Driver" accepts it.
  bool shouldEditColumn(ui::OutlineView&, const ui::OutlineColumn&, ui::OutlineItem item) override {
    return static_cast<Row*>(item)->name != "Locked";
  }
  struct Row {
    std::string name;
    bool on;
  };
  Row rows[2] = {{"Driver", true}, {"Locked", false}};
};

TEST_F(QtFrontEndTest, ATickInTheOutlineGoesThroughItsDelegateAndDataSource) {
  // Declared before the outline, which keeps plain pointers to it, so that it is destroyed after
  // the outline.
  Items items;
  auto outline = std::make_shared<ui::OutlineView>(ui::Rect{10, 10, 300, 80});
  outline->addColumn({"on", "", ui::OutlineColumn::Kind::Check, true});
  outline->addColumn({"name", "Name", ui::OutlineColumn::Kind::Text, false});
  outline->setDataSource(&items);
  outline->setDelegate(&items);
  owner->mainWindow->contentView().addSubview(outline);
  outline->reloadData();
  auto* tree = widget<QTreeWidget>(*outline);
  ASSERT_NE(tree, nullptr);
  ASSERT_EQ(tree->topLevelItemCount(), 2);
  EXPECT_EQ(tree->topLevelItem(0)->text(1), "Driver");
  EXPECT_EQ(tree->topLevelItem(0)->checkState(0), Qt::Checked);

  tree->topLevelItem(0)->setCheckState(0, Qt::Unchecked);  // as the user's click does
  pump();
  EXPECT_FALSE(items.rows[0].on);
  // The item is fetched from the tree again, since setObjectValue() reloads the outline and an
  // item kept from before might be gone.
  EXPECT_EQ(tree->topLevelItem(0)->checkState(0), Qt::Unchecked);

  tree->topLevelItem(1)->setCheckState(0, Qt::Checked);  // the delegate refuses this one
  pump();
  EXPECT_FALSE(items.rows[1].on);
  // Qt has already shown the tick by the time the delegate refuses, so the front end must put the
  // box back to the data source's value.
  EXPECT_EQ(tree->topLevelItem(1)->checkState(0), Qt::Unchecked);
  outline->removeFromSuperview();
}

class Pages : public ui::WebPolicyDelegate, public ui::WebFrameLoadDelegate {
 public:
  void decidePolicyForNavigation(ui::WebView&, const ui::NavigationAction& a, const ui::WebRequest&, ui::WebFrame&,
                                 ui::PolicyListener& l) override {
    asked.push_back(a.url);
    // Answers at once, by the address alone: one with "allowed" in it is followed, any other is
    // dropped. The address is noted first, so refused ones are in `asked` too.
    a.url.find("allowed") != std::string::npos ? l.use() : l.ignore();
  }
  void didFinishLoad(ui::WebView& v, ui::WebFrame&) override { finished.push_back(v.currentURL()); }
  std::vector<std::string> asked, finished;
};

TEST_F(QtFrontEndTest, AWebViewShowsLocalPagesAndAsksThePolicyForLinks) {
  // The process id in the name keeps test runs going on at the same time out of each other's
  // files.
  fs::path dir = fs::temp_directory_path() / ("qt-web-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  // The stream is a temporary, so the file is flushed and closed at the end of the statement,
  // before the page is loaded.
  std::ofstream(dir / "page.htm") << "<html><body><h1>Offer</h1><a href=\"allowed.htm\">next</a></body></html>";
  std::ofstream(dir / "allowed.htm") << "<html><body><p>Second page</p></body></html>";
  Pages pages;
  auto web = std::make_shared<ui::WebView>(ui::Rect{10, 10, 300, 100});
  web->setPolicyDelegate(&pages);
  web->setFrameLoadDelegate(&pages);
  owner->mainWindow->contentView().addSubview(web);
  std::string url = "file://" + (dir / "page.htm").string();
  web->loadURL(url);
  pump();
  auto* browser = widget<QTextBrowser>(*web);
  ASSERT_NE(browser, nullptr);
  EXPECT_TRUE(browser->toPlainText().contains("Offer"));
  EXPECT_EQ(pages.finished, std::vector<std::string>{url});

  owner->mainWindow->makeFirstResponder(web.get());
  // The window's observer hears of "firstResponder" and moves the Qt focus to that view's widget
  // at once, without a pump.
  EXPECT_TRUE(browser->hasFocus());

  emit browser->anchorClicked(QUrl("allowed.htm"));  // the page's link, relative to it
  pump();
  std::string next = "file://" + (dir / "allowed.htm").string();
  // The relative link was made absolute against the page before the policy saw it. There is just
  // one entry, so the first page, loaded by loadURL(), was not asked about.
  EXPECT_EQ(pages.asked, std::vector<std::string>{next});
  EXPECT_TRUE(browser->toPlainText().contains("Second page"));

  emit browser->anchorClicked(QUrl("https://example.invalid/refused"));
  pump();
  EXPECT_EQ(web->currentURL(), next);  // the policy said no

  // A remote page is offered to the user's browser, opened only when they ask.
  web->loadURL("https://example.invalid/register");
  pump();
  EXPECT_TRUE(browser->toPlainText().contains("opens in your web browser"));
  EXPECT_TRUE(gOpened.empty());
  emit browser->anchorClicked(QUrl("file:///etc/passwd"));  // nothing but the page itself is offered
  EXPECT_TRUE(gOpened.empty());
  emit browser->anchorClicked(QUrl("https://example.invalid/register"));
  EXPECT_EQ(gOpened, std::vector<std::string>{"https://example.invalid/register"});
  // The two are the allowed and the refused link. Neither the remote page nor the clicks on its
  // offer added a question.
  EXPECT_EQ(pages.asked.size(), 2u);  // the policy is asked about pages, not about the offer
  web->removeFromSuperview();
  fs::remove_all(dir);
}

TEST_F(QtFrontEndTest, ATextViewShowsAttributedTextAndRtfWithLinks) {
  auto text = std::make_shared<ui::TextView>(ui::Rect{10, 10, 300, 100});
  ASSERT_TRUE(text->setRtf("{\\rtf1\\ansi{\\fonttbl\\f0 Helvetica;}\\f0 Plain\\tab two\\par {\\b bold} "
                           "{\\field{\\*\\fldinst{HYPERLINK \"https://example.invalid/\"}}{\\fldrslt site}}}")
                  .ok());
  owner->mainWindow->contentView().addSubview(text);
  auto* browser = widget<QTextBrowser>(*text);
  ASSERT_NE(browser, nullptr);
  // Compared with the model's own plain text, so the tab and the paragraph break from the RTF must
  // come out the same on both sides.
  EXPECT_EQ(browser->toPlainText().toStdString(), text->string());
  ui::AttributedString a("see the site");
  // Ranges are a start and a length: {8, 4} covers "site" and {0, 3} covers "see".
  a.setLink({8, 4}, "https://example.invalid/");
  a.addBold({0, 3});
  text->setContent(a);
  EXPECT_TRUE(browser->toHtml().contains("href=\"https://example.invalid/\""));
  EXPECT_TRUE(browser->toHtml().contains("font-weight"));
  emit browser->anchorClicked(QUrl("https://example.invalid/"));
  EXPECT_EQ(gOpened, std::vector<std::string>{"https://example.invalid/"});
  text->removeFromSuperview();
}

TEST_F(QtFrontEndTest, RadioButtonsPopUpListsAndImagesFollowTheModel) {
  auto group = std::make_shared<ui::RadioGroup>(ui::Rect{10, 10, 200, 60});
  auto first = std::make_shared<ui::Button>(ui::Rect{0, 30, 200, 20}, "Express", ui::ButtonType::Radio);
  auto second = std::make_shared<ui::Button>(ui::Rect{0, 0, 200, 20}, "Custom", ui::ButtonType::Radio);
  first->setTag(1);
  second->setTag(2);
  group->addSubview(first);
  group->addSubview(second);
  // Chosen before the action is set, so `chosen` can only get its value from the click further
  // down. Its starting 0 is neither button's tag.
  group->selectTag(1);
  int64_t chosen = 0;
  group->setAction("choose:", [&](ui::View&) { chosen = group->selectedTag(); });
  auto list = std::make_shared<ui::PopUpList>(ui::Rect{220, 10, 120, 26});
  list->addItem("English", 1);
  // The tag 3 differs from the index 1, so a mix-up of the two in the front end would show.
  list->addItem("Français", 3);
  std::string language;
  list->setAction("language:", [&](ui::View&) { language = list->selectedTitle(); });
  fs::path png = fs::temp_directory_path() / ("qt-image-" + std::to_string(::getpid()) + ".png");
  QImage picture(32, 16, QImage::Format_RGB32);
  picture.fill(Qt::red);
  // The image view is given a path, so the picture has to be on disk first.
  ASSERT_TRUE(picture.save(QString::fromStdString(png.string())));
  auto image = std::make_shared<ui::ImageView>(ui::Rect{350, 10, 64, 32});
  image->setImage(ui::Image{"Side", png.string(), {32, 16}});
  for (auto v : std::initializer_list<std::shared_ptr<ui::View>>{group, list, image}) owner->mainWindow->contentView().addSubview(v);

  auto* express = widget<QRadioButton>(*first);
  auto* custom = widget<QRadioButton>(*second);
  ASSERT_TRUE(express && custom);
  EXPECT_TRUE(express->isChecked());
  custom->click();
  pump();
  EXPECT_EQ(chosen, 2);
  EXPECT_TRUE(custom->isChecked());
  EXPECT_FALSE(express->isChecked());

  auto* combo = widget<QComboBox>(*list);
  ASSERT_NE(combo, nullptr);
  EXPECT_EQ(combo->currentText(), "English");
  // Qt sends activated() for a user's choice and not for a change made by code. Emitting it by
  // hand does not move the combo box, so the index checked below must have come back from the
  // model.
  emit combo->activated(1);  // as the user picks the second item
  pump();
  EXPECT_EQ(language, "Français");
  EXPECT_EQ(combo->currentIndex(), 1);
  list->selectIndex(0);
  EXPECT_EQ(combo->currentIndex(), 0);

  auto* label = widget<QLabel>(*image);
  ASSERT_NE(label, nullptr);
  EXPECT_FALSE(label->pixmap().isNull());
  // The picture is 32 x 16 and the view 64 x 32, so it is doubled on both sides.
  EXPECT_EQ(label->pixmap().size(), QSize(64, 32));  // scaled to the view
  // The actions hold the local variables by reference, so the views leave the window before those
  // go.
  for (auto v : std::initializer_list<std::shared_ptr<ui::View>>{group, list, image}) v->removeFromSuperview();
  fs::remove(png);
}

TEST_F(QtFrontEndTest, AScreenshotShowsTheWindow) {
  fs::path png = fs::temp_directory_path() / ("qt-shot-" + std::to_string(::getpid()) + ".png");
  ASSERT_TRUE(fe().saveScreenshot(png.string()).ok());
  QImage image(QString::fromStdString(png.string()));
  ASSERT_FALSE(image.isNull());
  // The window's area is not one flat colour.
  QImage area = image.copy(100, 400, 500, 300);
  std::set<QRgb> colours;
  // Every third pixel each way is enough: 167 columns by 100 rows of the 500 x 300 area.
  for (int y = 0; y < area.height(); y += 3)
    for (int x = 0; x < area.width(); x += 3) colours.insert(area.pixel(x, y));
  EXPECT_GT(colours.size(), 8u);
  fs::remove(png);
}

}  // namespace

namespace {

// How many pixels of a widget's picture differ from its top-left one.
int markedPixels(QWidget* w) {
  // The top-left pixel is taken as the background, so 0 means that the widget drew one flat
  // colour.
  QImage img = w->grab().toImage();
  int n = 0;
  for (int y = 0; y < img.height(); ++y)
    for (int x = 0; x < img.width(); ++x)
      if (img.pixel(x, y) != img.pixel(0, 0)) ++n;
  return n;
}

// A spinner-shaped indicator draws nothing while stopped (no empty box) and turning dots
// while it runs; a bar-shaped one stays a bar.
TEST_F(QtFrontEndTest, ASquareIndicatorIsASpinnerNotAnEmptyBox) {
  auto w = ui::Window::make({{100, 100}, {200, 100}}, "Spin");
  // 32 x 32, while the bar below is 140 x 20: the shape of the frame is what makes the one a
  // spinner and the other a bar.
  auto spinner = std::make_shared<ui::ProgressIndicator>(ui::Rect{{10, 10}, {32, 32}});
  spinner->setIndeterminate(true);
  auto bar = std::make_shared<ui::ProgressIndicator>(ui::Rect{{50, 10}, {140, 20}});
  bar->setIndeterminate(false);
  bar->setValue(0);
  w->contentView().addSubview(spinner);
  w->contentView().addSubview(bar);
  w->makeKeyAndOrderFront();
  pump();
  QWidget* s = fe().widgetFor(*spinner);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(markedPixels(s), 0);
  spinner->startAnimation();
  pump();
  EXPECT_GT(markedPixels(s), 20);
  spinner->stopAnimation();
  pump();
  EXPECT_EQ(markedPixels(s), 0);
  EXPECT_GT(markedPixels(fe().widgetFor(*bar)), 20);  // the bar's frame shows
  // This window was made by the test and not loaded with the fixture's file, so the test closes it
  // itself.
  w->close();
}

}  // namespace
