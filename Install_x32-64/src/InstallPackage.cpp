#include "InstallPackage.h"

#include "Auth.h"
#include "OVInstall.h"
#include "plat/bundle.h"

namespace {
std::weak_ptr<OVInstall>& caller() {
  static std::weak_ptr<OVInstall> c;
  return c;
}
}  // namespace

std::shared_ptr<OVInstall> packageCaller() { return caller().lock(); }

std::shared_ptr<InstallPackage> InstallPackage::initWithSender(const std::shared_ptr<OVInstall>& sender) {
  if (!sender) return nullptr;
  caller() = sender;
  auto p = std::shared_ptr<InstallPackage>(new InstallPackage());
  p->progress_.clear();
  auto main = plat::Bundle::main();
  p->downloader_ = main && main->infoDictionary().contains("DataFilePath");
  return p;
}

void InstallPackage::setPath(const std::string& entry) {
  // A web installer's entry is already a local absolute path; an empty one stays no path.
  if (downloader_ || entry.empty()) {
    path_ = entry;
    return;
  }
  std::string folder;
  if (auto main = plat::Bundle::main()) {
    folder = main->path();
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    auto slash = folder.rfind('/');
    folder = slash == std::string::npos ? std::string() : folder.substr(0, slash == 0 ? 1 : slash);
  }
  if (folder.empty()) path_ = entry;
  else path_ = folder + (folder.back() == '/' ? "" : "/") + entry;
}

void InstallPackage::setProgress(std::string line) {
  progress_ = std::move(line);
  observeValueForKeyPath("progress");
}

void InstallPackage::observeValueForKeyPath(const std::string& keyPath) {
  if (keyPath != "progress") return;
  result_ = Auth::result();  // current when the end marker arrives
  if (auto c = packageCaller()) c->setItemProgress(progress_);
}

void InstallPackage::install() {
  result_ = 0;
  if (!auth_) return;
  auto self = shared_from_this();
  int32_t r = auth_->run(self, path_, authorization_);
  // The run's own code may have come in the meantime; a start code never hides it.
  if (r != 0 || result_ == 0) result_ = r;
}
