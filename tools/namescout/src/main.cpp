// namescout: DNS-SD for the 64-bit plug-in over the tool's standard input and output.
#include <signal.h>

#include "ioplex/os_version.h"
#include "namescout/server.h"

int main() {
  // A parent that went away is seen as a failed write, not a signal that ends us.
  signal(SIGPIPE, SIG_IGN);
  InitializePatchCarbonCore();
  return NameScoutMain();
}
