/*
 * Holds attributed text for a view: plain strings and parsed RTF both end in setContent, which
 * stores the text and tells the observers, while RTF that fails to parse returns its error and
 * leaves the old content in place.
 */
#include "plat/ui/text_view.h"

namespace plat::ui {

TextView::TextView(Rect frame) : View("TextView", frame) {}

void TextView::setString(std::string text) { setContent(AttributedString(std::move(text))); }

void TextView::setContent(AttributedString text) {
  content_ = std::move(text);
  changed("content");
}

Status TextView::setRtf(std::string_view rtf, std::string_view sourceName) {
  auto r = readRtf(rtf, sourceName);
  if (!r.ok()) return r.error();
  setContent(std::move(r.value()));
  return okStatus();
}

void TextView::setEditable(bool on) {
  editable_ = on;
  changed("editable");
}
void TextView::setSelectable(bool on) {
  selectable_ = on;
  changed("selectable");
}
void TextView::setDrawsBackground(bool on) {
  drawsBackground_ = on;
  changed("drawsBackground");
}

}  // namespace plat::ui
