/*
 * Lets a test operate the desktop installer's window through an inherited descriptor, with text
 * commands coming in and answers going back on it. startDesktopDriver hooks the descriptor into
 * the main run loop; readable then gathers bytes into lines, answer picks the action for each, and
 * write sends the result. Each action looks up the window taking input afresh, so a click may
 * change the screen and the next command sees the new one. A show answer spans several lines and
 * ends with a lone dot; the others begin with ok or error.
 */
#include "desktop_driver.h"

#include <QAbstractButton>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTextBrowser>
#include <QTextDocumentFragment>
#include <QTreeWidget>

#include <fcntl.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "plat/runloop.h"
#include "plat/ui/application.h"
#include "plat/ui/qt_front_end.h"
#include "plat/ui/testing.h"

namespace ovdemo {
namespace {

constexpr size_t kMaxLine = 4096;

// Answers use tabs between fields and newlines between entries, so widget text must contain
// neither. Runs of blanks shrink to one and the ends are trimmed.
std::string oneLine(const QString& s) {
  QString t = s;
  t.replace('\t', ' ').replace('\n', ' ').replace(QChar::LineSeparator, ' ').replace(QChar::ParagraphSeparator, ' ');
  return t.simplified().toStdString();
}

struct Driver {
  plat::ui::QtFrontEnd* fe = nullptr;
  int fd = -1;
  // Bytes received but not yet ended by a newline; they wait here for the next read.
  std::string in;

  QWidget* inputWidget(std::string* name) {
    plat::ui::Window* w = plat::ui::testing::inputWindow();
    if (!w) return nullptr;
    if (name) *name = w->displayName();
    return fe->widgetFor(*w);
  }

  std::string show() {
    std::string name;
    QWidget* top = inputWidget(&name);
    // Even with no window the answer ends with the dot line, so the reader needs no special case.
    if (!top || !top->isVisible()) return "none\n.\n";
    std::string out = "window\t" + name + "\t" + oneLine(top->windowTitle()) + "\n";
    for (QWidget* w : top->findChildren<QWidget*>()) {
      // findChildren also descends into dialogs owned by this window; comparing window() leaves
      // their widgets out.
      if (!w->isVisibleTo(top) || w->window() != top) continue;
      std::string id = w->objectName().toStdString();
      if (auto* b = qobject_cast<QAbstractButton*>(w)) {
        auto* push = qobject_cast<QPushButton*>(b);
        out += "button\t" + id + "\t" + oneLine(b->text()) + "\t" + (b->isEnabled() ? "enabled" : "disabled") +
               (push && push->isDefault() ? "\tdefault" : "") + "\n";
      } else if (auto* l = qobject_cast<QLabel*>(w)) {
        if (!l->text().isEmpty()) {
          // Markup is stripped from any label not set to plain text: <b>Ready</b> is reported as
          // Ready.
          QString text = l->textFormat() == Qt::PlainText ? l->text() : QTextDocumentFragment::fromHtml(l->text()).toPlainText();
          out += "label\t" + id + "\t" + oneLine(text) + "\n";
        }
      } else if (auto* e = qobject_cast<QLineEdit*>(w)) {
        // The content of a password box is never sent.
        out += "field\t" + id + "\t" + (e->echoMode() == QLineEdit::Normal ? oneLine(e->text()) : std::string("(hidden)")) + "\n";
      } else if (auto* t = qobject_cast<QTreeWidget*>(w)) {
        // The iterator also visits nested items. Empty columns are skipped, so A, empty, B gives
        // "A | B".
        for (QTreeWidgetItemIterator it(t); *it; ++it) {
          std::string row;
          for (int c = 0; c < t->columnCount(); ++c)
            if (!(*it)->text(c).isEmpty()) row += (row.empty() ? "" : " | ") + oneLine((*it)->text(c));
          out += "list\t" + id + "\t" + row + "\n";
        }
      } else if (auto* p = qobject_cast<QTextBrowser*>(w)) {
        out += "page\t" + id + "\t" + oneLine(p->toPlainText()).substr(0, 400) + "\n";
      }
    }
    return out + ".\n";
  }

  // Takes the first visible button whose object name or label matches. A label is compared with
  // its mnemonic mark, so "&Print" is not found as "Print".
  std::string click(const std::string& what) {
    QWidget* top = inputWidget(nullptr);
    if (!top) return "error no window takes input\n";
    for (auto* b : top->findChildren<QAbstractButton*>()) {
      if (b->window() != top || !b->isVisibleTo(top)) continue;
      if (b->objectName().toStdString() != what && oneLine(b->text()) != what) continue;
      if (!b->isEnabled()) return "error " + what + " is disabled\n";
      // The connected slots run inside this call, so ok goes out after they return. They may
      // delete widgets in the list, hence the immediate return.
      b->click();
      return "ok\n";
    }
    return "error no button " + what + "\n";
  }

  std::string type(const std::string& what, const std::string& text) {
    QWidget* top = inputWidget(nullptr);
    if (!top) return "error no window takes input\n";
    for (auto* e : top->findChildren<QLineEdit*>()) {
      if (e->window() != top || !e->isVisibleTo(top) || e->objectName().toStdString() != what) continue;
      if (!e->isEnabled()) return "error " + what + " is disabled\n";
      e->setFocus();
      e->clear();
      e->insert(QString::fromStdString(text));  // as keystrokes: each edit is reported
      return "ok\n";
    }
    return "error no text box " + what + "\n";
  }

  std::string answer(const std::string& line) {
    if (line == "show") return show();
    if (line.rfind("shot ", 0) == 0) {
      auto s = fe->saveScreenshot(line.substr(5));
      return s.ok() ? "ok\n" : "error " + s.error().message + "\n";
    }
    if (line.rfind("click ", 0) == 0) return click(line.substr(6));
    if (line.rfind("type ", 0) == 0) {
      // Only the first space splits: "type user Jo Smith" puts "Jo Smith" into the box named user.
      std::string rest = line.substr(5);
      size_t sp = rest.find(' ');
      if (sp == std::string::npos) return "error type needs a name and a text\n";
      return type(rest.substr(0, sp), rest.substr(sp + 1));
    }
    return "error unknown command\n";
  }

  // Loops because a descriptor may take only part of the data. An error other than an interruption
  // drops the rest of the answer.
  void write(const std::string& s) {
    size_t done = 0;
    while (done < s.size()) {
      ssize_t n = ::write(fd, s.data() + done, s.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      done += static_cast<size_t>(n);
    }
  }

  void readable(uint32_t events, plat::RunLoop::WatchId id) {
    char buf[1024];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) return;
      if (n < 0 && errno == EAGAIN) return;
      // The watch goes before the close, since the freed number could be reused by another file
      // while the loop still watched it.
      plat::RunLoop::main().unwatch(id);
      ::close(fd);
      fd = -1;
      return;
    }
    (void)events;
    in.append(buf, static_cast<size_t>(n));
    // One read may hold several commands or a part of one: "show\ncli" answers show and keeps
    // "cli". Each line is removed before it is acted on.
    for (size_t nl; (nl = in.find('\n')) != std::string::npos;) {
      std::string line = in.substr(0, nl);
      in.erase(0, nl + 1);
      write(answer(line));
    }
    if (in.size() > kMaxLine) in.clear();  // a line that long is no command
  }
};

}  // namespace

// Does nothing unless the variable holds a usable descriptor. The front end must outlive the run
// loop's watch, as the driver keeps a pointer to it.
void startDesktopDriver(plat::ui::QtFrontEnd& frontEnd) {
  const char* v = std::getenv("OV_DEMO_DRIVER_FD");
  if (!v || !*v) return;
  char* end = nullptr;
  long fd = std::strtol(v, &end, 10);
  // Rejects trailing characters such as "7x" and the standard streams 0 to 2; the upper bound
  // keeps the cast to int in range.
  if (*end || fd < 3 || fd > 1 << 20) return;
  // The programs the demo starts inherit neither the variable nor the socket.
  ::unsetenv("OV_DEMO_DRIVER_FD");
  // This also fails for a number that is not open, so no watch is set on it.
  if (::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC) != 0) return;
  static Driver driver;
  driver.fe = &frontEnd;
  driver.fd = static_cast<int>(fd);
  // Static, so the callback reads the id assigned after watchFd returns and can pass it on for
  // unwatching.
  static plat::RunLoop::WatchId id = 0;
  id = plat::RunLoop::main().watchFd(driver.fd, EPOLLIN, [](uint32_t e) { driver.readable(e, id); });
}

}  // namespace ovdemo
