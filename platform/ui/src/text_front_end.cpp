// The text renderer and the terminal front end.
#include "plat/ui/text_front_end.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <cmath>
#include <cstdio>

#include "plat/system.h"
#include "plat/ui/application.h"
#include "plat/ui/html.h"
#include "plat/ui/controls.h"
#include "plat/ui/outline.h"
#include "plat/ui/testing.h"
#include "plat/ui/text_view.h"
#include "plat/ui/web_view.h"

namespace plat::ui {
namespace {

// Shows the application's windows as numbered text and drives them with typed lines. Rendering
// walks the view tree, writes the text and records which control each number stands for. The front
// end watches an input descriptor, collects bytes in a buffer and handles one line for each posted
// call, so modal loops can go on reading. A handled line is turned into a key press, a click or
// typed text, after which the screen is rendered again and printed if its text has changed. At the
// end of input the application is stopped.
constexpr size_t kMaxLine = 4096;
constexpr size_t kMaxTextLines = 40;

// The loop runs while start equals the size too, so the piece after the last newline is taken.
// Blank lines inside are kept and those at the end dropped: "a\n\nb\n" gives "a", "" and "b", and
// empty text gives no lines.
std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  while (!out.empty() && out.back().empty()) out.pop_back();
  return out;
}

// Changes ASCII letters alone; bytes of other characters pass through as they are.
std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// The text of a file:// page (empty for other addresses or a page that does not read).
std::string localPageText(const std::string& url) {
  static constexpr std::string_view kScheme = "file://";
  if (url.compare(0, kScheme.size(), kScheme) != 0) return {};
  std::string path;
  for (size_t i = kScheme.size(); i < url.size(); ++i) {
    char c = url[i];
    // A query or fragment is part of the address but not of the file's path.
    if (c == '?' || c == '#') break;
    // Both digits are checked first, because std::stoi throws on text that is no number. "%20"
    // becomes a space, while an incomplete "%2" at the end stays as it is written.
    if (c == '%' && i + 2 < url.size() && std::isxdigit(static_cast<unsigned char>(url[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(url[i + 2]))) {
      path += static_cast<char>(std::stoi(url.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      path += c;
    }
  }
  auto data = plat::readFile(path, 4u << 20);
  if (!data.ok()) return {};
  auto page = readHtml(*data, path);
  if (!page.ok()) return {};
  std::string text = page->string();
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// Writes into a screen it does not own, which must outlive it. One renderer can draw several
// windows in turn: the text is appended and the numbering goes on, so keys stay unique on the
// whole screen.
class Renderer {
 public:
  explicit Renderer(RenderedScreen& screen) : screen_(screen) {}

  void window(Window& w, bool takesInput) {
    interactive_ = takesInput;
    // The title a window shows; none for an untitled window (its element name is no text of
    // the user's) or an alert whose title repeats its message.
    std::string title = w.title();
    if (w.kind() == WindowKind::Alert) {
      if (auto* m = dynamic_cast<TextField*>(findById(w.contentView(), "messageText")); m && m->stringValue() == title)
        title.clear();
    }
    // A sheet titled Save is headed "-- Save --" and another window "== Save =="; without a title
    // just the first mark is written.
    const char* kind = w.kind() == WindowKind::Sheet ? "--" : "==";
    screen_.text += title.empty() ? std::string(kind) + "\n" : std::string(kind) + " " + title + " " + kind + "\n";
    children(w.contentView());
    screen_.text += "\n";
  }

 private:
  // Hands out the next number and records its target, or returns 0 in a window that takes no
  // input. Numbers follow the order of the calls, which is the order of drawing. A row of -1 means
  // the target is the view itself and not a row in it.
  int key(View& v, int row = -1, std::string column = {}) {
    if (!interactive_) return 0;
    int n = next_++;
    // The target is a plain pointer to the view, so the map must not be used after the views are
    // gone.
    screen_.keys[n] = KeyTarget{&v, row, std::move(column)};
    return n;
  }

  // Depth first, starting with the view itself; the first match wins.
  static View* findById(View& v, std::string_view id) {
    if (v.identifier() == id) return &v;
    for (const auto& s : v.subviews())
      if (View* f = findById(*s, id)) return f;
    return nullptr;
  }

  // Without a key the label is four blanks, as wide as "[7] ", so numbered and unnumbered controls
  // line up for one-digit keys.
  std::string keyLabel(int n) { return n > 0 ? "[" + std::to_string(n) + "] " : "    "; }

  // Subviews top to bottom (y grows upwards), left to right; views on about the same
  // height share a line.
  void children(View& parent) {
    std::vector<View*> views;
    for (const auto& s : parent.subviews())
      if (!s->isHidden()) views.push_back(s.get());
    std::stable_sort(views.begin(), views.end(), [](View* a, View* b) {
      double ay = a->frame().origin.y + a->frame().size.height / 2, by = b->frame().origin.y + b->frame().size.height / 2;
      if (std::fabs(ay - by) >= 8) return ay > by;
      return a->frame().origin.x < b->frame().origin.x;
    });
    size_t i = 0;
    while (i < views.size()) {
      // Heights are measured from the first view of the line and not from the previous one, so a
      // line cannot drift. With centres at 100, 95 and 90, the second joins the first (5 apart)
      // and the third starts a new line (10 apart).
      double y = views[i]->frame().origin.y + views[i]->frame().size.height / 2;
      std::vector<std::string> inlineParts;
      size_t j = i;
      while (j < views.size() && std::fabs(views[j]->frame().origin.y + views[j]->frame().size.height / 2 - y) < 8 &&
             isInline(*views[j])) {
        inlineParts.push_back(inlineText(*views[j]));
        ++j;
      }
      if (j > i) {
        std::string line;
        for (auto& p : inlineParts) {
          // Images and idle progress indicators give empty parts, which must not leave a gap in
          // the line.
          if (p.empty()) continue;
          if (!line.empty()) line += "   ";
          line += p;
        }
        if (!line.empty()) screen_.text += line + "\n";
        i = j;
        continue;
      }
      // Reached when the view at i is not inline. It is written on lines of its own, even if an
      // inline view has the same height.
      block(*views[i]);
      ++i;
    }
  }

  // Must agree with inlineText: a type added here without a branch there would vanish from the
  // screen, as it would no longer reach block either.
  static bool isInline(View& v) {
    return dynamic_cast<Button*>(&v) || dynamic_cast<TextField*>(&v) || dynamic_cast<PopUpList*>(&v) ||
           dynamic_cast<ProgressIndicator*>(&v) || dynamic_cast<ImageView*>(&v);
  }

  std::string inlineText(View& v) {
    if (auto* b = dynamic_cast<Button*>(&v)) {
      std::string mark;
      if (b->buttonType() == ButtonType::Switch) mark = b->state() == kStateOn ? "[x] " : b->state() == kStateMixed ? "[-] " : "[ ] ";
      else if (b->buttonType() == ButtonType::Radio) mark = b->state() == kStateOn ? "(*) " : "( ) ";
      // A button that stays pressed (a choice among several) shows whether it is chosen.
      else if (b->buttonType() == ButtonType::PushOnPushOff || b->buttonType() == ButtonType::Toggle ||
               b->buttonType() == ButtonType::OnOff)
        mark = b->state() == kStateOn ? "(*) " : "( ) ";
      // The number is given to enabled buttons alone, so a disabled one is visible but cannot be
      // chosen by number. "(untitled)" stands in when there is neither a title nor a mark; a check
      // box without a title still shows its mark.
      std::string s = keyLabel(b->isEnabled() ? key(v) : 0) + mark + (b->title().empty() && mark.empty() ? "(untitled)" : b->title());
      if (b->isDefaultButton()) s += " (Return)";
      else if (b->keyEquivalent() == "\x1b") s += " (Esc)";
      else if (b->keyEquivalent().size() == 1 && static_cast<unsigned char>(b->keyEquivalent()[0]) > ' ')
        s += " (key " + b->keyEquivalent() + ")";
      if (!b->isEnabled()) s += " (disabled)";
      return s;
    }
    if (auto* f = dynamic_cast<TextField*>(&v)) {
      // A field that cannot be edited is a label: it gets no number and no brackets. Splitting and
      // joining again drops its trailing newlines.
      if (!f->isEditable()) {
        auto lines = splitLines(f->stringValue());
        std::string s;
        for (size_t k = 0; k < lines.size(); ++k) s += (k ? "\n" : "") + lines[k];
        return s;
      }
      // A secure field shows asterisks in place of its value. The placeholder is put in
      // parentheses to tell it from typed text, as in "[(Name)]".
      std::string shown = f->isSecure() ? std::string(f->stringValue().size(), '*') : f->stringValue();
      if (shown.empty() && !f->placeholder().empty()) shown = "(" + f->placeholder() + ")";
      return keyLabel(f->isEnabled() ? key(v) : 0) + "[" + shown + "]" + (f->isEnabled() ? "" : " (disabled)");
    }
    if (auto* p = dynamic_cast<PopUpList*>(&v)) {
      std::string s = keyLabel(p->isEnabled() ? key(v) : 0) + "<" + p->selectedTitle() + ">";
      if (!p->items().empty()) {
        s += "  (";
        // Items are counted from 1, as handleLine expects them. A list with Red chosen may read
        // "[3] <Red>  (1 Red | 2 Blue)".
        for (size_t k = 0; k < p->items().size(); ++k) s += (k ? " | " : "") + std::to_string(k + 1) + " " + p->items()[k].title;
        s += ")";
      }
      return s;
    }
    if (auto* pr = dynamic_cast<ProgressIndicator*>(&v)) {
      // An idle indicator of this kind returns nothing, and children then leaves it out of the
      // line.
      if (pr->isIndeterminate()) return pr->isAnimating() ? "[ working... ]" : "";
      double span = pr->maxValue() - pr->minValue();
      // An empty span counts as no progress, which avoids dividing by zero.
      double frac = span > 0 ? (pr->value() - pr->minValue()) / span : 0;
      // The bar has 20 cells and is rounded to the nearest: 30 in a range of 0 to 100 gives 0.3 *
      // 20 + 0.5 = 6.5, so 6 filled cells and 14 dots.
      int filled = static_cast<int>(frac * 20 + 0.5);
      // The percentage is rounded down, unlike the bar. The small addend makes up for binary
      // fractions: 0.29 * 100 comes out just below 29 and would otherwise show as 28%.
      return "[" + std::string(static_cast<size_t>(filled), '#') + std::string(static_cast<size_t>(20 - filled), '.') + "] " +
             // Whole per cent done, as the installer's own progress line counts them.
             std::to_string(static_cast<int>(std::floor(frac * 100 + 1e-9))) + "%";
    }
    return {};  // images show nothing in text
  }

  // Text views and web pages are cut after kMaxTextLines, with a count of the rest: 45 lines show
  // 40 and "(5 more lines)". A view of no known type counts as a container and its subviews are
  // drawn, so an unknown view without subviews shows nothing.
  void block(View& v) {
    if (auto* tv = dynamic_cast<TextView*>(&v)) {
      auto lines = splitLines(tv->string());
      for (size_t k = 0; k < lines.size() && k < kMaxTextLines; ++k) screen_.text += "  " + lines[k] + "\n";
      if (lines.size() > kMaxTextLines) screen_.text += "  ... (" + std::to_string(lines.size() - kMaxTextLines) + " more lines)\n";
      return;
    }
    if (auto* ov = dynamic_cast<OutlineView*>(&v)) return outline(*ov);
    if (auto* web = dynamic_cast<WebView*>(&v)) {
      // A local page is shown as its text, so what it asks is read before it is answered.
      if (std::string text = localPageText(web->currentURL()); !text.empty()) {
        auto lines = splitLines(text);
        for (size_t k = 0; k < lines.size() && k < kMaxTextLines; ++k) screen_.text += "  " + lines[k] + "\n";
        if (lines.size() > kMaxTextLines) screen_.text += "  ... (" + std::to_string(lines.size() - kMaxTextLines) + " more lines)\n";
        return;
      }
      screen_.text += "  (web page " + (web->currentURL().empty() ? std::string("empty") : web->currentURL()) + ")\n";
      return;
    }
    if (auto* box = dynamic_cast<Box*>(&v); box && !box->title().empty()) screen_.text += box->title() + ":\n";
    children(v);
  }

  // The first check column and the first text column lead the line, and the other text columns
  // follow when they hold something. Drawing stops after 200 rows, and rows beyond that get no
  // number.
  void outline(OutlineView& ov) {
    const OutlineColumn* check = nullptr;
    const OutlineColumn* text = nullptr;
    for (const auto& c : ov.columns()) {
      if (!check && c.kind == OutlineColumn::Kind::Check) check = &c;
      if (!text && c.kind == OutlineColumn::Kind::Text) text = &c;
    }
    for (size_t r = 0; r < ov.rows().size() && r < 200; ++r) {
      const auto& row = ov.rows()[r];
      // The row and the check column go into the key, because one view owns many numbers. An empty
      // column tells handleLine that there is no box to click.
      std::string line = keyLabel(key(ov, static_cast<int>(r), check ? check->identifier : std::string()));
      line += std::string(static_cast<size_t>(row.level) * 2, ' ');
      if (check) {
        Value v = ov.valueAt(static_cast<int>(r), check->identifier);
        // A value that is not a boolean counts as on when it is a number other than zero; with
        // neither, the box is shown as off.
        bool on = v.asBool().value_or(v.asReal().value_or(0) != 0);
        line += on ? "[x] " : "[ ] ";
      }
      if (text) line += std::string(ov.valueAt(static_cast<int>(r), text->identifier).str());
      for (const auto& c : ov.columns())
        if (&c != check && &c != text && c.kind == OutlineColumn::Kind::Text) {
          std::string s(ov.valueAt(static_cast<int>(r), c.identifier).str());
          if (!s.empty()) line += "  " + s;
        }
      if (static_cast<int>(r) == ov.selectedRow()) line += "  <";
      screen_.text += line + "\n";
    }
  }

  RenderedScreen& screen_;
  bool interactive_ = false;
  // Starts at 1 because 0 means "no key" to keyLabel.
  int next_ = 1;
};

}  // namespace

RenderedScreen renderWindow(Window& window) {
  RenderedScreen s;
  Renderer(s).window(window, true);
  return s;
}

// Draws background windows first, without keys, and the window that takes input last, with keys.
// If an alert has the input while the main window carries a visible sheet, the order is main
// window, sheet, alert, and the alert's controls are numbered from 1.
RenderedScreen renderScreen() {
  RenderedScreen s;
  Application& app = Application::shared();
  Window* input = testing::inputWindow();
  Renderer r(s);
  Window* key = app.keyWindow();
  // The window under a sheet or an alert is shown too, without keys.
  Window* base = key;
  if (base && base->kind() == WindowKind::Sheet && base->sheetParent()) base = base->sheetParent();
  if (base && base->kind() == WindowKind::Alert) base = app.mainWindow();
  // The window with the input is left out here, or it would be drawn twice.
  if (base && base != input) r.window(*base, false);
  if (base && base->attachedSheet() && base->attachedSheet() != input && base->attachedSheet()->isVisible())
    r.window(*base->attachedSheet(), false);
  if (input) r.window(*input, true);
  if (!input && !base) s.text = "(no window is open)\n";
  return s;
}

TerminalFrontEnd::TerminalFrontEnd(int inFd, int outFd) : in_(inFd), out_(outFd) {}

// The watch and the observer hold a plain this pointer and must be removed. Calls already posted
// cannot be taken back, so they test a weak copy of alive_ instead. The descriptors are not closed
// here.
TerminalFrontEnd::~TerminalFrontEnd() {
  if (watch_) Application::shared().runLoop().unwatch(watch_);
  if (appObserver_) Application::shared().removeObserver(appObserver_);
}

void TerminalFrontEnd::start() {
  Application& app = Application::shared();
  // Every mode: alerts and other modal runs read the same input.
  watch_ = app.runLoop().watchFd(in_, kReadable | kHangup | kError, [this](uint32_t) { onReadable(); }, kCommonModes);
  // The observer queues a redraw instead of drawing at once, so a burst of changes costs one
  // rendering.
  appObserver_ = app.addObserver([this] { scheduleRedraw(); });
  print("Type a control's number to press it, \"N text\" to type into a field, :help for more.\n\n");
  redraw();
}

void TerminalFrontEnd::print(std::string_view text) {
  // Bounded: a terminal that stops reading must not hang the application forever.
  size_t done = 0;
  for (int tries = 0; done < text.size() && tries < 1000; ++tries) {
    // A write may take just part of the text, so the loop goes on from done. Interrupted or
    // refused writes are tried again, other errors end the output, and what is left after 1000
    // tries is dropped.
    ssize_t n = ::write(out_, text.data() + done, text.size() - done);
    if (n > 0) done += static_cast<size_t>(n);
    else if (n < 0 && errno != EINTR && errno != EAGAIN) return;
  }
}

void TerminalFrontEnd::scheduleRedraw() {
  if (redrawQueued_ || finished_) return;
  redrawQueued_ = true;
  std::weak_ptr<int> alive = alive_;
  Application::shared().runLoop().post([this, alive] {
    if (alive.expired()) return;
    // Cleared before drawing, so that a change made while drawing can queue another redraw.
    redrawQueued_ = false;
    redraw();
  });
}

void TerminalFrontEnd::redraw() {
  // The screen is stored even when its text is unchanged, since the same text may now stand for
  // other views.
  screen_ = renderScreen();
  if (screen_.text == lastScreen_) return;
  lastScreen_ = screen_.text;
  print(screen_.text);
  print("> ");
}

// The watch only reads; lines are handled from posted calls, so a line that starts a
// modal run returns from this callback first and the nested run can read the next lines.
void TerminalFrontEnd::onReadable() {
  char buf[4096];
  ssize_t n = ::read(in_, buf, sizeof buf);
  // Nothing was lost: the watch is still in place and calls again when there is input.
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
  if (n <= 0) {
    eof_ = true;
    // A descriptor at its end stays readable, so a watch left in place would wake the loop again
    // and again. Setting watch_ to 0 keeps the destructor from removing it twice.
    Application::shared().runLoop().unwatch(watch_);
    watch_ = 0;
  } else {
    buffer_.append(buf, static_cast<size_t>(n));
    if (buffer_.size() > kMaxLine && buffer_.find('\n') == std::string::npos) buffer_.clear();  // no line is that long
  }
  // Also needed at the end of input, where drain handles an unfinished last line and stops the
  // application.
  scheduleDrain();
}

void TerminalFrontEnd::scheduleDrain() {
  if (drainQueued_) return;
  drainQueued_ = true;
  std::weak_ptr<int> alive = alive_;
  Application::shared().runLoop().post([this, alive] {
    if (alive.expired()) return;
    // Cleared before the call, because drain may itself queue the next one.
    drainQueued_ = false;
    drain();
  });
}

void TerminalFrontEnd::drain() {
  size_t nl = buffer_.find('\n');
  if (nl != std::string::npos) {
    std::string line = buffer_.substr(0, nl);
    // The line leaves the buffer before it is handled; a nested loop would otherwise find it there
    // and run it again.
    buffer_.erase(0, nl + 1);
    // Queue the rest first: if this line runs a modal loop, that loop handles what follows.
    if (buffer_.find('\n') != std::string::npos || eof_) scheduleDrain();
    handleLine(line);
    return;
  }
  // Without a newline the rest stays in the buffer until more arrives. With "3\n5\nab", two calls
  // handle 3 and 5, and "ab" waits for its newline or the end of input.
  if (!eof_ || finished_) return;
  // Set before the last line is handled, so that handleLine draws no new screen or prompt after
  // it.
  finished_ = true;
  if (!buffer_.empty()) {
    std::string last = std::move(buffer_);
    buffer_.clear();
    handleLine(last);
  }
  print("\n(end of input)\n");
  Application::shared().stop();
}

// The order of the tests matters. A single character that is no digit is first tried as a key
// equivalent, and if no button takes it, it falls through to the later tests, ending with button
// titles. Lines starting with a digit are read as control numbers, so a button whose title starts
// with a digit is reached by its number.
void TerminalFrontEnd::handleLine(std::string_view raw) {
  std::string line(raw.substr(0, kMaxLine));
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.pop_back();
  size_t lead = line.find_first_not_of(" \t");
  line = lead == std::string::npos ? std::string() : line.substr(lead);
  // Keys refer to the screen as it is now.
  screen_ = renderScreen();
  Status result = okStatus();
  if (line.empty()) {
    result = testing::pressKey(kKeyCodeReturn);
  } else if (line == ":quit") {
    if (!Application::shared().quitFromMenu()) result = makeError("Quit is not available now");
  } else if (line == ":esc") {
    result = testing::pressKey(kKeyCodeEscape);
  } else if (line.size() == 1 && !(line[0] >= '0' && line[0] <= '9') && testing::pressKey(0, line).ok()) {
    // a button's one-character key equivalent
  } else if (line == ":text") {
    // The whole of every text view in front (the screen shows only their first lines).
    if (Window* w = testing::inputWindow())
      w->contentView().forEachDescendant([&](View& v) {
        if (auto* tv = dynamic_cast<TextView*>(&v); tv && !tv->isHiddenOrHasHiddenAncestor()) {
          auto lines = splitLines(tv->string());
          for (size_t k = 0; k < lines.size() && k < 100000; ++k) print("  " + lines[k] + "\n");
        }
      });
  } else if (line == ":close") {
    Window* w = testing::inputWindow();
    // A window running modally is refused here; it has to be ended through its own controls.
    if (!w || Application::shared().modalWindow() == w) result = makeError("no window to close");
    else w->performClose();
  } else if (line == ":show") {
    // With no last screen to compare with, the redraw below prints the whole screen again.
    lastScreen_.clear();
  } else if (line == ":help") {
    print("N: press control N   N text: type into field N or choose item of list N\n"
          "TITLE: press the button with that title   empty line: the default button\n"
          "K: the button whose key is K   :esc  the Escape key\n"
          ":text  all of the texts in front   :close  close the window in front   :quit  Quit from the menu   :show  :help\n");
  } else if (line[0] >= '0' && line[0] <= '9') {
    size_t end = line.find_first_not_of("0123456789");
    // At most six digits are converted, which keeps the value within the range of int.
    int n = std::atoi(line.substr(0, std::min<size_t>(end == std::string::npos ? line.size() : end, 6)).c_str());
    std::string rest = end == std::string::npos ? std::string() : line.substr(end);
    // Just one separating space is removed, so further blanks belong to the text: "3  hi" types "
    // hi" into field 3.
    if (!rest.empty() && rest[0] == ' ') rest.erase(0, 1);
    auto it = screen_.keys.find(n);
    if (it == screen_.keys.end()) {
      result = makeError("there is no control " + std::to_string(n));
    } else if (auto* ov = dynamic_cast<OutlineView*>(it->second.view)) {
      // The scope lasts to the end of this branch and so spans the row click, the check box click
      // and the change of first responder.
      Application::EventScope scope(Event{EventKind::MouseDown, 0, {}});
      ov->clickRow(it->second.row);
      if (!it->second.column.empty()) ov->clickCheckBox(it->second.row, it->second.column);
      if (ov->window()) ov->window()->makeFirstResponder(ov);
    } else if (dynamic_cast<TextField*>(it->second.view)) {
      result = testing::typeInto(*it->second.view, rest);
    } else if (auto* pop = dynamic_cast<PopUpList*>(it->second.view)) {
      // A number in range picks by position, so "2" takes items()[1]. Other text gives 0 or a
      // number out of range and is passed on as a title.
      int index = std::atoi(rest.c_str());
      if (index >= 1 && static_cast<size_t>(index) <= pop->items().size()) result = testing::choose(*pop, pop->items()[static_cast<size_t>(index - 1)].title);
      else result = testing::choose(*pop, rest);
    } else {
      // What is left is a button, as key numbers go to no other types than the ones tested above.
      result = testing::press(*it->second.view);
    }
  } else {
    View* match = nullptr;
    if (Window* w = testing::inputWindow())
      w->contentView().forEachDescendant([&](View& v) {
        // Titles are compared without regard to ASCII case, and the first visible match wins.
        // Disabled buttons are not passed over here, so press decides what happens to them.
        if (auto* b = dynamic_cast<Button*>(&v); b && !match && lower(b->title()) == lower(line) &&
                                                 !b->isHiddenOrHasHiddenAncestor())
          match = b;
      });
    if (match) result = testing::press(*match);
    else result = makeError("no button \"" + line + "\" (type :help)");
  }
  if (!result.ok()) print("! " + result.error().message + "\n");
  if (!finished_) {
    std::string before = lastScreen_;
    redraw();
    // redraw prints a prompt when the text has changed; if it has not, the prompt is written here,
    // so there is one prompt either way.
    if (lastScreen_ == before) print("> ");
  }
}

}  // namespace plat::ui
