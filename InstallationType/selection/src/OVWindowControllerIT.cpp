/*
 * Puts localized text on the title, buttons and "more info" window of the installation type step.
 * describeConnections binds the outlets by name; awakeFromNib then looks up each text, keeps it in
 * a member and passes it to the matching assign method. The outlets must be connected before
 * awakeFromNib runs, because the texts go straight to the controls there.
 */
#include "OVWindowControllerIT.h"

#include "ov/wizard/config.h"
#include "ov/wizard/labels.h"
#include "ov/wizard/window_style.h"

void OVWindowControllerIT::describeConnections(plat::ui::Connections& c) {
  // The quoted name is what identifies an outlet, so it must keep matching the window file even if
  // the member is renamed.
  c.outlet("InstallationTypeInstallationType2Title", InstallationTypeInstallationType2Title);
  c.outlet("InstallationTypeInstallationType2BackButton", InstallationTypeInstallationType2BackButton);
  c.outlet("InstallationTypeInstallationType2InstallButton", InstallationTypeInstallationType2InstallButton);
  c.outlet("InstallationTypeUsagePanelMoreInfoButton", InstallationTypeUsagePanelMoreInfoButton);
  c.outlet("InstallationTypeUsagePanelNoButton", InstallationTypeUsagePanelNoButton);
  c.outlet("InstallationTypeUsagePanelYesButton", InstallationTypeUsagePanelYesButton);
  c.outlet("InstallationTypeMoreInfoWindowName", InstallationTypeMoreInfoWindowName);
  c.outlet("InstallationTypeMoreInfoCloseButton", InstallationTypeMoreInfoCloseButton);
  c.outlet("InstallationTypeDownloadingCancelButton", InstallationTypeDownloadingCancelButton);
}

void OVWindowControllerIT::awakeFromNib() {
  using ov::localized;
  // The members ending in Key hold the text that was found, not the lookup key: TypeTitleKey
  // receives the result of localized("TypeTitle").
  TypeTitleKey = localized("TypeTitle");
  BackButtonKey = localized("BackButton");
  InstallButtonKey = localized("InstallButton");
  MoreInfoButtonKey = localized("MoreInfoButton");
  NoButtonKey = localized("NoButton");
  YesButtonKey = localized("YesButton");
  // The lookup name here is "MoreInfoWinTitle"; the others equal their member's name without the
  // ending Key.
  MoreInfoTitleKey = localized("MoreInfoWinTitle");
  CloseButtonKey = localized("CloseButton");
  CancelButtonKey = localized("CancelButton");
  // Each assign method touches a single control, so the order among these calls is free, but each
  // needs its text loaded above.
  assignInstallationTypeInstallationType2Title(TypeTitleKey);
  assignInstallationTypeInstallationType2BackButton(BackButtonKey);
  assignInstallationTypeInstallationType2InstallButton(InstallButtonKey);
  assignInstallationTypeUsagePanelMoreInfoButton(MoreInfoButtonKey);
  assignInstallationTypeUsagePanelNoButton(NoButtonKey);
  assignInstallationTypeUsagePanelYesButton(YesButtonKey);
  assignInstallationTypeMoreInfoWindowName(MoreInfoTitleKey);
  assignInstallationTypeMoreInfoCloseButton(CloseButtonKey);
  assignInstallationTypeDownloadingCancelButton(CancelButtonKey);
  // Runs after the titles are set, so cloneButton receives the install button with its localized
  // title already assigned. The outlet is dereferenced for the call, hence the test; any Stellix
  // value other than 1 skips the step.
  if (ov::infoInteger("Stellix") == 1 && InstallationTypeInstallationType2InstallButton)
    ov::cloneButton(*InstallationTypeInstallationType2InstallButton);
}

void OVWindowControllerIT::assignInstallationTypeInstallationType2Title(const std::string& text) {
  ov::setLabel(InstallationTypeInstallationType2Title, text);
}
void OVWindowControllerIT::assignInstallationTypeInstallationType2BackButton(const std::string& text) {
  ov::setButtonTitle(InstallationTypeInstallationType2BackButton, text);
}
void OVWindowControllerIT::assignInstallationTypeInstallationType2InstallButton(const std::string& text) {
  ov::setButtonTitle(InstallationTypeInstallationType2InstallButton, text);
}
void OVWindowControllerIT::assignInstallationTypeUsagePanelMoreInfoButton(const std::string& text) {
  ov::setButtonTitle(InstallationTypeUsagePanelMoreInfoButton, text);
}
void OVWindowControllerIT::assignInstallationTypeUsagePanelNoButton(const std::string& text) {
  ov::setButtonTitle(InstallationTypeUsagePanelNoButton, text);
}
void OVWindowControllerIT::assignInstallationTypeUsagePanelYesButton(const std::string& text) {
  ov::setButtonTitle(InstallationTypeUsagePanelYesButton, text);
}
void OVWindowControllerIT::assignInstallationTypeMoreInfoWindowName(const std::string& text) {
  // The window is called directly instead of through a helper such as setLabel, so an unconnected
  // outlet has to be tested here.
  if (InstallationTypeMoreInfoWindowName) InstallationTypeMoreInfoWindowName->setTitle(text);
}
void OVWindowControllerIT::assignInstallationTypeMoreInfoCloseButton(const std::string& text) {
  ov::setButtonTitle(InstallationTypeMoreInfoCloseButton, text);
}
void OVWindowControllerIT::assignInstallationTypeDownloadingCancelButton(const std::string& text) {
  ov::setButtonTitle(InstallationTypeDownloadingCancelButton, text);
}

OV_REGISTER_CLASS(OVWindowControllerIT)
