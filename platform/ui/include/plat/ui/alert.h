// Alerts: a title (message text), an informative text and buttons; runModal shows the
// alert's window and runs the main run loop in the modal-panel mode until a button, or
// stopModal/abortModal (a timer in the modal-panel mode may call them), ends it.
// The first button answers 1000, the second 1001, and so on; the first is the default
// (Return). A button may be hidden, so an alert can show none.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "plat/api.h"
#include "plat/ui/controls.h"
#include "plat/ui/window.h"

namespace plat::ui {

inline constexpr int kAlertFirstButton = 1000;
inline constexpr int kAlertSecondButton = 1001;
inline constexpr int kAlertThirdButton = 1002;

enum class AlertStyle { Warning, Informational, Critical };

class PLAT_API Alert {
 public:
  Alert();
  ~Alert();
  Alert(const Alert&) = delete;
  Alert& operator=(const Alert&) = delete;

  const std::string& messageText() const;
  void setMessageText(std::string text);
  const std::string& informativeText() const;
  void setInformativeText(std::string text);
  AlertStyle style() const { return style_; }
  void setStyle(AlertStyle s) { style_ = s; }
  Button& addButton(std::string title);
  const std::vector<std::shared_ptr<Button>>& buttons() const { return buttons_; }

  // The alert's window (exists from creation; shown while the alert runs).
  Window& window() { return *window_; }
  const Window::Ptr& windowPtr() const { return window_; }

  // Shows the alert and runs it modally; answers the button's response or the code of
  // stopModalWithCode/abortModal. The window is ordered out afterwards.
  int runModal();

 private:
  void layout();
  Window::Ptr window_;
  std::shared_ptr<TextField> message_, informative_;
  std::vector<std::shared_ptr<Button>> buttons_;
  AlertStyle style_ = AlertStyle::Warning;
};

}  // namespace plat::ui
