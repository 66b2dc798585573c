// A bounded HTML reader for the wizard's messages and help pages: text with paragraphs,
// line breaks and list items, bold, italic, underline, links, and the font family and size
// of a style sheet's p or body rule. It runs no script, loads nothing (images become their
// alt text, style sheets other than inline ones are ignored) and never follows a link.
#pragma once

#include <string>
#include <string_view>

#include "plat/api.h"
#include "plat/result.h"
#include "plat/ui/text.h"

namespace plat::ui {

struct HtmlLimits {
  size_t maxBytes = 4u << 20;
  size_t maxDepth = 128;   // open elements
  size_t maxTagBytes = 8192;
};

struct HtmlOptions {
  // Relative link targets are resolved against this address (a help page's own file URL).
  std::string baseUrl;
  HtmlLimits limits;
};

// Errors name the source and the byte offset ("help.htm: byte 120: comment never ends").
// Links keep only http, https, mailto and file targets (and relative ones, resolved against
// the base); any other scheme (javascript:, data:) keeps its text without the link.
PLAT_API Result<AttributedString> readHtml(std::string_view data, std::string_view sourceName = "HTML",
                                           const HtmlOptions& options = {});

// Resolves a link target against a base address; empty when the target is refused.
PLAT_API std::string resolveHtmlLink(std::string_view href, std::string_view base);

// Escapes &, <, >, " and ' so text can go into HTML as text or an attribute value.
PLAT_API std::string escapeHtml(std::string_view text);

}  // namespace plat::ui
