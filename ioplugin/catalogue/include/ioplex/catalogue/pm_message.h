// Asks an installed driver's printing module which ink set a printer's status shows.
// One load, one message and one release per question; called on a list session's lookup
// thread. Modules load only from inside the system root's printers folder.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "plat/value.h"

class XPlugin;
struct PMMessageTable;

class PMMessage {
 public:
  // corePath: the core plug-in's file URL or POSIX path.
  explicit PMMessage(const plat::Value& corePath);
  virtual ~PMMessage();
  PMMessage(const PMMessage&) = delete;
  PMMessage& operator=(const PMMessage&) = delete;

  // 1 to 9, or 0 for no answer.
  virtual uint64_t GetInkSetFromStatus(const plat::Value& status, const plat::Value& product,
                                       const plat::Value& inkSetVersion);
  // The module's paper sources, or null.
  virtual plat::Value CreatePaperSourceDictionary();

  bool HasInterface() const { return interface_ != nullptr; }

 private:
  const PMMessageTable* Table() const;
  std::unique_ptr<XPlugin> module_;
  void* interface_ = nullptr;
};

// 0 when any argument is missing or the module gives no fitting answer.
uint64_t GetInkSetFromPMPluginWithPMURL(const plat::Value& corePath, const plat::Value& status,
                                        const plat::Value& product, const plat::Value& inkSetVersion);

// The plug-in type for a core plug-in path: the canonical path must lie inside the system
// root's printers folder; the type follows from the rest of it, compared without letter
// case. Empty when no module may be loaded; *canonical gets the path to load.
std::string PMPlugInTypeForPath(const std::string& path, std::string* canonical);
