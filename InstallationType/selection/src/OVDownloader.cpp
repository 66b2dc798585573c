#include "OVDownloader.h"

#include "plat/log.h"

void OVDownloader::describeConnections(plat::ui::Connections& c) {
  c.action("cancelDownload:", [this](plat::ui::View& s) { cancelDownload(s); });
}

// The normal build carries no downloader; a configuration that asks for one is told so.
void OVDownloader::startWithItems(const OVInstallItemListPtr&, OVItemsManager&) {
  plat::logError("package selection: \"DataFilePath\" is set, but this installer has no package downloader");
}

void OVDownloader::cancelDownload(plat::ui::View&) {}

OV_REGISTER_CLASS(OVDownloader)
