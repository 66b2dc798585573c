// What differs between the plug-in's 64-bit build and its 32-bit build. One code base: the
// choice is made here, at build time, by the pointer size (IOPLEX_BUILD_32 may force it).
// Everything not listed behaves the same in both builds.
#pragma once

#include <cstdint>

#include "ioplex/io_module.h"

#ifndef IOPLEX_BUILD_32
#if UINTPTR_MAX == 0xFFFFFFFFu
#define IOPLEX_BUILD_32 1
#else
#define IOPLEX_BUILD_32 0
#endif
#endif

inline constexpr bool kIoplex32BitBuild = IOPLEX_BUILD_32 != 0;

// The test I/O module plug-in the I/O module adapter loads for test addresses, and the
// factory type it asks that plug-in for (the interface is the same in both builds).
inline constexpr const char* kIoplexTestModulePath =
    kIoplex32BitBuild ? "/Library/Printers/ORVEK/Test.plugin" : "/Library/Printers/ORVEK/Test.plugin/Contents/Test64.plugin";
inline constexpr const char* kIoplexTestModuleFactoryType =
    kIoplex32BitBuild ? kIoplexIOModuleDefaultTypeID : kIoplexTestIOModuleTypeID;

// Where the discovery session (interface bit 0x1000000) and the installed-driver catalogue's
// parameter list look for the test plug-in: the same path as the adapter's.
inline constexpr const char* kIoplexTestPlugInPresencePath = kIoplexTestModulePath;

// The 64-bit build hands a connection's I/O module path (kinds 2 and 3) to the module as
// "Supports ORVEK Printer SetIoplexPath"; the 32-bit build ignores the path.
inline constexpr bool kIoplexSendsModulePath = !kIoplex32BitBuild;

// The 64-bit build serves DNS-SD through the namescout tool before OS 10.5.2; the 32-bit
// build always serves it in process and has no namescout client.
inline constexpr bool kIoplexUsesNameScout = !kIoplex32BitBuild;

// The connection-type interface: the 64-bit build always answers -9786; the 32-bit build
// runs the page-printer connection check.
inline constexpr bool kIoplexPagePrinterConnectionCheck = kIoplex32BitBuild;
