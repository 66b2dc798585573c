// Setting the texts of a window's outlets; an outlet the window file did not connect is
// left alone.
#pragma once

#include <memory>
#include <string>

#include "plat/api.h"
#include "plat/ui/controls.h"

namespace ov {

PLAT_API void setLabel(const std::shared_ptr<plat::ui::TextField>& f, const std::string& text);
// The text with its bold and italic markup applied.
PLAT_API void setFormattedLabel(const std::shared_ptr<plat::ui::TextField>& f, const std::string& text);
PLAT_API void setButtonTitle(const std::shared_ptr<plat::ui::Button>& b, const std::string& text);

}  // namespace ov
