// What the stub sections of the host tests did, and the knobs the tests turn.
#pragma once

#include <string>
#include <vector>

namespace ovstub {

void record(const std::string& event);
std::vector<std::string> events();
void clear();
void setKnob(const std::string& name, const std::string& value);
std::string knob(const std::string& name);

}  // namespace ovstub
