/*
 * Connects the licence section to its window file and hands Continue and Back to the host; with no
 * host, going on is logged and going back does nothing.
 */
#include "OVLicense.h"

#include "plat/log.h"

void OVLicense::describeConnections(plat::ui::Connections& c) {
  c.outlet("mainWindow", mainWindow_);
  c.outlet("contentView", contentView_);
  c.action("next:", [this](plat::ui::View& s) { next(s); });
  c.action("goBack:", [this](plat::ui::View& s) { goBack(s); });
}

void OVLicense::next(plat::ui::View& sender) {
  if (!hostApp_) return plat::logError("licence: no host to go on to");
  hostApp_->sectionForward(sender);
}

void OVLicense::goBack(plat::ui::View& sender) {
  if (hostApp_) hostApp_->sectionBack(sender);
}

OV_REGISTER_CLASS(OVLicense)
