// Shows the licence document in the chosen language, saves it, and asks for agreement
// before the wizard goes on.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "OVLicense.h"
#include "plat/object.h"
#include "plat/ui/connections.h"
#include "plat/ui/controls.h"
#include "plat/ui/text.h"
#include "plat/ui/text_view.h"
#include "plat/ui/window.h"

class LicenseController : public plat::Object,
                          public plat::ui::Connectable,
                          public std::enable_shared_from_this<LicenseController> {
 public:
  std::string className() const override { return "LicenseController"; }
  void describeConnections(plat::ui::Connections& c) override;
  void awakeFromWindowFile() override { awakeFromNib(); }
  void awakeFromNib();

  // Reads the document at path (none when it cannot be read) and shows it.
  const std::optional<std::string>& loadRTF(const std::string& path);
  void putRTF(const std::optional<std::string>& data);
  void changeLicenseLanguage(plat::ui::View& sender);
  void next(plat::ui::View& sender);
  void showLicenseWindow(plat::ui::View* sender);
  void agree(plat::ui::View& sender);
  void disagree(plat::ui::View& sender);
  void readLicense(plat::ui::View& sender);
  void stopLicenseWindow(plat::ui::View& sender);
  void saveLicense(plat::ui::View& sender);
  void doStellixImageStyle();
  static void stellixImageStyleForWindow(plat::ui::Window& window);

  // The resource folder suffix of a language tag; empty for tags without a document.
  static std::string languageSuffix(int64_t tag);

  std::optional<std::string> licenseRTF;
  plat::ui::AttributedString eulaAttribString;
  std::shared_ptr<plat::ui::TextView> licenseTextView;
  std::shared_ptr<plat::ui::Window> agreePanelWindow;
  std::shared_ptr<plat::ui::Window> mainWindow;
  std::shared_ptr<plat::ui::Button> continueButton;
  std::weak_ptr<OVLicense> ownerObject;

 private:
  void missingLicenseAlert();
  void endAgreeSheet();
  bool loading_ = false;  // inside the window file's load: alerts wait for the run loop
};
