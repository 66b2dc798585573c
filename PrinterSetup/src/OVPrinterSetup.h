// The printer setup section: one object, shared by the whole section, that answers the host,
// owns every screen (outlets of its three window files) and carries the state its handlers
// share. Its methods live in one file per concern: the object and hand-over, configuration,
// the setup sheet and back navigation, the failure screens and help, and one file per road.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "MailcastDownloader.h"
#include "ov/OVInstallItem.h"
#include "ov/download/OVDownloader.h"
#include "ov/wizard/OVSectionProtocol.h"
#include "plat/bundle.h"
#include "plat/clock.h"
#include "plat/notify.h"
#include "plat/object.h"
#include "plat/plist.h"
#include "plat/runloop.h"
#include "plat/strings_file.h"
#include "plat/ui/alert.h"
#include "plat/ui/application.h"
#include "plat/ui/connections.h"
#include "plat/ui/controls.h"
#include "plat/ui/text.h"
#include "plat/ui/text_view.h"
#include "plat/ui/web_view.h"
#include "plat/ui/window.h"
#include "probe_threads.h"
#include "vantrel/OrvekPrinterAccessController.h"

class OVWindowControllerSU;
class OVClosingServices;

// A program the section started and follows: what the workspace's launch and termination
// notifications carry ("NSApplicationPath"), with the pid that identifies it.
struct WorkspaceEvent {
  std::string applicationPath;
  int pid = 0;
};

// Setup failure codes: the message the failure window shows (3 is not used).
enum SetupFailure : int {
  kFailureUSBNotDetected = 0,
  kFailureWiFi = 1,
  kFailureWired = 2,
  kFailureCableless = 4,
  kFailureCableless5GHz = 5,
};

// Screen ids pushed on the back stack by the forward handler of the screen left.
enum ScreenId : int {
  kScreenConnectionChoice = 0,
  kScreenFirstAddWiFi = 1,
  kScreenFirstAddWired = 2,
  kScreenUSBOrControlPanel = 3,
  kScreenNetworkWizard = 4,
  kScreenWiFiNeedsUSB = 5,
  kScreenAutoConnect = 6,
  kScreenNewAutoConnect = 7,
  kScreenNetworkWizardLast = 8,
  kScreenUSBCableWait = 10,
  kScreenCablelessDetection = 11,
  kScreenCablelessFailure = 12,
  kScreenCablelessFailureNoPanel = 13,
  kScreenNetworkList = 16,
};
inline constexpr int kNoOption = 99;

// The holder windows: each holds exactly one screen view, the first subview of its content.
#define OV_PS_HOLDERS(X)                                                                                  \
  X(usbOrNetworkWindow) X(inkInitWindow) X(unlockWindow) X(usb1Window) X(USBWaitWindow)                  \
  X(WifiUsbRequiredWindow) X(firstAddWiFiWindow) X(firstAddENetWindow) X(ethernetWindow)                 \
  X(usbOrCPanelWindow) X(knowYourNetworkWindow) X(newKnowYourNetworkWindow) X(autoConnectWindow)         \
  X(newAutoConnectWindow) X(wacWizardWindow) X(wacFailedWindow) X(wacFailed_01Window) X(SSIDWindow)      \
  X(wifiLightWindow) X(wifiRetryWindow) X(startMarbelixWindow) X(addPrinterWindow) X(printTestPageWindow) \
  X(addFaxWindow) X(faxSetupWindow) X(oRegSetupWindow) X(orvekConnectWindow)

// Windows outside the sheet, and the sheet itself.
#define OV_PS_WINDOWS(X)                                                                          \
  X(setupPanelWindow) X(netSetupFailedWindow) X(noPrintQWindow) X(noFaxQWindow) X(wacRestartWindow) \
  X(downloadOrvekConnectWindow) X(popUpPanel)

#define OV_PS_BUTTONS(X)                                                                                      \
  X(setupStartButton) X(setupContinueButton) X(retrySetupBtn) X(noFaxQoRegBtn) X(wifiButton) X(usbButton)    \
  X(ethernetButton) X(nextUsbNetButton) X(inkInitCheckButton) X(inkInitContinueButton) X(firstWiFiButton)    \
  X(nextFirstAddWiFiButton) X(newAutoConnectContinueButton) X(firstENetButton) X(addENetButton)              \
  X(nextFirstAddENetButton) X(cancelFirstAddENetButton) X(tempUsbButton) X(panelButton)                      \
  X(nextUsbOrCPanelButton) X(wizCancelButton) X(wizBackButton) X(wizContinueButton) X(helpButton)            \
  X(autoConnectNoButton) X(autoConnectYesButton) X(newAutoConnectBackButton) X(wifiOnButton)                 \
  X(wifiOffButton) X(wifiContinueButton) X(wacWizardContinueButton) X(wacWizBackButton) X(nextSelectSSID)    \
  X(refreshSSIDButton) X(USBWaitBackButton)

#define OV_PS_FIELDS(X) \
  X(initialFailedView) X(firstAddWiFiSearhMessage) X(firstAddENetSearhMessage) X(ZQVSummaryText) X(wifiPassField)

#define OV_PS_TEXT_VIEWS(X) X(setupFailedView) X(videoLinkView) X(popUpTextView)

#define OV_PS_IMAGES(X) X(wacWizardView) X(refreshSSIDImage)

// The connection choice's, the USB road's and the queue screens' outlets.
#define OV_PS_ROAD_OUTLETS(X)                                                                                   \
  X(backFromUSB1Button) X(cancelUsbWifiButton) X(usb1ContinueButton) X(addPrinterButton)                     \
  X(addPrinterContinueButton) X(printTestPageButton) X(printTestPageContinueButton) X(addFaxButton)          \
  X(addFaxContinueButton) X(setupFaxButton) X(faxSetupContinueButton) X(orvConnectBackButton)                \
  X(setupUSBTitle) X(addPrinterTitle) X(printTestPageTitle) X(addFaxTitle) X(faxSetupTitle)                   \
  X(wifiDirectSearchMessage) X(usb1View) X(usb3View) X(usb4View) X(addPrinterView) X(addPrinterTgView)        \
  X(addPrinterLionView) X(addPrinterMountainLionView) X(testPage) X(addFaxView) X(addFaxTgView)                \
  X(wifiDirectChecked) X(eNetChecked) X(usbProgress) X(wifiDirectProgress) X(firstAddENetProgress)             \
  X(wacWizardProgress)

class OVPrinterSetup : public plat::Object,
                       public plat::ui::Connectable,
                       public OVSectionProtocol,
                       public plat::ui::ApplicationDelegate,
                       public plat::ui::WindowDelegate,
                       public OVMailcastCaller {
 public:
  using WindowPtr = std::shared_ptr<plat::ui::Window>;
  using ButtonPtr = std::shared_ptr<plat::ui::Button>;
  using FieldPtr = std::shared_ptr<plat::ui::TextField>;
  using TextViewPtr = std::shared_ptr<plat::ui::TextView>;
  using ImagePtr = std::shared_ptr<plat::ui::ImageView>;

  // The shared object: the first call makes it, later calls return it unchanged.
  static std::shared_ptr<OVPrinterSetup> init();
  static std::shared_ptr<OVPrinterSetup> shared();
  // Tests start over with a fresh object.
  static void resetSharedForTesting();

  ~OVPrinterSetup() override;
  std::string className() const override { return "OVPrinterSetup"; }
  void describeConnections(plat::ui::Connections& c) override;
  void awakeFromWindowFile() override { awakeFromNib(); }

  // --- Section object, configuration and host hand-over ---
  void awakeFromNib();
  WindowPtr mainWindow() override { return mainWindow_; }
  std::shared_ptr<plat::ui::View> contentView() const { return contentView_; }
  void setHostApp(OVHostApp* host) override;
  void next(plat::ui::View* sender);
  void goBack(plat::ui::View* sender);
  void doStellixImageStyle();
  bool isSoftwareSupported(const std::string& version) const;
  const plat::ui::AttributedString& failedSetupAttributedString() const { return failedSetupAttributedString_; }
  void setFailedSetupAttributedString(plat::ui::AttributedString s) { failedSetupAttributedString_ = std::move(s); }
  const std::string& printerSearchString() const { return printerSearchString_; }
  void setPrinterSearchString(std::string s) { printerSearchString_ = std::move(s); }
  const plat::ui::AttributedString& troubleshootText() const { return troubleshootText_; }
  void setTroubleshootText(plat::ui::AttributedString s);

  // --- Setup sheet, screens and back navigation ---
  void setupStart(plat::ui::View* sender);
  void showCISS();
  void show(const WindowPtr& holder);
  void returnCurrentScreen(const WindowPtr& holder);
  std::vector<int64_t>& logScreen(int id);
  std::vector<int64_t>& logScreenOption(int option);
  void goToPreviousScreen();
  // The list reset of the network list's back steps.
  void resetSSIDList(bool clearTempUSB5WAC);
  bool loadWiFiByPanel();
  bool loadAddQueues();

  // --- Failure screens and help ---
  plat::ui::AttributedString formatString(const std::string& text) const;
  plat::ui::AttributedString formatVideoLinkString(const std::string& text) const;
  void assignSetupFailedAttributedString(const std::string& text, const TextViewPtr& view);
  void assignSetupVideoLinkString(const std::string& text, const TextViewPtr& view);
  void prepareSetupFailed(bool retry, int failureCode);
  void prepareSetupFailed(bool retry, const std::string& message);
  void nextFromRetry(plat::ui::View* sender);
  void setHelpContents(const std::string& page, const TextViewPtr& view);
  void showHelp(plat::ui::View* sender);
  // A Close button: closes the window that holds it, as its title bar's close button does.
  void performClose(plat::ui::View* sender);
  // Back from the Wi-Fi Direct set-up screen and from the cloud print offer.
  void backFromStartMarbelix(plat::ui::View* sender);
  void backFromOrvekConnect(plat::ui::View* sender);

  // --- The roads ---
  // Connection choice
  void prepareUSBorNetworkBtns();
  void pickUSBorNetwork(plat::ui::View* sender);
  void nextFromUSBorNetwork(plat::ui::View* sender);
  void inkInitChecked(plat::ui::View* sender);
  void inkInitContinue(plat::ui::View* sender);
  // USB road
  void startUSBDetection();
  void cancelUSB(plat::ui::View* sender);
  void backFromUSB1(plat::ui::View* sender);
  void backFromUSBWait(plat::ui::View* sender);
  void showUSBWait();
  void showWifiUsbRequired();
  void timeout(plat::RunLoop::TimerId timer);
  void timeout2(plat::RunLoop::TimerId timer);
  void setUsbAnimPosition(const std::string& coordinates, int connection);
  void moveOn();
  void nextFromWifiUsbRequired(plat::ui::View* sender);
  void nextFromUSBWait(plat::ui::View* sender);
  // Print queue
  void checkQues(const std::string& printerType);
  int showQueueMessage(const std::string& message, const std::string& title);
  void setQueTimerForLeopard();
  void waitPrintQueueForLeopard(plat::RunLoop::TimerId timer);
  void loadAddPrinter();
  void loadAddPrinter_05();
  void addPrinter(plat::ui::View* sender);
  void complete(int pid);
  void nextFromAddPrinter(plat::ui::View* sender);
  void deleteQ(const std::string& name);
  void deleteUSBQ();
  void printTestPage(plat::ui::View* sender);
  bool printLPR();
  void skipPrintTestPage(plat::ui::View* sender);
  void nextFromPrintTestPage(plat::ui::View* sender);
  bool CheckInternetConnection();
  // Fax queue
  void addFax(plat::ui::View* sender);
  void nextFromAddFax(plat::ui::View* sender);
  void setDefaultQ();
  void setupFax(plat::ui::View* sender);
  int launchFaxUtility();
  void doneWithFaxSetup(int pid);
  void nextFromFaxSetup(plat::ui::View* sender);
  // Section end
  void closeSetup(plat::ui::View* sender);
  void cancelSetup(plat::ui::View* sender);
  void closeNoFaxQ(plat::ui::View* sender);
  // Steps of the network roads, registration and the cloud offer that the USB road reaches.
  void initVideoLink();
  void switchUsbOrCPanel();
  void checkForCompatibleSSIDs();
  void stopZQV();
  void startSerialNumberDetection();
  void startZqvStatusCheck();
  void launchingORegDelay();
  void waitForTnCStatus(plat::ui::View* sender);
  // Wireless probes, the network set-up application and the network printer search
#include "net_road_members.inc"
#include "wifi_road_members.inc"
  // Wi-Fi road
  void cancelWizard(plat::ui::View* sender);
  void cancelTips(plat::ui::View* sender);
  // SSID list
  void hideSSIDField();
  void showSSIDField();
  void loadSelSSIDImage();
  void loadInputSSIDImage();
  void refreshSSIDList(plat::Object* sender);
  void startSSIDListTimeout();
  // Registration and agent
  void initVtl();
  // The agent's subscription answers, from the wizard's agent centre (the session bus bridge).
  void observeAgentNotifications();
  void stopObservingAgent();
  void processZqvStatusCheck(const plat::Value& userInfo);
  void nextWithORegRedirect(plat::ui::View* sender);
  void nextFromORegSetup(plat::ui::View* sender);
  void oRegDidLaunch(const WorkspaceEvent& event);
  void donewithOReg(const WorkspaceEvent& event);
  bool windowShouldClose(plat::ui::Window& window) override;
  void printerAccessDidEndNotification(const plat::Value& userInfo);
  void launchZQV();
  void startZqvTnCRequest();
  plat::ui::TerminateReply applicationShouldTerminate(plat::ui::Application& app) override;
  // The registration's end: the cloud offer or the section end.
  void registrationEnd();
  // The absolute "OrvekReg" application path (a relative one lies beside the installer).
  std::string registrationApplicationPath() const;
  // The host's closing services over the section's fields (made on first use; needs the host).
  OVClosingServices* closingServices();
  // Cloud print
  void nextFromOrvekConnect(plat::ui::View* sender);
  const OVInstallItemListPtr& getItems() const { return items; }
  void setItems(OVInstallItemListPtr list) { items = std::move(list); }
  void emailDelayedDownloader();
  void closeEmailDownloadWindow() override;
  void showMailcastFailScreen() override;
  void nextFromMailcastFail(plat::ui::View* sender);
  void startMailcastConfiguration() override;
  void mailcastDidLaunch(const WorkspaceEvent& event);
  void doneWithMailcast(const WorkspaceEvent& event);
  void cancelFromOrvekConnect(OVHostApp* host) override;
  void cancelFromOrvekConnect(plat::ui::View* sender);

  // --- Outlets ---
#define OV_PS_DECLARE_WINDOW(n) WindowPtr n;
  OV_PS_HOLDERS(OV_PS_DECLARE_WINDOW)
  OV_PS_WINDOWS(OV_PS_DECLARE_WINDOW)
#undef OV_PS_DECLARE_WINDOW
#define OV_PS_DECLARE_BUTTON(n) ButtonPtr n;
  OV_PS_BUTTONS(OV_PS_DECLARE_BUTTON)
#undef OV_PS_DECLARE_BUTTON
#define OV_PS_DECLARE_FIELD(n) FieldPtr n;
  OV_PS_FIELDS(OV_PS_DECLARE_FIELD)
#undef OV_PS_DECLARE_FIELD
#define OV_PS_DECLARE_TEXT_VIEW(n) TextViewPtr n;
  OV_PS_TEXT_VIEWS(OV_PS_DECLARE_TEXT_VIEW)
#undef OV_PS_DECLARE_TEXT_VIEW
#define OV_PS_DECLARE_IMAGE(n) ImagePtr n;
  OV_PS_IMAGES(OV_PS_DECLARE_IMAGE)
#undef OV_PS_DECLARE_IMAGE
  std::shared_ptr<plat::ui::PopUpList> listBox2;
  // Registration and cloud print.
  WindowPtr oRegWindow, mailcastFailWindow;
  std::shared_ptr<plat::ui::WebView> aWebView;
  ButtonPtr orvConnectContinueButton, orvConnectCancelButton;
  std::shared_ptr<MailcastDownloader> orvConnDownloader;
  std::string installString, mailcastPath, mailcastName;
  // The registration and cloud print applications the section started (0: none runs).
  int oRegPid = 0, mailcastPid = 0;
  bool observingORegLaunch = false, observingORegEnd = false, observingMailcastLaunch = false,
       observingMailcastEnd = false;
  uint64_t vtlObserver = 0, agentObserver = 0;
  std::shared_ptr<plat::ui::ProgressIndicator> ssidListProgress;
  // The connection choice, the USB road and the queue screens.
  ButtonPtr backFromUSB1Button, cancelUsbWifiButton, usb1ContinueButton, addPrinterButton, addPrinterContinueButton,
      printTestPageButton, printTestPageContinueButton, addFaxButton, addFaxContinueButton, setupFaxButton,
      faxSetupContinueButton, orvConnectBackButton;
  FieldPtr setupUSBTitle, addPrinterTitle, printTestPageTitle, addFaxTitle, faxSetupTitle, wifiDirectSearchMessage;
  ImagePtr usb1View, usb3View, usb4View, addPrinterView, addPrinterTgView, addPrinterLionView,
      addPrinterMountainLionView, testPage, addFaxView, addFaxTgView, wifiDirectChecked, eNetChecked;
  std::shared_ptr<plat::ui::ProgressIndicator> usbProgress, wifiDirectProgress, firstAddENetProgress,
      wacWizardProgress;

  // --- State set by init ---
  bool tryWac = false, performingWAC = false, mainNibIsLoaded = false, opaFrameworkLoaded = false,
       productFound = false, usingNewKnowYourNetwork = false, shouldLaunchMarbelix = false,
       serialNumberReceived = false, checkedTnCStatus = false, isManualSSID = false, isAutoSearchTime = true,
       isFireWallBlocking = false;
  std::shared_ptr<plat::Object> vtl;
  int optInValue = 0;
  OVInstallItemListPtr items = makeInstallItemList();

  // --- Configuration ---
  bool isSingleFunction = false, hasNetwork = false, hasLCD = false, hasFax = false, isCISS = false;
  int hasWAC12Option = 0, hasWacOption = 0;
  bool hasNewWacOption = false, oldAutoConnectWay = false, switchUsbOrCPanelOrder = false, tempUsbEnabled = false;
  std::string connectionOrder;
  bool hasConnectionOrder = false;
  bool USB_Wait = false, checkOrvekQ = false;
  int netTimeOut = 20;
  bool KXSForAll = false, inkInitReady = false;
  std::string printerType;
  std::string oRegWebString, regUrlString, oRegWindowTitle, osSupport, videoURLString;
  bool hasZQV = false, hasMCast = false, hasOReg = false, noVideoLink = false, isOregAllowed = false;
  std::string oRegAlertText;
  int oRegAlertTimer = 3;
  std::string NoFaxQTextKey, ZQVSummaryMsg;
  bool isSkipFaxSetup = false;
  std::string model, zqvPath;
  bool enable5GHzOption = false, canDo5GHz = true;
  int wac2Timeout = 0, qDetectTime = 0, ssidTimeoutVal = 15;
  std::string prodSKU;
  int zqvTimerValue = 0;
  std::string animCoordinates = "498,279";
  int autoSearchTimeVal = 10;
  std::string windowName;
  std::string AutoIPAlertMessage, printerNotFoundAlert, printerNotFoundString, printerFoundString,
      printerNotFoundWifilightString, zqvAlertText, failedMessageString, firewallAlertText, ssidBoxTitleString;
  plat::ui::AttributedString printerSearchMessage;

  // --- OS ---
  int osMajor = 0, osMinor = 0;
  bool isAtLeastMavericks = false, isAtLeastMountainLion = false, isAtLeastLion = false, isBelowSnowLeopard = false,
       isBelowLeopard = false;

  // --- Derived at load and shared by the roads ---
  bool isPanelSetupOnly = false, removeUSBQ = false, orvekQExist = false, isRetry = false,
       buttonHasBeenPressed = false, isWifiDirect = false, wifiDirectReady = false, isSSIDListPopulated = false,
       ssidSelectConfig = false;
  std::string selectSSIDImage;
  int whichConn = 0;
  bool isNetConnect = false;
  bool isUSBQ = false, isNetQ = false, isFaxQ = false, isNetFaxQ = false;
  std::string USBQ, netQ, faxQ, netFaxQ;
  bool internetIsAvailable = false;
  std::string serialNumber, tncURL;
  bool hasSerialNumber = false, hasTncURL = false;
  bool inviteStatus = false;
  bool wac2PrinterFound = false, isTempUSB5WAC = false, stopTheSearch = false, wizBackButtonFlag = false;
  std::vector<std::string> ssidNameList;
  int whichCancelTips = 0;
  bool stopNetSearch = false, isAddPrinterScreen = false;
  plat::ui::Image usb1Image;
  plat::RunLoop::TimerId usbTimer = 0, queueTimer = 0;
  plat::Duration usbDeadline{}, queueDeadline{};  // clock time
  // Outside programs the section started and watches by pid: the printer browser, the fax utility.
  int printerBrowserPid = 0, faxUtilityPid = 0;
  // A nested serial-number wait runs: the screen's buttons stay off until it ends.
  bool inSerialWait = false;
  // The agent's terms wait runs (the junction's nested loop): the junction does not run again.
  bool inTnCWait = false;
  // The closing services of the host, the section's own copy over its fields (the agent wait).
  std::shared_ptr<struct SectionClosing> closing;
  std::vector<int64_t> screenLogger, screenOption;
  // Where each screen view lives when it is not shown (its holder).
  std::map<const plat::ui::View*, std::weak_ptr<plat::ui::Window>> screenHomes;
  OVHostApp* hostApp = nullptr;  // outlives every section
  // The host was told to remove the download folder at quit; the section's quit handling
  // does it while it is the application's delegate.
  bool deleteTempFolderAtQuit = false;
  std::shared_ptr<OVWindowControllerSU> so;
  // The agent's subscription answers, observed once registration exists; dropped by next:.
  std::shared_ptr<struct AgentObserver> agentObserverObject;

 private:
  WindowPtr mainWindow_;
  std::shared_ptr<plat::ui::View> contentView_;
  plat::ui::AttributedString failedSetupAttributedString_, troubleshootText_;
  std::string printerSearchString_;
  // Last, so the probes are waited for before anything else of the section goes.
  ProbeThreads probes_;
};

// Process-wide, as the section's file-level variables.
struct PrinterSetupGlobals {
  std::string controlFilePath;
  bool hasControlFilePath = false;
  plat::StringTable oRegDict;
  int oRegHeight = 0, oRegWidth = 0;
  bool isRegRedirect = false;
  // The main window's size and the sheet's frame while the registration runs.
  plat::ui::Size windowSize;
  plat::ui::Point sheetOrigin;
  plat::ui::Size sheetSize;
  bool isNet5G = false;
  // The network the user chose or typed, and its password (cleared after each run).
  std::string ssidName, wirelessPassword;
};
PrinterSetupGlobals& printerSetupGlobals();

// The control-file key of the video address for a locale identifier ("fr_CA" -> "VideoUrl_CF").
std::string videoUrlKeyForLocale(std::string_view identifier);
// The last four characters, for log lines that must not carry a serial number or a link.
std::string redactedTail(const std::string& text);
