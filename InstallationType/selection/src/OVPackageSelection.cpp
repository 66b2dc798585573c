/*
 * Hands the step's navigation and item list on to a host application, which has to be set through
 * setHostApp before any of it takes effect.
 */
#include "OVPackageSelection.h"

#include "plat/log.h"

void OVPackageSelection::describeConnections(plat::ui::Connections& c) {
  c.outlet("mainWindow", mainWindow_);
  c.outlet("contentView", contentView_);
  c.outlet("usagePanelWindow", usagePanelWindow_);
  c.action("goBack:", [this](plat::ui::View& s) { goBack(s); });
  c.action("next:", [this](plat::ui::View& s) { next(s); });
}

void OVPackageSelection::setHostApp(OVHostApp* host) {
  hostApp_ = host;
  // A null host leaves the earlier status in place; next() writes inviteStatus_ back to the host
  // before moving forward.
  if (host) inviteStatus_ = host->isInvite();
}

void OVPackageSelection::next(plat::ui::View& sender) {
  // Going on without a host is logged as an error, while goBack and setHostItems just do nothing.
  if (!hostApp_) return plat::logError("package selection: no host to go on to");
  hostApp_->setIsInvite(inviteStatus_);
  hostApp_->sectionForward(sender);
}

void OVPackageSelection::goBack(plat::ui::View& sender) {
  if (hostApp_) hostApp_->sectionBack(sender);
}

void OVPackageSelection::setHostItems(const OVInstallItemListPtr& list) {
  if (hostApp_) hostApp_->setInstallItems(list);
}

OV_REGISTER_CLASS(OVPackageSelection)
