/*
 * Records page requests in a list whose last entry is the current page, and lets delegates steer
 * them. navigate asks the policy delegate before it calls loadRequest, and the page counts as
 * loading until finishLoading is called.
 */
#include "plat/ui/web_view.h"

namespace plat::ui {

View& WebFrame::documentView() const { return view_; }

WebView::WebView(Rect frame) : View("WebView", frame) {}

void WebView::loadRequest(const WebRequest& request) {
  if (loads_.size() >= 1000) loads_.erase(loads_.begin());  // a long session keeps the recent ones
  loads_.push_back({request.url, false});
  changed("url");
}

std::string WebView::currentURL() const { return loads_.empty() ? std::string() : loads_.back().url; }

bool WebView::isLoading() const { return !loads_.empty() && !loads_.back().finished; }

void WebView::finishLoading() {
  if (!isLoading()) return;
  loads_.back().finished = true;
  changed("loading");
  // The entry is already marked finished, so the delegate sees isLoading() false and a repeated
  // finishLoading call does not reach it.
  if (frameLoad_) frameLoad_->didFinishLoad(*this, frame_);
}

bool WebView::navigate(const std::string& url, NavigationType type) {
  PolicyListener listener;
  NavigationAction action{type, url};
  WebRequest request{url};
  if (policy_) policy_->decidePolicyForNavigation(*this, action, request, frame_, listener);
  else listener.use();
  // Without a policy delegate the listener is used at once and the load goes ahead.
  if (!listener.used()) return false;
  loadRequest(request);
  return true;
}

WebView* WebView::requestNewWindow(const std::string& url) {
  WebView* target = ui_ ? ui_->createWebView(*this, WebRequest{url}) : nullptr;
  if (target) target->loadRequest(WebRequest{url});
  return target;
}

}  // namespace plat::ui
