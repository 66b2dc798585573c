// Language codes of .lproj folders and the choice of a localization for the locale.
#include <array>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "plat/bundle.h"

namespace plat {
namespace {

// Folder names older bundles use instead of codes.
constexpr std::array<std::pair<std::string_view, std::string_view>, 24> kLegacyNames{{
    {"English", "en"},    {"Japanese", "ja"},   {"French", "fr"},     {"German", "de"},
    {"Spanish", "es"},    {"Italian", "it"},    {"Dutch", "nl"},      {"Swedish", "sv"},
    {"Danish", "da"},     {"Norwegian", "nb"},  {"Finnish", "fi"},    {"Portuguese", "pt"},
    {"Korean", "ko"},     {"Russian", "ru"},    {"Polish", "pl"},     {"Czech", "cs"},
    {"Hungarian", "hu"},  {"Turkish", "tr"},    {"Greek", "el"},      {"Arabic", "ar"},
    {"Hebrew", "he"},     {"Thai", "th"},       {"Icelandic", "is"},  {"Catalan", "ca"},
}};

char fold(char c) {
  if (c == '-') return '_';
  if (c >= 'A' && c <= 'Z') return static_cast<char>(c - 'A' + 'a');
  return c;
}

bool sameLanguageTag(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

}  // namespace

std::string languageCodeForLprojName(std::string_view name) {
  for (const auto& [legacy, code] : kLegacyNames) {
    if (sameLanguageTag(name, legacy)) return std::string(code);
  }
  return std::string(name);
}

std::string chooseLocalization(const std::vector<std::string>& available,
                               std::string_view localeIdentifier, std::string_view language) {
  for (std::string_view wanted : {localeIdentifier, language, std::string_view("en")}) {
    if (wanted.empty()) continue;
    for (const std::string& a : available) {
      if (sameLanguageTag(a, wanted)) return a;
    }
  }
  return available.empty() ? std::string() : available.front();
}

}  // namespace plat
