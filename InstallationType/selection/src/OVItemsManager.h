// The package selection's controller: builds the tree of install items from the
// application's item keys, serves it to the outline view, applies the tick rules, keeps the
// running total and the free space, offers the usage panel and hands the list on.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ov/download/OVDownloader.h"
#include "ov/OVInstallItem.h"
#include "plat/object.h"
#include "plat/runloop.h"
#include "plat/ui/connections.h"
#include "plat/ui/controls.h"
#include "plat/ui/outline.h"
#include "plat/ui/web_view.h"
#include "plat/ui/window.h"

class OVPackageSelection;

class OVItemsManager : public plat::Object,
                       public plat::ui::Connectable,
                       public plat::ui::OutlineDataSource,
                       public plat::ui::OutlineDelegate,
                       public plat::ui::WebPolicyDelegate,
                       public OVDownloadClient,
                       public plat::ui::WebUIDelegate,
                       public plat::ui::WebFrameLoadDelegate,
                       public std::enable_shared_from_this<OVItemsManager> {
 public:
  OVItemsManager();  // init
  std::string className() const override { return "OVItemsManager"; }
  void describeConnections(plat::ui::Connections& c) override;
  void awakeFromWindowFile() override { awakeFromNib(); }
  void awakeFromNib();  // the build, once per load

  // The item list builder.
  const OVInstallItemListPtr& items() const { return items_; }
  bool itemOK(const std::string& maskKey) const;
  // False (and the item unfilled) when a required key is missing.
  bool dataForItem(OVInstallItem& item, int64_t index);
  void loadCombo(OVInstallItem& item, int64_t index);
  // The same, also giving the value of the highest-numbered "path%d" key read.
  void loadCombo(OVInstallItem& item, int64_t index, std::optional<std::string>& highest);
  void loadChildren(const OVInstallItemPtr& item, int64_t index);
  bool isSoftwareSupported(const std::string& limit) const;
  static std::string stringWithLocale(std::string_view text);
  static std::string localizeItemSize(std::string_view size);
  static float sizeValue(std::string_view size);  // the leading number, 0 when none
  void totalSizeAdd(bool add, const OVInstallItem& item);
  void setFreeSpace();
  void removeLastPathOfItem(size_t index);
  // Removes item 0's offered component (the entry of its highest-numbered "path%d" key)
  // when it is there, once per run.
  void removeOfferedComponent();
  const std::optional<std::string>& offeredComponent() const { return offeredComponent_; }
  const std::string& helpTextBox() const { return helpTextBox_; }
  void setHelpTextBox(std::string text);

  // The outline view.
  int numberOfChildren(plat::ui::OutlineView& view, plat::ui::OutlineItem item) override;
  plat::ui::OutlineItem child(plat::ui::OutlineView& view, int index, plat::ui::OutlineItem item) override;
  bool isItemExpandable(plat::ui::OutlineView& view, plat::ui::OutlineItem item) override;
  plat::Value objectValue(plat::ui::OutlineView& view, const plat::ui::OutlineColumn& column,
                          plat::ui::OutlineItem item) override;
  void setObjectValue(plat::ui::OutlineView& view, const plat::Value& value, const plat::ui::OutlineColumn& column,
                      plat::ui::OutlineItem item) override;
  bool shouldSelectItem(plat::ui::OutlineView& view, plat::ui::OutlineItem item) override;
  bool shouldEditColumn(plat::ui::OutlineView&, const plat::ui::OutlineColumn&, plat::ui::OutlineItem) override {
    return true;
  }
  static double splitViewConstrainMinCoordinate(double, int) { return 180; }

  // The usage panel and leaving the step.
  void offerUsagePanel(plat::ui::View& sender);
  void replyUsagePanel(plat::ui::View& sender);
  void didEndSheet(plat::ui::Window& sheet, int returnCode);
  void showMoreInfo(plat::ui::View& sender);
  void closeMoreInfo(plat::ui::View& sender);
  void preloadOffer();
  void delayedDownloader();
  void next(const OVInstallItemListPtr& list);  // the downloader's success
  void downloadDidFinish(const OVInstallItemListPtr& list) override { next(list); }

  // The web pages.
  void decidePolicyForNavigation(plat::ui::WebView& view, const plat::ui::NavigationAction& action,
                                 const plat::ui::WebRequest& request, plat::ui::WebFrame& frame,
                                 plat::ui::PolicyListener& listener) override;
  void didFinishLoad(plat::ui::WebView& view, plat::ui::WebFrame& frame) override;
  plat::ui::WebView* createWebView(plat::ui::WebView& sender, const plat::ui::WebRequest& request) override;

  // Window style.
  void doStellixImageStyle();
  static void stellixImageStyleForWindow(plat::ui::Window& window);

  // Fields.
  int32_t osMajor = 0, osMinor = 0;
  bool isBelowSnowLeopard = false, isAtLeastLion = false;
  std::shared_ptr<plat::ui::Button> installButton;
  std::shared_ptr<plat::ui::OutlineView> installItemsView;
  std::shared_ptr<plat::ui::TextField> freeSpace, itemsSpace;
  float totalSize = 0;
  int32_t bonusChildWasClicked = 0;
  std::string skipString, installString, zqvPopString;
  std::shared_ptr<plat::ui::Window> usagePanelWindow;
  bool enableUsagePanel = false;
  std::weak_ptr<OVPackageSelection> packageSelection;
  std::shared_ptr<plat::ui::Window> moreInfoWindow;
  std::shared_ptr<plat::ui::WebView> moreInfoView, UQAgentOfferView;
  std::shared_ptr<OVDownloader> downloader;
  std::shared_ptr<plat::ui::Window> downloadWindow;
  bool doDownload = false;
  bool hasZQV = false;
  std::string printerType;
  std::shared_ptr<plat::ui::Button> UsagePanelYesButton;
  std::string osSupport;
  bool isNewSoftSupported = false;

 private:
  void leave(plat::ui::View& sender);
  bool isOptionalGroup(const OVInstallItem& item) const;
  bool anyChildTicked(const OVInstallItem& group) const;
  void adjustGroupSize(OVInstallItem& child, bool add);
  void resetGroupSize(OVInstallItem& group);
  void reloadItem(plat::ui::OutlineView& view, OVInstallItem* item);
  bool hasKey(const std::string& key) const;
  // Records that item owner reads key number n; a number read by two items is a
  // configuration error.
  void claim(int64_t number, int64_t owner, const std::string& key);
  static std::string numbered(std::string_view stem, int64_t n) { return std::string(stem) + std::to_string(n); }

  OVInstallItemListPtr items_;
  std::string helpTextBox_;
  std::map<int64_t, int64_t> claims_;
  int64_t building_ = 0;  // the top-level item whose keys are read
  std::optional<std::string> offeredComponent_;
  bool offeredRemoved_ = false;
  plat::RunLoop::TimerId downloadTimer_ = 0;
};
