// Strings, rectangles and attributed text between the model and Qt.
#include <cmath>

#include "qt_internal.h"

namespace plat::ui::qt {

// Stateless conversions shared by the Qt front end. Strings cross as UTF-8 with their byte length,
// so embedded zeros survive. Rectangles are flipped from the model's upward y to Qt's downward y.
// Attributed text becomes one escaped, styled span per run, with a link around it when the address
// passes the character check.
QString toQString(const std::string& utf8) { return QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size())); }

std::string toStd(const QString& s) { return s.toUtf8().toStdString(); }

// The top edge is the parent's height less the frame's upper edge: y 10 and height 20 in a parent
// of 100 give 100 - 30 = 70. yOffset is added after rounding, and negative sizes become 0.
QRect toQtRect(const Rect& f, double parentHeight, int yOffset) {
  auto r = [](double v) { return static_cast<int>(std::lround(v)); };
  return QRect(r(f.origin.x), r(parentHeight - f.maxY()) + yOffset, std::max(0, r(f.size.width)), std::max(0, r(f.size.height)));
}

namespace {

QString cssColor(const Color& c) {
  auto ch = [](double v) { return std::clamp(static_cast<int>(std::lround(v * 255)), 0, 255); };
  return QString("rgba(%1,%2,%3,%4)").arg(ch(c.red)).arg(ch(c.green)).arg(ch(c.blue)).arg(std::clamp(c.alpha, 0.0, 1.0));
}

// Only addresses a link may carry: anything else is shown as text, never handed to Qt as markup.
bool safeLink(const std::string& link) {
  for (char c : link)
    if (c == '"' || c == '<' || c == '>' || static_cast<unsigned char>(c) < 0x20) return false;
  return !link.empty();
}

}  // namespace

QString toHtml(const AttributedString& text) {
  QString html;
  const std::string& s = text.string();
  for (const auto& run : text.runs()) {
    // A start past the end would make substr throw; a length that runs over is simply cut.
    if (run.range.location >= s.size()) break;
    std::string piece = s.substr(run.range.location, run.range.length);
    QString body = toQString(piece).toHtmlEscaped();
    // The pair goes first, or "\r\n" would turn into two line ends.
    body.replace("\r\n", "\n").replace('\r', '\n');
    const TextAttributes& a = run.attributes;
    QString style;
    if (!a.fontFamily.empty()) style += "font-family:'" + toQString(a.fontFamily).toHtmlEscaped().replace('\'', ' ') + "';";
    if (a.fontSize > 0) style += QString("font-size:%1px;").arg(std::lround(a.fontSize));
    if (a.bold) style += "font-weight:bold;";
    if (a.obliqueness > 0.05) style += "font-style:italic;";
    if (a.underline) style += "text-decoration:underline;";
    if (a.color) style += "color:" + cssColor(*a.color) + ";";
    QString span = style.isEmpty() ? body : "<span style=\"" + style + "\">" + body + "</span>";
    if (safeLink(a.link)) span = "<a href=\"" + toQString(a.link).toHtmlEscaped() + "\">" + span + "</a>";
    html += span;
  }
  // Spaces, tabs and line ends as the text has them.
  return "<div style=\"white-space:pre-wrap\">" + html + "</div>";
}

}  // namespace plat::ui::qt
