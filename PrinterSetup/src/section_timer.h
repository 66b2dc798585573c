// Timers of the section on the main run loop. They hold the section weakly: one that fires after
// the section is gone (a test that starts over) ends itself instead of touching it.
#pragma once

#include <functional>
#include <memory>

#include "OVPrinterSetup.h"
#include "plat/runloop.h"

inline plat::RunLoop::TimerId addSectionTimer(plat::Duration delay,
                                              std::function<void(OVPrinterSetup&, plat::RunLoop::TimerId)> fn,
                                              plat::Duration repeat = plat::Duration::zero()) {
  std::weak_ptr<OVPrinterSetup> self = OVPrinterSetup::shared();
  auto id = std::make_shared<plat::RunLoop::TimerId>(0);
  *id = plat::RunLoop::main().addTimer(
      delay,
      [self, id, fn = std::move(fn)] {
        if (auto s = self.lock()) fn(*s, *id);
        else plat::RunLoop::main().cancelTimer(*id);
      },
      repeat);
  return *id;
}
