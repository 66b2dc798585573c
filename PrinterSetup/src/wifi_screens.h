// Small steps the Wi-Fi road's screens share: choice buttons, progress, pictures of the main
// bundle and the road's repeating timers.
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
