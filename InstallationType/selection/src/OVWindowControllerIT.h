// The package selection's window texts, from the application's localized strings.
#pragma once

#include <memory>
#include <string>

#include "plat/object.h"
#include "plat/ui/connections.h"
#include "plat/ui/controls.h"
#include "plat/ui/window.h"

// Connects the package selection's windows to their localized texts: the controller holds the text
// field, the buttons, the more-info window and one string key for each, and describeConnections is
// the hook through which the window file's connections are described. Waking from the window file
// goes straight on to awakeFromNib. Each assign method takes the finished text for one control, so
// the text is passed in and not looked up by the caller's control.
class OVWindowControllerIT : public plat::Object, public plat::ui::Connectable {
 public:
  std::string className() const override { return "OVWindowControllerIT"; }
  void describeConnections(plat::ui::Connections& c) override;
  void awakeFromWindowFile() override { awakeFromNib(); }
  void awakeFromNib();

  void assignInstallationTypeInstallationType2Title(const std::string& text);
  void assignInstallationTypeInstallationType2BackButton(const std::string& text);
  void assignInstallationTypeInstallationType2InstallButton(const std::string& text);
  void assignInstallationTypeUsagePanelMoreInfoButton(const std::string& text);
  void assignInstallationTypeUsagePanelNoButton(const std::string& text);
  void assignInstallationTypeUsagePanelYesButton(const std::string& text);
  void assignInstallationTypeMoreInfoWindowName(const std::string& text);
  void assignInstallationTypeMoreInfoCloseButton(const std::string& text);
  void assignInstallationTypeDownloadingCancelButton(const std::string& text);

  using Btn = std::shared_ptr<plat::ui::Button>;
  // The controls are shared pointers that start out null, so nothing may go through them before
  // they have been connected.
  std::shared_ptr<plat::ui::TextField> InstallationTypeInstallationType2Title;
  Btn InstallationTypeInstallationType2BackButton, InstallationTypeInstallationType2InstallButton,
      InstallationTypeUsagePanelMoreInfoButton, InstallationTypeUsagePanelNoButton, InstallationTypeUsagePanelYesButton;
  std::shared_ptr<plat::ui::Window> InstallationTypeMoreInfoWindowName;
  Btn InstallationTypeMoreInfoCloseButton, InstallationTypeDownloadingCancelButton;

  std::string TypeTitleKey, BackButtonKey, InstallButtonKey, MoreInfoButtonKey, NoButtonKey, YesButtonKey,
      MoreInfoTitleKey, CloseButtonKey, CancelButtonKey;
};
