// Stand-in for the outside network set-up application. It reads what to do from its bundle's
// Resources/Script.plist, records how it was started and writes the reply the script chose.
//   RecordPath    where the record goes, under the system root (a property list: Args, Request, Input)
//   RequestPath   the request it reads (absolute, under the system root)
//   ReplyPath     where the reply goes (absolute, under the system root)
//   Reply         "code" (default), "nokey" (a reply without "ReturnCode") or "none" (no file)
//   ReturnCode    the code written
//   DelayMilliseconds  wait before answering
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>
#include <thread>

#include "plat/plist.h"
#include "plat/system.h"

namespace {
std::string resourcesOf(const std::string& executable) {
  auto macos = executable.rfind('/');
  if (macos == std::string::npos) return "../Resources";
  auto contents = executable.substr(0, macos);
  auto up = contents.rfind('/');
  return (up == std::string::npos ? std::string(".") : contents.substr(0, up)) + "/Resources";
}
}  // namespace

int main(int argc, char** argv) {
  auto script = plat::readPlistFile(resourcesOf(argv[0]) + "/Script.plist");
  if (!script.ok()) {
    std::fprintf(stderr, "Marbelix Setup: no script: %s\n", script.error().message.c_str());
    return 2;
  }
  auto text = [&](const char* key) { return std::string(script->get(key).str()); };

  plat::Value record = plat::Value::dictionary();
  plat::Value args = plat::Value::array();
  for (int i = 1; i < argc; ++i) args.append(plat::Value::string(argv[i]));
  record.set("Args", args);
  if (!text("RequestPath").empty()) {
    auto request = plat::readPlistFile(plat::resolvePath(text("RequestPath")));
    if (request.ok()) record.set("Request", *request);
  }
  std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  record.set("Input", plat::Value::string(input));
  if (!text("RecordPath").empty()) {
    auto out = plat::writePlist(record);
    if (!out.ok() || !plat::writeFileAtomic(plat::resolvePath(text("RecordPath")), *out, 0600).ok()) {
      std::fprintf(stderr, "Marbelix Setup: cannot write the record\n");
      return 1;
    }
  }

  if (auto delay = script->get("DelayMilliseconds").asInteger(); delay && *delay > 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(*delay));

  std::string reply = text("Reply");
  if (reply == "none" || text("ReplyPath").empty()) return 0;
  plat::Value answer = plat::Value::dictionary();
  if (reply != "nokey") answer.set("ReturnCode", plat::Value::string(text("ReturnCode")));
  auto out = plat::writePlist(answer);
  if (!out.ok() || !plat::writeFileAtomic(plat::resolvePath(text("ReplyPath")), *out, 0600).ok()) {
    std::fprintf(stderr, "Marbelix Setup: cannot write the reply\n");
    return 1;
  }
  return 0;
}
