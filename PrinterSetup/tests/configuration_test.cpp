// The section object's settings, the OS flags, the control file and the hand-over to the host.
#include <functional>

#include "setup_fixture.h"
#include "plat/log.h"

namespace {

using Settings = std::vector<std::pair<std::string, std::string>>;

// Fields are changed between two calls to init(), so a second call that built a new object or
// reset the old one would fail here. Values set on the section therefore stay visible to whoever
// calls init() next.
TEST_F(PrinterSetupTest, InitAlwaysAnswersTheOneObjectWithItsFieldsUntouched) {
  auto first = OVPrinterSetup::init();
  first->optInValue = 7;
  first->isAutoSearchTime = false;
  auto second = OVPrinterSetup::init();
  EXPECT_EQ(first, second);
  EXPECT_EQ(second->optInValue, 7);
  EXPECT_FALSE(second->isAutoSearchTime);
  // The host creates it by name and gets the same object.
  EXPECT_EQ(plat::ClassRegistry::create("OVPrinterSetup"), std::static_pointer_cast<plat::Object>(first));
}

TEST_F(PrinterSetupTest, AbsentKeysTakeTheirDefaults) {
  // A failed ASSERT inside load() only returns from load(). The wrapper ends the test too, before
  // section_ is used below.
  ASSERT_NO_FATAL_FAILURE(load());
  auto& s = *section_;
  EXPECT_TRUE(s.mainNibIsLoaded);
  // One true flag fails the whole line, and the message does not say which one it was.
  EXPECT_FALSE(s.isSingleFunction || s.hasNetwork || s.hasLCD || s.hasFax || s.isCISS);
  EXPECT_EQ(s.hasWAC12Option, 0);
  EXPECT_EQ(s.hasWacOption, 0);
  EXPECT_FALSE(s.hasNewWacOption);
  // This is the opposite of hasNewWacOption, both here and in the case that turns the new way on.
  EXPECT_TRUE(s.oldAutoConnectWay);
  EXPECT_EQ(s.netTimeOut, 20);
  EXPECT_EQ(s.ssidTimeoutVal, 15);
  EXPECT_EQ(s.autoSearchTimeVal, 10);
  EXPECT_EQ(s.oRegAlertTimer, 3);
  EXPECT_EQ(s.animCoordinates, "498,279");
  EXPECT_EQ(s.wac2Timeout, 0);
  EXPECT_EQ(s.qDetectTime, 0);
  EXPECT_EQ(s.zqvTimerValue, 0);
  // True although enable5GHzOption is false: the "5G" key can only take this away when "5G_WAC" is
  // 1, as the cases of the next test show.
  EXPECT_TRUE(s.canDo5GHz);
  EXPECT_FALSE(s.enable5GHzOption);
  // With no connection order the Ethernet picture is used. An order that is given but lacks an "E"
  // switches to the plain one.
  EXPECT_EQ(s.selectSSIDImage, "Select_SSID_Ethernet");
  EXPECT_FALSE(s.hasConnectionOrder);
  EXPECT_TRUE(s.isAutoSearchTime);
  EXPECT_TRUE(s.items && s.items->empty());
  EXPECT_EQ(s.printerType, "KX-100");
  EXPECT_EQ(s.windowName, "Orvek Printer Setup");
  EXPECT_EQ(s.mainWindow()->title(), "Orvek Printer Setup");
  EXPECT_EQ(s.netSetupFailedWindow->title(), "Orvek Printer Setup");
  // The placeholder stays in the text because no "ProductSKU" is set here.
  EXPECT_EQ(s.failedMessageString,
            "The printer setup was cancelled. Run the installer again to set up the printer %ProductSKU%.");
  EXPECT_EQ(s.printerSearchMessage.string(), "Searching for the printer...");
  EXPECT_TRUE(s.isOregAllowed);
  EXPECT_TRUE(s.removeUSBQ);  // no USB queue found
  EXPECT_TRUE(s.setupStartButton->isDefaultButton());
  EXPECT_TRUE(s.noFaxQoRegBtn->isHidden());
  ASSERT_TRUE(s.so);
  // No control file: registration on, the agent only where the region allows it.
  EXPECT_TRUE(s.hasOReg);
  EXPECT_FALSE(s.hasZQV);  // no "ZQVWhite"
  EXPECT_FALSE(s.hasMCast);
  EXPECT_FALSE(s.opaFrameworkLoaded);  // the written installer carries no printer-information framework
  EXPECT_FALSE(s.vtl);                 // so no printer information object either
}

// Each case brings its own check because the fields it touches differ. The check gets a const
// section, so it can read the loaded values but not change them.
struct InfoCase {
  const char* name;
  Settings settings;
  std::function<void(const OVPrinterSetup&)> check;
};

TEST_F(PrinterSetupTest, InfoPlistKeysSetTheirFields) {
  // The two registration cases at the end also fix how versions compare. "10.12" has to lie above
  // "10.9", which holds for numbers part by part but not for text, where "10.12" sorts first.
  const InfoCase cases[] = {
      {"flags and numbers",
       {{"SingleFunction", "1"}, {"NetworkInstallation", "1"}, {"LCDPanelOption", "1"}, {"FaxOption", "1"},
        {"CISS", "1"}, {"USB_Wait", "1"}, {"CheckOrvekQ", "1"}, {"KXS_All_OS", "1"}, {"Ink_Init", "1"},
        {"TempUSB", "1"}, {"USBCPanelOrder", "1"}, {"SuppressFaxSetup", "1"}, {"NetTimeOut", "35"},
        {"SSIDTime", "40"}, {"WACRetry", "4"}, {"ORegAlertTimeout", "9"}, {"WAC2Time", "60"},
        {"QDetectTimeout", "12"}, {"ZQVAlertTimeout", "5"}, {"USBAnim", "10,20"}, {"MDL", "KX-1"},
        {"ZqvPath", "/z"}, {"ProductSKU", "KX100-US"}, {"AutoConnectScreenKey", "1"}},
       [](const OVPrinterSetup& s) {
         EXPECT_TRUE(s.isSingleFunction && s.hasNetwork && s.hasLCD && s.hasFax && s.isCISS);
         EXPECT_TRUE(s.USB_Wait && s.checkOrvekQ && s.KXSForAll && s.inkInitReady && s.tempUsbEnabled);
         EXPECT_TRUE(s.switchUsbOrCPanelOrder && s.isSkipFaxSetup && s.hasNewWacOption);
         EXPECT_FALSE(s.oldAutoConnectWay);
         EXPECT_EQ(s.netTimeOut, 35);
         EXPECT_EQ(s.ssidTimeoutVal, 40);
         // The key behind this field is "WACRetry", although the field's name speaks of a search
         // time.
         EXPECT_EQ(s.autoSearchTimeVal, 4);
         EXPECT_EQ(s.oRegAlertTimer, 9);
         EXPECT_EQ(s.wac2Timeout, 60);
         EXPECT_EQ(s.qDetectTime, 12);
         EXPECT_EQ(s.zqvTimerValue, 5);
         EXPECT_EQ(s.animCoordinates, "10,20");
         EXPECT_EQ(s.model, "KX-1");
         EXPECT_EQ(s.zqvPath, "/z");
         EXPECT_EQ(s.prodSKU, "KX100-US");
         EXPECT_FALSE(s.isPanelSetupOnly);  // a temporary USB cable is allowed
       }},
      {"WAC12 1 forces WAC 2", {{"WAC12", "1"}, {"WAC", "0"}},
       [](const OVPrinterSetup& s) { EXPECT_EQ(s.hasWacOption, 2); }},
      {"WAC12 0 reads WAC", {{"WAC12", "0"}, {"WAC", "1"}},
       [](const OVPrinterSetup& s) { EXPECT_EQ(s.hasWacOption, 1); }},
      {"flags keep the lowest 8 bits", {{"WAC", "258"}, {"FaxOption", "256"}},
       [](const OVPrinterSetup& s) {
         // 258 is 256 + 2, so its lowest 8 bits give 2. 256 leaves 0 there, which makes the fax
         // flag false although the setting itself is not zero.
         EXPECT_EQ(s.hasWacOption, 2);
         EXPECT_FALSE(s.hasFax);
       }},
      {"5G_WAC 1 with 5G 0", {{"5G_WAC", "1"}, {"5G", "0"}},
       [](const OVPrinterSetup& s) {
         // With "5G_WAC" at 1 the "5G" key counts, and its 0 switches canDo5GHz off.
         EXPECT_TRUE(s.enable5GHzOption);
         EXPECT_FALSE(s.canDo5GHz);
       }},
      {"5G_WAC 1 without 5G", {{"5G_WAC", "1"}}, [](const OVPrinterSetup& s) { EXPECT_TRUE(s.canDo5GHz); }},
      {"5G_WAC 0 with 5G 0", {{"5G_WAC", "0"}, {"5G", "0"}},
       [](const OVPrinterSetup& s) {
         EXPECT_FALSE(s.enable5GHzOption);
         // The same "5G" of 0 is ignored here, because "5G_WAC" is 0.
         EXPECT_TRUE(s.canDo5GHz);
       }},
      {"ConnectionOrder without E", {{"ConnectionOrder", "UW"}},
       [](const OVPrinterSetup& s) {
         EXPECT_EQ(s.selectSSIDImage, "Select_SSID");
         EXPECT_EQ(s.connectionOrder, "UW");
       }},
      {"ConnectionOrder with E", {{"ConnectionOrder", "WUE"}},
       [](const OVPrinterSetup& s) { EXPECT_EQ(s.selectSSIDImage, "Select_SSID_Ethernet"); }},
      {"panel only: LCD without temporary USB", {{"LCDPanelOption", "1"}},
       [](const OVPrinterSetup& s) { EXPECT_TRUE(s.isPanelSetupOnly); }},
      {"agent region", {{"ZQVWhite", "US,CA"}}, [](const OVPrinterSetup& s) { EXPECT_TRUE(s.hasZQV); }},
      {"agent region elsewhere", {{"ZQVWhite", "GB,FR"}}, [](const OVPrinterSetup& s) { EXPECT_FALSE(s.hasZQV); }},
      {"registration limit reached", {{"oRegMax", "10.9"}}, [](const OVPrinterSetup& s) { EXPECT_FALSE(s.isOregAllowed); }},
      {"registration limit above", {{"oRegMax", "10.12"}}, [](const OVPrinterSetup& s) { EXPECT_TRUE(s.isOregAllowed); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The framework runs SetUp() and TearDown() once per test, not per case. The loop ends the
    // running fixture and starts a new one, so no key of an earlier case remains. Keys go in after
    // SetUp() and before load(), which reads them. The framework's own TearDown() ends the last
    // round.
    TearDown();
    SetUp();
    for (const auto& [k, v] : c.settings) info(k, v);
    ASSERT_NO_FATAL_FAILURE(load());
    c.check(*section_);
  }
}

// Version 11.0 turns all of these flags off, the "at least" ones included, so a false
// isAtLeastLion does not prove an older system. Code that branches on these flags has to allow for
// that.
TEST_F(PrinterSetupTest, TheOSFlagsAreSetOnlyOnMajorVersionTen) {
  struct Case {
    const char* version;
    bool mavericks, mountainLion, lion, belowSnowLeopard, belowLeopard;
    bool marbelix;  // a multi-function model below 10.6
  } cases[] = {
      {"10.4", false, false, false, true, true, true},
      {"10.5", false, false, false, true, false, true},
      {"10.9", true, true, true, false, false, false},
      {"11.0", false, false, false, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    TearDown();
    SetUp();
    // The version must be in place before load(), which works out the flags.
    os(c.version);
    ASSERT_NO_FATAL_FAILURE(load());
    auto& s = *section_;
    EXPECT_EQ(s.isAtLeastMavericks, c.mavericks);
    EXPECT_EQ(s.isAtLeastMountainLion, c.mountainLion);
    EXPECT_EQ(s.isAtLeastLion, c.lion);
    EXPECT_EQ(s.isBelowSnowLeopard, c.belowSnowLeopard);
    EXPECT_EQ(s.isBelowLeopard, c.belowLeopard);
    EXPECT_EQ(s.shouldLaunchMarbelix, c.marbelix);
  }
}

TEST_F(PrinterSetupTest, SoftwareIsSupportedWhenEachPartReachesTheLimit) {
  struct Case {
    int major, minor;
    const char* limit;
    bool supported;
  } cases[] = {
      {10, 10, "10.6", true}, {10, 6, "10.6", true}, {10, 5, "10.6", false}, {11, 0, "10.6", false},
      {10, 10, "", false},    {10, 9, "10", true},
  };
  // No window file is loaded. The check needs only the two version fields, which are set directly
  // on the shared object.
  auto s = OVPrinterSetup::init();
  for (const auto& c : cases) {
    s->osMajor = c.major;
    s->osMinor = c.minor;
    EXPECT_EQ(s->isSoftwareSupported(c.limit), c.supported) << c.major << "." << c.minor << " vs " << c.limit;
  }
}

// Three locales have an address key of their own. German, an empty locale and US English all end
// at the plain "VideoUrl".
TEST_F(PrinterSetupTest, TheVideoAddressKeyFollowsTheLocale) {
  struct Case {
    const char* locale;
    const char* key;
  } cases[] = {{"en_US", "VideoUrl"}, {"fr_CA", "VideoUrl_CF"}, {"es_MX", "VideoUrl_MS"},
               {"pt_BR", "VideoUrl_BP"}, {"de_DE", "VideoUrl"},  {"", "VideoUrl"}};
  for (const auto& c : cases) EXPECT_EQ(videoUrlKeyForLocale(c.locale), c.key) << c.locale;
}

// Sections are named after the printer type, and the fixture's printer is KX-100. The KX-200
// section holds the opposite "Reg" value, so reading the wrong section would turn registration on.
// The addresses contain extra "=" and "&" characters to test the splitting of lines and the
// escaping.
const char* const kControl =
    "[KX-100]\n"
    "oRegMax=10.12\n"
    "RegURL=https://reg.orvek.example/?a=b=c\n"
    "RegHeight=500\n"
    "ZQV=1\n"
    "Reg=0\n"
    "Mcast=1\n"
    "VideoUrl=https://video.orvek.example/setup?x=1&y=2\n"
    "VideoUrl_CF=https://video.orvek.example/fr\n"
    "[KX-200]\n"
    "Reg=1\n";

TEST_F(PrinterSetupTest, AControlFileThatIsPresentSetsTheSwitches) {
  controlFile(kControl);
  info("NetworkInstallation", "1");
  info("itemNameMailcast", "Orvek Connect");
  info("minOS_mailcast", "10.6");
  info("minOS_videoLink", "10.6");
  // A "ZQV=1" in the control file needs a matching region as well: without "ZQVWhite" the agent
  // stays off by default.
  info("ZQVWhite", "US");
  info("RegWidth", "640");
  ASSERT_NO_FATAL_FAILURE(load());
  auto& s = *section_;
  auto& g = printerSetupGlobals();
  // No "oRegMax" is set in the Info.plist here, so this value can only come from the control file.
  EXPECT_EQ(s.oRegWebString, "10.12");
  EXPECT_EQ(s.regUrlString, "https://reg.orvek.example/?a=b=c");  // the section keeps every "="
  // The height comes from the control file and the width from the Info.plist, so one window takes
  // its size from both sources.
  EXPECT_EQ(g.oRegHeight, 500);
  EXPECT_EQ(g.oRegWidth, 640);  // from the Info.plist
  EXPECT_TRUE(g.isRegRedirect);
  EXPECT_EQ(s.oRegWindowTitle, "Product Registration");
  EXPECT_TRUE(s.hasZQV);
  // Registration is on by default, so it is the section's "Reg=0" that turns it off.
  EXPECT_FALSE(s.hasOReg);
  EXPECT_TRUE(s.hasMCast);
  EXPECT_EQ(s.osSupport, "10.6");
  // The address is escaped before it goes into the message.
  EXPECT_EQ(s.videoURLString,
            "<a href=\"https://video.orvek.example/setup?x=1&amp;y=2\">Watch the setup video</a>");
  EXPECT_FALSE(s.noVideoLink);
}

TEST_F(PrinterSetupTest, AControlFileInFrenchCanadaPicksItsVideo) {
  controlFile(kControl);
  info("minOS_videoLink", "10.6");
  // The locale is set before load() because it decides two things there: which address key is read
  // and in which language the link text appears.
  locale("fr_CA.UTF-8");
  ASSERT_NO_FATAL_FAILURE(load());
  EXPECT_EQ(section_->videoURLString,
            "<a href=\"https://video.orvek.example/fr\">Regarder la vidéo de configuration</a>");
}

// Each address fails for its own reason: a script scheme, a file scheme, a space inside an
// otherwise good address, and no text at all. The result is an empty string rather than a link
// without a target, and the failure window hides its link on an empty string.
TEST_F(PrinterSetupTest, AVideoAddressThatIsNotAWebAddressIsDropped) {
  for (const char* bad : {"javascript:alert(1)", "file:///etc/passwd", "https://x.example/a b", ""}) {
    SCOPED_TRACE(bad);
    TearDown();
    SetUp();
    controlFile(std::string("[KX-100]\nVideoUrl=") + bad + "\n");
    // Set as in the tests that do get a link, so that the address is what makes the difference.
    info("minOS_videoLink", "10.6");
    ASSERT_NO_FATAL_FAILURE(load());
    EXPECT_EQ(section_->videoURLString, "");
  }
}

// A failed fetch is not the same as a file without the keys. Here registration and the agent stay
// on, while the test with a fetched file that lacks them expects both off.
TEST_F(PrinterSetupTest, AControlFileThatCannotBeFetchedLeavesRegistrationAndTheAgentOn) {
  // A missing file, and a loopback port where nothing listens.
  for (const std::string& url : {"file://" + root_ + "/missing/control.txt", std::string("http://127.0.0.1:9/control.txt")}) {
    SCOPED_TRACE(url);
    TearDown();
    SetUp();
    info("CtlFilePath", url);
    info("NetworkInstallation", "1");
    info("itemNameMailcast", "Orvek Connect");
    info("minOS_mailcast", "10.6");
    info("minOS_videoLink", "10.6");
    info("ZQVWhite", "US");
    info("oRegMax", "10.12");
    ASSERT_NO_FATAL_FAILURE(load());
    auto& s = *section_;
    EXPECT_TRUE(s.hasOReg);
    EXPECT_TRUE(s.hasZQV);
    // The Info.plist keys match those of the test that switches this on. Without a control file
    // saying "Mcast=1" it stays off.
    EXPECT_FALSE(s.hasMCast);
    EXPECT_FALSE(printerSetupGlobals().isRegRedirect);
    EXPECT_EQ(s.oRegWebString, "10.12");  // the Info.plist's
    // The video address has no fallback in the Info.plist, so without the control file there is no
    // link.
    EXPECT_EQ(s.videoURLString, "");
  }
}

TEST_F(PrinterSetupTest, AbsentControlFileKeysTurnTheirFeaturesOff) {
  // The section exists and holds one unrelated key, so the file counts as fetched and each switch
  // is simply absent.
  controlFile("[KX-100]\nother=1\n");
  info("NetworkInstallation", "1");
  info("itemNameMailcast", "Orvek Connect");
  info("minOS_mailcast", "10.6");
  info("ZQVWhite", "US");
  ASSERT_NO_FATAL_FAILURE(load());
  EXPECT_FALSE(section_->hasOReg);
  EXPECT_FALSE(section_->hasZQV);
  EXPECT_FALSE(section_->hasMCast);
}

TEST_F(PrinterSetupTest, LaterWindowFilesDoNotReadTheSettingsAgain) {
  info("NetTimeOut", "30");
  ASSERT_NO_FATAL_FAILURE(load());
  // Both values differ from what the settings would give: "NetTimeOut" says 30, and the absent
  // network key means false. A second read during the two loads below would put those back.
  section_->netTimeOut = 99;
  section_->hasNetwork = true;
  ASSERT_TRUE(section_->loadWiFiByPanel());
  ASSERT_TRUE(section_->loadAddQueues());
  EXPECT_EQ(section_->netTimeOut, 99);
  EXPECT_TRUE(section_->hasNetwork);
  EXPECT_TRUE(section_->SSIDWindow && section_->addPrinterWindow);
}

// The last member is the host's whole call log. An extra, missing or reordered call fails the
// case.
struct NextCase {
  const char* name;
  bool queue;
  int optIn;
  const char* serial;  // nullptr: none
  const char* tnc;
  bool invite;
  std::vector<std::string> calls;
};

// The terms are handed over only when the user opted in and a terms address exists. The serial
// number goes along in that case, and also whenever the host invites. The forward call comes last,
// after the host has received the results.
TEST_F(PrinterSetupTest, NextHandsTheResultsToTheHostInOrder) {
  const NextCase cases[] = {
      {"nothing", false, 0, nullptr, nullptr, false, {"sectionForward: 4"}},
      {"queue", true, 0, nullptr, nullptr, false, {"setOrvekQExist: YES", "sectionForward: 4"}},
      {"opted in with terms", true, 1, "SN0012345", "https://tnc.example/t", false,
       {"setOrvekQExist: YES", "setShowTnC: YES", "setSerialNumber: SN0012345", "setTncUrl: https://tnc.example/t",
        "sectionForward: 4"}},
      {"opted in without terms, invited", false, 1, "SN0012345", nullptr, true,
       {"setSerialNumber: SN0012345", "sectionForward: 4"}},
      {"opted in without terms, not invited", false, 1, "SN0012345", nullptr, false, {"sectionForward: 4"}},
      {"not opted in, invited", false, 0, "SN0012345", "https://tnc.example/t", true,
       {"setSerialNumber: SN0012345", "sectionForward: 4"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    // Clearing the host drops the calls of the previous case. The invite flag must be set after
    // this, or it would be lost.
    host_ = {};
    host_.invite = c.invite;
    ASSERT_NO_FATAL_FAILURE(load());
    auto& s = *section_;
    s.orvekQExist = c.queue;
    s.optInValue = c.optIn;
    // The section keeps a flag beside each string, so the test sets both, as a string alone would
    // not say that a value was found.
    s.hasSerialNumber = c.serial != nullptr;
    if (c.serial) s.serialNumber = c.serial;
    s.hasTncURL = c.tnc != nullptr;
    if (c.tnc) s.tncURL = c.tnc;
    plat::startLogCapture();
    s.next(s.setupContinueButton.get());
    auto log = plat::stopLogCapture();
    EXPECT_EQ(host_.calls, c.calls);
    // Neither the serial number nor the terms link reaches the log in full.
    for (const auto& l : log) {
      // Only the complete value is searched for, so a shortened form such as "...2345" may appear
      // in the log.
      EXPECT_EQ(l.find("SN0012345"), std::string::npos) << l;
      EXPECT_EQ(l.find("tnc.example"), std::string::npos) << l;
    }
  }
}

TEST_F(PrinterSetupTest, GoBackAndAMissingSenderReachTheHost) {
  ASSERT_NO_FATAL_FAILURE(load());
  // The number the host receives is the sender's tag. With no sender it is 0, in both directions.
  plat::ui::Button b;
  b.setTag(2);
  section_->goBack(&b);
  section_->goBack(nullptr);
  section_->next(nullptr);
  EXPECT_EQ(host_.calls, (std::vector<std::string>{"sectionBack: 2", "sectionBack: 0", "sectionForward: 0"}));
}

// A nine-character serial keeps its last four. "abc" is shorter than that tail, so keeping it
// would show everything, and it is masked whole. Empty text stays empty.
TEST(PrinterSetupLog, RedactionKeepsTheLastFourCharacters) {
  EXPECT_EQ(redactedTail("SN0012345"), "...2345");
  EXPECT_EQ(redactedTail("abc"), "***");
  EXPECT_EQ(redactedTail(""), "");
}

}  // namespace
