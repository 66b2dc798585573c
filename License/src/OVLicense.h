// The licence section: the object the host creates, owner of the window file.
#pragma once

#include <memory>
#include <string>

#include "ov/wizard/OVSectionProtocol.h"
#include "plat/object.h"
#include "plat/ui/connections.h"
#include "plat/ui/view.h"
#include "plat/ui/window.h"

// Keeps the agreement for the whole section: LicenseController reads and sets it through its weak
// ownerObject, so the answer lasts as long as this object and is not stored anywhere else.
class OVLicense : public plat::Object, public plat::ui::Connectable, public OVSectionProtocol {
 public:
  std::string className() const override { return "OVLicense"; }
  void describeConnections(plat::ui::Connections& c) override;

  std::shared_ptr<plat::ui::Window> mainWindow() override { return mainWindow_; }
  // The connected view wins; without one the main window's own content view is used, and with
  // neither the result is null.
  std::shared_ptr<plat::ui::View> contentView() const {
    return contentView_ ? contentView_ : mainWindow_ ? mainWindow_->contentViewPtr() : nullptr;
  }
  // The pointer is borrowed, not owned, and null until the host sets it.
  void setHostApp(OVHostApp* host) override { hostApp_ = host; }
  OVHostApp* hostApp() const { return hostApp_; }

  void next(plat::ui::View& sender);
  void goBack(plat::ui::View& sender);
  bool licenseAgreed() const { return licenseAgreed_; }
  void setLicenseAgreed(bool on) { licenseAgreed_ = on; }

 private:
  std::shared_ptr<plat::ui::Window> mainWindow_;
  std::shared_ptr<plat::ui::View> contentView_;
  OVHostApp* hostApp_ = nullptr;  // outlives every section
  bool licenseAgreed_ = false;
};
