// The small markup of the wizard's long texts: <b>..</b> bold, <i>..</i> italic and, in the
// link form, <a href='ADDRESS'>..</a>. The formatter strips the tags and applies the font
// attributes; positions are byte offsets of the UTF-8 text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "plat/api.h"
#include "plat/ui/text.h"

namespace ov {

enum class MarkupForm {
  Base,   // bold and italic
  Links,  // also links; even a text without tags gets the base font
};

inline constexpr const char* kMarkupFontFamily = "LucidaGrande";
inline constexpr double kMarkupFontSize = 13;
inline constexpr const char* kLinkFontFamily = "System";

// Flat record list: three entries per run (start, end, kind). A kind is "bold", "ital" or,
// in the link form, the address.
using MarkupEntry = std::variant<size_t, std::string>;
using MarkupRecords = std::vector<MarkupEntry>;

struct MarkupScan {
  std::string stripped;
  MarkupRecords records;
};
PLAT_API MarkupScan scanMarkup(std::string_view text, MarkupForm form);

// The formatter's entry point. A text whose runs are incomplete or out of shape comes back
// as its stripped text (link form: in the base font); problem, when given, says why.
PLAT_API plat::ui::AttributedString searchForFormattingAttributes(std::string_view text, MarkupForm form,
                                                                   std::string* problem = nullptr);
// Applies well-formed records to the stripped text.
PLAT_API plat::ui::AttributedString applyFormatToString(const plat::ui::AttributedString& stripped,
                                                        const MarkupRecords& records, MarkupForm form);

// The link text: the address as target, blue, single underline, bold system font of 13 points.
struct OVURLHyperLink {
  PLAT_API static plat::ui::AttributedString hyperlinkFromString(std::string_view text, std::string_view url);
};

}  // namespace ov
