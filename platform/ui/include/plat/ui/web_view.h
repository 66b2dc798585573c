// A headless web view: it renders nothing. It records what it was asked to load, reports
// a finished load when told to (the test or the front end decides when a page is done),
// and lets a test fire a navigation of a given type at its policy delegate or ask its UI
// delegate for a new view, as a page's link or script would.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "plat/api.h"
#include "plat/ui/view.h"

namespace plat::ui {

class WebView;

// The original platform's navigation types.
enum class NavigationType : int {
  LinkClicked = 0,
  FormSubmitted = 1,
  BackForward = 2,
  Reload = 3,
  FormResubmitted = 4,
  Other = 5,
};

struct WebRequest {
  std::string url;
};

struct NavigationAction {
  NavigationType type = NavigationType::Other;
  std::string url;  // the address the action names
};

class PLAT_API WebFrame {
 public:
  explicit WebFrame(WebView& view) : view_(view) {}
  WebView& webView() const { return view_; }
  bool isMainFrame() const { return true; }
  // The view that shows the frame's document (the web view itself here).
  View& documentView() const;

 private:
  WebView& view_;
};

// Answer of the policy delegate; the first call wins, no call means ignore.
class PLAT_API PolicyListener {
 public:
  void use() { decide(true); }
  void ignore() { decide(false); }
  bool decided() const { return decided_; }
  bool used() const { return used_; }

 private:
  void decide(bool use) {
    if (!decided_) decided_ = true, used_ = use;
  }
  bool decided_ = false, used_ = false;
};

class PLAT_API WebPolicyDelegate {
 public:
  virtual ~WebPolicyDelegate() = default;
  virtual void decidePolicyForNavigation(WebView& /*view*/, const NavigationAction& /*action*/,
                                         const WebRequest& /*request*/, WebFrame& /*frame*/,
                                         PolicyListener& listener) {
    listener.use();
  }
};

class PLAT_API WebUIDelegate {
 public:
  virtual ~WebUIDelegate() = default;
  // A page asks for a new window; the answer loads the request (nullptr: nothing opens).
  virtual WebView* createWebView(WebView& /*sender*/, const WebRequest& /*request*/) { return nullptr; }
};

class PLAT_API WebFrameLoadDelegate {
 public:
  virtual ~WebFrameLoadDelegate() = default;
  virtual void didFinishLoad(WebView& /*view*/, WebFrame& /*frame*/) {}
};

class PLAT_API WebView : public View {
 public:
  struct Load {
    std::string url;
    bool finished = false;
  };

  explicit WebView(Rect frame = {});
  // Loads a request in the main frame (no policy asked: the code asked for it).
  void loadRequest(const WebRequest& request);
  void loadURL(const std::string& url) { loadRequest(WebRequest{url}); }
  const std::vector<Load>& loads() const { return loads_; }
  std::string currentURL() const;  // the last load's address, empty before any
  bool isLoading() const;
  WebFrame& mainFrame() { return frame_; }

  // Ends the current load and tells the frame-load delegate.
  void finishLoading();
  // A navigation as a page starts it: the policy delegate decides; a used one loads.
  // Returns whether it was used.
  bool navigate(const std::string& url, NavigationType type);
  // A page asks for a new window: the UI delegate's answer loads the request. Returns that view.
  WebView* requestNewWindow(const std::string& url);

  void setPolicyDelegate(WebPolicyDelegate* d) { policy_ = d; }
  WebPolicyDelegate* policyDelegate() const { return policy_; }
  void setUIDelegate(WebUIDelegate* d) { ui_ = d; }
  WebUIDelegate* uiDelegate() const { return ui_; }
  void setFrameLoadDelegate(WebFrameLoadDelegate* d) { frameLoad_ = d; }
  WebFrameLoadDelegate* frameLoadDelegate() const { return frameLoad_; }

 private:
  std::vector<Load> loads_;
  WebFrame frame_{*this};
  WebPolicyDelegate* policy_ = nullptr;
  WebUIDelegate* ui_ = nullptr;
  WebFrameLoadDelegate* frameLoad_ = nullptr;
};

}  // namespace plat::ui
