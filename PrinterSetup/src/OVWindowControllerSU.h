// The printer setup screens' texts: each window file of the section creates one of these,
// which gives every connected element its localized text when the file has loaded. The
// section object keeps a second one, with no outlets, for its formatter.
#pragma once

#include <map>
#include <variant>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "plat/object.h"
#include "plat/ui/connections.h"
#include "plat/ui/controls.h"
#include "plat/ui/text.h"
#include "plat/ui/window.h"

// How an element receives its text.
enum class ScreenElementKind {
  Title,          // a text field's string value
  Text,           // a text field's formatted (link form) attributed value
  Button,         // a button's title
  CheckBox,       // the formatted text as a check box's attributed title
  PanelTitle,     // a panel's window title
  StringValue,    // push buttons that keep their window file's titles
  PlainText,      // a text field's string value (the printer search text)
};

struct ScreenElement {
  std::string outlet;  // "setupUSB1Title"
  std::string key;     // "USB1Title"
  ScreenElementKind kind;
};

// Every element in the order the texts are assigned.
const std::vector<ScreenElement>& screenTextTable();
// The localized keys the controller reads (each once).
const std::vector<std::string>& screenTextKeys();

class OVWindowControllerSU : public plat::Object, public plat::ui::Connectable {
 public:
  std::string className() const override { return "OVWindowControllerSU"; }
  void describeConnections(plat::ui::Connections& c) override;
  void awakeFromWindowFile() override { awakeFromNib(); }
  void awakeFromNib();

  // The formatter of the wizard's markup, link form.
  plat::ui::AttributedString searchForFormattingAttributes(std::string_view text) const;
  plat::ui::AttributedString applyFormatToString(const plat::ui::AttributedString& stripped,
                                                 const std::vector<std::variant<size_t, std::string>>& records) const;

  // One element's text; an outlet the window file left unconnected is skipped.
  void assign(const ScreenElement& element, const std::string& text);
  void setInkInitCheckKey(const std::string& text);

  // The text read for a key (the key itself when the strings lack it).
  const std::string& textFor(const std::string& key) const;
  std::shared_ptr<plat::ui::View> element(std::string_view outlet) const;

 private:
  std::map<std::string, std::shared_ptr<plat::ui::View>, std::less<>> views_;
  std::map<std::string, std::shared_ptr<plat::ui::Window>, std::less<>> panels_;
  std::map<std::string, std::string, std::less<>> texts_;
};
