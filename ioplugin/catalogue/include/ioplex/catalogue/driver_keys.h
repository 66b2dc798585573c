// Keys and folders of the installed drivers' own files (printing modules, V3 printer
// bundles, PPDs, page-printer support lists). The catalogue is the only reader of these
// files; the keys of what it hands out are in ioplex/info_keys.h.
#pragma once

#include "ioplex/build_traits.h"

// Info.plist of a classic core plug-in, and its support-list files.
#define kOVPrinterName "OVPrinterName"
#define kOVInvitationKind "OVInvitationKind"
#define kOVIJPrinterKind "OVIJPrinterKind"
#define kOVPrinterKind "OVPrinterKind"

// V3 printer description and V3 printing modules.
#define kOVBrowserName "OVBrowserName"
#define kOVIoplexAttribute "OVIoplexAttribute"
#define kOVPostScriptOptionSupport "OVPostScriptOptionSupport"
#define kOVPrinterNameList "OVPrinterNameList"

// Page-printer support list.
#define kSupportPrinterList "Support Printer List"
#define kPrinterBrowserDeviceID "Printer Browser DeviceID"
#define kPrinterBrowserKind "Printer Browser Kind"
#define kSupportInterface "Support Interface"
#define kPrinterBrowserInfo "Printer Browser Info"

#define kCFBundleVersion "CFBundleVersion"

// Folders and files, as absolute paths of the original system (resolved under the root).
#define kClassicModuleFolder "/Library/Printers/ORVEK/InkjetPrinter/PrintingModule/"
#define kClassicCompanionFolder "/Library/Printers/ORVEK/InkjetPrinter/"
#define kCoreSuffix "_Core.plugin"
#define kSupportListSubfolder "/Contents/Resources/SupportPrinters/"
#define kV3SupportPrinterFolder "/Library/Printers/ORVEK/InkjetPrinter2/SupportPrinters/"
#define kV3Description "/Contents/Resources/SupportPrinter.xml"
#define kV3ModuleFolder "/Library/Printers/ORVEK/InkjetPrinter2/PMs/"
#define kV3DeviceIDList "/Contents/Resources/DeviceIDList.xml"
#define kPPDFolder "/Library/Printers/PPDs/Contents/Resources/"
#define kPPDFolderEnglish "/Library/Printers/PPDs/Contents/Resources/en.lproj/"
#define kPPDPrefix "ORVEK "
// Each build looks for its own test I/O module plug-in.
#define kTestIOPlugin kIoplexTestPlugInPresencePath
#define kPageLibraryFolder "/Library/Printers/ORVEK/LaserPrinter/Common/PageLibraries/Resources/"
#define kPageSupportList "Contents/Resources/Support.xml"
#define kPrintersFolder "/Library/Printers"
#define kOrvekFolder "/Library/Printers/ORVEK/"
