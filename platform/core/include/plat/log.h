// The system log: every line goes to stderr, and to a file when one is configured
// (OV_LOG_FILE or setLogFile). Lines are written whole, from any thread.
#pragma once

#include "plat/api.h"

#include <string>
#include <string_view>
#include <vector>

namespace plat {

enum class LogLevel { Debug, Info, Notice, Error };

void log(LogLevel level, std::string_view message);
inline void logInfo(std::string_view m) { log(LogLevel::Info, m); }
inline void logError(std::string_view m) { log(LogLevel::Error, m); }
void setLogFile(const std::string& path);  // empty: stderr only
void setLogToStderr(bool on);

// Tests: keep the lines in memory too.
void startLogCapture();
std::vector<std::string> stopLogCapture();

}  // namespace plat

