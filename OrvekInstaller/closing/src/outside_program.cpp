#include "ov/closing/outside_program.h"

#include "plat/log.h"
#include "plat/runloop.h"

namespace ov {

plat::Result<pid_t> startOutsideProgram(const std::string& path, const std::vector<std::string>& args,
                                        std::function<void(const plat::ExitStatus&)> onExit) {
  plat::LaunchSpec spec;
  spec.path = path;
  spec.args = args;
  spec.detached = true;
  plat::ProcessCallbacks cb;
  cb.onExit = [path, onExit = std::move(onExit)](const plat::ExitStatus& s) {
    plat::logInfo(path + " " + s.describe());
    if (onExit) onExit(s);
  };
  auto p = plat::Process::start(spec, std::move(cb), plat::RunLoop::main());
  if (!p.ok()) return p.error();
  return p->pid();
}

}  // namespace ov
