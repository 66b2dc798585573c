// The shared application: its delegate and the quit path, the main menu, the icon, the
// current event, the windows (key, main, front to back), modal runs and the trace of
// every window shown, closed and ordered out.
//
// The quit path: terminate() asks the delegate (applicationShouldTerminate); Now ends
// the application's run, Cancel keeps it, Later waits for replyToShouldTerminate().
// Closing the last visible window asks applicationShouldTerminateAfterLastWindowClosed;
// YES goes on to terminate(). Quit from the menu goes through the main menu's item with
// tag 0, so a disabled item refuses to quit.
//
// The window model belongs to the main thread: other threads post to the main run loop.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "plat/api.h"
#include "plat/runloop.h"
#include "plat/ui/geometry.h"
#include "plat/ui/menu.h"
#include "plat/ui/window.h"

namespace plat::ui {

class Application;

enum class TerminateReply { Cancel = 0, Now = 1, Later = 2 };

class PLAT_API ApplicationDelegate {
 public:
  virtual ~ApplicationDelegate() = default;
  virtual TerminateReply applicationShouldTerminate(Application& /*app*/) { return TerminateReply::Now; }
  virtual bool applicationShouldTerminateAfterLastWindowClosed(Application& /*app*/) { return false; }
  virtual void applicationWillTerminate(Application& /*app*/) {}
};

enum class EventKind { None, KeyDown, MouseDown };

// The original platform's key codes that the wizard reads.
inline constexpr uint16_t kKeyCodeReturn = 36;
inline constexpr uint16_t kKeyCodeTab = 48;
inline constexpr uint16_t kKeyCodeSpace = 49;
inline constexpr uint16_t kKeyCodeEscape = 53;

struct Event {
  EventKind kind = EventKind::None;
  uint16_t keyCode = 0;
  std::string characters;
};

// Modal responses (a button of an alert answers 1000 + its index).
inline constexpr int kModalResponseStop = -1000;
inline constexpr int kModalResponseAbort = -1001;
inline constexpr int kModalResponseContinue = -1002;

enum class TraceKind { Shown, OrderedOut, Closed, SheetBegun, SheetEnded, ModalBegan, ModalEnded, Terminated };

struct TraceEntry {
  TraceKind kind;
  std::string window;  // the window's display name (an alert: its message text)
  Point origin;        // the window's frame origin at that moment
  int code = 0;        // SheetEnded and ModalEnded: the return code
};
PLAT_API const char* traceKindName(TraceKind kind);

class PLAT_API Application {
 public:
  static Application& shared();

  // Not owned: the delegate outlives its role or is replaced.
  ApplicationDelegate* delegate() const { return delegate_; }
  void setDelegate(ApplicationDelegate* d) { delegate_ = d; }

  // The main run loop; run() pumps it until the application terminates or stop() is called.
  RunLoop& runLoop() const;
  void run();
  void stop();  // ends run() without asking anyone (the front end at the end of input)
  void terminate();
  void replyToShouldTerminate(bool terminate);
  bool isTerminated() const { return terminated_; }
  bool isRunning() const { return running_; }

  void activate(bool ignoringOtherApps = true);
  bool isActive() const { return active_; }
  // Hidden while another application has the user's attention; the windows keep their state.
  void hide();
  void unhide();
  bool isHidden() const { return hidden_; }

  Menu& mainMenu() { return *mainMenu_; }
  void setMainMenu(std::shared_ptr<Menu> menu);
  // Quit as the user chooses it from the menu: only through the enabled item with tag 0.
  bool quitFromMenu();

  const Image& iconImage() const { return icon_; }
  void setIconImage(Image image);

  // The event being handled (None outside of one).
  const Event& currentEvent() const { return event_; }
  // Sets the current event for the scope; the outermost scope's end runs deferred work.
  class PLAT_API EventScope {
   public:
    explicit EventScope(Event e);
    ~EventScope();
    EventScope(const EventScope&) = delete;
    EventScope& operator=(const EventScope&) = delete;

   private:
    Event saved_;
  };

  // Windows, front to back.
  std::vector<Window::Ptr> windows() const;
  std::vector<Window::Ptr> visibleWindows() const;
  Window* keyWindow() const { return key_; }
  Window* mainWindow() const { return main_; }
  // The screen the windows are placed on, its origin at the bottom left: a fixed one unless a
  // front end that shows a real screen gives its size.
  Rect screenFrame() const { return screen_; }
  void setScreenFrame(Rect frame) { screen_ = frame; }

  // Modal runs: a nested run of the main run loop in the modal-panel mode, until
  // stopModal, stopModalWithCode or abortModal ends the innermost one.
  int runModalForWindow(Window& window);
  void stopModal() { stopModalWithCode(kModalResponseStop); }
  void stopModalWithCode(int code);
  void abortModal() { stopModalWithCode(kModalResponseAbort); }
  Window* modalWindow() const;
  int modalDepth() const { return static_cast<int>(modal_.size()); }

  // Sheets: begun on a window, returning at once; endSheet calls didEnd with the code.
  // The sheet stays on screen until ordered out or closed.
  using SheetEnd = std::function<void(Window& sheet, int returnCode)>;
  void beginSheet(const Window::Ptr& sheet, Window& docWindow, SheetEnd didEnd = {});
  void endSheet(Window& sheet, int returnCode = 0);

  const std::vector<TraceEntry>& trace() const { return trace_; }
  void clearTrace() { trace_.clear(); }

  // Something changed that a front end shows: windows, modal runs, the key window, or the
  // state of a view in a visible window (views and windows report it through contentChanged).
  using Observer = std::function<void()>;
  uint64_t addObserver(Observer fn);
  void removeObserver(uint64_t id);
  void contentChanged() { notify(); }

  // Keeps an object (a window file's windows and objects) for the rest of the run.
  void keep(std::shared_ptr<void> object) { kept_.push_back(std::move(object)); }

  // Runs fn when the outermost event ends, or now when no event is being handled.
  void afterEvent(std::function<void()> fn);

  // Hooks of the testing helpers: called when a modal run or a sheet begins.
  struct Hooks {
    std::function<void(Window& window)> modalBegan;
    std::function<void(Window& sheet)> sheetBegan;
    // A modal run that nothing can end: the message names the window. Default: log and abort it.
    std::function<void(const std::string& message)> unansweredModal;
    Duration modalLimit = kNever;  // clock time a modal run may last
  };
  Hooks& hooks() { return hooks_; }

  // Forgets windows, delegate, trace, kept objects and state (tests).
  void resetForTesting();

 private:
  friend class Window;
  Application();
  void record(TraceKind kind, const Window& w, int code = 0);
  void windowShown(Window& w, bool makeKey);
  void windowHidden(Window& w, TraceKind kind);
  void chooseKeyAndMain();
  void queueLastWindowCheck();
  void finishTerminate();
  void notify();
  void registerWindow(const Window::Ptr& w);
  void forgetWindow(Window* w);

  struct ModalSession {
    Window* window;
    bool done = false;
    int code = 0;
  };

  ApplicationDelegate* delegate_ = nullptr;
  bool terminated_ = false, running_ = false, active_ = false, awaitingReply_ = false;
  bool stopRequested_ = false;
  bool hidden_ = false;
  std::shared_ptr<Menu> mainMenu_;
  Image icon_;
  Event event_;
  int eventDepth_ = 0;
  std::vector<std::function<void()>> afterEvent_;
  std::vector<std::weak_ptr<Window>> windows_;  // front to back
  Window* key_ = nullptr;
  Window* main_ = nullptr;
  Rect screen_{0, 0, 1440, 900};
  std::vector<ModalSession*> modal_;
  struct SheetRecord {
    Window::Ptr sheet;
    SheetEnd didEnd;
  };
  std::vector<SheetRecord> sheets_;
  std::vector<TraceEntry> trace_;
  std::vector<std::pair<uint64_t, Observer>> observers_;
  uint64_t nextObserver_ = 1;
  std::vector<std::shared_ptr<void>> kept_;
  bool lastWindowCheckQueued_ = false;
  Hooks hooks_;
};

}  // namespace plat::ui
