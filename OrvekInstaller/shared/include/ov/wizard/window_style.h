// The alternative window style "Stellix": direct subviews of a window's content view that
// are exactly a plain view are hidden, exactly a box get a white custom box with a light
// grey line border, exactly a text field get white text. Subclasses are left alone.
#pragma once

#include "plat/api.h"
#include "plat/ui/controls.h"
#include "plat/ui/window.h"

namespace ov {

PLAT_API void stellixImageStyleForWindow(plat::ui::Window& window);
// The style's box: white custom box with a light grey line border.
PLAT_API void stellixBox(plat::ui::Box& box);
// A disabled, untitled rounded push-in button with b's frame, placed directly behind b.
PLAT_API void cloneButton(plat::ui::Button& b);

}  // namespace ov
