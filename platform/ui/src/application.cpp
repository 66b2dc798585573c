/*
 * Holds the application-wide UI state in one shared object: window order, key and main window,
 * sheets, running modal sessions and termination. windowShown and windowHidden update that state,
 * re-pick key and main where needed and then tell the observers. run and runModalForWindow wait on
 * the same run loop with conditions that read flags, so stop and terminate set the flags before
 * they stop the loop. Work given to afterEvent during an event waits for the outermost EventScope
 * to close, which lets the last-window check see the final set of windows.
 */
#include "plat/ui/application.h"

#include <algorithm>

#include "plat/log.h"

namespace plat::ui {

namespace {
std::shared_ptr<Menu> defaultMainMenu() {
  auto menu = std::make_shared<Menu>("Main");
  auto app = std::make_shared<Menu>("Application");
  // shared() is called when the item fires, not while the menu is built. The constructor builds
  // this menu while the static in shared() is still being initialised, so calling it here directly
  // would re-enter that initialisation.
  app->addItem("Quit", 0, "q").setAction([](MenuItem&) { Application::shared().terminate(); });
  menu->addItem("Application", 0).setSubmenu(app);
  return menu;
}
}  // namespace

const char* traceKindName(TraceKind kind) {
  switch (kind) {
    case TraceKind::Shown: return "Shown";
    case TraceKind::OrderedOut: return "OrderedOut";
    case TraceKind::Closed: return "Closed";
    case TraceKind::SheetBegun: return "SheetBegun";
    case TraceKind::SheetEnded: return "SheetEnded";
    case TraceKind::ModalBegan: return "ModalBegan";
    case TraceKind::ModalEnded: return "ModalEnded";
    case TraceKind::Terminated: return "Terminated";
  }
  return "?";
}

Application& Application::shared() {
  // Never destroyed: windows may be released during static destruction and still tell it.
  static Application* app = new Application();
  return *app;
}

Application::Application() : mainMenu_(defaultMainMenu()) {}

RunLoop& Application::runLoop() const { return RunLoop::main(); }

// Clearing stopRequested_ means a stop made before run has no effect on it, while terminated_ is
// kept, so run after termination returns without waiting. finishTerminate reads running_ to learn
// whether a loop is there to be stopped.
void Application::run() {
  running_ = true;
  stopRequested_ = false;
  RunLoop& loop = runLoop();
  // A terminate inside a nested run (a modal run, a short runFor) stops only that run; the
  // condition ends this one as soon as it has control again. Bounded by the loop itself:
  // it returns when nothing is left to wait for.
  while (!terminated_ && !stopRequested_) {
    RunResult r = loop.runUntil([this] { return terminated_ || stopRequested_; }, kNever, RunMode::Default);
    if (r == RunResult::Finished) break;
  }
  running_ = false;
}

// Open modal sessions are marked done before the loop stops, so a modal run that wakes finds its
// end condition met. A session that already has an answer keeps its code.
void Application::stop() {
  stopRequested_ = true;
  for (ModalSession* s : modal_)
    if (!s->done) s->done = true, s->code = kModalResponseAbort;
  runLoop().stop();
}

// Without a delegate the answer counts as Now. A Later answer only sets awaitingReply_, and
// termination then rests with replyToShouldTerminate.
void Application::terminate() {
  if (terminated_) return;
  TerminateReply reply = delegate_ ? delegate_->applicationShouldTerminate(*this) : TerminateReply::Now;
  if (reply == TerminateReply::Cancel) return;
  if (reply == TerminateReply::Later) {
    awaitingReply_ = true;
    return;
  }
  finishTerminate();
}

void Application::replyToShouldTerminate(bool terminate) {
  if (!awaitingReply_) return;
  // Cleared before finishing, so a second reply made from the delegate's callback is ignored.
  awaitingReply_ = false;
  if (terminate) finishTerminate();
}

// Ends the loops rather than the process: the delegate is told first, then terminated_ makes the
// wait conditions of run true and unfinished modal sessions get the abort code.
void Application::finishTerminate() {
  if (delegate_) delegate_->applicationWillTerminate(*this);
  terminated_ = true;
  trace_.push_back(TraceEntry{TraceKind::Terminated, "application", {}, 0});
  for (ModalSession* s : modal_)
    if (!s->done) s->done = true, s->code = kModalResponseAbort;
  if (running_ || !modal_.empty()) runLoop().stop();
  notify();
}

void Application::activate(bool) {
  active_ = true;
  hidden_ = false;
  notify();
}

void Application::hide() {
  hidden_ = true;
  active_ = false;
  notify();
}

void Application::unhide() {
  hidden_ = false;
  notify();
}

void Application::setMainMenu(std::shared_ptr<Menu> menu) {
  // A null menu is ignored, which keeps mainMenu_ non-null; quitFromMenu dereferences it
  // unchecked.
  if (menu) mainMenu_ = std::move(menu);
}

// Needs a main menu item with tag 0 that is enabled and has a submenu answering "q". If the item,
// its enabled state or the submenu is lacking, nothing is performed and the result is false.
bool Application::quitFromMenu() {
  MenuItem* app = mainMenu_->itemWithTag(0);
  if (!app || !app->isEnabled() || !app->submenu()) return false;
  return app->submenu()->performKeyEquivalent("q");
}

void Application::setIconImage(Image image) {
  icon_ = std::move(image);
  notify();
}

// Scopes nest: the outer event is saved here and put back by the destructor, so after a nested
// event the outer one is current again.
Application::EventScope::EventScope(Event e) {
  Application& app = shared();
  saved_ = app.event_;
  app.event_ = std::move(e);
  ++app.eventDepth_;
}

Application::EventScope::~EventScope() {
  Application& app = shared();
  app.event_ = saved_;
  // Only the outermost scope goes on to run deferred work. The depth is zero by then, so
  // afterEvent called directly from that work runs its function at once instead of queueing it.
  if (--app.eventDepth_ > 0) return;
  // Deferred work may defer more; a bound keeps a loop of it from hanging the event.
  for (int round = 0; round < 1000 && !app.afterEvent_.empty(); ++round) {
    // The list is moved out first because a function may add to afterEvent_ while this batch is
    // being walked.
    auto work = std::move(app.afterEvent_);
    app.afterEvent_.clear();
    for (auto& fn : work) fn();
  }
}

void Application::afterEvent(std::function<void()> fn) {
  if (eventDepth_ > 0) afterEvent_.push_back(std::move(fn));
  else fn();
}

// Turns the weak entries into owning pointers, front to back, skipping windows that are gone. A
// caller that loops over the result can therefore run callbacks that release a window.
std::vector<Window::Ptr> Application::windows() const {
  std::vector<Window::Ptr> out;
  for (const auto& w : windows_)
    if (auto p = w.lock()) out.push_back(std::move(p));
  return out;
}

std::vector<Window::Ptr> Application::visibleWindows() const {
  std::vector<Window::Ptr> out;
  for (auto& w : windows())
    if (w->isVisible()) out.push_back(w);
  return out;
}

void Application::registerWindow(const Window::Ptr& w) {
  std::erase_if(windows_, [](const std::weak_ptr<Window>& p) { return p.expired(); });
  // New windows go to the back of the order until windowShown moves them forward. The entry is
  // weak, so registering does not keep a window alive.
  windows_.push_back(w);
}

// Clears the raw pointers to w held here and by its sheet partner, so none outlives the window.
void Application::forgetWindow(Window* w) {
  std::erase_if(windows_, [&](const std::weak_ptr<Window>& p) {
    auto l = p.lock();
    return !l || l.get() == w;
  });
  if (key_ == w) key_ = nullptr;
  if (main_ == w) main_ = nullptr;
  // The link is checked from both ends before it is cut, so a parent that has meanwhile taken
  // another sheet keeps that one.
  if (w->sheetParent_ && w->sheetParent_->sheet_ == w) w->sheetParent_->sheet_ = nullptr;
  if (w->sheet_ && w->sheet_->sheetParent_ == w) w->sheet_->sheetParent_ = nullptr;
  std::erase_if(sheets_, [&](const SheetRecord& s) { return s.sheet.get() == w; });
  for (ModalSession* s : modal_)
    if (s->window == w) s->window = nullptr, s->done = true, s->code = kModalResponseAbort;
}

void Application::record(TraceKind kind, const Window& w, int code) {
  // At 100000 entries the oldest 50000 go, so the trace holds 50001 after the next append.
  if (trace_.size() >= 100000) trace_.erase(trace_.begin(), trace_.begin() + 50000);  // a long demo run
  trace_.push_back(TraceEntry{kind, w.displayName(), w.frame().origin, code});
}

void Application::windowShown(Window& w, bool makeKey) {
  auto self = w.shared_from_this();
  // Read before setVisible changes it, so showing a window that is already visible reorders it
  // without a second Shown entry.
  bool changedVisibility = !w.visible_;
  w.setVisible(true);
  if (changedVisibility) record(TraceKind::Shown, w);
  // Front to back: move it to the front.
  std::erase_if(windows_, [&](const std::weak_ptr<Window>& p) {
    auto l = p.lock();
    return !l || l.get() == &w;
  });
  windows_.insert(windows_.begin(), self);
  if (makeKey) {
    key_ = &w;
    // A window that cannot become main takes key alone, and main_ stays with the earlier window.
    if (w.canBecomeMain()) main_ = &w;
    w.changed("key");
  } else if (!key_) {
    chooseKeyAndMain();
  }
  notify();
}

// Detaches and hides a window. Its own sheet goes first, by a recursive call that also unlinks the
// two. Sheet records are dropped on this path without calling didEnd, which belongs to endSheet.
void Application::windowHidden(Window& w, TraceKind kind) {
  auto self = w.shared_from_this();
  bool wasVisible = w.visible_;
  if (w.sheet_) {
    Window* sheet = w.sheet_;
    windowHidden(*sheet, kind);
  }
  if (w.sheetParent_) {
    Window* parent = w.sheetParent_;
    if (parent->sheet_ == &w) parent->sheet_ = nullptr;
    std::erase_if(sheets_, [&](const SheetRecord& s) { return s.sheet.get() == &w; });
    w.sheetParent_ = nullptr;
  }
  w.setVisible(false);
  // Closing is recorded even for a window that was not visible, ordering out only for one that
  // was.
  if (wasVisible || kind == TraceKind::Closed) record(kind, w);
  if (key_ == &w || main_ == &w) chooseKeyAndMain();
  if (kind == TraceKind::Closed && wasVisible && w.kind() != WindowKind::Alert) queueLastWindowCheck();
  notify();
}

// A visible modal window gets key, otherwise the frontmost visible window does. Main is the
// frontmost visible window that can be main, so the two may differ, and both become null when
// nothing is visible.
void Application::chooseKeyAndMain() {
  Window* key = nullptr;
  Window* main = nullptr;
  if (Window* m = modalWindow(); m && m->isVisible()) key = m;
  for (auto& w : windows()) {
    if (!w->isVisible()) continue;
    if (!key) key = w.get();
    if (!main && w->canBecomeMain()) main = w.get();
  }
  key_ = key;
  main_ = main;
}

// Several closes in one event lead to one check, and a window opened later in the same event still
// prevents termination. Visible alerts do not count as open windows.
void Application::queueLastWindowCheck() {
  if (lastWindowCheckQueued_) return;
  lastWindowCheckQueued_ = true;
  afterEvent([this] {
    lastWindowCheckQueued_ = false;
    if (terminated_) return;
    for (auto& w : visibleWindows())
      if (w->kind() != WindowKind::Alert) return;
    if (delegate_ && delegate_->applicationShouldTerminateAfterLastWindowClosed(*this)) terminate();
  });
}

// Searches from the newest session back, so the innermost unfinished one wins.
Window* Application::modalWindow() const {
  for (auto it = modal_.rbegin(); it != modal_.rend(); ++it)
    if (!(*it)->done && (*it)->window) return (*it)->window;
  return nullptr;
}

int Application::runModalForWindow(Window& window) {
  auto keep = window.shared_from_this();
  ModalSession session{&window};
  // modal_ stores the address of a local, so the session must be erased from it before this method
  // returns.
  modal_.push_back(&session);
  if (!window.isVisible() || key_ != &window) windowShown(window, true);
  record(TraceKind::ModalBegan, window);
  std::string name = window.displayName();
  notify();
  if (hooks_.modalBegan) hooks_.modalBegan(window);

  RunLoop& loop = runLoop();
  Duration deadline = hooks_.modalLimit == kNever ? kNever : deadlineAfter(hooks_.modalLimit);
  auto unanswered = [&](const std::string& why) {
    std::string message = "modal run of '" + name + "' " + why;
    if (hooks_.unansweredModal) hooks_.unansweredModal(message);
    else logError(message);
    session.done = true;
    session.code = kModalResponseAbort;
  };
  // Each pass either ends the session or hits a time-out, a stop or an empty loop; the
  // deadline bounds the passes in tests.
  while (!session.done) {
    Duration left = kNever;
    if (deadline != kNever) {
      // The deadline is fixed once and the remainder recomputed on each pass, so wake-ups do not
      // extend the limit: with a limit of 5 s and 3 s spent, the next wait gets 2 s.
      left = deadline - now();
      if (left <= Duration::zero()) {
        unanswered("was still running when its time limit passed (nothing answered it)");
        break;
      }
    }
    RunResult r = loop.runUntil([&] { return session.done; }, left, RunMode::ModalPanel);
    if (session.done) break;
    // A stop by itself does not answer the session. Only termination or an application stop aborts
    // it; otherwise the wait starts again.
    if (r == RunResult::Stopped) {
      if (terminated_ || stopRequested_) {
        session.done = true;
        session.code = kModalResponseAbort;
      }
      continue;
    }
    if (r == RunResult::Finished) unanswered("cannot end: no scripted answer, no timer and no input can answer it");
  }
  std::erase(modal_, &session);
  if (session.window) record(TraceKind::ModalEnded, window, session.code);
  chooseKeyAndMain();
  notify();
  // A stop that ended this run was meant for the application's run too.
  if (terminated_ || stopRequested_) loop.stop();
  return session.code;
}

// Answers the innermost unfinished session only. The waiting run notices through its condition,
// and outer sessions stay open.
void Application::stopModalWithCode(int code) {
  for (auto it = modal_.rbegin(); it != modal_.rend(); ++it)
    if (!(*it)->done) {
      (*it)->done = true;
      (*it)->code = code;
      return;
    }
}

void Application::beginSheet(const Window::Ptr& sheet, Window& docWindow, SheetEnd didEnd) {
  if (!sheet || sheet.get() == &docWindow) return;
  if (docWindow.sheet_ && docWindow.sheet_ != sheet.get()) {
    logError("a sheet is already open on '" + docWindow.displayName() + "'; '" + sheet->displayName() + "' waits not");
    return;
  }
  // Beginning the same sheet again replaces its record, and the earlier didEnd is not called.
  std::erase_if(sheets_, [&](const SheetRecord& s) { return s.sheet == sheet; });
  sheet->setKind(WindowKind::Sheet);
  sheet->sheetParent_ = &docWindow;
  docWindow.sheet_ = sheet.get();
  Rect d = docWindow.frame();
  Rect s = sheet->frame();
  // Centres the sheet and lines up the top edges, with y growing upwards. A window at x 100, width
  // 400 and maxY 500 puts a 200 by 150 sheet at x 200, y 350.
  sheet->setFrameOrigin({d.origin.x + (d.size.width - s.size.width) / 2, d.maxY() - s.size.height});
  sheets_.push_back(SheetRecord{sheet, std::move(didEnd)});
  record(TraceKind::SheetBegun, *sheet);
  windowShown(*sheet, true);
  if (hooks_.sheetBegan) hooks_.sheetBegan(*sheet);
}

void Application::endSheet(Window& sheet, int returnCode) {
  auto it = std::find_if(sheets_.begin(), sheets_.end(), [&](const SheetRecord& s) { return s.sheet.get() == &sheet; });
  if (it == sheets_.end()) return;
  // The record is taken out and the parent's link cleared before didEnd runs, so the callback can
  // begin another sheet on the same window. The sheet itself is not hidden here.
  SheetRecord rec = std::move(*it);
  sheets_.erase(it);
  if (sheet.sheetParent_ && sheet.sheetParent_->sheet_ == &sheet) sheet.sheetParent_->sheet_ = nullptr;
  record(TraceKind::SheetEnded, sheet, returnCode);
  notify();
  if (rec.didEnd) rec.didEnd(sheet, returnCode);
}

uint64_t Application::addObserver(Observer fn) {
  uint64_t id = nextObserver_++;
  observers_.emplace_back(id, std::move(fn));
  return id;
}

void Application::removeObserver(uint64_t id) {
  std::erase_if(observers_, [&](const auto& o) { return o.first == id; });
}

void Application::notify() {
  // Observers may add or remove observers while being called, so a copy is walked. One removed
  // during a round is still called in that round.
  auto copy = observers_;
  for (auto& [id, fn] : copy) fn();
}

void Application::resetForTesting() {
  delegate_ = nullptr;
  terminated_ = running_ = active_ = awaitingReply_ = stopRequested_ = hidden_ = false;
  mainMenu_ = defaultMainMenu();
  icon_ = Image{};
  event_ = Event{};
  afterEvent_.clear();
  sheets_.clear();
  // Moved to a local first, so that releasing these objects does not happen while kept_ itself is
  // being cleared.
  auto kept = std::move(kept_);
  kept_.clear();
  kept.clear();
  key_ = main_ = nullptr;
  for (auto& w : windows()) {
    // The fields are written directly rather than through windowHidden, which would record entries
    // and queue a last-window check.
    w->visible_ = false;
    w->sheet_ = nullptr;
    w->sheetParent_ = nullptr;
  }
  trace_.clear();
  lastWindowCheckQueued_ = false;
  hooks_ = Hooks{};
}

}  // namespace plat::ui
