/*
 * Puts the localized texts on the licence window and the agree sheet. On waking it looks up nine
 * strings, keeps each in a member and passes it to the assign method of one control, which writes
 * it through an ov label or button helper. The outlets have to be connected before that happens.
 */
#include "OVWindowControllerLA.h"

#include "ov/wizard/config.h"
#include "ov/wizard/labels.h"

// Each name here is what the window file connects by, so renaming a control means changing both
// sides.
void OVWindowControllerLA::describeConnections(plat::ui::Connections& c) {
  c.outlet("LicenseLicenseTitle", LicenseLicenseTitle);
  c.outlet("LicenseLicenseSaveButton", LicenseLicenseSaveButton);
  c.outlet("LicenseLicenseBackButton", LicenseLicenseBackButton);
  c.outlet("LicenseLicenseContinueButton", LicenseLicenseContinueButton);
  c.outlet("LicenseAgreeWindowText1", LicenseAgreeWindowText1);
  c.outlet("LicenseAgreeWindowText2", LicenseAgreeWindowText2);
  c.outlet("LicenseAgreeWindowActionButton", LicenseAgreeWindowActionButton);
  c.outlet("LicenseAgreeWindowDisagreeButton", LicenseAgreeWindowDisagreeButton);
  c.outlet("LicenseAgreeWindowAgreeButton", LicenseAgreeWindowAgreeButton);
}

void OVWindowControllerLA::awakeFromNib() {
  using ov::localized;
  // Despite their names, the Key members hold the looked-up text, not the key: ActionButtonKey
  // receives the result for "ActionButton".
  ActionButtonKey = localized("ActionButton");
  AgreeButtonKey = localized("AgreeButton");
  BackButtonKey = localized("BackButton");
  ContinueButtonKey = localized("ContinueButton");
  DisagreeButtonKey = localized("DisagreeButton");
  SaveButtonKey = localized("SaveButton");
  AgreeWindowText1Key = localized("AgreeWindowText1");
  AgreeWindowText2Key = localized("AgreeWindowText2");
  LicenseTitleKey = localized("LicenseTitle");
  // From here on the texts reach the controls. A new control needs an outlet, a lookup above and
  // an assign call here, or it keeps the title from the window file.
  assignLicenseLicenseTitle(LicenseTitleKey);
  assignLicenseLicenseSaveButton(SaveButtonKey);
  assignLicenseLicenseBackButton(BackButtonKey);
  assignLicenseLicenseContinueButton(ContinueButtonKey);
  assignLicenseAgreeWindowText1(AgreeWindowText1Key);
  assignLicenseAgreeWindowText2(AgreeWindowText2Key);
  assignLicenseAgreeWindowActionButton(ActionButtonKey);
  assignLicenseAgreeWindowDisagreeButton(DisagreeButtonKey);
  assignLicenseAgreeWindowAgreeButton(AgreeButtonKey);
}

// Takes the text as a parameter rather than reading the member, so a caller can put another text
// on the control without a new lookup.
void OVWindowControllerLA::assignLicenseLicenseTitle(const std::string& text) {
  ov::setLabel(LicenseLicenseTitle, text);
}
void OVWindowControllerLA::assignLicenseLicenseSaveButton(const std::string& text) {
  ov::setButtonTitle(LicenseLicenseSaveButton, text);
}
void OVWindowControllerLA::assignLicenseLicenseBackButton(const std::string& text) {
  ov::setButtonTitle(LicenseLicenseBackButton, text);
}
void OVWindowControllerLA::assignLicenseLicenseContinueButton(const std::string& text) {
  ov::setButtonTitle(LicenseLicenseContinueButton, text);
}
// The two sheet texts go through setFormattedLabel, unlike the title, which uses the plain
// setLabel; keep that difference when changing either.
void OVWindowControllerLA::assignLicenseAgreeWindowText1(const std::string& text) {
  ov::setFormattedLabel(LicenseAgreeWindowText1, text);
}
void OVWindowControllerLA::assignLicenseAgreeWindowText2(const std::string& text) {
  ov::setFormattedLabel(LicenseAgreeWindowText2, text);
}
void OVWindowControllerLA::assignLicenseAgreeWindowActionButton(const std::string& text) {
  ov::setButtonTitle(LicenseAgreeWindowActionButton, text);
}
void OVWindowControllerLA::assignLicenseAgreeWindowDisagreeButton(const std::string& text) {
  ov::setButtonTitle(LicenseAgreeWindowDisagreeButton, text);
}
void OVWindowControllerLA::assignLicenseAgreeWindowAgreeButton(const std::string& text) {
  ov::setButtonTitle(LicenseAgreeWindowAgreeButton, text);
}

OV_REGISTER_CLASS(OVWindowControllerLA)
