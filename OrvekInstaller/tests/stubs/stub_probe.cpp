/*
 * Holds one event log and one table of named knobs as function-local statics, built on first use
 * and shared by every caller. clear empties both, and a knob nobody set reads as an empty string.
 */
#include "stub_probe.h"

#include <map>

namespace ovstub {
namespace {
std::vector<std::string>& log() {
  static std::vector<std::string> v;
  return v;
}
std::map<std::string, std::string>& knobs() {
  static std::map<std::string, std::string> k;
  return k;
}
}  // namespace

void record(const std::string& event) { log().push_back(event); }
std::vector<std::string> events() { return log(); }
void clear() {
  log().clear();
  knobs().clear();
}
void setKnob(const std::string& name, const std::string& value) { knobs()[name] = value; }
std::string knob(const std::string& name) {
  auto it = knobs().find(name);
  return it == knobs().end() ? std::string() : it->second;
}

}  // namespace ovstub
