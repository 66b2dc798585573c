/*
 * Fills in the texts of five installer wizard pages: introduction, summary, network set-up
 * failure, install failure and software summary. describeConnections ties outlets to members by
 * name; awakeFromNib then loads the localized strings, settles isGY3Model from the application's
 * settings and hands the texts to the assign methods, which pass them to shared ov helpers. That
 * order matters, because the introduction text is built from the stored strings and the model, not
 * from its argument. The model also picks the button titles, and the Stellix setting adds a last
 * pass over the back buttons.
 */
#include "ov/host/OVWindowController.h"

#include "ov/wizard/config.h"
#include "ov/wizard/labels.h"
#include "ov/wizard/markup.h"
#include "ov/wizard/system_checks.h"
#include "ov/wizard/window_style.h"

OV_REGISTER_CLASS(OVWindowController)

void OVWindowController::describeConnections(plat::ui::Connections& c) {
// The # operator turns the member's name into the outlet's name, so InstallationWizardSummaryText
// is registered as "InstallationWizardSummaryText". Renaming a member therefore changes the outlet
// name too, and the window file has to use the same one.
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

// Fixes the markup form to Base, so callers of this method have no say in it. The ov:: prefix is
// needed here and in the next method: the member hides the free function of the same name, and an
// unqualified call would look up the member.
plat::ui::AttributedString OVWindowController::searchForFormattingAttributes(std::string_view text) const {
  return ov::searchForFormattingAttributes(text, ov::MarkupForm::Base);
}

bool OVWindowController::isGY3RegionSupported(std::string_view mask) const { return ov::isGY3RegionSupported(mask); }

void OVWindowController::assignInstallationWizardIntroductionTitle(const std::string& text) {
  ov::setLabel(InstallationWizardIntroductionTitle, text);
}
void OVWindowController::assignInstallationWizardIntroductionBackButton(const std::string& text) {
  ov::setButtonTitle(InstallationWizardIntroductionBackButton, text);
}
void OVWindowController::assignInstallationWizardIntroductionContinueButton(const std::string& text) {
  ov::setButtonTitle(InstallationWizardIntroductionContinueButton, text);
}
void OVWindowController::assignInstallationWizardSummaryTitle(const std::string& text) {
  ov::setLabel(InstallationWizardSummaryTitle, text);
}
// Body texts go through setFormattedLabel, whereas page titles use the plain setLabel; a new page
// should keep that split if its body carries markup.
void OVWindowController::assignInstallationWizardSummaryText(const std::string& text) {
  ov::setFormattedLabel(InstallationWizardSummaryText, text);
}
void OVWindowController::assignInstallationWizardSummaryORegButton(const std::string& text) {
  ov::setButtonTitle(InstallationWizardSummaryORegButton, text);
}
void OVWindowController::assignInstallationWizardSummaryBackButton(const std::string& text) {
  ov::setButtonTitle(InstallationWizardSummaryBackButton, text);
}
void OVWindowController::assignInstallationWizardSummaryCloseButton(const std::string& text) {
  ov::setButtonTitle(InstallationWizardSummaryCloseButton, text);
}
void OVWindowController::assignInstallationWizardNetSetupFailedTitle(const std::string& text) {
  ov::setLabel(InstallationWizardNetSetupFailedTitle, text);
}
void OVWindowController::assignInstallationWizardNetSetupFailedText(const std::string& text) {
  ov::setFormattedLabel(InstallationWizardNetSetupFailedText, text);
}
void OVWindowController::assignInstallationWizardNetSetupFailedBackButton(const std::string& text) {
  ov::setButtonTitle(InstallationWizardNetSetupFailedBackButton, text);
}
void OVWindowController::assignInstallationWizardNetSetupFailedCloseButton(const std::string& text) {
  ov::setButtonTitle(InstallationWizardNetSetupFailedCloseButton, text);
}
void OVWindowController::assignInstallationWizardInstallFailedTitle(const std::string& text) {
  ov::setLabel(InstallationWizardInstallFailedTitle, text);
}
void OVWindowController::assignInstallationWizardInstallFailedText(const std::string& text) {
  ov::setFormattedLabel(InstallationWizardInstallFailedText, text);
}
void OVWindowController::assignInstallationWizardInstallFailedBackButton(const std::string& text) {
  ov::setButtonTitle(InstallationWizardInstallFailedBackButton, text);
}
void OVWindowController::assignInstallationWizardInstallFailedCloseButton(const std::string& text) {
  ov::setButtonTitle(InstallationWizardInstallFailedCloseButton, text);
}
void OVWindowController::assignInstallationWizardSoftwareSummaryTitle(const std::string& text) {
  ov::setLabel(InstallationWizardSoftwareSummaryTitle, text);
}
void OVWindowController::assignInstallationWizardSoftwareSummaryText(const std::string& text) {
  ov::setFormattedLabel(InstallationWizardSoftwareSummaryText, text);
}
void OVWindowController::assignInstallationWizardSoftwareSummaryORegButton(const std::string& text) {
  ov::setButtonTitle(InstallationWizardSoftwareSummaryORegButton, text);
}
void OVWindowController::assignInstallationWizardSoftwareSummaryBackButton(const std::string& text) {
  ov::setButtonTitle(InstallationWizardSoftwareSummaryBackButton, text);
}
void OVWindowController::assignInstallationWizardSoftwareSummaryCloseButton(const std::string& text) {
  ov::setButtonTitle(InstallationWizardSoftwareSummaryCloseButton, text);
}

// Takes a reference, so the caller has to rule out an unconnected outlet first, as the loop at the
// end of awakeFromNib does.
void OVWindowController::cloneButton(plat::ui::Button& b) { ov::cloneButton(b); }

// The argument is left unnamed because it has no effect: the text is chosen from the stored
// strings. IntroductionTextKey, both GY3 strings, IntroductionTextLiteKey and isGY3Model must have
// their final values before this is called.
void OVWindowController::assignInstallationWizardIntroductionText(const std::string&) {
  std::string text = IntroductionTextKey;
  // Only models 1 and 2 have a text of their own; 0 or, say, 3 keeps the general introduction. The
  // web-installer paragraph is added to whichever was chosen, so model 2 with both download
  // settings present shows the _ip text followed by the _Lite text.
  if (isGY3Model == 1) text = gy3IntroductiontextKey_ic;
  else if (isGY3Model == 2) text = gy3IntroductiontextKey_ip;
  // The web-installer build adds its paragraph directly, without a separator.
  if (ov::infoHas("DataFilePath") && ov::infoHas("DownloadFolder")) text += IntroductionTextLiteKey;
  ov::setFormattedLabel(InstallationWizardIntroductionText, text);
}

void OVWindowController::awakeFromNib() {
  using ov::localized;
  // Despite their names, these members hold the translated texts, not the lookup keys; the keys
  // are the literals on the right. All are loaded before the first assign call, since an assign
  // method given a member that is still unfilled would show an empty or stale text.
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

  // Without a GY3Model setting, isGY3Model keeps the value it had before this method ran.
  if (ov::infoHas("GY3Model")) {
    isGY3Model = static_cast<int32_t>(ov::infoInteger("GY3Model"));
    // The region can only switch the model off. With GY3Model 2 and a mask that
    // isGY3RegionSupported rejects, the model becomes 0 and the wizard shows the general
    // introduction and the usual button titles. With no GY3Mask setting the region is not checked
    // and the model stands.
    if (isGY3Model != 0 && ov::infoHas("GY3Mask") && !isGY3RegionSupported(ov::infoString("GY3Mask")))
      isGY3Model = 0;
  }

  assignInstallationWizardIntroductionTitle(IntroductionTitleKey);
  assignInstallationWizardIntroductionText(IntroductionTextKey);

  // Local copies, so the stored strings stay as loaded. The value of back reaches the back button
  // of all five pages, while cont is used on the introduction page alone.
  std::string back = BackButtonKey;
  std::string cont = ContinueButtonKey;
  // Any non-zero model takes this branch, even one without its own introduction text: model 3
  // shows the general text but the confirm and exit titles.
  if (isGY3Model != 0) {
    // The introduction's back button is about to carry the exit title, so it has to be clickable
    // on this page too; an unconnected outlet is skipped.
    if (InstallationWizardIntroductionBackButton) InstallationWizardIntroductionBackButton->setEnabled(true);
    cont = ConfirmButtonKey;
    back = ExitButonnKey;
  }

  assignInstallationWizardIntroductionBackButton(back);
  assignInstallationWizardIntroductionContinueButton(cont);
  assignInstallationWizardSummaryTitle(SummaryTitleKey);
  assignInstallationWizardSummaryText(SummaryTextKey);
  assignInstallationWizardSummaryORegButton(SummaryORegKey);
  assignInstallationWizardSummaryBackButton(back);
  assignInstallationWizardSummaryCloseButton(CloseButtonKey);
  assignInstallationWizardNetSetupFailedTitle(NetSetupFailedTitleKey);
  assignInstallationWizardNetSetupFailedText(NetSetupFailedTextKey);
  assignInstallationWizardNetSetupFailedBackButton(back);
  assignInstallationWizardNetSetupFailedCloseButton(CloseButtonKey);
  assignInstallationWizardInstallFailedTitle(InstallFailedTitleKey);
  assignInstallationWizardInstallFailedText(InstallFailedTextKey);
  assignInstallationWizardInstallFailedBackButton(back);
  assignInstallationWizardInstallFailedCloseButton(CloseButtonKey);
  assignInstallationWizardSoftwareSummaryTitle(SoftwareSummaryTitleKey);
  assignInstallationWizardSoftwareSummaryText(SoftwareSummaryTextKey);
  // Both summary pages share SummaryORegKey, so changing that string changes the two buttons
  // together.
  assignInstallationWizardSoftwareSummaryORegButton(SummaryORegKey);
  assignInstallationWizardSoftwareSummaryBackButton(back);
  assignInstallationWizardSoftwareSummaryCloseButton(CloseButtonKey);

  // An absent Stellix setting reads as 0, the default of infoInteger, and skips the pass; values
  // other than 1 skip it as well.
  if (ov::infoInteger("Stellix") == 1) {
    // The braces build a temporary list of handles, one for each page's back button. The loop
    // works on the buttons they refer to and leaves the outlet members themselves unchanged; a
    // page added later needs its back button listed here.
    for (const Btn& b : {InstallationWizardIntroductionBackButton, InstallationWizardSummaryBackButton,
                         InstallationWizardNetSetupFailedBackButton, InstallationWizardInstallFailedBackButton,
                         InstallationWizardSoftwareSummaryBackButton})
      if (b) cloneButton(*b);
  }
}
