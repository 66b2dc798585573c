// The installed-driver catalogue: which printers have an installed driver, with the
// driver's display name, printing module, ink-set rule and interfaces. Every call reads the
// installed files again; nothing is cached. Folder entries are taken in name order.
#pragma once

#include <cstdint>
#include <string>

#include "plat/value.h"

// The inkjet catalogue. All work is done in the constructor; delete the object at once.
class IoplexIPMAuto {
 public:
  enum class Probe { Ask, Skip };
  enum class Purpose { Full, InvitationOnly };

  // minimum and maximum bound the drivers' versions (0: no bound). catalogue gets
  // {"InfoAppleTalkZone", "InfoEntityList", "InfoPrinterList"}, or an empty dictionary.
  IoplexIPMAuto(uint32_t minimum, uint32_t maximum, plat::Value* catalogue, int64_t* count, Probe probe,
                Purpose purpose);
  virtual ~IoplexIPMAuto();
  IoplexIPMAuto(const IoplexIPMAuto&) = delete;
  IoplexIPMAuto& operator=(const IoplexIPMAuto&) = delete;

  static bool IsExistPPDFile(const plat::Value& printerName);

 private:
  struct Module;
  void CreateInkjetPMV3();
  void CreateNewInkjetPM();
  void MakeParamList(const Module& module);
  void AppendParamList(plat::Value entry);
  bool InRange(uint32_t version) const;

  uint32_t minimum_;
  uint32_t maximum_;
  Probe probe_;
  Purpose purpose_;
  plat::Value entries_;
};

// Page printers the setup assistant may invite. All work is done in the constructor.
class PageDriverInviInfo {
 public:
  // dictionary gets {"InfoPrinterList": entries}, or null when there is none.
  explicit PageDriverInviInfo(plat::Value* dictionary);
  virtual ~PageDriverInviInfo();
  PageDriverInviInfo(const PageDriverInviInfo&) = delete;
  PageDriverInviInfo& operator=(const PageDriverInviInfo&) = delete;

 private:
  plat::Value entries_;
};

enum class ProductPrefix { None, Model };
// Product names from the installed PPD file names; null when there is none.
plat::Value CreateProductNameArrayFromPPDFolder(ProductPrefix prefix);
// The support-list folder of a core plug-in when it exists, else null.
plat::Value CreateInkjetPrinterSupportListXMLFolder(const plat::Value& corePath);

// The kind data of a classic module's Info.plist or support-list dictionary.
bool CreateInkjetNewKindBaseDataFromPMInfoPlist(const plat::Value& dictionary, plat::Value* printerName,
                                                plat::Value* displayName, plat::Value* pmInfo,
                                                plat::Value* attribute, plat::Value* invitationKind);
// The kind data of a V3 printer bundle ("<printer name>.data").
bool CreateInkjetNewKindBaseDataFromPMInfoPlistV3(const plat::Value& bundleURL, plat::Value* printerName,
                                                  plat::Value* displayName, plat::Value* pmInfo,
                                                  plat::Value* attribute, plat::Value* invitationKind,
                                                  bool* postScript);
// The "NameID:" value of a kind string, or null.
plat::Value CreateNameIDRefFromPMKind(const plat::Value& kind);
// "Kind:ORVEK Inkjet;Name:...;PMInfo:...[;IoplexAttribute:...]", or null.
plat::Value CreateInkjetPMKindMasterRef(const plat::Value& displayName, const plat::Value& pmInfo,
                                        const plat::Value& attribute);

// A name read from an installed file that will become part of a path: not empty, no "/"
// or NUL, and not "." or "..".
bool IsSafePathPart(std::string_view name);
