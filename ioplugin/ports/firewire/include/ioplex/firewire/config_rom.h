// Reading a printer's name and IEEE 1284 device ID from its configuration ROM image (1024
// bytes, quadlets big-endian as read from the bus). Everything in the image comes from the
// device: every header, entry and leaf is checked against the quadlets the image holds.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr size_t kConfigROMBytes = 1024;
inline constexpr size_t kModelNameBytes = 64;

// The quadlet count quadlet 0 gives (bus information length and CRC length as one 16-bit
// number, less 0x3FF), or 0 when it is outside 6..256.
uint32_t ConfigROMQuadletCount(const uint8_t* image);

// Fills modelName (64 bytes, NUL-terminated) and hands back a new NUL-terminated copy of the
// leaf text that held it (free with free()). On any failure the name is empty and the text NULL.
void GetPrinterNameFromConfigROM(const uint8_t* image, char* modelName, char** deviceID);

// 1 when the text's "MDL:" or "MODEL:" field gave a name (name filled, *length trimmed of its
// trailing padding), else 0.
int parseTextLeaf(uint32_t charsetWord, const uint8_t* text, int32_t* length, char* name);
