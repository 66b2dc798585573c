// The device lines of the printing backend's listing: one line per printer, in the form the
// printing system reads from a backend run without arguments:
//   class uri "make-and-model" "info" ["device-id" "location"]
// FireWire and AppleTalk URI parts carry a blank as %20; such a part holding another kind
// of white space, a control character, '"' or '\' gives no line.
// The TCP/IP URI's host part (the printer's UTF-8 name) is written as an RFC 3986 reg-name:
// unreserved characters and sub-delimiters as they are, every other byte as %XX. Readers of
// these URIs split them with the printing system's URI functions, which decode every %XX,
// so every name comes back exactly and none can add a line, a field or a path part.
// Quoted fields escape '"' and '\' and turn control characters into blanks (in UTF-8 fields
// also U+0080-U+009F and the line and paragraph separators).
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
// a location adds an empty device-ID field and the location; a location that is not valid
// UTF-8 of at most 255 bytes is left out, the line still written.
std::string TCPIPDeviceLine(std::string_view model, std::string_view target, std::string_view shortName, int type,
                            std::string_view location);

// A UTF-8 name as the host part of a device URI, as above; also the Bonjour URIs of the
// printer URI conversion use it.
std::string EscapeDeviceURIHostName(std::string_view name);

// Where lines go: standard output, flushed after each line, unless a test redirects them.
using DeviceLineSink = std::function<void(const std::string& line)>;
void SetDeviceLineSinkForTesting(DeviceLineSink sink);  // empty: standard output again
void WriteDeviceLine(const std::string& line);

// Format and write one line; nothing when the formatter gives none.
void BackendBrowserPrintDevice_FireWire(std::string_view model, uint64_t guid);
void BackendBrowserPrintDevice_AppleTalk(std::string_view model, std::string_view nbpName);
void BackendBrowserPrintDevice_TCPIP(std::string_view model, std::string_view target, std::string_view shortName,
                                     int type, std::string_view location);
