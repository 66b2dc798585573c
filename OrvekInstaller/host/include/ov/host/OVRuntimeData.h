// Where the application lives: its bundle, its path and its built-in plug-ins folder.
#pragma once

#include <memory>
#include <string>

#include "plat/api.h"
#include "plat/bundle.h"
#include "plat/object.h"
#include "plat/ui/connections.h"

class PLAT_API OVRuntimeData : public plat::Object, public plat::ui::Connectable {
 public:
  std::string className() const override { return "OVRuntimeData"; }
  void describeConnections(plat::ui::Connections&) override {}
  void awakeFromWindowFile() override;

  // Looked up afresh on each call.
  static std::shared_ptr<plat::Bundle> mainBundle();
  static std::string bundlePath();
  static std::string pluginsPath();

  std::shared_ptr<plat::Bundle> mainBundle_;
  std::string bundlePath_;
  std::string pluginsPath_;
};
