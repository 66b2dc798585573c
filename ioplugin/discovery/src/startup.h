#pragma once

namespace ioplex {
// Plug-in start-up before any instance exists: OS version, tick base and the
// platform-dependent helpers of the foundation. Idempotent.
void StartUp() noexcept;
}  // namespace ioplex
