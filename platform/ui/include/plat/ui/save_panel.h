// The save panel: a folder, a file name and Save/Cancel, run modally like an alert.
// The text front end shows both as fields; a test answers it through plat::ui::testing.
#pragma once

#include <memory>
#include <string>

#include "plat/api.h"
#include "plat/ui/controls.h"
#include "plat/ui/window.h"

namespace plat::ui {

inline constexpr int kSavePanelOK = 1;
inline constexpr int kSavePanelCancel = 0;

class PLAT_API SavePanel {
 public:
  SavePanel();
  ~SavePanel();
  SavePanel(const SavePanel&) = delete;
  SavePanel& operator=(const SavePanel&) = delete;

  void setTitle(std::string title);
  std::string directory() const;
  void setDirectory(std::string dir);
  std::string nameFieldValue() const;
  void setNameFieldValue(std::string name);
  // The chosen file: directory + "/" + name (empty when either is empty).
  std::string path() const;

  Window& window() { return *window_; }
  // kSavePanelOK or kSavePanelCancel.
  int runModal();

 private:
  Window::Ptr window_;
  std::shared_ptr<TextField> directory_, name_;
  std::shared_ptr<Button> save_, cancel_;
};

}  // namespace plat::ui
