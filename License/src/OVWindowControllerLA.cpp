#include "OVWindowControllerLA.h"

#include "ov/wizard/config.h"
#include "ov/wizard/markup.h"

namespace {
void title(const std::shared_ptr<plat::ui::Button>& b, const std::string& text) {
  if (b) b->setTitle(text);
}
void formatted(const std::shared_ptr<plat::ui::TextField>& f, const std::string& text) {
  if (f) f->setAttributedValue(ov::searchForFormattingAttributes(text, ov::MarkupForm::Base));
}
}  // namespace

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
  ActionButtonKey = localized("ActionButton");
  AgreeButtonKey = localized("AgreeButton");
  BackButtonKey = localized("BackButton");
  ContinueButtonKey = localized("ContinueButton");
  DisagreeButtonKey = localized("DisagreeButton");
  SaveButtonKey = localized("SaveButton");
  AgreeWindowText1Key = localized("AgreeWindowText1");
  AgreeWindowText2Key = localized("AgreeWindowText2");
  LicenseTitleKey = localized("LicenseTitle");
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

void OVWindowControllerLA::assignLicenseLicenseTitle(const std::string& text) {
  if (LicenseLicenseTitle) LicenseLicenseTitle->setStringValue(text);
}
void OVWindowControllerLA::assignLicenseLicenseSaveButton(const std::string& text) {
  title(LicenseLicenseSaveButton, text);
}
void OVWindowControllerLA::assignLicenseLicenseBackButton(const std::string& text) {
  title(LicenseLicenseBackButton, text);
}
void OVWindowControllerLA::assignLicenseLicenseContinueButton(const std::string& text) {
  title(LicenseLicenseContinueButton, text);
}
void OVWindowControllerLA::assignLicenseAgreeWindowText1(const std::string& text) {
  formatted(LicenseAgreeWindowText1, text);
}
void OVWindowControllerLA::assignLicenseAgreeWindowText2(const std::string& text) {
  formatted(LicenseAgreeWindowText2, text);
}
void OVWindowControllerLA::assignLicenseAgreeWindowActionButton(const std::string& text) {
  title(LicenseAgreeWindowActionButton, text);
}
void OVWindowControllerLA::assignLicenseAgreeWindowDisagreeButton(const std::string& text) {
  title(LicenseAgreeWindowDisagreeButton, text);
}
void OVWindowControllerLA::assignLicenseAgreeWindowAgreeButton(const std::string& text) {
  title(LicenseAgreeWindowAgreeButton, text);
}

OV_REGISTER_CLASS(OVWindowControllerLA)
