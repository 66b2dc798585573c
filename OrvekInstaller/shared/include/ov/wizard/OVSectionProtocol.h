// The contract between the installer host and its section bundles. Each section bundle
// holds one class named like the bundle and its window file; that class implements
// OVSectionProtocol. The host implements OVHostApp, which is what sections call back.
#pragma once

#include <memory>
#include <string>

#include "ov/OVInstallItem.h"
#include "plat/api.h"
#include "plat/ui/view.h"
#include "plat/ui/window.h"

class OVHostApp;

class PLAT_API OVSectionProtocol {
 public:
  virtual ~OVSectionProtocol();
  // The step's window, an outlet of the section's window file.
  virtual std::shared_ptr<plat::ui::Window> mainWindow() = 0;
  // Last step of a load: keep the host (it outlives every section).
  virtual void setHostApp(OVHostApp* host) = 0;
  // Installation section: start installing and return while it runs; at the end call
  // sectionForward with a sender of tag 3.
  virtual void startInstall() {}
  // Printer setup: the cloud component is installed and its application exists.
  virtual void startMailcastConfiguration() {}
  // Printer setup: the user declined to repeat the cloud component's installation.
  virtual void cancelFromOrvekConnect(OVHostApp* host) {}
};

class PLAT_API OVHostApp {
 public:
  virtual ~OVHostApp();
  // The step switch: the sender's tag names the next step, its window gives the origin.
  virtual void sectionForward(plat::ui::View& sender) = 0;
  virtual void sectionBack(plat::ui::View& sender) = 0;
  // The host's list itself (callers may edit it in place).
  virtual OVInstallItemListPtr installItems() = 0;
  virtual void setInstallItems(OVInstallItemListPtr items) = 0;
  virtual bool isInvite() const = 0;
  virtual void setIsInvite(bool invite) = 0;
  virtual void setOrvekQExist(bool exists) = 0;
  virtual void setSerialNumber(std::string serial) = 0;
  virtual void setTncUrl(std::string url) = 0;
  virtual void setShowTnC(bool show) = 0;
  virtual void setDeleteTempFolder(bool remove) = 0;
};
