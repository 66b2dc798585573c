// A text view: a document of attributed text, set plainly, as attributed text or from RTF.
#pragma once

#include <string>
#include <string_view>

#include "plat/api.h"
#include "plat/result.h"
#include "plat/ui/text.h"
#include "plat/ui/view.h"

namespace plat::ui {

class PLAT_API TextView : public View {
 public:
  explicit TextView(Rect frame = {});
  const AttributedString& content() const { return content_; }
  const std::string& string() const { return content_.string(); }
  void setString(std::string text);
  void setContent(AttributedString text);
  // Replaces the whole content with the RTF document; on an error the content stays as it was.
  Status setRtf(std::string_view rtf, std::string_view sourceName = "RTF");
  bool isEditable() const { return editable_; }
  void setEditable(bool on);
  bool isSelectable() const { return selectable_; }
  void setSelectable(bool on);
  bool drawsBackground() const { return drawsBackground_; }
  void setDrawsBackground(bool on);

 private:
  AttributedString content_;
  bool editable_ = false, selectable_ = true, drawsBackground_ = true;
};

}  // namespace plat::ui
