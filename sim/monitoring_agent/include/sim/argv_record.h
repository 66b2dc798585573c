// What the stand-ins for outside programs were started with: each run appends one line to a
// record file (its argv, argv[0] first, tab-separated, with "\\", "\t" and "\n" escaped), in
// one write, so runs that overlap do not mix their lines.
#pragma once

#include <string>
#include <vector>

namespace sim {

using Argv = std::vector<std::string>;

// Appends argv to the file named by the environment variable env; nothing when it is unset.
// False when the file cannot be written.
bool recordArgv(const char* env, int argc, char** argv);
bool appendArgvRecord(const std::string& path, const Argv& argv);
// Every run recorded in the file, in order; empty when it does not exist.
std::vector<Argv> readArgvRecords(const std::string& path);

}  // namespace sim
