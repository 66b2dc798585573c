// The licence window's texts, from the application's localized strings.
#pragma once

#include <memory>
#include <string>

#include "plat/object.h"
#include "plat/ui/connections.h"
#include "plat/ui/controls.h"

// Holds shared pointers to the title, text fields and buttons of the licence and agreement
// windows, next to one string per control for its key. Loading the window file drives it:
// awakeFromWindowFile hands over to awakeFromNib, and the assign methods each take the text for
// one control. Once loading is done, the controls show the application's strings.
class OVWindowControllerLA : public plat::Object, public plat::ui::Connectable {
 public:
  std::string className() const override { return "OVWindowControllerLA"; }
  void describeConnections(plat::ui::Connections& c) override;
  void awakeFromWindowFile() override { awakeFromNib(); }
  void awakeFromNib();

  void assignLicenseLicenseTitle(const std::string& text);
  void assignLicenseLicenseSaveButton(const std::string& text);
  void assignLicenseLicenseBackButton(const std::string& text);
  void assignLicenseLicenseContinueButton(const std::string& text);
  void assignLicenseAgreeWindowText1(const std::string& text);
  void assignLicenseAgreeWindowText2(const std::string& text);
  void assignLicenseAgreeWindowActionButton(const std::string& text);
  void assignLicenseAgreeWindowDisagreeButton(const std::string& text);
  void assignLicenseAgreeWindowAgreeButton(const std::string& text);

  using Field = std::shared_ptr<plat::ui::TextField>;
  using Btn = std::shared_ptr<plat::ui::Button>;
  // These pointers are null until they are given a control, so a new object has nothing to put
  // text on.
  Field LicenseLicenseTitle;
  Btn LicenseLicenseSaveButton, LicenseLicenseBackButton, LicenseLicenseContinueButton;
  Field LicenseAgreeWindowText1, LicenseAgreeWindowText2;
  Btn LicenseAgreeWindowActionButton, LicenseAgreeWindowDisagreeButton, LicenseAgreeWindowAgreeButton;

  std::string ActionButtonKey, AgreeButtonKey, BackButtonKey, ContinueButtonKey, DisagreeButtonKey, SaveButtonKey,
      AgreeWindowText1Key, AgreeWindowText2Key, LicenseTitleKey;
};
