// What the package selection asks of the web-installer's package downloader. The
// downloader copies the items, fetches their packages and, when every one is local, calls
// the manager's next() with the rewritten list.
#pragma once

#include <memory>
#include <string>

#include "ov/OVInstallItem.h"
#include "plat/object.h"
#include "plat/ui/connections.h"
#include "plat/ui/view.h"

class OVItemsManager;

class OVDownloader : public plat::Object, public plat::ui::Connectable {
 public:
  std::string className() const override { return "OVDownloader"; }
  void describeConnections(plat::ui::Connections& c) override;

  // Starts the download of items' packages; success ends in manager.next(list).
  virtual void startWithItems(const OVInstallItemListPtr& items, OVItemsManager& manager);
  // The download window's Cancel button.
  virtual void cancelDownload(plat::ui::View& sender);
};
