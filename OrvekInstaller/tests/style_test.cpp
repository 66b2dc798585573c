/*
 * Builds small windows in code and checks two rules: the style changes only direct children of
 * exactly the expected classes, and a cloned button lands right beneath its original. Each test
 * resets the shared Application first, so the order of the tests does not matter.
 */
#include "ov/wizard/window_style.h"

#include <gtest/gtest.h>

#include "plat/ui/application.h"

using namespace plat::ui;

namespace {

// A subclass of a text field keeps its own class name, so the style leaves it alone.
class FancyField : public TextField {
 public:
  FancyField() : TextField("FancyField", {}, "") {}
};

TEST(WindowStyle, OnlyExactClassesAtTheTopLevelChange) {
  Application::shared().resetForTesting();
  auto w = Window::make({0, 0, 400, 300}, "w");
  auto plain = std::make_shared<View>();
  auto box = std::make_shared<Box>();
  auto field = std::make_shared<TextField>();
  auto button = std::make_shared<Button>(Rect{}, "OK");
  auto fancy = std::make_shared<FancyField>();
  auto nested = std::make_shared<TextField>();
  // Sits one level down, inside the box, to show that the style does not descend into subviews.
  box->addSubview(nested);
  for (auto v : std::vector<View::Ptr>{plain, box, field, button, fancy}) w->contentView().addSubview(v);

  ov::stellixImageStyleForWindow(*w);
  EXPECT_TRUE(plain->isHidden());
  EXPECT_EQ(box->boxType(), 4);
  EXPECT_EQ(box->borderType(), 1);
  EXPECT_EQ(box->fillColor(), kWhiteColor);
  EXPECT_EQ(box->borderColor(), kLightGrayColor);
  EXPECT_EQ(field->textColor(), kWhiteColor);
  EXPECT_FALSE(button->isHidden());
  // Expects no color at all, which is stricter than a color other than white.
  EXPECT_FALSE(fancy->textColor().has_value());
  EXPECT_FALSE(nested->textColor().has_value());
}

TEST(WindowStyle, CloneSitsBehindTheButton) {
  Application::shared().resetForTesting();
  auto w = Window::make({0, 0, 400, 300}, "w");
  auto before = std::make_shared<View>();
  auto back = std::make_shared<Button>(Rect{10, 10, 80, 30}, "Back");
  w->contentView().addSubview(before);
  w->contentView().addSubview(back);
  ov::cloneButton(*back);
  const auto& subs = w->contentView().subviews();
  // Index 0 is the earlier view, 1 the clone and 2 the button. A clone put at the very back would
  // take index 0 and fail here.
  ASSERT_EQ(subs.size(), 3u);
  EXPECT_EQ(subs[2].get(), back.get());
  auto* clone = dynamic_cast<Button*>(subs[1].get());
  ASSERT_NE(clone, nullptr);
  EXPECT_EQ(clone->frame(), back->frame());
  EXPECT_EQ(clone->title(), "");
  EXPECT_FALSE(clone->isEnabled());
  EXPECT_EQ(clone->buttonType(), ButtonType::MomentaryPushIn);
  EXPECT_EQ(clone->bezelStyle(), 1);
  EXPECT_EQ(back->title(), "Back");
  EXPECT_TRUE(back->isEnabled());
}

}  // namespace
