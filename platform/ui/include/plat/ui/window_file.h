// Window files: our own XML property lists (NAME.window in a bundle's Resources, or a
// language folder) that build windows and view trees and bind them to an owner object.
//
// Top level (a dictionary):
//   ownerClass      string, optional: the class the file expects as owner
//   objects         array of {id, class, outlets?: {outlet: id}}: objects created by class
//                   name (plat::ClassRegistry) before the windows, in this order
//   windows         array of window dictionaries (below)
//   outlets         dictionary {outlet of the owner: element or object id}
//   applicationDelegate   "owner" or an object id: made the application's delegate
// Window: id, title, frame [x, y, w, h], kind ("document", "panel", "sheet"),
//   visibleAtLaunch (bool), delegate (reference), outlet (see below), bind, content: array
//   of views (the content view's subviews, back to front).
// View: class ("View", "Box", "TextField", "Button", "CheckBox", "RadioGroup",
//   "PopUpButton", "ImageView", "ProgressIndicator", "TextView", "OutlineView", "WebView",
//   or a registered subclass), id, frame, hidden, tag, subviews; by class:
//   title, text, editable, secure, placeholder, textColor, enabled, key (key equivalent:
//   "return", "escape" or one character), buttonType, bezel, state, boxType, borderType,
//   fillColor, borderColor, items ([title] or [{title, tag}]), selected, min, max, value,
//   indeterminate, image (resource name), columns ([{identifier, title, kind: "text" |
//   "check", editable}]), dataSource, delegate, policyDelegate, uiDelegate,
//   frameLoadDelegate (references).
// Bindings on windows and views:
//   outlet   "name" (an outlet of the owner) or "objectId.name"; or an array of them
//   action   "name" (an action of the owner) or "objectId.name"
//   bind     {attribute: "property" or "objectId.property"}; attributes: value, title,
//            hidden, enabled. The element shows the property and edits it.
// References: "owner", or the id of an object, window or view of the file.
//
// Every name must bind: an unknown class, outlet, action, property or reference, a
// malformed value or a malformed property list is a load error naming the file and the
// element ("License.window: windows[0] 'licenseWindow' > content[3] 'agree': owner has no
// action 'agree:'"). Every name is checked before anything is set, so a wrong name changes
// nothing; a file that fails keeps and shows no window (an outlet of the wrong type is found
// only when it is set, after the outlets before it).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "plat/api.h"
#include "plat/bundle.h"
#include "plat/object.h"
#include "plat/result.h"
#include "plat/ui/application.h"
#include "plat/ui/connections.h"
#include "plat/ui/controls.h"
#include "plat/ui/outline.h"
#include "plat/ui/view.h"
#include "plat/ui/web_view.h"
#include "plat/ui/window.h"

namespace plat::ui {

// An object that accepts every outlet, action and property and is every delegate, doing
// nothing: the stand-in for classes that are not loaded (see stubUnknownClasses).
class PLAT_API WindowFileStub : public Object,
                                public Connectable,
                                public WindowDelegate,
                                public ApplicationDelegate,
                                public OutlineDataSource,
                                public OutlineDelegate,
                                public WebPolicyDelegate,
                                public WebUIDelegate,
                                public WebFrameLoadDelegate,
                                public TextFieldDelegate {
 public:
  explicit WindowFileStub(std::string className = "WindowFileStub") : class_(std::move(className)) {}
  std::string className() const override { return class_; }
  void describeConnections(Connections& c) override { c.acceptAnything(); }
  int numberOfChildren(OutlineView&, OutlineItem) override { return 0; }
  OutlineItem child(OutlineView&, int, OutlineItem) override { return nullptr; }
  bool isItemExpandable(OutlineView&, OutlineItem) override { return false; }
  Value objectValue(OutlineView&, const OutlineColumn&, OutlineItem) override { return Value(); }

 private:
  std::string class_;
};

struct WindowFileOptions {
  // Objects whose class is not registered become stubs that accept any outlet and action
  // (the standing test of every window file uses this; the product never does).
  bool stubUnknownClasses = false;
  // Show the windows marked visibleAtLaunch (off: the caller shows them).
  bool showVisibleAtLaunch = true;
  // Call awakeFromWindowFile on the objects and the owner (off: only bind, as the standing
  // test does, so no start-up code runs).
  bool awake = true;
  // Makes the file's objects by class name (default: plat::ClassRegistry::create); nullptr
  // means unknown. The standing test limits it to the classes of the bundle being checked.
  std::function<std::shared_ptr<Object>(std::string_view className)> createObject;
};

struct PLAT_API LoadedWindowFile {
  std::string source;
  std::vector<std::shared_ptr<Window>> windows;
  std::map<std::string, std::shared_ptr<Window>, std::less<>> windowsById;
  std::map<std::string, std::shared_ptr<View>, std::less<>> viewsById;
  std::map<std::string, std::shared_ptr<Object>, std::less<>> objectsById;
  std::shared_ptr<Window> window(std::string_view id) const;
  std::shared_ptr<View> view(std::string_view id) const;
  std::shared_ptr<Object> object(std::string_view id) const;
};
using WindowFileResult = Result<std::shared_ptr<LoadedWindowFile>>;

// owner may be null (then "owner" references are errors). An owner or object that binds
// anything must be a Connectable. The application keeps what a successful load made.
PLAT_API WindowFileResult parseWindowFile(std::string_view xml, std::string_view sourceName,
                                          const std::shared_ptr<Object>& owner,
                                          const WindowFileOptions& options = {});
PLAT_API WindowFileResult loadWindowFile(const std::string& path, const std::shared_ptr<Object>& owner,
                                         const WindowFileOptions& options = {});
// NAME.window from the bundle's resources (its preferred language first).
PLAT_API WindowFileResult loadWindowFile(const Bundle& bundle, std::string_view name,
                                         const std::shared_ptr<Object>& owner,
                                         const WindowFileOptions& options = {});
// The file is looked up in the bundle of the owner's class, else in the main bundle.
PLAT_API WindowFileResult loadWindowFileForOwner(std::string_view name, const std::shared_ptr<Object>& owner,
                                                 const WindowFileOptions& options = {});

inline constexpr std::string_view kWindowFileExtension = "window";

}  // namespace plat::ui
