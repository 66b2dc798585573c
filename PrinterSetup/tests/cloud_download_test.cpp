// The cloud component's download in the web-installer build, against a loopback server and
// the disk-image stand-in as a real child, on the scaled clock.
#include <unistd.h>

#include <chrono>

#include "http_server.h"
#include "ov/download/package_transfer.h"
#include "plat/plist.h"
#include "plat/runloop.h"
#include "plat/system.h"
#include "setup_fixture.h"
#include "tar_builder.h"

using namespace std::chrono_literals;

namespace {
OVInstallItemPtr namedItem(const std::string& name, std::vector<std::string> paths) {
  auto i = std::make_shared<OVInstallItem>();
  i->setItemName(name);
  i->itemPaths() = std::move(paths);
  return i;
}
}  // namespace

// The web-installer build: the component's image comes from the map's address, its package
// lands in the download folder and in the section's own item, and the host gets that item.
TEST_F(PrinterSetupTest, DownloadedCloudComponentGoesToTheHost) {
  ovtest::HttpServer server(ovtest::HttpServer::Options{true, true});
  plat::Value map = plat::Value::dictionary();
  map.set("orvekconnect", plat::Value::string(server.url("/img/OrvekConnect.dmg")));
  server.serve("/map.plist", *plat::writePlist(map));
  server.serve("/img/OrvekConnect.dmg", ov::testing::makeTar({{"Orvek Connect.pkg", "connect-payload"}}));
  info("pathMailcast", "orvekconnect");
  info("itemNameMailcast", "OrvekConnect");
  info("DataFilePath", server.url("/map.plist"));
  info("DownloadFolder", "/Library/Caches/OrvekConnect");
  ASSERT_TRUE(plat::makeDirectories(root_ + "/usr/bin").ok());
  ASSERT_EQ(::symlink(OV_SIM_HDIUTIL_PATH, (root_ + "/usr/bin/hdiutil").c_str()), 0);
  downloadSettings().allowLoopbackHttp = true;
  ASSERT_NO_FATAL_FAILURE(load());
  host_.items = makeInstallItemList();
  for (const char* n : {"Driver", "Fax"}) host_.items->push_back(namedItem(n, {std::string("/pkgs/") + n + ".pkg"}));
  auto& s = *section_;
  s.nextFromOrvekConnect(s.orvConnectContinueButton.get());
  EXPECT_TRUE(host_.forward.empty());
  plat::RunLoop::main().runUntil([&] { return !host_.forward.empty(); }, 200s);  // scaled: 10 s
  downloadSettings().allowLoopbackHttp = false;
  ASSERT_EQ(host_.forward, (std::vector<int64_t>{5}));
  std::string local = root_ + "/Library/Caches/OrvekConnect/Orvek Connect.pkg";
  ASSERT_TRUE(host_.items);
  ASSERT_EQ(host_.items->size(), 1u);
  EXPECT_NE(host_.items, s.items);  // a list of its own, holding the section's item
  EXPECT_EQ(host_.items->at(0), s.items->at(0));
  EXPECT_EQ(host_.items->at(0)->itemPaths(), (std::vector<std::string>{local}));
  EXPECT_EQ(*plat::readFile(local), "connect-payload");
  EXPECT_FALSE(s.downloadOrvekConnectWindow->isVisible());
}

