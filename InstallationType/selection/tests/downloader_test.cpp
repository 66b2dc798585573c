// The package downloader against a loopback server: the map, the sizes, the transfers in
// item order, the images attached by the disk-image stand-in as a real child, the packages
// copied out and the items' paths rewritten; and every way a run fails, reaching the user.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "image_server.h"
#include "plat/clock.h"
#include "plat/log.h"
#include "plat/plist.h"
#include "plat/process.h"
#include "plat/runloop.h"
#include "plat/system.h"
#include "plat/ui/application.h"
#include "plat/ui/testing.h"
#include "selection_fixture.h"
#include "tar_builder.h"

namespace ui = plat::ui;
using namespace std::chrono_literals;

namespace {

// Disk images are ustar archives.
using ov::testing::TarMember;
// Both the served images and the ones written to disk in advance go through here, so a test can
// compare a file on disk with what the server sent, byte for byte.
std::string tarImage(const std::vector<TarMember>& members) { return ov::testing::makeTar(members); }

// An image holding one flat package (a file, as a flat package is).
std::string packageImage(const std::string& pkg, const std::string& body) { return tarImage({{pkg, body}}); }

// The keys are entries of the download map. A successful run replaces them with paths of local
// packages, and a failed one leaves them as they are, which is why the tests read itemPaths()
// again at the end.
OVInstallItemPtr makeItem(bool ticked, std::vector<std::string> keys) {
  auto i = std::make_shared<OVInstallItem>();
  i->setIsItemSelected(ticked);
  i->itemPaths() = std::move(keys);
  return i;
}

}  // namespace

// Each test lays out the map and the images on server_, queues the answers to the alerts it
// expects, and then calls run(), or load() and startWithItems() when it has to act in the middle.
// Success is the host being handed the list; a failure ends the application and leaves the list
// unhanded.
class DownloaderTest : public SelectionTest {
 protected:
  void SetUp() override {
    // The base set-up comes first, because the lines below build on root_ and on the info and
    // strings helpers.
    SelectionTest::SetUp();
    ::unsetenv("OV_SIM_HDIUTIL_FAIL");
    info("DataFilePath", server_.url("/map.plist"));
    downloads_ = root_ + "/Library/Caches/OrvekDownloads";
    info("DownloadFolder", "/Library/Caches/OrvekDownloads");
    // Three tenths of a second, so that the tests with a silent or stalled server end soon. Tests
    // in which the stall alert would get in the way raise it to 30.
    info("DLTimeOut", "0.3");
    info("CancelConfirm", "Stop the download?");
    info("Yes", "Yes");
    info("No", "No");
    // Each string is its own key in angle brackets, so an alert title or a button can be named by
    // key: the retry button reads <RetryText>, the error alert <ErrorTitle>.
    for (const char* k : {"StartDownload", "Downloading", "ResumingDownload", "PrepareToInstall", "Progress",
                          "StoppedDownloadTitle", "StoppedDownloadMessage", "ErrorTitle", "ErrorMessage",
                          "RetryText", "CancelText"})
      strings(k, std::string("<") + k + ">");
    item(1, "Driver", "10.0", "driver");
    std::string tool = root_ + "/usr/bin/hdiutil";
    ASSERT_TRUE(plat::makeDirectories(root_ + "/usr/bin").ok());
    std::filesystem::create_symlink(OV_SIM_HDIUTIL_PATH, tool);
    // The test server speaks plain http on loopback.
    downloadSettings().allowLoopbackHttp = true;
  }
  // The http setting and the environment variable belong to the whole process. Left on, they would
  // change the outcome of whichever test runs next.
  void TearDown() override {
    downloadSettings().allowLoopbackHttp = false;
    ::unsetenv("OV_SIM_HDIUTIL_FAIL");
    SelectionTest::TearDown();
  }

  // A second call replaces the map served before, which the failure cases use to swap a good map
  // for a bad one.
  void map(const std::map<std::string, std::string>& entries) {
    plat::Value d = plat::Value::dictionary();
    for (const auto& [k, v] : entries) d.set(k, plat::Value::string(v));
    server_.serve("/map.plist", *plat::writePlist(d));
  }

  // Starts the run on the loaded section's downloader and pumps the loop until the host was
  // handed the list or the application ended.
  bool run(const OVInstallItemListPtr& list, plat::Duration limit = 10s) {
    // The downloader exists only after load(), and its limits have to be set before
    // startWithItems(). Alert answers must be queued before run() is called, because the alerts
    // open while the loop is pumped in here. The result is true only if the host got the list; an
    // ended application and a run out of time both give false, so tests of a failure also check
    // isTerminated() or the log.
    load();
    downloader_ = manager_->downloader;
    if (!downloader_) return false;
    downloader_->maxImageBytes = maxBytes_;
    downloader_->resumePause = 20ms;
    list_ = list;
    plat::startLogCapture();
    downloader_->startWithItems(list, manager_);
    auto& app = ui::Application::shared();
    plat::RunLoop::main().runUntil([&] { return !host_.forward.empty() || app.isTerminated(); }, limit);
    log_ = plat::stopLogCapture();
    return !host_.forward.empty();
  }

  // The requests the server saw, in order, without the reads of the map. Only lines that begin
  // with "GET /map" are dropped: size requests stay in as HEAD lines, and a redirecting map
  // address such as /m1 would stay in too.
  std::vector<std::string> gets() const {
    std::vector<std::string> out;
    for (const auto& r : server_.requests())
      if (r.rfind("GET /map", 0) != 0) out.push_back(r);
    return out;
  }
  // A missing folder counts as empty, since a run that fails before attaching an image may never
  // have made it.
  bool volumesEmpty() const {
    std::string v = root_ + "/Volumes";
    return !plat::isDirectory(v) || std::filesystem::is_empty(v);
  }
  // Looks for a part of a line, not a whole one. log_ is filled by run() alone, so a test that
  // pumps the loop itself finds nothing here.
  bool logged(const std::string& part) const {
    for (const auto& l : log_)
      if (l.find(part) != std::string::npos) return true;
    return false;
  }

  ovtest::ImageServer server_;
  std::string downloads_;
  std::shared_ptr<OVDownloader> downloader_;
  OVInstallItemListPtr list_;
  // One mebibyte, 1048576 bytes, far above the images used here. run() hands it to the downloader,
  // so a test that wants a lower limit sets it before that call.
  uint64_t maxBytes_ = uint64_t{1} << 20;
};

TEST_F(DownloaderTest, TickedEntriesInOrderBecomeLocalPackages) {
  // The unticked item's key is in the map with an address, so its absence from the requests comes
  // from the missing tick and not from a missing entry. No image is served for it.
  map({{"driver", server_.url("/img/driver.dmg")},
       {"skipped", server_.url("/img/skipped.dmg")},
       {"fax", server_.url("/img/fax.dmg")},
       {"scan", server_.url("/img/scan.dmg")}});
  server_.serve("/img/driver.dmg", packageImage("Orvek Driver.pkg", "driver-payload"));
  // Type '5' is a directory in ustar, so this package is a folder, and the whole tree has to be
  // copied. ReadMe.txt lies beside it and must not be taken for a package.
  server_.serve("/img/fax.dmg", tarImage({{"Fax.mpkg", "", '5'}, {"Fax.mpkg/Contents", "", '5'},
                                           {"Fax.mpkg/Contents/Info", "fax-payload"}, {"ReadMe.txt", "x"}}));
  // Two packages: the one last in the listing is taken.
  server_.serve("/img/scan.dmg", tarImage({{"A Scan.pkg", "older"}, {"B Scan.mpkg", "scan-payload"}}));
  auto list = makeInstallItemList();
  list->push_back(makeItem(true, {"driver"}));
  list->push_back(makeItem(false, {"skipped"}));
  list->push_back(makeItem(true, {"fax", "scan"}));
  // The child is ticked, but its key is not in the map. Were children visited, the run would fail
  // on the missing address, so success shows that only the top level of the list is fetched.
  auto child = makeItem(true, {"child-key"});
  list->at(2)->setChildren(std::make_shared<OVInstallItemList>(OVInstallItemList{child}));

  ASSERT_TRUE(run(list)) << ::testing::PrintToString(log_);
  // All sizes are asked before the first transfer, because the percentage needs the total from the
  // start. Both rounds keep the order of the list, and within an item the order of its keys.
  EXPECT_EQ(gets(), (std::vector<std::string>{"HEAD /img/driver.dmg", "HEAD /img/fax.dmg", "HEAD /img/scan.dmg",
                                              "GET /img/driver.dmg", "GET /img/fax.dmg", "GET /img/scan.dmg"}));
  ASSERT_EQ(host_.items, list);  // the caller's own list goes on
  EXPECT_EQ(list->at(0)->itemPaths(), (std::vector<std::string>{downloads_ + "/Orvek Driver.pkg"}));
  EXPECT_EQ(list->at(1)->itemPaths(), (std::vector<std::string>{"skipped"}));
  // An item with two keys ends with two paths in the same order. For the scan image the path is
  // that of B Scan.mpkg, the later of its two packages.
  EXPECT_EQ(list->at(2)->itemPaths(), (std::vector<std::string>{downloads_ + "/Fax.mpkg", downloads_ + "/B Scan.mpkg"}));
  EXPECT_EQ(child->itemPaths(), (std::vector<std::string>{"child-key"}));
  EXPECT_EQ(*plat::readFile(downloads_ + "/Orvek Driver.pkg"), "driver-payload");
  EXPECT_EQ(*plat::readFile(downloads_ + "/Fax.mpkg/Contents/Info"), "fax-payload");
  EXPECT_EQ(*plat::readFile(downloads_ + "/B Scan.mpkg"), "scan-payload");
  // The image stays in the folder after its package was copied out, so a later run can find it
  // there.
  EXPECT_TRUE(plat::pathExists(downloads_ + "/driver.dmg"));
  EXPECT_TRUE(volumesEmpty());  // every image detached
  EXPECT_EQ(downloader_->currentProgress(), 100u);
  // The state the window is left in when the host takes over: the preparing title, a bar without a
  // value, and no way to cancel any more.
  EXPECT_EQ(downloader_->downloadTitle->stringValue(), "<PrepareToInstall>");
  EXPECT_TRUE(downloader_->progressMeter->isIndeterminate());
  EXPECT_FALSE(downloader_->downloadCancelButton->isEnabled());
  EXPECT_TRUE(ui::testing::failures().empty());
}

// The map's redirects are followed hop by hop.
TEST_F(DownloaderTest, MapRedirectsAreFollowedHopByHop) {
  map({{"driver", server_.url("/img/driver.dmg")}});
  server_.serve("/img/driver.dmg", packageImage("Orvek Driver.pkg", "driver-payload"));
  // Replaces the map address from SetUp, and has to come before run(), which loads the section.
  // The chain is /m1 to /m2 to /map.plist, two hops before the map itself.
  info("DataFilePath", server_.url("/m1"));
  server_.redirect("/m1", server_.url("/m2"));
  server_.redirect("/m2", server_.url("/map.plist"));
  auto list = makeInstallItemList();
  list->push_back(makeItem(true, {"driver"}));
  ASSERT_TRUE(run(list)) << ::testing::PrintToString(log_);
  EXPECT_EQ(list->at(0)->itemPaths(), (std::vector<std::string>{downloads_ + "/Orvek Driver.pkg"}));
}

// The folder the packages land in (they are installed as root later): made so that only we
// can write in it; one of another user is refused (only root can make one here).
TEST_F(DownloaderTest, TheDownloadFolderIsOnlyOurs) {
  map({{"driver", server_.url("/img/driver.dmg")}});
  server_.serve("/img/driver.dmg", packageImage("Orvek Driver.pkg", "driver-payload"));
  auto list = makeInstallItemList();
  list->push_back(makeItem(true, {"driver"}));
  ASSERT_TRUE(run(list)) << ::testing::PrintToString(log_);
  // lstat and not stat: a link to a folder would otherwise pass for the folder.
  struct stat st {};
  ASSERT_EQ(::lstat(downloads_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // The mask 07777 takes in the setuid, setgid and sticky bits as well, so the mode must be
  // exactly 0700 and not merely closed to group and others.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

TEST_F(DownloaderTest, AnotherUsersDownloadFolderIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a folder to another user";
  ASSERT_TRUE(plat::makeDirectories(downloads_).ok());
  // The mode is the one the downloader itself would give, so the owner is the only thing left to
  // object to.
  ASSERT_EQ(::chmod(downloads_.c_str(), 0700), 0);
  ASSERT_EQ(::chown(downloads_.c_str(), 65534, 65534), 0);
  map({{"driver", server_.url("/img/driver.dmg")}});
  server_.serve("/img/driver.dmg", packageImage("Orvek Driver.pkg", "driver-payload"));
  auto list = makeInstallItemList();
  list->push_back(makeItem(true, {"driver"}));
  ui::testing::answerNextAlert("OK");
  EXPECT_FALSE(run(list, 5s));
  EXPECT_TRUE(logged("is not a folder of ours"));
  // The folder is checked before anything is asked of the server, so not even a size request goes
  // out.
  EXPECT_TRUE(gets().empty());
  EXPECT_FALSE(plat::pathExists(downloads_ + "/Orvek Driver.pkg"));
}

// A ticked item without entries (its offered component removed) has nothing to fetch, and
// the run goes past it.
TEST_F(DownloaderTest, TickedItemWithoutEntriesIsPassed) {
  map({{"driver", server_.url("/driver.dmg")}, {"fax", server_.url("/fax.dmg")}});
  server_.serve("/driver.dmg", packageImage("Driver.pkg", "d"));
  server_.serve("/fax.dmg", packageImage("Fax.pkg", "f"));
  auto list = makeInstallItemList();
  // Empty items stand both at the start and between two full ones, so both the first step of the
  // run and the step from one file to the next have to get past them.
  list->push_back(makeItem(true, {}));
  list->push_back(makeItem(true, {"driver"}));
  list->push_back(makeItem(true, {}));
  list->push_back(makeItem(true, {"fax"}));
  ASSERT_TRUE(run(list, 5s));
  EXPECT_EQ(list->at(1)->itemPaths(), (std::vector<std::string>{downloads_ + "/Driver.pkg"}));
  EXPECT_TRUE(list->at(2)->itemPaths().empty());
  EXPECT_EQ(list->at(3)->itemPaths(), (std::vector<std::string>{downloads_ + "/Fax.pkg"}));
}

TEST_F(DownloaderTest, CompleteImageOnDiskIsNotFetchedAgain) {
  std::string image = packageImage("Driver.pkg", "payload");
  map({{"driver", server_.url("/driver.dmg")}});
  server_.serve("/driver.dmg", image);
  ASSERT_TRUE(plat::makeDirectories(downloads_).ok());
  // The very bytes the server holds, so the size on disk equals the announced one. The file is
  // then used as it is: no mismatch is logged, no part file is left, and its bytes count as
  // progress, which is why the run still ends at 100.
  ASSERT_TRUE(plat::writeFileAtomic(downloads_ + "/driver.dmg", image).ok());
  auto list = makeInstallItemList();
  list->push_back(makeItem(true, {"driver"}));
  ASSERT_TRUE(run(list));
  EXPECT_EQ(list->at(0)->itemPaths(), (std::vector<std::string>{downloads_ + "/Driver.pkg"}));
  EXPECT_FALSE(logged("does not match"));
  EXPECT_FALSE(plat::pathExists(downloads_ + "/.driver.dmg.part"));
  EXPECT_EQ(downloader_->currentProgress(), 100u);
}

TEST_F(DownloaderTest, RedirectsAreFollowedFiveTimesInTheRun) {
  std::string image = packageImage("Driver.pkg", "payload");
  // One file whose address hops six times: the sixth is not followed.
  for (int i = 1; i <= 6; ++i) server_.redirect("/r" + std::to_string(i), server_.url("/r" + std::to_string(i + 1)));
  server_.serve("/r7", image);
  map({{"driver", server_.url("/r1")}});
  auto list = makeInstallItemList();
  list->push_back(makeItem(true, {"driver"}));
  ui::testing::answerNextAlert("<CancelText>");
  EXPECT_FALSE(run(list));
  EXPECT_TRUE(ui::Application::shared().isTerminated());
  EXPECT_TRUE(logged("too many redirects"));
  auto seen = gets();
  // Following /r1 to /r5 uses up the five redirects and brings the run to /r6. That address is
  // still requested once, but its answer is the sixth redirect, so /r7 is never asked for.
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "GET /r7"), 0);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "GET /r6"), 1);
  EXPECT_EQ(list->at(0)->itemPaths(), (std::vector<std::string>{"driver"}));
}

TEST_F(DownloaderTest, RedirectToAddressWithoutImageNameIsFetched) {
  // The image is stored under the last part of the address it finally came from, here
  // Driver-latest, and not under the name in the map. It has no .dmg ending, and still has to be
  // attached and searched for its package.
  server_.redirect("/pkg/driver.dmg", server_.url("/cdn/Driver-latest"));
  server_.serve("/cdn/Driver-latest", packageImage("Driver.pkg", "payload"));
  map({{"driver", server_.url("/pkg/driver.dmg")}});
  auto list = makeInstallItemList();
  list->push_back(makeItem(true, {"driver"}));
  ASSERT_TRUE(run(list));
  EXPECT_EQ(list->at(0)->itemPaths(), (std::vector<std::string>{downloads_ + "/Driver.pkg"}));
  EXPECT_TRUE(plat::pathExists(downloads_ + "/Driver-latest"));
}

TEST_F(DownloaderTest, StalledTransferResumesFromTheBytesOnDisk) {
  // The tar header takes 512 bytes, so a stop after 1024 falls 512 bytes into the payload. A
  // resume that was off by even one byte would show in the comparisons below.
  std::string image = packageImage("Driver.pkg", std::string(3000, 'p'));
  ovtest::ImageServer::Route r;
  r.body = image;
  r.stallAfter = 1024;
  server_.route("/driver.dmg", r);
  map({{"driver", server_.url("/driver.dmg")}});
  auto list = makeInstallItemList();
  list->push_back(makeItem(true, {"driver"}));
  // The stall lasts past the 0.3 seconds of DLTimeOut and brings up the alert; Retry takes up the
  // same file again.
  ui::testing::answerNextAlert("<RetryText>");
  ASSERT_TRUE(run(list)) << ::testing::PrintToString(log_);
  // The size is not asked a second time, and the second transfer starts at byte 1024, the first
  // one not yet on disk.
  EXPECT_EQ(gets(), (std::vector<std::string>{"HEAD /driver.dmg", "GET /driver.dmg", "GET /driver.dmg bytes=1024-"}));
  EXPECT_EQ(*plat::readFile(downloads_ + "/driver.dmg"), image);
  EXPECT_EQ(*plat::readFile(downloads_ + "/Driver.pkg"), std::string(3000, 'p'));
  EXPECT_EQ(downloader_->currentProgress(), 100u);
}

// Retry after a failed map read and after a failed transfer: the run ends as if nothing had
// failed, and the progress counts each byte once.
TEST_F(DownloaderTest, RetryAfterFailuresCountsEachByteOnce) {
  std::string image = packageImage("Driver.pkg", std::string(2000, 'd'));
  plat::Value d = plat::Value::dictionary();
  d.set("driver", plat::Value::string(server_.url("/driver.dmg")));
  // The route is written out in full because map() cannot make a request fail. The 1 at the end
  // makes the first request fail, like failFirst on the image's route below.
  server_.route("/map.plist", {200, *plat::writePlist(d), {}, false, {}, {}, 1});
  ovtest::ImageServer::Route r;
  r.body = image;
  r.failFirst = 1;
  server_.route("/driver.dmg", r);
  auto list = makeInstallItemList();
  list->push_back(makeItem(true, {"driver"}));
  // Queued answers are used up in order, and the map is read before any image, so the first one
  // goes to the map's alert.
  ui::testing::answerNextAlert("<RetryText>");  // the map
  ui::testing::answerNextAlert("<RetryText>");  // the transfer
  ASSERT_TRUE(run(list)) << ::testing::PrintToString(log_);
  EXPECT_EQ(list->at(0)->itemPaths(), (std::vector<std::string>{downloads_ + "/Driver.pkg"}));
  // The failed attempt and the second start must leave nothing in the count. Bytes counted twice
  // would also push the percentage above 100.
  EXPECT_EQ(downloader_->totalBytesReceived, image.size());
  EXPECT_EQ(downloader_->currentProgress(), 100u);
}

// While the cancel question is open the run stands still; No lets it go on.
TEST_F(DownloaderTest, NothingMovesBehindTheCancelQuestion) {
  // The stall question is not what this test asks about: on the virtual clock an idle loop
  // jumps to the stall timer while a loaded machine still carries the image, so it is far.
  info("DLTimeOut", "30");
  map({{"driver", server_.url("/driver.dmg")}});
  server_.serve("/driver.dmg", packageImage("Driver.pkg", "payload"));
  auto list = makeInstallItemList();
  list->push_back(makeItem(true, {"driver"}));
  // Started by hand and not through run(), which would pump the loop to the end of the transfer
  // before the cancel question could be asked.
  load();
  downloader_ = manager_->downloader;
  ASSERT_TRUE(downloader_->startWithItems(list, manager_));
  // Starts as true, so the test also fails if the question never opens and the hook never gets to
  // set it.
  bool movedBehind = true;
  auto& hooks = ui::Application::shared().hooks();
  // The hook runs once the question is open and pumps the loop in the mode a modal panel uses. Any
  // step of the download that were delivered in that mode would show up as bytes received or as a
  // list handed over. The hook found here before is kept and called at the end, so its work is not
  // lost.
  hooks.modalBegan = [&, prev = hooks.modalBegan](ui::Window& w) {
    // Time for the whole image to arrive, were anything delivered.
    plat::RunLoop::main().runFor(200ms, plat::RunMode::ModalPanel);
    movedBehind = !host_.forward.empty() || downloader_->totalBytesReceived > 0;
    if (prev) prev(w);
  };
  ui::testing::answerNextAlert("No");
  downloader_->cancelDownload(*downloader_->downloadCancelButton);
  EXPECT_FALSE(movedBehind);
  // Short runs, so the clock moves no further than the real time the image takes.
  for (int i = 0; i < 5000 && host_.forward.empty(); ++i) {
    plat::RunLoop::main().runFor(1ms);
    if (host_.forward.empty()) std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(list->at(0)->itemPaths(), (std::vector<std::string>{downloads_ + "/Driver.pkg"}));
  EXPECT_FALSE(ui::Application::shared().isTerminated());
}

// Each way a run fails: the alert the user sees, and nothing of the items lost.
struct FailureCase {
  // Picks the branch in the test body and, with its dashes replaced, names the test.
  const char* name;
  const char* alert;   // the title of the alert that reaches the user
  const char* answer;  // the button pressed
  // A part of a log line. It ties the failure to its cause, since many of the cases share one
  // alert title.
  const char* logLine;
};

class DownloaderFailureTest : public DownloaderTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(DownloaderFailureTest, ReachesTheUserAndKeepsTheItems) {
  const FailureCase& c = GetParam();
  std::string name = c.name;
  std::string image = packageImage("Driver.pkg", "payload");
  // The starting point is a run that would succeed. Each branch below then spoils one thing, so
  // whatever fails is due to that alone; a route or a map set again replaces the one given here.
  map({{"driver", server_.url("/driver.dmg")}});
  server_.serve("/driver.dmg", image);
  if (name == "not-found") server_.route("/driver.dmg", {404, "gone", {}, false, {}, {}, 0});
  // The server takes the request and stays silent, so the timeout has to end it. This is the case
  // with the stopped title and not the error one.
  if (name == "never-answers") server_.route("/driver.dmg", {200, "", {}, true, {}, {}, 0});
  // 8192 bytes against a limit of 4096. maxBytes_ must be set here, before run() copies it to the
  // downloader.
  if (name == "over-limit") {
    maxBytes_ = 4096;
    server_.serve("/driver.dmg", std::string(8192, 'x'));
  }
  // The server announces 100 bytes more than it sends, so a transfer that ends early must count as
  // failed and not as a shorter file.
  if (name == "shorter-than-announced") server_.route("/driver.dmg", {200, image, {}, false, {}, image.size() + 100, 0});
  if (name == "malformed-map") server_.serve("/map.plist", "<plist><dict><key>driver</key>");
  if (name == "map-not-dictionary") server_.serve("/map.plist", *plat::writePlist(plat::Value::string("x")));
  if (name == "missing-key") map({{"other", server_.url("/driver.dmg")}});
  if (name == "unfetched-scheme") map({{"driver", "ftp://127.0.0.1/driver.dmg"}});
  if (name == "attach-fails") ::setenv("OV_SIM_HDIUTIL_FAIL", "attach", 1);
  if (name == "no-package") server_.serve("/driver.dmg", tarImage({{"ReadMe.txt", "x"}}));
  // The last part of the address begins with a dot, and such a name is not accepted for a file in
  // the download folder.
  if (name == "unusable-name") map({{"driver", server_.url("/.hidden")}});
  if (name == "map-redirect-hop-refused") {
    // Every hop is checked, not only the first and the last address.
    info("DataFilePath", server_.url("/m1"));
    // The first hop is allowed and the second is not, so the refusal has to come from a check made
    // in the middle of the chain.
    server_.redirect("/m1", server_.url("/m2"));
    server_.redirect("/m2", "ftp://127.0.0.1:1/map.plist");
  }
  if (name == "folder-others-may-write") {
    ASSERT_TRUE(plat::makeDirectories(downloads_).ok());
    // Set with chmod after the folder is made, so the process's umask cannot take the write bits
    // away again.
    ASSERT_EQ(::chmod(downloads_.c_str(), 0777), 0);
  }
  // The target is an ordinary folder of our own. Only the link in its place is the reason to
  // refuse, for a link could be pointed elsewhere later.
  if (name == "folder-is-a-link") {
    ASSERT_TRUE(plat::makeDirectories(root_ + "/elsewhere").ok());
    ASSERT_TRUE(plat::makeDirectories(root_ + "/Library/Caches").ok());
    std::filesystem::create_symlink(root_ + "/elsewhere", downloads_);
  }

  auto list = makeInstallItemList();
  list->push_back(makeItem(true, {"driver"}));
  ui::testing::answerNextAlert(c.answer);
  auto start = plat::now();
  EXPECT_FALSE(run(list, 5s));
  // run() would also return false after its 5 seconds. Staying under 3 shows that the failure
  // ended the run and not the limit.
  EXPECT_LT(plat::now() - start, plat::Duration(3s));
  EXPECT_TRUE(ui::Application::shared().isTerminated());
  // The host must not see a list whose entries are still map keys, since it would take them for
  // package paths.
  EXPECT_EQ(host_.items, nullptr);
  EXPECT_EQ(list->at(0)->itemPaths(), (std::vector<std::string>{"driver"}));
  EXPECT_TRUE(logged(c.logLine)) << ::testing::PrintToString(log_);
  // Matters most for the image without a package: it was attached before the failure, and has to
  // be detached on that way out too.
  EXPECT_TRUE(volumesEmpty());
  EXPECT_TRUE(ui::testing::failures().empty());
  // Exactly one alert, with the expected title. A second one, raised by a later step of a run that
  // has already failed, would make the lists differ.
  std::vector<std::string> alerts;
  for (const auto& e : ui::Application::shared().trace())
    if (e.kind == ui::TraceKind::ModalBegan) alerts.push_back(e.window);
  EXPECT_EQ(alerts, (std::vector<std::string>{c.alert}));
}

// The answers also show which failures offer a choice. A bad entry in the map and an unfit
// download folder are answered with OK; the rest are answered with the cancel button of an alert
// that also offers a retry. The alerts about a bad entry begin with the key of the item.
INSTANTIATE_TEST_SUITE_P(
    Table, DownloaderFailureTest,
    ::testing::Values(
        FailureCase{"not-found", "<ErrorTitle>", "<CancelText>", "answered 404"},
        FailureCase{"never-answers", "<StoppedDownloadTitle>", "<CancelText>", "timed out"},
        FailureCase{"over-limit", "<ErrorTitle>", "<CancelText>", "larger than 4096"},
        FailureCase{"shorter-than-announced", "<ErrorTitle>", "<CancelText>", "bytes remaining"},
        FailureCase{"malformed-map", "<ErrorTitle>", "<CancelText>", "download map"},
        FailureCase{"map-not-dictionary", "<ErrorTitle>", "<CancelText>", "not a dictionary"},
        FailureCase{"missing-key", "driver\nInvalid key or null path", "OK", "no address in the download map"},
        FailureCase{"unfetched-scheme", "driver\nInvalid key or null path", "OK", "is not an https address"},
        FailureCase{"attach-fails", "<ErrorTitle>", "<CancelText>", "attaching"},
        FailureCase{"no-package", "<ErrorTitle>", "<CancelText>", "holds no package"},
        FailureCase{"unusable-name", "<ErrorTitle>", "<CancelText>", "no usable file name"},
        FailureCase{"folder-is-a-link", "<ErrorTitle>", "OK", "is not a folder of ours"},
        FailureCase{"folder-others-may-write", "<ErrorTitle>", "OK", "others may write in it"},
        FailureCase{"map-redirect-hop-refused", "<ErrorTitle>", "<CancelText>", "ftp://127.0.0.1:1/map.plist\" refused"}),
    [](const ::testing::TestParamInfo<FailureCase>& i) {
      // Test names may hold only letters, digits and underscores, so not-found becomes not_found.
      // The case itself keeps its dashes, because the test body compares against them.
      std::string n = i.param.name;
      for (auto& ch : n)
        if (ch == '-') ch = '_';
      return n;
    });

TEST_F(DownloaderTest, CancelAsksFirstAndKeepsThePartialFile) {
  ovtest::ImageServer::Route r;
  r.body = packageImage("Driver.pkg", std::string(3000, 'p'));
  r.stallAfter = 1024;
  server_.route("/driver.dmg", r);
  map({{"driver", server_.url("/driver.dmg")}});
  // Far longer than the test takes, so the stall alert cannot open and use up an answer meant for
  // the cancel question.
  info("DLTimeOut", "30");
  auto list = makeInstallItemList();
  list->push_back(makeItem(true, {"driver"}));
  load();
  downloader_ = manager_->downloader;
  ASSERT_TRUE(downloader_->startWithItems(list, manager_));
  // The server stops after 1024 bytes, so the count stays at exactly that number and the content
  // of the partial file is known.
  plat::RunLoop::main().runUntil([&] { return downloader_->totalBytesReceived >= 1024; }, 5s);
  ASSERT_EQ(downloader_->totalBytesReceived, 1024u);
  // No must leave the run as it was, which the second cancelDownload() relies on: it has to find a
  // run that can still be cancelled.
  ui::testing::answerNextAlert("No");
  downloader_->cancelDownload(*downloader_->downloadCancelButton);
  EXPECT_FALSE(ui::Application::shared().isTerminated());
  ui::testing::answerNextAlert("Yes");
  downloader_->cancelDownload(*downloader_->downloadCancelButton);
  EXPECT_TRUE(ui::Application::shared().isTerminated());
  // An unfinished transfer lives under a hidden name ending in .part. The name driver.dmg is
  // therefore not taken by half a file, and the bytes stay for a later resume.
  EXPECT_EQ(*plat::readFile(downloads_ + "/.driver.dmg.part"), r.body.substr(0, 1024));
  EXPECT_EQ(list->at(0)->itemPaths(), (std::vector<std::string>{"driver"}));
}

TEST(DownloaderRedirects, NeverFromHttpsToHttp) {
  struct Case {
    const char* from;
    const char* to;
    bool allowed;
  };
  // The target decides: each https target here passes, even from an http page, and each other one
  // is refused, including a step from http to http on another host. An empty target, as from a
  // redirect without an address, is refused as well.
  for (const Case& c : {Case{"https://a.example/x.dmg", "https://b.example/x.dmg", true},
                        Case{"https://a.example/x.dmg", "http://a.example/x.dmg", false},
                        Case{"http://a.example/x.dmg", "https://a.example/x.dmg", true},
                        Case{"http://a.example/x.dmg", "http://b.example/x.dmg", false},
                        Case{"http://a.example/x.dmg", "file:///etc/passwd", false},
                        Case{"https://a.example/x.dmg", "ftp://a.example/x.dmg", false},
                        Case{"https://a.example/x.dmg", "", false}})
    EXPECT_EQ(isAllowedRedirect(c.from, c.to), c.allowed) << c.from << " -> " << c.to;
}

// The stand-in disk-image tool by itself: what it refuses to unpack.
struct ImageCase {
  const char* name;
  // Members are unpacked in this order, which matters for the case where a link comes first and a
  // later member is written through it.
  std::vector<TarMember> members;
  bool attaches;
};

class DiskImageToolTest : public ::testing::TestWithParam<ImageCase> {};

TEST_P(DiskImageToolTest, UnpacksOnlyPlainMembersBelowTheVolume) {
  auto dir = plat::makeTempDirectory("hdiutil-test");
  ASSERT_TRUE(dir.ok());
  std::string image = *dir + "/Test.dmg";
  ASSERT_TRUE(plat::writeFileAtomic(image, tarImage(GetParam().members)).ok());
  // The tool runs as a child with the temporary folder as its system root, so /Volumes/Test means
  // the folder Volumes/Test below it.
  plat::LaunchSpec spec{OV_SIM_HDIUTIL_PATH, {"attach", image, "-nobrowse"}, {{"OV_SYSTEM_ROOT", *dir}}, {}, {}};
  auto out = plat::runAndWait(spec, 10s);
  // Only says that the child ran to its end. Whether the tool accepted the image is in the exit
  // status, checked next.
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out->status.success(), GetParam().attaches) << out->err;
  // Each bad member aims at this spot. From Volumes/Test, ../../escaped climbs two levels to the
  // root folder; the link d points to the same place, so d/escaped would land there too.
  EXPECT_FALSE(plat::pathExists(*dir + "/escaped"));
  if (GetParam().attaches) {
    // The tool prints the mount point after a tab and without the root folder in front, though on
    // disk the volume lies below it. The name Test comes from Test.dmg.
    EXPECT_NE(out->out.find("\t/Volumes/Test\n"), std::string::npos) << out->out;
    EXPECT_TRUE(plat::pathExists(*dir + "/Volumes/Test/Driver.pkg"));
    // Program and environment stay as they were, so the detach works below the same root as the
    // attach.
    spec.args = {"detach", "/Volumes/Test"};
    auto d = plat::runAndWait(spec, 10s);
    ASSERT_TRUE(d.ok());
    EXPECT_TRUE(d->status.success());
  } else {
    // A good Driver.pkg precedes the bad member in two of the cases. A refusal must take back what
    // was already unpacked, or never begin, so that no half-filled volume is left.
    EXPECT_TRUE(!plat::pathExists(*dir + "/Volumes/Test"));
  }
  // By now the volume is detached or was never made, so the refusal cannot come from a mount point
  // in use; the missing -nobrowse is what differs from the call above.
  spec.args = {"attach", image};  // a browsable attach is refused
  EXPECT_FALSE(plat::runAndWait(spec, 10s)->status.success());
  (void)plat::removeTree(*dir);
}

// Type '2' is a symbolic link in ustar, and the second field is then its target and not a body.
// The link cases cover both a package that is itself a link and a link used as a way out for the
// next member.
INSTANTIATE_TEST_SUITE_P(
    Table, DiskImageToolTest,
    ::testing::Values(ImageCase{"plain", {{"Driver.pkg", "x"}}, true},
                      ImageCase{"absolute", {{"Driver.pkg", "x"}, {"/escaped", "x"}}, false},
                      ImageCase{"dotdot", {{"Driver.pkg", "x"}, {"../../escaped", "x"}}, false},
                      ImageCase{"symlink", {{"Driver.pkg", "/etc/passwd", '2'}}, false},
                      ImageCase{"link-then-write", {{"d", "../..", '2'}, {"d/escaped", "x"}}, false}),
    [](const ::testing::TestParamInfo<ImageCase>& i) {
      std::string n = i.param.name;
      for (auto& ch : n)
        if (ch == '-') ch = '_';
      return n;
    });

// Only https is fetched; plain http only from loopback and only when the setting allows it.
TEST(DownloaderAddresses, HttpsOrLoopbackWhenAllowed) {
  struct Case {
    const char* url;
    bool plain;    // allowed without the setting
    bool allowed;  // allowed with it
  };
  for (const Case& c : {Case{"https://dl.example/x.dmg", true, true}, Case{"http://dl.example/x.dmg", false, false},
                        Case{"http://127.0.0.1:8080/x.dmg", false, true}, Case{"http://127.9.0.1/x.dmg", false, true},
                        Case{"http://localhost/x.dmg", false, true}, Case{"http://[::1]:81/x.dmg", false, true},
                        Case{"http://127.0.0.1@dl.example/x.dmg", false, false},
                        Case{"http://dl.example/127.0.0.1/x.dmg", false, false},
                        Case{"http://128.0.0.1/x.dmg", false, false}, Case{"ftp://127.0.0.1/x.dmg", false, false},
                        Case{"https://", false, false}}) {
    // Set anew for both checks in each turn, since the setting is shared and the turn before left
    // it on.
    downloadSettings().allowLoopbackHttp = false;
    EXPECT_EQ(isPackageUrl(c.url), c.plain) << c.url;
    downloadSettings().allowLoopbackHttp = true;
    EXPECT_EQ(isPackageUrl(c.url), c.allowed) << c.url;
  }
  // Off again for the tests that follow, and for the redirect below, which is to be judged without
  // the setting.
  downloadSettings().allowLoopbackHttp = false;
  EXPECT_FALSE(isAllowedRedirect("https://dl.example/x.dmg", "http://127.0.0.1/x.dmg"));
}

TEST_F(DownloaderTest, PlainHttpMapIsRefusedWithoutTheSetting) {
  map({{"driver", server_.url("/driver.dmg")}});
  server_.serve("/driver.dmg", packageImage("Driver.pkg", "payload"));
  // SetUp turned this on, so it is turned off here before the run; the server's address is plain
  // http on loopback.
  downloadSettings().allowLoopbackHttp = false;
  auto list = makeInstallItemList();
  list->push_back(makeItem(true, {"driver"}));
  ui::testing::answerNextAlert("<CancelText>");
  EXPECT_FALSE(run(list, 5s));
  EXPECT_TRUE(logged("is not an https URL"));
  // Looks at requests() and not gets(), which would hide a read of the map. The address is refused
  // before any connection is made.
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_EQ(list->at(0)->itemPaths(), (std::vector<std::string>{"driver"}));
}

// Six files each redirected once: the limit counts over the run, so the sixth is not followed.
TEST_F(DownloaderTest, RedirectLimitCountsOverTheWholeRun) {
  std::map<std::string, std::string> entries;
  auto list = makeInstallItemList();
  for (int i = 1; i <= 6; ++i) {
    std::string n = std::to_string(i);
    // The address in the map and the one holding the image differ, so the requests show for each
    // file whether its redirect was followed.
    server_.redirect("/r/f" + n + ".dmg", server_.url("/img/f" + n + ".dmg"));
    server_.serve("/img/f" + n + ".dmg", packageImage("P" + n + ".pkg", "payload" + n));
    entries["k" + n] = server_.url("/r/f" + n + ".dmg");
    list->push_back(makeItem(true, {"k" + n}));
  }
  map(entries);
  ui::testing::answerNextAlert("<CancelText>");
  EXPECT_FALSE(run(list));
  EXPECT_TRUE(logged("too many redirects"));
  auto seen = gets();
  // Files 1 to 5 each use one redirect and arrive. The sixth file is asked for at its first
  // address, and the redirect it gets there is one too many.
  for (int i = 1; i <= 5; ++i)
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "GET /img/f" + std::to_string(i) + ".dmg"), 1) << i;
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "GET /r/f6.dmg"), 1);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "GET /img/f6.dmg"), 0);
  // The refused redirect is counted as well, which makes 6 and not 5. The transfers alone account
  // for that number, so the redirects met by size requests are not part of it.
  EXPECT_EQ(downloader_->totalRedirects, 6);
}

// A size request without a reply: later sizes are not asked, the run goes on, and the
// percentage passes 100.
TEST_F(DownloaderTest, SizeRequestWithoutReplySkipsTheRestOfTheSizes) {
  std::string one = packageImage("One.pkg", std::string(1000, '1'));
  std::string two = packageImage("Two.pkg", std::string(1000, '2'));
  std::string three = packageImage("Three.pkg", std::string(1000, '3'));
  server_.serve("/one.dmg", one);
  server_.route("/two.dmg", {200, "", {}, true, {}, {}, 0});  // the size request hangs
  server_.serve("/three.dmg", three);
  map({{"one", server_.url("/one.dmg")}, {"two", server_.url("/two.dmg")}, {"three", server_.url("/three.dmg")}});
  auto list = makeInstallItemList();
  for (const char* k : {"one", "two", "three"}) list->push_back(makeItem(true, {k}));
  // Driven by hand, because the second file's route has to change between the size requests and
  // the transfers, and run() leaves no gap there.
  load();
  downloader_ = manager_->downloader;
  downloader_->resumePause = 20ms;
  EXPECT_TRUE(downloader_->startWithItems(list, manager_));
  // startWithItems() returns with the sizes already asked. The first is known, the second timed
  // out and the third was not asked, so the total is that of one image.
  EXPECT_EQ(downloader_->totalExpectedSize, one.size());
  // The size requests are over when the run has started: the second file is there for its
  // transfer, which comes after the first file's.
  server_.serve("/two.dmg", two);
  plat::RunLoop::main().runUntil([&] { return !host_.forward.empty() || ui::Application::shared().isTerminated(); },
                                 10s);
  ASSERT_FALSE(host_.forward.empty());
  auto seen = gets();
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "HEAD /three.dmg"), 0);
  // Every byte is counted, whether its size was known or not. Three images of equal size against a
  // total of one come to about 300 percent.
  EXPECT_EQ(downloader_->totalBytesReceived, one.size() + two.size() + three.size());
  // The progress was last shown before the bar went indeterminate.
  EXPECT_GT(downloader_->currentProgress(), 100u);
  EXPECT_EQ(list->at(1)->itemPaths(), (std::vector<std::string>{downloads_ + "/Two.pkg"}));
}

// The title and percentage lines through a run whose image is already on disk.
TEST_F(DownloaderTest, TitleAndProgressLinesOfAResumedFile) {
  std::string image = packageImage("Driver.pkg", "payload");
  map({{"driver", server_.url("/driver.dmg")}});
  server_.serve("/driver.dmg", image);
  ASSERT_TRUE(plat::makeDirectories(downloads_).ok());
  ASSERT_TRUE(plat::writeFileAtomic(downloads_ + "/driver.dmg", image).ok());
  load();
  downloader_ = manager_->downloader;
  EXPECT_EQ(downloader_->downloadTitle->stringValue(), "<StartDownload>");
  // The number is padded to two places after a single space, so 0 is shown with two spaces before
  // it and 100 with one.
  EXPECT_EQ(downloader_->progressText(), "<Progress>  0%");
  std::vector<std::pair<std::string, std::string>> shown;
  // Looks at both lines every 2 milliseconds and notes them only when they change, so the list
  // holds the states in order without repeats. The two are read together, as a pair that was on
  // the screen at the same time.
  auto watch = plat::RunLoop::main().addTimer(
      2ms,
      [&] {
        std::pair<std::string, std::string> now{downloader_->downloadTitle->stringValue(), downloader_->progressText()};
        if (shown.empty() || shown.back() != now) shown.push_back(now);
      },
      2ms);
  // Long enough for the 2 millisecond timer to see the resuming title many times; with a very
  // short pause it could be missed.
  downloader_->resumePause = 100ms;
  auto list = makeInstallItemList();
  list->push_back(makeItem(true, {"driver"}));
  downloader_->startWithItems(list, manager_);
  plat::RunLoop::main().runUntil([&] { return !host_.forward.empty(); }, 10s);
  // The timer's function refers to locals of this test and has to be gone before they are.
  plat::RunLoop::main().cancelTimer(watch);
  // The file is complete on disk, so the percentage is already at 100 while the title still says
  // that the download is being resumed.
  EXPECT_NE(std::find(shown.begin(), shown.end(), std::make_pair(std::string("<ResumingDownload>"),
                                                                 std::string("<Progress> 100%"))),
            shown.end())
      << ::testing::PrintToString(shown);
  EXPECT_EQ(downloader_->downloadTitle->stringValue(), "<PrepareToInstall>");
  EXPECT_EQ(downloader_->progressText(), "");
  EXPECT_FALSE(downloader_->downloadCancelButton->isEnabled());
}

// A cancel confirmed while the title says the file is already there ends the run there.
TEST_F(DownloaderTest, CancelDuringTheResumePauseEndsTheRun) {
  std::string image = packageImage("Driver.pkg", "payload");
  map({{"driver", server_.url("/driver.dmg")}});
  server_.serve("/driver.dmg", image);
  ASSERT_TRUE(plat::makeDirectories(downloads_).ok());
  ASSERT_TRUE(plat::writeFileAtomic(downloads_ + "/driver.dmg", image).ok());
  load();
  downloader_ = manager_->downloader;
  // Leaves room for the timer to notice the title and cancel before the pause is over.
  downloader_->resumePause = 200ms;
  bool asked = false;
  auto watch = plat::RunLoop::main().addTimer(
      2ms,
      [&] {
        // Acts once, in the first tick that sees the resuming title. The flag is set before
        // cancelDownload(), since the question may pump the loop and let this timer fire again
        // inside it.
        if (asked || downloader_->downloadTitle->stringValue() != "<ResumingDownload>") return;
        asked = true;
        ui::testing::answerNextAlert("Yes");
        downloader_->cancelDownload(*downloader_->downloadCancelButton);
      },
      2ms);
  auto list = makeInstallItemList();
  list->push_back(makeItem(true, {"driver"}));
  downloader_->startWithItems(list, manager_);
  plat::RunLoop::main().runUntil([&] { return !host_.forward.empty() || ui::Application::shared().isTerminated(); },
                                 10s);
  // Longer than the pause of 200 milliseconds. If the end of the pause were still to come after
  // the cancel, it would come now and show in the checks below.
  plat::RunLoop::main().runFor(300ms);
  plat::RunLoop::main().cancelTimer(watch);
  EXPECT_TRUE(asked);
  EXPECT_TRUE(ui::Application::shared().isTerminated());
  EXPECT_TRUE(host_.forward.empty());
  EXPECT_NE(downloader_->downloadTitle->stringValue(), "<PrepareToInstall>");
  EXPECT_EQ(list->at(0)->itemPaths(), (std::vector<std::string>{"driver"}));
  // The image was complete, so one more step would have attached it and copied the package out.
  EXPECT_FALSE(plat::pathExists(downloads_ + "/Driver.pkg"));
}

// "DLTimeOut" absent or unusable: 15 seconds.
class DownloaderTimeOutTest : public DownloaderTest, public ::testing::WithParamInterface<std::pair<const char*, float>> {};

TEST_P(DownloaderTimeOutTest, DefaultIsFifteenSeconds) {
  const auto& [value, expected] = GetParam();
  // An empty value in the table stands for a key that is removed, not for one set to an empty
  // text. SetUp gave the key a value, so it has to be taken away.
  if (*value) info("DLTimeOut", value);
  else noInfo("DLTimeOut");
  load();
  // The timeout is read when the section is loaded, so no run has to be started to see it.
  EXPECT_FLOAT_EQ(manager_->downloader->timeOut, expected);
}

// Zero, a negative number and a word fall back to 15 like the absent key. The last row shows that
// a usable value is kept with its fraction.
INSTANTIATE_TEST_SUITE_P(Table, DownloaderTimeOutTest,
                         ::testing::Values(std::make_pair("", 15.0f), std::make_pair("0", 15.0f),
                                           std::make_pair("-3", 15.0f), std::make_pair("soon", 15.0f),
                                           std::make_pair("2.5", 2.5f)));

// A server that ignores the range request sends the whole file again: it is written from
// the start and each byte counted once.
TEST_F(DownloaderTest, ResumeIgnoredByTheServerStartsTheFileOver) {
  // Only the image comes from this server; the map is still read from server_. The requests for
  // the image are therefore in plain.methods() and not in gets().
  ovtest::HttpServer plain(ovtest::HttpServer::Options{true, false});
  std::string image = packageImage("Driver.pkg", std::string(3000, 'p'));
  ovtest::HttpServer::Route r;
  r.body = image;
  r.stallAfter = 1024;
  plain.route("/driver.dmg", r);
  map({{"driver", plain.url("/driver.dmg")}});
  auto list = makeInstallItemList();
  list->push_back(makeItem(true, {"driver"}));
  ui::testing::answerNextAlert("<RetryText>");
  ASSERT_TRUE(run(list)) << ::testing::PrintToString(log_);
  // The second transfer asks for the same file again, and the size request is not repeated.
  EXPECT_EQ(plain.methods(), (std::vector<std::string>{"HEAD /driver.dmg", "GET /driver.dmg", "GET /driver.dmg"}));
  EXPECT_EQ(*plat::readFile(downloads_ + "/driver.dmg"), image);
  // The 1024 bytes from before the stall are taken out of the count when the file starts over.
  // Kept in, they would make the total 1024 too large and the percentage more than 100.
  EXPECT_EQ(downloader_->totalBytesReceived, image.size());
  EXPECT_EQ(downloader_->currentProgress(), 100u);
}

// Two entries landing on one file name fail with an error naming both; nothing is replaced.
struct SameNameCase {
  const char* name;
  const char* alert;
  const char* logLine;
};

class DownloaderSameNameTest : public DownloaderTest, public ::testing::WithParamInterface<SameNameCase> {};

TEST_P(DownloaderSameNameTest, FailsNamingBoth) {
  const SameNameCase& c = GetParam();
  std::string n = c.name;
  if (n == "same_image_name") {
    // No image is served here: the clash is in the addresses, whose last parts are both x.dmg.
    map({{"driver", server_.url("/a/x.dmg")}, {"fax", server_.url("/b/x.dmg")}});
  } else {
    // Here the image names differ and only the packages inside are called the same, so the clash
    // cannot be seen before the images are opened.
    map({{"driver", server_.url("/a/driver.dmg")}, {"fax", server_.url("/b/fax.dmg")}});
    server_.serve("/a/driver.dmg", packageImage("Orvek.pkg", "driver"));
    server_.serve("/b/fax.dmg", packageImage("Orvek.pkg", "fax"));
  }
  auto list = makeInstallItemList();
  list->push_back(makeItem(true, {"driver"}));
  list->push_back(makeItem(true, {"fax"}));
  ui::testing::answerNextAlert("OK");
  EXPECT_FALSE(run(list));
  EXPECT_TRUE(ui::Application::shared().isTerminated());
  EXPECT_TRUE(logged(c.logLine)) << ::testing::PrintToString(log_);
  std::vector<std::string> alerts;
  for (const auto& e : ui::Application::shared().trace())
    if (e.kind == ui::TraceKind::ModalBegan) alerts.push_back(e.window);
  EXPECT_EQ(alerts, (std::vector<std::string>{c.alert}));
  // The first item keeps its key too, although only the second brought the clash. Paths are not
  // changed for part of a list when the run fails.
  EXPECT_EQ(list->at(0)->itemPaths(), (std::vector<std::string>{"driver"}));
  EXPECT_EQ(list->at(1)->itemPaths(), (std::vector<std::string>{"fax"}));
}

// The clash of image names is reported with both keys and the file name in the alert itself; the
// clash of packages has the general error title, and its cause is in the log. The case names
// already use underscores, so they serve as test names unchanged.
INSTANTIATE_TEST_SUITE_P(
    Table, DownloaderSameNameTest,
    ::testing::Values(SameNameCase{"same_image_name", "driver and fax\nSame file name x.dmg", "both name the file"},
                      SameNameCase{"same_package_name", "<ErrorTitle>", "hold the same package"}),
    [](const ::testing::TestParamInfo<SameNameCase>& i) { return std::string(i.param.name); });
