/*
 * Loads the licence as raw RTF bytes, shows them in the text view and keeps the same bytes for
 * saving. Choosing a language runs the load again, and a document that cannot be read or shown
 * leaves licenseRTF empty and raises an alert. Continue either goes on through the owning
 * OVLicense, if the agreement is already given, or opens the agree sheet. The agreement itself
 * lives in OVLicense; this class only asks for it, sets it and closes the windows.
 */
#include "LicenseController.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "ov/wizard/config.h"
#include "ov/wizard/window_style.h"
#include "plat/bundle.h"
#include "plat/log.h"
#include "plat/runloop.h"
#include "plat/system.h"
#include "plat/ui/alert.h"
#include "plat/ui/save_panel.h"
#include "plat/ui/sheet.h"

namespace ui = plat::ui;

namespace {

// A licence is a few hundred kilobytes; far more is not a licence.
constexpr size_t kMaxLicenseBytes = 16u << 20;

// An empty HOME counts as unset; the user database is asked next, and "/" is the last resort, so
// the result is never empty unless the database entry itself is.
std::string homeFolder() {
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "/";
}

void showAlert(const std::string& message, const std::string& informative) {
  ui::Alert alert;
  alert.setMessageText(message);
  alert.setInformativeText(informative);
  alert.addButton("OK");
  alert.runModal();
}

}  // namespace

void LicenseController::describeConnections(ui::Connections& c) {
  c.outlet("licenseTextView", licenseTextView);
  c.outlet("agreePanelWindow", agreePanelWindow);
  c.outlet("mainWindow", mainWindow);
  c.outlet("continueButton", continueButton);
  c.outlet("ownerObject", ownerObject);
  c.action("changeLicenseLanguage:", [this](ui::View& s) { changeLicenseLanguage(s); });
  c.action("next:", [this](ui::View& s) { next(s); });
  c.action("agree:", [this](ui::View& s) { agree(s); });
  c.action("disagree:", [this](ui::View& s) { disagree(s); });
  c.action("readLicense:", [this](ui::View& s) { readLicense(s); });
  c.action("stopLicenseWindow:", [this](ui::View& s) { stopLicenseWindow(s); });
  c.action("saveLicense:", [this](ui::View& s) { saveLicense(s); });
}

void LicenseController::awakeFromNib() {
  auto bundle = plat::Bundle::main();
  // Set only around this load, so that a missing document posts its alert to the run loop instead
  // of opening a modal one now. Without a main bundle the path is empty, which ends in the same
  // alert.
  loading_ = true;
  loadRTF(bundle ? bundle->pathForResource("License", "rtf") : std::string());
  loading_ = false;
  if (ov::infoInteger("Stellix") != 0) doStellixImageStyle();
}

const std::optional<std::string>& LicenseController::loadRTF(const std::string& path) {
  // Cleared first, so a failed read cannot leave the previous language's document behind to be
  // saved under the new choice.
  licenseRTF.reset();
  if (!path.empty()) {
    auto bytes = plat::readFile(path, kMaxLicenseBytes);
    if (bytes.ok()) licenseRTF = std::move(*bytes);
    else plat::logError("licence: cannot read " + path + ": " + bytes.error().message);
  }
  putRTF(licenseRTF);
  return licenseRTF;
}

// Without a text view the bytes are still kept and can be saved; without data only the alert
// follows.
void LicenseController::putRTF(const std::optional<std::string>& data) {
  if (!data) return missingLicenseAlert();
  if (!licenseTextView) return;
  if (auto s = licenseTextView->setRtf(*data, "License.rtf"); !s.ok()) {
    // Shown and saved stay the same document: one that cannot be shown is not kept.
    plat::logError("licence: " + s.error().message);
    licenseRTF.reset();
    return missingLicenseAlert();
  }
  eulaAttribString = licenseTextView->content();
}

void LicenseController::missingLicenseAlert() {
  // The window file is still loading and nothing is on screen yet: the alert comes when
  // the run loop next turns, over the licence window.
  if (loading_) {
    // A weak pointer, because the controller may be gone when the run loop gets to this call; the
    // alert is then dropped.
    std::weak_ptr<LicenseController> self = weak_from_this();
    plat::RunLoop::main().post([self] {
      if (auto me = self.lock()) me->missingLicenseAlert();
    });
    return;
  }
  showAlert("Missing License File!", "");
}

// The result is appended to the resources path: tag 2 gives "/Spanish.lproj/License.rtf", while
// tag 0 or 5 gives an empty string.
std::string LicenseController::languageSuffix(int64_t tag) {
  switch (tag) {
    case 1: return "/English.lproj/License.rtf";
    case 2: return "/Spanish.lproj/License.rtf";
    case 3: return "/French.lproj/License.rtf";
    case 4: return "/Portuguese.lproj/License.rtf";
    default: return {};
  }
}

void LicenseController::changeLicenseLanguage(ui::View& sender) {
  auto bundle = plat::Bundle::main();
  if (!bundle) return;
  int64_t tag = sender.tag();
  // A pop-up list carries the choice in its selected item, not in its own tag.
  if (auto* pop = dynamic_cast<ui::PopUpList*>(&sender)) tag = pop->selectedTag();
  std::string suffix = languageSuffix(tag);
  // Any other language item shows the document of the application's own language.
  loadRTF(suffix.empty() ? bundle->pathForResource("License", "rtf") : bundle->resourcesPath() + suffix);
}

// Without an owner the sheet is shown as well, since no agreement can be looked up.
void LicenseController::next(ui::View& sender) {
  auto owner = ownerObject.lock();
  if (owner && owner->licenseAgreed()) return owner->next(sender);
  showLicenseWindow(&sender);
}

void LicenseController::showLicenseWindow(ui::View*) {
  if (agreePanelWindow && mainWindow) ui::beginSheet(agreePanelWindow, *mainWindow);
}

void LicenseController::endAgreeSheet() {
  if (!agreePanelWindow) return;
  // endSheet is called only while the panel is attached to a window; the panel is taken off screen
  // in either case.
  if (agreePanelWindow->sheetParent()) ui::endSheet(*agreePanelWindow);
  agreePanelWindow->orderOut();
}

void LicenseController::agree(ui::View&) {
  auto owner = ownerObject.lock();
  if (!owner) return;
  // Set before the owner goes on, so that coming back to this section finds the agreement and
  // skips the sheet.
  owner->setLicenseAgreed(true);
  // The sheet ends with the agreement; the host then closes the licence window.
  endAgreeSheet();
  // The owner gets the Continue button as sender, not the Agree button, whose sheet has just
  // ended.
  if (continueButton) owner->next(*continueButton);
}

void LicenseController::disagree(ui::View& sender) {
  // The sheet is ended before its own window and then the main window are closed.
  if (agreePanelWindow && agreePanelWindow->sheetParent()) ui::endSheet(*agreePanelWindow);
  if (ui::Window* w = sender.window()) w->close();
  if (mainWindow) mainWindow->close();
}

void LicenseController::readLicense(ui::View& sender) { stopLicenseWindow(sender); }

// Leaves the agreement unset, so the next Continue asks again.
void LicenseController::stopLicenseWindow(ui::View& sender) {
  if (agreePanelWindow && agreePanelWindow->sheetParent()) ui::endSheet(*agreePanelWindow);
  if (ui::Window* w = sender.window()) w->close();
}

void LicenseController::saveLicense(ui::View&) {
  ui::SavePanel panel;
  panel.setDirectory(homeFolder() + "/Documents");
  panel.setNameFieldValue("License.rtf");
  // Cancelling the panel ends here, with no message and nothing written.
  if (panel.runModal() != ui::kSavePanelOK) return;
  std::string path = panel.path();
  if (!licenseRTF) {
    plat::logError("licence: nothing to save to " + path);
    return showAlert("The License could not be saved.", "No license document is loaded.");
  }
  // Writes the bytes as they were read, not the text view's content, so the saved file matches the
  // source document exactly.
  if (auto s = plat::writeFileAtomic(path, *licenseRTF); !s.ok()) {
    plat::logError("licence: cannot save " + path + ": " + s.error().message);
    showAlert("The License could not be saved.", s.error().message);
  }
}

void LicenseController::doStellixImageStyle() {
  if (mainWindow) stellixImageStyleForWindow(*mainWindow);
}

void LicenseController::stellixImageStyleForWindow(ui::Window& window) {
  std::vector<ui::View::Ptr> views = window.contentView().subviews();
  for (size_t i = 0; i < views.size(); ++i) {
    auto& v = views[i];
    // The name is compared exactly and decides the casts below, so a class that reports "Box" or
    // "TextField" must really be that type.
    const std::string& cls = v->className();
    if (cls == "View") {
      v->setHidden(true);
    } else if (cls == "Box") {
      // Skips the last but one subview if it is a box: with six views, that is index 4. Reordering
      // the window's views changes which box is spared.
      if (i + 2 == views.size()) continue;  // the box behind the buttons keeps its look
      ov::stellixBox(*static_cast<ui::Box*>(v.get()));
    } else if (cls == "TextField") {
      static_cast<ui::TextField*>(v.get())->setTextColor(ui::kWhiteColor);
    }
  }
}

OV_REGISTER_CLASS(LicenseController)
