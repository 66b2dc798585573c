/*
 * Null-checked setters for outlets; the formatted one parses the base markup form, so link tags
 * stay in the text as literal characters.
 */
#include "ov/wizard/labels.h"

#include "ov/wizard/markup.h"

namespace ov {

void setLabel(const std::shared_ptr<plat::ui::TextField>& f, const std::string& text) {
  if (f) f->setStringValue(text);
}

void setFormattedLabel(const std::shared_ptr<plat::ui::TextField>& f, const std::string& text) {
  if (f) f->setAttributedValue(searchForFormattingAttributes(text, MarkupForm::Base));
}

void setButtonTitle(const std::shared_ptr<plat::ui::Button>& b, const std::string& text) {
  if (b) b->setTitle(text);
}

}  // namespace ov
