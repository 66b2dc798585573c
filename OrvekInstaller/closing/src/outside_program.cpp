/*
 * Starts programs that run beside the installer and works out where the registration application
 * lies. A start hands back the pid at once; the exit status comes later through the main run loop.
 */
#include "ov/closing/outside_program.h"

#include "ov/wizard/config.h"
#include "plat/bundle.h"
#include "plat/log.h"
#include "plat/system.h"
#include "plat/runloop.h"

namespace ov {

plat::Result<pid_t> startOutsideProgram(const std::string& path, const std::vector<std::string>& args,
                                        std::function<void(const plat::ExitStatus&)> onExit) {
  plat::LaunchSpec spec;
  spec.path = path;
  spec.args = args;
  spec.detached = true;
  plat::ProcessCallbacks cb;
  // Runs after the function has returned, so it holds copies of its own.
  cb.onExit = [path, onExit = std::move(onExit)](const plat::ExitStatus& s) {
    plat::logInfo(path + " " + s.describe());
    if (onExit) onExit(s);
  };
  auto p = plat::Process::start(spec, std::move(cb), plat::RunLoop::main());
  if (!p.ok()) return p.error();
  return p->pid();
}

std::string registrationApplicationPath() {
  std::string reg = ov::infoString("OrvekReg");
  if (reg.empty()) return {};
  if (reg[0] == '/') return plat::resolvePath(reg);
  std::string installer = plat::Bundle::main() ? plat::Bundle::main()->path() : std::string();
  size_t slash = installer.rfind('/');
  // "Reg.app" with the installer at "/Apps/Installer.app" gives "/Apps/Reg.app".
  return (slash == std::string::npos ? std::string(".") : installer.substr(0, slash)) + "/" + reg;
}

}  // namespace ov
