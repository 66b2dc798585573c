// Small steps the network roads' screens share: choice buttons, progress, the first/add
// screen, pictures of the main bundle and the Wi-Fi road's repeating timers.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "OVPrinterSetup.h"
#include "plat/runloop.h"

namespace wifiroad {

inline void unselect(const OVPrinterSetup::ButtonPtr& b) {
  if (b) b->setState(plat::ui::kStateOff);
}
inline bool selected(const OVPrinterSetup::ButtonPtr& b) { return b && b->state() == plat::ui::kStateOn; }
inline void enable(const OVPrinterSetup::ButtonPtr& b, bool on) {
  if (b) b->setEnabled(on);
}
// Enabled, with the Return key.
inline void makeDefault(const OVPrinterSetup::ButtonPtr& b) {
  if (!b) return;
  b->setEnabled(true);
  b->setKeyEquivalent("\r");
}
inline void hide(const std::shared_ptr<plat::ui::View>& v, bool hidden) {
  if (v) v->setHidden(hidden);
}
inline void setTag(const OVPrinterSetup::ButtonPtr& b, int64_t tag) {
  if (b) b->setTag(tag);
}
inline void startProgress(const std::shared_ptr<plat::ui::ProgressIndicator>& p) {
  if (!p) return;
  p->setHidden(false);
  p->startAnimation();
}
inline void stopProgress(const std::shared_ptr<plat::ui::ProgressIndicator>& p) {
  if (!p) return;
  p->stopAnimation();
  p->setHidden(true);
}
inline int tagOf(plat::ui::View* v) { return v ? static_cast<int>(v->tag()) : 0; }

// Once the printer is on the network: the special set-up where it applies, else adding the
// printer.
void showSetupOrAddPrinter(OVPrinterSetup& s);

// The controls of a first/add network screen, the wired one or the Wi-Fi one.
struct FirstAddScreen {
  OVPrinterSetup::ButtonPtr roadButton;    // the choice that led to the screen
  OVPrinterSetup::ButtonPtr searchButton;  // starts the printer search
  OVPrinterSetup::ButtonPtr back, next, cancel;
  std::shared_ptr<plat::ui::ProgressIndicator> progress;
  OVPrinterSetup::FieldPtr message;
  std::shared_ptr<plat::ui::View> checked;
};
// The screen's pick: tag 0 sets it up afresh; the first press of the search button starts the
// printer search, later presses only keep Next off until a printer is found.
void pickFirstAddNetwork(OVPrinterSetup& s, plat::ui::View* sender, const FirstAddScreen& screen);

// A picture of the main bundle, when it has one of that name.
std::optional<plat::ui::Image> bundlePicture(const std::string& name);
// The picture by name, found or not (an image view shows nothing for a missing one).
plat::ui::Image namedPicture(const std::string& name);
// "Wizard_07" from ("Wizard_", 7).
std::string numberedName(const char* prefix, int n);

// A repeating timer of the section on the main loop, also in event tracking, whose tick gets
// the deadline now + seconds.
plat::RunLoop::TimerId startDeadlineTimer(plat::Duration interval, int seconds,
                                          void (OVPrinterSetup::*tick)(plat::Duration));
inline bool expired(plat::Duration deadline) { return deadline < plat::now(); }

}  // namespace wifiroad
