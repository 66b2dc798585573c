/*
 * Drives the UI from test code without a user: it finds views, clicks, types and presses keys, and
 * answers modal windows by script. install() must come first, since it sets the hooks through
 * which alerts, save panels and sheets take the next answer from a queue; uninstall() reports
 * unused answers and clears the state. Clicking, typing and choosing go through canOperate(),
 * which refuses what a user could not reach, and return a Status. Failures inside a hook have no
 * caller to return to, so report() collects them in the shared state().
 */
#include "plat/ui/testing.h"

#include <chrono>
#include <cstdio>
#include <deque>

#include "plat/ui/outline.h"

namespace plat::ui::testing {
namespace {

// One scripted reply. The text is a button title or a path, depending on kind; index serves
// AlertIndex alone.
struct Answer {
  enum Kind { AlertTitle, AlertIndex, Sheet, SavePanelPath } kind;
  std::string text;
  int index = 0;
};

struct State {
  std::function<void(const std::string&)> reporter;
  std::vector<std::string> failures;
  std::deque<Answer> answers;
};

State& state() {
  static State s;
  return s;
}

void report(const std::string& message) {
  state().failures.push_back(message);
  if (state().reporter) state().reporter(message);
}

bool isControl(const View& v) { return dynamic_cast<const Control*>(&v) != nullptr; }

std::string titleOf(const View& v) {
  if (auto* b = dynamic_cast<const Button*>(&v)) return b->title();
  return {};
}

// The conditions that are set must hold together; a query with none set matches nothing. Tags and
// titles are compared on controls only, so other views never match them.
bool matches(View& v, const Query& q) {
  if (q.tag && (!isControl(v) || v.tag() != *q.tag)) return false;
  if (q.title && (!isControl(v) || titleOf(v) != *q.title)) return false;
  if (q.outlet) {
    bool any = false;
    for (const auto& n : v.outletNames()) any = any || n == *q.outlet;
    if (!any) return false;
  }
  if (q.id && v.identifier() != *q.id) return false;
  return q.tag || q.title || q.outlet || q.id;
}

// Depth first, parents before children, and hidden views are included: the first match wins.
View* findIn(View& root, const Query& q) {
  if (matches(root, q)) return &root;
  for (const auto& sub : root.subviews())
    if (View* f = findIn(*sub, q)) return f;
  return nullptr;
}

Button* buttonTitled(Window& w, std::string_view title) {
  Query q;
  q.title = std::string(title);
  return dynamic_cast<Button*>(findIn(w.contentView(), q));
}

std::string buttonList(Window& w) {
  std::string out;
  w.contentView().forEachDescendant([&](View& v) {
    if (auto* b = dynamic_cast<Button*>(&v)) {
      if (!out.empty()) out += ", ";
      out += "'" + b->title() + "'" + (b->isHiddenOrHasHiddenAncestor() ? " (hidden)" : "");
    }
  });
  return out.empty() ? "none" : out;
}

void pressIn(Window& w, const std::string& title, const char* what) {
  Button* b = buttonTitled(w, title);
  if (!b) {
    report(std::string(what) + " '" + w.displayName() + "' has no button '" + title + "' (buttons: " + buttonList(w) + ")");
    // With no button pressed, the script has nothing left to end the modal run, so it is aborted
    // here. The window may also be a sheet, hence the check.
    if (Application::shared().modalWindow() == &w) Application::shared().abortModal();
    return;
  }
  if (Status s = press(*b); !s.ok()) {
    report("answering " + std::string(what) + " '" + w.displayName() + "': " + s.error().message);
    if (Application::shared().modalWindow() == &w) Application::shared().abortModal();
  }
}

// Looks at the front answer and takes it only if its kind fits the window, which is judged by the
// identifier savePanel. An answer that does not fit stays queued, and uninstall() reports it if
// nothing uses it later.
void onModal(Window& w) {
  auto& answers = state().answers;
  if (answers.empty()) return;
  Answer a = answers.front();
  bool savePanel = w.identifier() == "savePanel";
  if (a.kind == Answer::Sheet) return;
  if ((a.kind == Answer::SavePanelPath) != savePanel) return;
  answers.pop_front();
  // The window may be gone or no longer modal when the timer fires; the weak pointer and the check
  // in the callback cover both.
  std::weak_ptr<Window> weak = w.shared_from_this();
  // Answered from inside the modal run, as a user would.
  Application::shared().runLoop().addTimer(
      Duration::zero(),
      [weak, a] {
        auto win = weak.lock();
        if (!win || Application::shared().modalWindow() != win.get()) return;
        if (a.kind == Answer::SavePanelPath) {
          // Splits at the last slash: out/a.txt gives out and a.txt, /a.txt gives / and a.txt, and
          // a bare a.txt gets the directory '.'. An empty path presses Cancel.
          auto slash = a.text.find_last_of('/');
          Query qd, qn;
          qd.id = "directory";
          qn.id = "name";
          auto* dirField = dynamic_cast<TextField*>(findIn(win->contentView(), qd));
          auto* nameField = dynamic_cast<TextField*>(findIn(win->contentView(), qn));
          if (a.text.empty() || !dirField || !nameField) return pressIn(*win, "Cancel", "save panel");
          dirField->setStringValue(slash == std::string::npos ? std::string(".") : a.text.substr(0, slash == 0 ? 1 : slash));
          nameField->setStringValue(slash == std::string::npos ? a.text : a.text.substr(slash + 1));
          return pressIn(*win, "Save", "save panel");
        }
        if (a.kind == Answer::AlertIndex) {
          // Counts from 0 in the order of the descendant walk, hidden and disabled buttons
          // included; press() then refuses those.
          std::vector<Button*> buttons;
          win->contentView().forEachDescendant([&](View& v) {
            if (auto* b = dynamic_cast<Button*>(&v)) buttons.push_back(b);
          });
          if (a.index < 0 || static_cast<size_t>(a.index) >= buttons.size()) {
            report("alert '" + win->displayName() + "' has no button " + std::to_string(a.index));
            Application::shared().abortModal();
            return;
          }
          if (Status s = press(*buttons[static_cast<size_t>(a.index)]); !s.ok()) {
            report("answering alert '" + win->displayName() + "': " + s.error().message);
            Application::shared().abortModal();
          }
          return;
        }
        pressIn(*win, a.text, "alert");
      },
      Duration::zero(), modes(RunMode::ModalPanel));
}

// Does for sheets what onModal() does for modal windows. The press waits for afterEvent(), by
// which time the sheet may be closed, so it is checked again.
void onSheet(Window& sheet) {
  auto& answers = state().answers;
  if (answers.empty() || answers.front().kind != Answer::Sheet) return;
  std::string title = answers.front().text;
  answers.pop_front();
  std::weak_ptr<Window> weak = sheet.shared_from_this();
  Application::shared().afterEvent([weak, title] {
    if (auto s = weak.lock(); s && s->isVisible()) pressIn(*s, title, "sheet");
  });
}

// %g drops trailing zeros: 100.0 prints as 100 and 0.5 as 0.5.
std::string number(double d) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%g", d);
  return buf;
}

}  // namespace

void install(std::function<void(const std::string&)> reporter) {
  Application& app = Application::shared();
  app.resetForTesting();
  state() = State{};
  state().reporter = std::move(reporter);
  auto& h = app.hooks();
  h.modalLimit = std::chrono::hours(1);
  h.unansweredModal = [](const std::string& m) { report(m); };
  h.modalBegan = [](Window& w) { onModal(w); };
  h.sheetBegan = [](Window& s) { onSheet(s); };
}

void uninstall() {
  // Has to run before the state is replaced, while the reporter is still set. The failures list is
  // empty afterwards, so read it before uninstall().
  if (!state().answers.empty()) report(std::to_string(state().answers.size()) + " scripted answers were not used");
  Application::shared().resetForTesting();
  state() = State{};
}

const std::vector<std::string>& failures() { return state().failures; }

// Without a window the visible ones are searched in turn; a given window is searched even if it is
// not visible.
View* find(const Query& q, Window* in) {
  if (in) return findIn(in->contentView(), q);
  for (auto& w : Application::shared().visibleWindows())
    if (View* v = findIn(w->contentView(), q)) return v;
  return nullptr;
}

View* findByTag(int64_t tag, Window* in) {
  Query q;
  q.tag = tag;
  return find(q, in);
}

View* findByTitle(std::string_view title, Window* in) {
  Query q;
  q.title = std::string(title);
  return find(q, in);
}

// Unlike find(), goes through windows that are not visible too when none is given.
View* findByOutlet(std::string_view outlet, Window* in) {
  Query q;
  q.outlet = std::string(outlet);
  if (in) return findIn(in->contentView(), q);
  for (auto& w : Application::shared().windows())
    if (View* v = findIn(w->contentView(), q)) return v;
  return nullptr;
}

// Two passes, so an identifier in any window beats a title in an earlier one.
Window* findWindow(std::string_view idOrTitle) {
  for (auto& w : Application::shared().windows())
    if (w->identifier() == idOrTitle) return w.get();
  for (auto& w : Application::shared().windows())
    if (w->title() == idOrTitle) return w.get();
  return nullptr;
}

// The window a user's input would reach: the modal one, else a visible sheet on the key window,
// else the key window itself, which may be null.
Window* inputWindow() {
  Application& app = Application::shared();
  if (Window* m = app.modalWindow()) return m;
  Window* key = app.keyWindow();
  if (key && key->attachedSheet() && key->attachedSheet()->isVisible()) return key->attachedSheet();
  return key;
}

// Checks from the control outwards: kind, enabled, hidden, window, then whether a modal window or
// a sheet is in front. The first failed check gives the error text.
static Status canOperate(View& v, const char* what) {
  std::string name = v.className() + (v.identifier().empty() ? "" : " '" + v.identifier() + "'");
  if (auto* b = dynamic_cast<Button*>(&v); b && !b->title().empty()) name += " \"" + b->title() + "\"";
  auto* c = dynamic_cast<Control*>(&v);
  if (!c) return makeError(name + " is not a control");
  if (!c->isEnabled()) return makeError(name + " is disabled");
  if (v.isHiddenOrHasHiddenAncestor()) return makeError(name + " is hidden");
  Window* w = v.window();
  if (!w || !w->isVisible()) return makeError(name + " is not in a visible window");
  Application& app = Application::shared();
  if (Window* m = app.modalWindow(); m && m != w)
    return makeError("cannot " + std::string(what) + " " + name + ": the modal '" + m->displayName() + "' is in front");
  if (w->attachedSheet() && w->attachedSheet()->isVisible())
    return makeError("cannot " + std::string(what) + " " + name + ": the sheet '" +
                     w->attachedSheet()->displayName() + "' covers '" + w->displayName() + "'");
  return okStatus();
}

Status press(View& control) {
  if (Status s = canOperate(control, "press"); !s.ok()) return s;
  // The action may remove the control from its window; this reference keeps it alive until the
  // click returns.
  auto keep = control.shared_from_this();
  Application::EventScope scope(Event{EventKind::MouseDown, 0, {}});
  static_cast<Control&>(control).performClick();
  return okStatus();
}

Status pressTag(int64_t tag, Window* in) {
  // If no window takes input either, the null pointer makes find() go through the visible windows.
  View* v = findByTag(tag, in ? in : inputWindow());
  if (!v) return makeError("no control with tag " + std::to_string(tag));
  return press(*v);
}

Status pressTitle(std::string_view title, Window* in) {
  View* v = findByTitle(title, in ? in : inputWindow());
  if (!v) return makeError("no button titled '" + std::string(title) + "'");
  return press(*v);
}

Status typeInto(View& field, std::string text) {
  auto* f = dynamic_cast<TextField*>(&field);
  if (!f) return makeError(field.className() + " is not a text field");
  if (!f->isEditable()) return makeError("text field '" + field.identifier() + "' is not editable");
  if (Status s = canOperate(field, "type into"); !s.ok()) return s;
  auto keep = field.shared_from_this();
  Application::EventScope scope(Event{EventKind::KeyDown, 0, text});
  f->userEnter(std::move(text));
  return okStatus();
}

Status choose(View& popUp, std::string_view itemTitle) {
  auto* p = dynamic_cast<PopUpList*>(&popUp);
  if (!p) return makeError(popUp.className() + " is not a pop-up list");
  if (Status s = canOperate(popUp, "choose in"); !s.ok()) return s;
  // Takes the first item with that title; duplicates after it cannot be chosen this way.
  for (size_t i = 0; i < p->items().size(); ++i)
    if (p->items()[i].title == itemTitle) {
      auto keep = popUp.shared_from_this();
      Application::EventScope scope(Event{EventKind::MouseDown, 0, {}});
      p->choose(static_cast<int>(i));
      return okStatus();
    }
  return makeError("pop-up list has no item '" + std::string(itemTitle) + "'");
}

// Offers the key to buttons first, then to an outline view that is first responder. Return becomes
// \r and Escape \x1b, so in the save panel they press Save and Cancel.
Status pressKey(uint16_t keyCode, std::string characters) {
  Window* w = inputWindow();
  if (!w) return makeError("no window takes input");
  std::string key = characters;
  if (keyCode == kKeyCodeReturn) key = "\r";
  else if (keyCode == kKeyCodeEscape) key = "\x1b";
  Button* target = nullptr;
  if (!key.empty())
    w->contentView().forEachDescendant([&](View& v) {
      if (auto* b = dynamic_cast<Button*>(&v); b && !target && b->keyEquivalent() == key && b->isEnabled() &&
                                               !b->isHiddenOrHasHiddenAncestor())
        target = b;
    });
  if (target) return press(*target);
  if (auto* ov = dynamic_cast<OutlineView*>(w->firstResponder())) {
    ov->keyDown(keyCode, characters);
    return okStatus();
  }
  return makeError("nothing in '" + w->displayName() + "' takes that key");
}

// The four kinds share one queue and are used from its front, so answers must be scripted in the
// order the windows will appear.
void answerNextAlert(std::string buttonTitle) {
  state().answers.push_back({Answer::AlertTitle, std::move(buttonTitle), 0});
}
void answerNextAlertWithIndex(int index) { state().answers.push_back({Answer::AlertIndex, {}, index}); }
void answerNextSheet(std::string buttonTitle) { state().answers.push_back({Answer::Sheet, std::move(buttonTitle), 0}); }
void answerNextSavePanel(std::string path) { state().answers.push_back({Answer::SavePanelPath, std::move(path), 0}); }
size_t pendingAnswers() { return state().answers.size(); }

// Gives the kind and window followed by a position such as (100, 50), with the code added for
// ended sheets and modal runs; Terminated entries stop after the window.
std::string describe(const TraceEntry& e) {
  std::string s = std::string(traceKindName(e.kind)) + " " + e.window;
  if (e.kind == TraceKind::Terminated) return s;
  s += " (" + number(e.origin.x) + ", " + number(e.origin.y) + ")";
  if (e.kind == TraceKind::SheetEnded || e.kind == TraceKind::ModalEnded) s += " code " + std::to_string(e.code);
  return s;
}

std::vector<std::string> traceLines() {
  std::vector<std::string> out;
  for (const auto& e : Application::shared().trace()) out.push_back(describe(e));
  return out;
}

}  // namespace plat::ui::testing
