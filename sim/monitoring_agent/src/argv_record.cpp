/*
 * Appends a program's arguments to a file as one escaped line and reads such files back.
 * recordArgv finds the path in the environment and leaves the writing to appendArgvRecord, while
 * readArgvRecords parses each line with splitLine. escape and splitLine must remain each other's
 * inverse, or arguments come back changed.
 */
#include "sim/argv_record.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace sim {

namespace {
std::string escape(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '\\') out += "\\\\";
    else if (c == '\t') out += "\\t";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
  return out;
}

Argv splitLine(const std::string& line) {
  Argv out(1);
  for (size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (c == '\t') out.emplace_back();
    else if (c == '\\' && i + 1 < line.size()) {
      char n = line[++i];
      out.back() += n == 't' ? '\t' : n == 'n' ? '\n' : n;
    } else out.back() += c;
  }
  return out;
}
}  // namespace

bool appendArgvRecord(const std::string& path, const Argv& argv) {
  std::string line;
  for (size_t i = 0; i < argv.size(); ++i) line += (i ? "\t" : "") + escape(argv[i]);
  line += '\n';
  int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  // A short write is reported and not continued, since the rest could land after another run's
  // line.
  bool ok = write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  close(fd);
  return ok;
}

bool recordArgv(const char* env, int argc, char** argv) {
  const char* path = std::getenv(env);
  // An empty variable counts as unset, and neither is a failure.
  if (!path || !*path) return true;
  return appendArgvRecord(path, Argv(argv, argv + argc));
}

std::vector<Argv> readArgvRecords(const std::string& path) {
  std::vector<Argv> out;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) out.push_back(splitLine(line));
  return out;
}

}  // namespace sim
