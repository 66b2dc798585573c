// Stand-in for the outside printer monitoring agent tool. It records how it was started and
// answers on the session bus as the agent does, or misbehaves when told to.
//   OV_AGENT_ARGV_FILE   record of every run (see sim/argv_record.h)
//   OV_AGENT_MODE        answer (default): a status check gets the subscription answer, a
//                        terms request the window-closed notification; terminate: a terms
//                        request gets the terminated notification; silent: posts nothing;
//                        fail: exits 3; crash: dies by SIGKILL; hang: waits up to a minute
//   OV_AGENT_DELAY_MS    wait before answering (default 0)
//   OV_AGENT_SERIAL      serial number in the answer (default: the one it was given)
//   OV_AGENT_OPT_IN      "isOptIn" of the answer (default 1)
//   OV_AGENT_LINK        "link" of the answer (default https://www.orvek.com/zqv/terms)
// Arguments: --zqvalaunchd --serial S (--model M | --url L)
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "plat/notify.h"
#include "plat/runloop.h"
#include "sim/argv_record.h"

namespace {
std::string env(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v && *v ? v : fallback;
}
}  // namespace

int main(int argc, char** argv) {
  if (!sim::recordArgv("OV_AGENT_ARGV_FILE", argc, argv)) std::fprintf(stderr, "zqvagent: cannot write the record\n");
  std::string serial, model, url;
  bool launchd = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--zqvalaunchd") launchd = true;
    else if ((a == "--serial" || a == "--model" || a == "--url") && i + 1 < argc) {
      (a == "--serial" ? serial : a == "--model" ? model : url) = argv[++i];
    } else {
      std::fprintf(stderr, "zqvagent: unknown argument %s\n", a.c_str());
      return 2;
    }
  }
  if (!launchd || (model.empty() == url.empty())) {
    std::fprintf(stderr, "usage: zqvagent --zqvalaunchd --serial S (--model M | --url L)\n");
    return 2;
  }

  std::string mode = env("OV_AGENT_MODE", "answer");
  if (mode == "fail") return 3;
  if (mode == "crash") kill(getpid(), SIGKILL);
  if (mode == "hang") {
    for (int i = 0; i < 600; ++i) usleep(100 * 1000);
    return 0;
  }
  if (mode == "silent") return 0;
  long delay = std::strtol(env("OV_AGENT_DELAY_MS", "0").c_str(), nullptr, 10);
  if (delay > 0) usleep(static_cast<useconds_t>(std::min(delay, 60000L)) * 1000);

  auto centre = plat::notify::Center::open(plat::RunLoop::current());
  if (!centre.ok()) {
    std::fprintf(stderr, "zqvagent: %s\n", centre.error().message.c_str());
    return 4;
  }
  plat::Status posted = plat::okStatus();
  if (!model.empty()) {
    plat::Value info = plat::Value::dictionary();
    info.set("serialNumber", plat::Value::string(env("OV_AGENT_SERIAL", serial.c_str())));
    info.set("isOptIn", plat::Value::integer(std::strtol(env("OV_AGENT_OPT_IN", "1").c_str(), nullptr, 10)));
    info.set("link", plat::Value::string(env("OV_AGENT_LINK", "https://www.orvek.com/zqv/terms")));
    posted = (*centre)->post("ZQVSubscriptionDidRecievedNotification", info);
  } else {
    posted = (*centre)->post(mode == "terminate" ? "ZQVDidTerminatedNotification" : "ZQVWindowDidClosedNotification");
  }
  if (!posted.ok()) {
    std::fprintf(stderr, "zqvagent: %s\n", posted.error().message.c_str());
    return 4;
  }
  return 0;
}
