/*
 * Runs a small modal window that asks for a directory and a file name. The setters can fill the
 * fields beforehand; runModal() then shows the window and waits until a button's action ends the
 * run with a code. path() joins the two fields, which keep their text afterwards for the caller to
 * read.
 */
#include "plat/ui/save_panel.h"

#include "plat/ui/application.h"

namespace plat::ui {

SavePanel::SavePanel()
    : window_(Window::make({0, 0, 480, 160}, "Save", WindowKind::Alert)),
      directory_(std::make_shared<TextField>(Rect{100, 110, 360, 24})),
      name_(std::make_shared<TextField>(Rect{100, 76, 360, 24})),
      save_(std::make_shared<Button>(Rect{370, 16, 90, 28}, "Save")),
      cancel_(std::make_shared<Button>(Rect{270, 16, 90, 28}, "Cancel")) {
  // The scripted answers in testing.cpp find the panel and its fields by these identifiers and
  // press the buttons by title, so a rename must be made there too.
  window_->setIdentifier("savePanel");
  directory_->setIdentifier("directory");
  name_->setIdentifier("name");
  directory_->setEditable(true);
  name_->setEditable(true);
  directory_->setPlaceholder("Where");
  name_->setPlaceholder("Save As");
  save_->setKeyEquivalent("\r");
  cancel_->setKeyEquivalent("\x1b");
  save_->setAction("save", [](View&) { Application::shared().stopModalWithCode(kSavePanelOK); });
  cancel_->setAction("cancel", [](View&) { Application::shared().stopModalWithCode(kSavePanelCancel); });
  for (auto v : std::initializer_list<std::shared_ptr<View>>{directory_, name_, cancel_, save_})
    window_->contentView().addSubview(v);
}

SavePanel::~SavePanel() {
  if (window_->isVisible()) window_->orderOut();
}

void SavePanel::setTitle(std::string title) { window_->setTitle(std::move(title)); }
std::string SavePanel::directory() const { return directory_->stringValue(); }
void SavePanel::setDirectory(std::string dir) { directory_->setStringValue(std::move(dir)); }
std::string SavePanel::nameFieldValue() const { return name_->stringValue(); }
void SavePanel::setNameFieldValue(std::string name) { name_->setStringValue(std::move(name)); }

// Empty when either field is. /tmp and a.txt give /tmp/a.txt, and so does /tmp/ with its slash.
std::string SavePanel::path() const {
  std::string dir = directory(), name = nameFieldValue();
  if (dir.empty() || name.empty()) return {};
  if (dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

int SavePanel::runModal() {
  Window::Ptr window = window_;
  window->center();
  window->makeKeyAndOrderFront();
  int code = Application::shared().runModalForWindow(*window);
  if (window->isVisible()) window->orderOut();
  // An OK without a name is no choice.
  if (code == kSavePanelOK && path().empty()) return kSavePanelCancel;
  // Codes other than OK count as cancel.
  return code == kSavePanelOK ? kSavePanelOK : kSavePanelCancel;
}

}  // namespace plat::ui
