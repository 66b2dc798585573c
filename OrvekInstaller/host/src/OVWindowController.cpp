#include "ov/host/OVWindowController.h"

#include "ov/wizard/config.h"
#include "ov/wizard/markup.h"
#include "ov/wizard/system_checks.h"
#include "ov/wizard/window_style.h"

OV_REGISTER_CLASS(OVWindowController)

void OVWindowController::describeConnections(plat::ui::Connections& c) {
#define OV_OUTLET(name) c.outlet(#name, name)
  OV_OUTLET(InstallationWizardIntroductionTitle);
  OV_OUTLET(InstallationWizardIntroductionText);
  OV_OUTLET(InstallationWizardIntroductionBackButton);
  OV_OUTLET(InstallationWizardIntroductionContinueButton);
  OV_OUTLET(InstallationWizardSummaryTitle);
  OV_OUTLET(InstallationWizardSummaryText);
  OV_OUTLET(InstallationWizardSummaryORegButton);
  OV_OUTLET(InstallationWizardSummaryBackButton);
  OV_OUTLET(InstallationWizardSummaryCloseButton);
  OV_OUTLET(InstallationWizardNetSetupFailedTitle);
  OV_OUTLET(InstallationWizardNetSetupFailedText);
  OV_OUTLET(InstallationWizardNetSetupFailedBackButton);
  OV_OUTLET(InstallationWizardNetSetupFailedCloseButton);
  OV_OUTLET(InstallationWizardInstallFailedTitle);
  OV_OUTLET(InstallationWizardInstallFailedText);
  OV_OUTLET(InstallationWizardInstallFailedBackButton);
  OV_OUTLET(InstallationWizardInstallFailedCloseButton);
  OV_OUTLET(InstallationWizardSoftwareSummaryTitle);
  OV_OUTLET(InstallationWizardSoftwareSummaryText);
  OV_OUTLET(InstallationWizardSoftwareSummaryORegButton);
  OV_OUTLET(InstallationWizardSoftwareSummaryBackButton);
  OV_OUTLET(InstallationWizardSoftwareSummaryCloseButton);
#undef OV_OUTLET
}

plat::ui::AttributedString OVWindowController::searchForFormattingAttributes(std::string_view text) const {
  return ov::searchForFormattingAttributes(text, ov::MarkupForm::Base);
}

bool OVWindowController::isGY3RegionSupported(std::string_view mask) const { return ov::isGY3RegionSupported(mask); }

void OVWindowController::assignTitle(const Field& f, const std::string& text) {
  if (f) f->setStringValue(text);
}

void OVWindowController::assignText(const Field& f, const std::string& text) {
  if (f) f->setAttributedValue(searchForFormattingAttributes(text));
}

void OVWindowController::assignButton(const Btn& b, const std::string& text) {
  if (b) b->setTitle(text);
}

void OVWindowController::assignInstallationWizardIntroductionText(const std::string&) {
  std::string text = IntroductionTextKey;
  if (isGY3Model == 1) text = gy3IntroductiontextKey_ic;
  else if (isGY3Model == 2) text = gy3IntroductiontextKey_ip;
  // The web-installer build adds its paragraph directly, without a separator.
  if (ov::infoHas("DataFilePath") && ov::infoHas("DownloadFolder")) text += IntroductionTextLiteKey;
  assignText(InstallationWizardIntroductionText, text);
}

void OVWindowController::awakeFromNib() {
  using ov::localized;
  BackButtonKey = localized("BackButton");
  CloseButtonKey = localized("CloseButton");
  ContinueButtonKey = localized("ContinueButton");
  ConfirmButtonKey = localized("ConfirmButton");
  ExitButonnKey = localized("ExitButton");
  InstallFailedTextKey = localized("InstallFailedText");
  InstallFailedTitleKey = localized("InstallFailedTitle");
  IntroductionTextKey = localized("IntroductionText");
  gy3IntroductiontextKey_ic = localized("IntroductionTextGY3_ic");
  gy3IntroductiontextKey_ip = localized("IntroductionTextGY3_ip");
  IntroductionTextLiteKey = localized("IntroductionText_Lite");
  IntroductionTitleKey = localized("IntroductionTitle");
  NetSetupFailedTextKey = localized("NetSetupFailedText");
  NetSetupFailedTitleKey = localized("NetSetupFailedTitle");
  SoftwareSummaryTextKey = localized("SoftwareSummaryText");
  SoftwareSummaryTitleKey = localized("SoftwareSummaryTitle");
  SummaryTextKey = localized("SummaryText");
  SummaryTitleKey = localized("SummaryTitle");
  SummaryORegKey = localized("SummaryOReg");

  if (ov::infoHas("GY3Model")) {
    isGY3Model = static_cast<int32_t>(ov::infoInteger("GY3Model"));
    if (isGY3Model != 0 && ov::infoHas("GY3Mask") && !isGY3RegionSupported(ov::infoString("GY3Mask")))
      isGY3Model = 0;
  }

  assignTitle(InstallationWizardIntroductionTitle, IntroductionTitleKey);
  assignInstallationWizardIntroductionText(IntroductionTextKey);

  std::string back = BackButtonKey;
  std::string cont = ContinueButtonKey;
  if (isGY3Model != 0) {
    if (InstallationWizardIntroductionBackButton) InstallationWizardIntroductionBackButton->setEnabled(true);
    cont = ConfirmButtonKey;
    back = ExitButonnKey;
  }

  assignButton(InstallationWizardIntroductionBackButton, back);
  assignButton(InstallationWizardIntroductionContinueButton, cont);
  assignTitle(InstallationWizardSummaryTitle, SummaryTitleKey);
  assignText(InstallationWizardSummaryText, SummaryTextKey);
  assignButton(InstallationWizardSummaryORegButton, SummaryORegKey);
  assignButton(InstallationWizardSummaryBackButton, back);
  assignButton(InstallationWizardSummaryCloseButton, CloseButtonKey);
  assignTitle(InstallationWizardNetSetupFailedTitle, NetSetupFailedTitleKey);
  assignText(InstallationWizardNetSetupFailedText, NetSetupFailedTextKey);
  assignButton(InstallationWizardNetSetupFailedBackButton, back);
  assignButton(InstallationWizardNetSetupFailedCloseButton, CloseButtonKey);
  assignTitle(InstallationWizardInstallFailedTitle, InstallFailedTitleKey);
  assignText(InstallationWizardInstallFailedText, InstallFailedTextKey);
  assignButton(InstallationWizardInstallFailedBackButton, back);
  assignButton(InstallationWizardInstallFailedCloseButton, CloseButtonKey);
  assignTitle(InstallationWizardSoftwareSummaryTitle, SoftwareSummaryTitleKey);
  assignText(InstallationWizardSoftwareSummaryText, SoftwareSummaryTextKey);
  assignButton(InstallationWizardSoftwareSummaryORegButton, SummaryORegKey);
  assignButton(InstallationWizardSoftwareSummaryBackButton, back);
  assignButton(InstallationWizardSoftwareSummaryCloseButton, CloseButtonKey);

  if (ov::infoInteger("Stellix") == 1) {
    for (const Btn& b : {InstallationWizardIntroductionBackButton, InstallationWizardSummaryBackButton,
                         InstallationWizardNetSetupFailedBackButton, InstallationWizardInstallFailedBackButton,
                         InstallationWizardSoftwareSummaryBackButton})
      if (b) ov::cloneButton(*b);
  }
}
