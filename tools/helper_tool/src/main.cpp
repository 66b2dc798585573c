// KXSFHelperTool: socket path, greeting word and (from our own client) the uid it must find
// listening. Always exits with status 0.
#include "helper_tool/server.h"

int main(int argc, char** argv) {
  KXSFHelperToolServer server;
  return server.run(argc, argv);
}
