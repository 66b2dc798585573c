// ov_ddp_hub: the simulated AppleTalk network as a program. Prints its port, then forwards
// until SIGTERM. Options: --net N --node N --router NET:NODE --zone NAME.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "plat/ddp.h"

namespace {
volatile sig_atomic_t gStop = 0;
void onSignal(int) { gStop = 1; }
}  // namespace

int main(int argc, char** argv) {
  plat::ddp::InterfaceConfig config{100, 10, false, 0, 0, {}};
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i];
    const char* v = argv[i + 1];
    if (key == "--net") config.net = static_cast<uint16_t>(std::atoi(v));
    else if (key == "--node") config.node = static_cast<uint8_t>(std::atoi(v));
    else if (key == "--zone") config.zone = std::string(v).substr(0, 32);
    else if (key == "--router") {
      config.routerPresent = true;
      config.routerNet = static_cast<uint16_t>(std::atoi(v));
      if (const char* c = std::strchr(v, ':')) config.routerNode = static_cast<uint8_t>(std::atoi(c + 1));
    }
  }
  signal(SIGTERM, onSignal);
  signal(SIGINT, onSignal);
  plat::ddp::Hub hub(config);
  if (!hub.start()) return 1;
  std::printf("%u\n", hub.port());
  std::fflush(stdout);
  while (!gStop) usleep(100000);
  hub.stop();
  return 0;
}
