// Gives the host's five windows their texts from the localized strings, picks the
// introduction variant and restyles the back buttons; also the host's formatter.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "plat/api.h"
#include "plat/object.h"
#include "plat/ui/connections.h"
#include "plat/ui/controls.h"
#include "plat/ui/text.h"

// Holds the text elements of the host's windows as public outlets, the strings meant for them, and
// one setter per element. The host keeps a pointer to this object and borrows its formatter for
// the summary text, so a change to the formatter also shows there.
class PLAT_API OVWindowController : public plat::Object, public plat::ui::Connectable {
 public:
  std::string className() const override { return "OVWindowController"; }
  void describeConnections(plat::ui::Connections& c) override;
  void awakeFromWindowFile() override { awakeFromNib(); }
  void awakeFromNib();

  // The base form of the wizard's markup.
  plat::ui::AttributedString searchForFormattingAttributes(std::string_view text) const;
  bool isGY3RegionSupported(std::string_view mask) const;

  using Field = std::shared_ptr<plat::ui::TextField>;
  using Btn = std::shared_ptr<plat::ui::Button>;
  // Outlets are shared pointers and start out null. The introduction has a continue button where
  // the other four windows have a close button; each of the five has a back button.
  Field InstallationWizardIntroductionTitle, InstallationWizardIntroductionText;
  Btn InstallationWizardIntroductionBackButton, InstallationWizardIntroductionContinueButton;
  Field InstallationWizardSummaryTitle, InstallationWizardSummaryText;
  // Only the two summary windows have a registration button. The host has button outlets of its
  // own, oRegButton and softwareSummaryoRegButton, and hides those before it shows a summary.
  Btn InstallationWizardSummaryORegButton, InstallationWizardSummaryBackButton, InstallationWizardSummaryCloseButton;
  Field InstallationWizardNetSetupFailedTitle, InstallationWizardNetSetupFailedText;
  Btn InstallationWizardNetSetupFailedBackButton, InstallationWizardNetSetupFailedCloseButton;
  Field InstallationWizardInstallFailedTitle, InstallationWizardInstallFailedText;
  Btn InstallationWizardInstallFailedBackButton, InstallationWizardInstallFailedCloseButton;
  Field InstallationWizardSoftwareSummaryTitle, InstallationWizardSoftwareSummaryText;
  Btn InstallationWizardSoftwareSummaryORegButton, InstallationWizardSoftwareSummaryBackButton,
      InstallationWizardSoftwareSummaryCloseButton;

  // One back text and one close text serve the windows together, and there is a single
  // registration text although two windows have such a button. The introduction has four candidate
  // texts, from which its setter picks. In the host, the field also called SummaryTextKey holds
  // the localized text itself, not a key to look up.
  std::string BackButtonKey, CloseButtonKey, ContinueButtonKey, ConfirmButtonKey, ExitButonnKey,
      InstallFailedTextKey, InstallFailedTitleKey, IntroductionTextKey, gy3IntroductiontextKey_ic,
      gy3IntroductiontextKey_ip, IntroductionTextLiteKey, IntroductionTitleKey, NetSetupFailedTextKey,
      NetSetupFailedTitleKey, SoftwareSummaryTextKey, SoftwareSummaryTitleKey, SummaryTextKey, SummaryTitleKey,
      SummaryORegKey;
  // An integer, not a bool, and 0 until something sets it.
  int32_t isGY3Model = 0;

  // One setter per element: titles plain, texts formatted, buttons titled. The introduction
  // text's setter also picks the variant and adds the web-installer paragraph.
  void assignInstallationWizardIntroductionTitle(const std::string& text);
  // Does more than its neighbours, so calling it with another text is not a plain replacement: the
  // text shown can differ from the one passed in.
  void assignInstallationWizardIntroductionText(const std::string& text);
  void assignInstallationWizardIntroductionBackButton(const std::string& text);
  void assignInstallationWizardIntroductionContinueButton(const std::string& text);
  void assignInstallationWizardSummaryTitle(const std::string& text);
  void assignInstallationWizardSummaryText(const std::string& text);
  void assignInstallationWizardSummaryORegButton(const std::string& text);
  void assignInstallationWizardSummaryBackButton(const std::string& text);
  void assignInstallationWizardSummaryCloseButton(const std::string& text);
  void assignInstallationWizardNetSetupFailedTitle(const std::string& text);
  void assignInstallationWizardNetSetupFailedText(const std::string& text);
  void assignInstallationWizardNetSetupFailedBackButton(const std::string& text);
  void assignInstallationWizardNetSetupFailedCloseButton(const std::string& text);
  void assignInstallationWizardInstallFailedTitle(const std::string& text);
  void assignInstallationWizardInstallFailedText(const std::string& text);
  void assignInstallationWizardInstallFailedBackButton(const std::string& text);
  void assignInstallationWizardInstallFailedCloseButton(const std::string& text);
  void assignInstallationWizardSoftwareSummaryTitle(const std::string& text);
  void assignInstallationWizardSoftwareSummaryText(const std::string& text);
  void assignInstallationWizardSoftwareSummaryORegButton(const std::string& text);
  void assignInstallationWizardSoftwareSummaryBackButton(const std::string& text);
  void assignInstallationWizardSoftwareSummaryCloseButton(const std::string& text);

  // A disabled, untitled copy of the button directly behind it.
  void cloneButton(plat::ui::Button& b);

};
