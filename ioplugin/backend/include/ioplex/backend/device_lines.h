// The device lines of the printing backend's listing: one line per printer, in the form the
// printing system reads from a backend run without arguments:
//   class uri "make-and-model" "info" ["device-id" "location"]
// URI parts carry a blank as %20; a part holding another kind of white space, a control
// character, '"' or '\' gives no line, so no printer name can add a line or a field.
// Quoted fields escape '"' and '\' and turn control characters into blanks.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

inline constexpr const char* kBackendMake = "ORVEK";

// Each formatter takes UTF-8 texts and answers the whole line with its newline, or "" when
// a field is missing, empty, too long or not representable.
// FireWire and AppleTalk texts go out as Mac Roman: model and names at most 63 bytes, the
// NBP name ("object:type@zone") at most 127.
std::string FireWireDeviceLine(std::string_view model, uint64_t guid);
std::string AppleTalkDeviceLine(std::string_view model, std::string_view nbpName);
// TCP/IP texts stay UTF-8: the model at most 63 bytes, the others at most 255. type 3 with
// a location adds an empty device-ID field and the location.
std::string TCPIPDeviceLine(std::string_view model, std::string_view target, std::string_view shortName, int type,
                            std::string_view location);

// Where lines go: standard output, flushed after each line, unless a test redirects them.
using DeviceLineSink = std::function<void(const std::string& line)>;
void SetDeviceLineSinkForTesting(DeviceLineSink sink);  // empty: standard output again
void WriteDeviceLine(const std::string& line);

// Format and write one line; nothing when the formatter gives none.
void BackendBrowserPrintDevice_FireWire(std::string_view model, uint64_t guid);
void BackendBrowserPrintDevice_AppleTalk(std::string_view model, std::string_view nbpName);
void BackendBrowserPrintDevice_TCPIP(std::string_view model, std::string_view target, std::string_view shortName,
                                     int type, std::string_view location);
