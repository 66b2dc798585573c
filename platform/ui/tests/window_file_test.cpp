// Window files: what a good file binds, and how a bad one is reported.
#include <gtest/gtest.h>

#include "plat/ui/alert.h"
#include "plat/ui/window_file.h"
#include "test_owner.h"
#include "ui_test_support.h"

using TestControllerClass = test::TestController;
// Registers the class under the string that window files use, so a file can create the controller
// by name.
OV_REGISTER_CLASS_AS(TestControllerClass, "TestController")

namespace ui = plat::ui;
namespace uit = plat::ui::testing;

namespace {

// Loads Test.window with a fresh owner before each test, so test bodies start with outlets bound,
// objects awake and the main window still hidden.
class UiWindowFileTest : public UiTest {
 protected:
  void SetUp() override {
    // The application has to be installed before the file is loaded, since loading creates windows
    // in it.
    UiTest::SetUp();
    // Cleared before the load and not after it, because loading itself logs the two awake entries
    // the tests expect first.
    test::callLog().clear();
    owner = std::make_shared<test::TestOwner>();
    auto r = ui::loadWindowFile(testDataPath("Test.window"), owner);
    // A fatal failure here makes gtest skip the test body, so the bodies can use owner and file
    // without checking them.
    ASSERT_TRUE(r.ok()) << r.error().message;
    file = r.value();
  }
  std::shared_ptr<test::TestOwner> owner;
  std::shared_ptr<ui::LoadedWindowFile> file;
};

// Checks the result of loading alone, before anything is shown or pressed: properties read from
// the file, outlets on both sides, delegates and the wake order.
TEST_F(UiWindowFileTest, BindsOutletsOfOwnerAndObjectsThenWakesThemInOrder) {
  ASSERT_TRUE(owner->mainWindow);
  EXPECT_EQ(owner->mainWindow->title(), "Test");
  EXPECT_EQ(owner->mainWindow->frame(), ui::Rect(100, 200, 500, 300));
  ASSERT_TRUE(owner->continueButton);
  EXPECT_EQ(owner->continueButton->title(), "Continue");
  EXPECT_EQ(owner->continueButton->tag(), 2);
  EXPECT_TRUE(owner->continueButton->isDefaultButton());
  EXPECT_EQ(owner->continueButton->window(), owner->mainWindow.get());
  EXPECT_EQ(owner->continueButton->action().name, "next:");
  EXPECT_EQ(owner->continueButton->action().target, "owner");
  EXPECT_EQ(static_cast<ui::Button*>(uit::findByTitle("Ask", owner->mainWindow.get()))->action().target, "controller");
  // The owner's outlet and a lookup by id must give the same window object, not two equal ones.
  EXPECT_EQ(owner->setupSheet, file->window("setupSheet"));
  EXPECT_EQ(owner->mainWindow->delegate(), owner.get());
  EXPECT_EQ(ui::Application::shared().delegate(), owner.get());

  auto controller = std::dynamic_pointer_cast<test::TestController>(file->object("controller"));
  ASSERT_TRUE(controller);
  EXPECT_EQ(controller->owner.lock(), owner);
  EXPECT_EQ(controller->window, owner->mainWindow);
  // The file's objects wake before the owner, so the owner's own awake code can count on them
  // being ready.
  EXPECT_EQ(test::callLog(), (std::vector<std::string>{"awake controller", "awake owner"}));
  // Not visible at launch: the owner shows it.
  EXPECT_FALSE(owner->mainWindow->isVisible());
}

// The log is compared as a whole, so a missing, repeated or misdirected action fails the test as
// surely as a wrong tag.
TEST_F(UiWindowFileTest, PressReachesTheActionWithTheSenderAndItsTag) {
  owner->mainWindow->makeKeyAndOrderFront();
  ASSERT_TRUE(uit::pressTitle("Continue").ok());
  EXPECT_EQ(owner->lastSender, owner->continueButton.get());
  ASSERT_TRUE(uit::press(*uit::findByTag(1)).ok());
  ASSERT_TRUE(uit::pressTitle("Ask").ok());  // an action of another object of the file
  // Return goes to the default button, Continue, whose tag is 2; this gives the last "next: 2" in
  // the log.
  ASSERT_TRUE(uit::pressKey(ui::kKeyCodeReturn).ok());
  EXPECT_EQ(test::callLog(), (std::vector<std::string>{"awake controller", "awake owner", "next: 2", "next: 1",
                                                        "ask:", "next: 2"}));
}

TEST_F(UiWindowFileTest, FindsControlsByOutletTagAndTitle) {
  // Looked up while the window is still hidden; the searches by tag and title come after it is
  // shown.
  EXPECT_EQ(uit::findByOutlet("continueButton"), owner->continueButton.get());
  owner->mainWindow->makeKeyAndOrderFront();
  EXPECT_EQ(uit::findByTag(2), owner->continueButton.get());
  EXPECT_EQ(uit::findByTitle("Continue"), owner->continueButton.get());
  EXPECT_EQ(uit::findByTitle("No such"), nullptr);
}

// Follows bindings both ways: a change in the owner reaches the field, and user input in a control
// reaches the owner.
TEST_F(UiWindowFileTest, ValueBindingsShowTheOwnerAndTakeEdits) {
  owner->mainWindow->makeKeyAndOrderFront();
  auto help = std::dynamic_pointer_cast<ui::TextField>(file->view("help"));
  // setHelp announces the change, and that is what updates the bound field.
  owner->setHelp("Installs the driver.");
  EXPECT_EQ(help->stringValue(), "Installs the driver.");

  // Typing acts as a user edit, so it passes through the property's setter into owner->name.
  ASSERT_TRUE(uit::typeInto(*owner->nameField, "Ann").ok());
  EXPECT_EQ(owner->name, "Ann");
  ASSERT_TRUE(uit::pressTitle("I agree").ok());
  EXPECT_TRUE(owner->agreed);
  // A read-only property is shown, and setting the field from code does not write back.
  help->setStringValue("changed by code");
  // The owner's value still stands although the field now shows other text; help has no setter to
  // carry it back.
  EXPECT_EQ(owner->help, "Installs the driver.");
}

// Each obstacle is removed before the next is set up, so the message can name only the one under
// test.
TEST_F(UiWindowFileTest, PressingHiddenDisabledOrCoveredControlsFails) {
  owner->mainWindow->makeKeyAndOrderFront();
  owner->continueButton->setEnabled(false);
  EXPECT_NE(uit::press(*owner->continueButton).error().message.find("disabled"), std::string::npos);
  owner->continueButton->setEnabled(true);
  owner->continueButton->setHidden(true);
  EXPECT_NE(uit::press(*owner->continueButton).error().message.find("hidden"), std::string::npos);
  owner->continueButton->setHidden(false);
  // The button is enabled and visible again by now, so the sheet over its window is the one reason
  // left for the press to fail.
  ASSERT_TRUE(uit::pressTitle("Set Up").ok());
  auto r = uit::press(*owner->continueButton);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message.find("sheet 'setupSheet' covers"), std::string::npos) << r.error().message;
}

// Bad files: each is reported with the file and the element, and nothing is kept.
struct BadCase {
  const char* name;
  // Borrowed text: a string built for a case must outlive the table.
  const char* body;  // inside <plist><dict>...</dict></plist>
  // Fragments that must all occur in the message; their order is not checked.
  std::vector<std::string> expected;
};

// The body is inserted as it stands. One that leaves a tag open, such as an unfinished array,
// therefore makes the whole text an invalid property list.
std::string wrap(const char* body) {
  return std::string("<?xml version=\"1.0\"?><plist version=\"1.0\"><dict>") + body + "</dict></plist>";
}

// The single window has the id 'w', which is why expected messages read "windows[0] 'w' >
// content[0]".
const char* kWindowStart = "<key>windows</key><array><dict><key>id</key><string>w</string><key>content</key><array>";
const char* kWindowEnd = "</array></dict></array>";

std::string inWindow(const std::string& views) { return std::string(kWindowStart) + views + kWindowEnd; }

// The misspelt names (Buton, continueButon, nxt:, nmae, titel, windw) are deliberate; correcting
// one would turn its case into a good file. One owner serves the whole table, so an outlet set by
// a failed file would show up in the checks after it.
TEST_F(UiTest, BadWindowFilesAreReportedWithFileAndElement) {
  auto owner = std::make_shared<test::TestOwner>();
  std::string unknownView = inWindow("<dict><key>class</key><string>Buton</string></dict>");
  // A harmless text field comes first, so the faulty button is content[1]; this shows that the
  // message counts elements and does not just say 0.
  std::string unboundOutlet = inWindow(
      "<dict><key>class</key><string>TextField</string></dict>"
      "<dict><key>class</key><string>Button</string><key>id</key><string>go</string>"
      "<key>outlet</key><string>continueButon</string></dict>");
  std::string unknownAction = inWindow("<dict><key>class</key><string>Button</string><key>action</key><string>nxt:</string></dict>");
  std::string unknownProperty = inWindow(
      "<dict><key>class</key><string>TextField</string><key>bind</key><dict><key>value</key><string>nmae</string></dict></dict>");
  std::string typo = inWindow("<dict><key>class</key><string>Button</string><key>titel</key><string>Go</string></dict>");
  std::string badFrame = inWindow(
      "<dict><key>class</key><string>Button</string><key>frame</key><array><integer>1</integer></array></dict>");
  // The outlet name exists, but the member is a Button pointer and the view is a TextField, so the
  // type is what fails.
  std::string wrongType = inWindow(
      "<dict><key>class</key><string>TextField</string><key>id</key><string>f</string>"
      "<key>outlet</key><string>continueButton</string></dict>");
  // The owner does have next:, so the refusal comes from the kind of view and not from the name.
  std::string actionOnLabel = inWindow("<dict><key>class</key><string>Box</string><key>action</key><string>next:</string></dict>");
  // TestController declares only the outlets owner and window, and the class is registered above,
  // so the outlet name is the one thing wrong.
  std::string objectOutlet =
      "<key>objects</key><array><dict><key>id</key><string>c</string><key>class</key><string>TestController</string>"
      "<key>outlets</key><dict><key>windw</key><string>owner</string></dict></dict></array>";
  std::string deep;
  // 70 levels pass the limit of 64. The second loop closes as many as this one opens, keeping the
  // XML well formed so that depth is the only fault.
  for (int i = 0; i < 70; ++i) deep += "<dict><key>class</key><string>View</string><key>subviews</key><array>";
  for (int i = 0; i < 70; ++i) deep += "</array></dict>";
  deep = inWindow(deep);
  // The c_str() pointers refer to the strings above, which live until the end of the test.
  const BadCase cases[] = {
      {"views nested too deep", deep.c_str(), {"Bad.window: ", "views nested deeper than 64"}},
      {"not a property list", "<key>windows</key><array>", {"Bad.window: not a property list"}},
      {"unknown view class", unknownView.c_str(), {"Bad.window: ", "windows[0] 'w' > content[0] Buton", "unknown view class 'Buton'"}},
      {"unknown object class", "<key>objects</key><array><dict><key>id</key><string>c</string><key>class</key><string>NoSuchClass</string></dict></array>",
       {"Bad.window: ", "objects[0] 'c'", "unknown class 'NoSuchClass'"}},
      {"unbound outlet", unboundOutlet.c_str(), {"content[1] Button 'go'", "owner TestOwner has no outlet 'continueButon'"}},
      {"unknown action", unknownAction.c_str(), {"content[0] Button", "has no action 'nxt:'"}},
      {"unknown property", unknownProperty.c_str(), {"content[0] TextField", "has no property 'nmae'"}},
      {"misspelt key", typo.c_str(), {"content[0] Button", "unknown key 'titel'"}},
      {"bad frame", badFrame.c_str(), {"content[0] Button", "'frame' is not [x, y, width, height]"}},
      {"outlet of another type", wrongType.c_str(), {"content[0] TextField 'f'", "outlet 'continueButton'", "cannot take TextField 'f'"}},
      {"action on a box", actionOnLabel.c_str(), {"content[0] Box", "sends no action"}},
      {"object outlet", objectOutlet.c_str(), {"objects[0] 'c'", "object 'c' (TestController) has no outlet 'windw'"}},
      {"missing reference", "<key>outlets</key><dict><key>mainWindow</key><string>nowhere</string></dict>",
       {"outlets", "no element or object 'nowhere'"}},
      {"wrong owner", "<key>ownerClass</key><string>OVLicense</string>", {"ownerClass", "the owner is TestOwner, the file expects OVLicense"}},
      {"duplicate id", "<key>windows</key><array><dict><key>id</key><string>w</string></dict><dict><key>id</key><string>w</string></dict></array>",
       {"windows[1] 'w'", "the id 'w' is used twice"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Counted anew for each case, so the comparison shows what this one parse left behind.
    size_t windowsBefore = ui::Application::shared().windows().size();
    auto r = ui::parseWindowFile(wrap(c.body), "Bad.window", owner);
    ASSERT_FALSE(r.ok());
    for (const auto& e : c.expected) EXPECT_NE(r.error().message.find(e), std::string::npos) << r.error().message;
    EXPECT_EQ(ui::Application::shared().windows().size(), windowsBefore) << "a failed file keeps no window";
    EXPECT_FALSE(owner->continueButton) << "a failed file sets no outlet";
  }
}

// The table above passes text to the parser; this goes through a real file, and the message must
// still carry the file name.
TEST_F(UiTest, MalformedPropertyListOnDiskNamesTheFile) {
  auto dir = plat::makeTempDirectory("ui-wf");
  ASSERT_TRUE(dir.ok());
  std::string path = *dir + "/Broken.window";
  // The text breaks off with its array, dict and plist still open, so it cannot be parsed.
  ASSERT_TRUE(plat::writeFileAtomic(path, "<plist version=\"1.0\"><dict><key>windows</key><array>").ok());
  auto r = ui::loadWindowFile(path, std::make_shared<test::TestOwner>());
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message.find("Broken.window: not a property list"), std::string::npos) << r.error().message;
  // The read fails before an owner is needed, so null is enough here.
  auto missing = ui::loadWindowFile(*dir + "/None.window", nullptr);
  EXPECT_NE(missing.error().message.find("None.window: cannot be read"), std::string::npos);
  (void)plat::removeTree(*dir);
}

TEST_F(UiTest, OwnerReferencesNeedAnOwner) {
  // A button's action without a named target goes to the owner, so with a null owner the file is
  // refused and the message names the element that asked for it.
  auto r = ui::parseWindowFile(wrap(inWindow("<dict><key>class</key><string>Button</string><key>action</key><string>next:</string></dict>").c_str()),
                               "NoOwner.window", nullptr);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message.find("NoOwner.window: windows[0] 'w' > content[0] Button: binds to the owner, and there is none"),
            std::string::npos)
      << r.error().message;
}

// The same kind of unknown object class is an error in the table of bad files; the option turns it
// into a stub.
TEST_F(UiTest, StubsStandInForUnloadedClassesWhenAsked) {
  ui::WindowFileOptions options;
  options.stubUnknownClasses = true;
  // The stub has to accept an outlet of any name, here "anything", and also serve as the
  // application delegate.
  auto r = ui::parseWindowFile(
      wrap("<key>objects</key><array><dict><key>id</key><string>c</string><key>class</key><string>NotLoaded</string>"
           "<key>outlets</key><dict><key>anything</key><string>owner</string></dict></dict></array>"
           "<key>applicationDelegate</key><string>c</string>"),
      "Stub.window", std::make_shared<uit::StubOwner>(), options);
  ASSERT_TRUE(r.ok()) << r.error().message;
  // The stub reports the class name the file asked for, not its own.
  EXPECT_EQ(r.value()->object("c")->className(), "NotLoaded");
}

}  // namespace
