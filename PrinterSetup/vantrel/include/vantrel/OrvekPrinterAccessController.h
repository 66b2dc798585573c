// The printer-information framework's printer access controller, as its clients see it: the
// class "OrvekPrinterAccessController", created by name once "Vantrel.framework" is loaded.
// A search answers at once and ends later with the delegate's didLoadNoConfPrinterList, on a
// thread of the framework's choosing.
#pragma once

#include <memory>
#include <string>

#include "plat/value.h"

class OrvekPrinterAccessDelegate {
 public:
  virtual ~OrvekPrinterAccessDelegate() = default;
  virtual void didLoadNoConfPrinterList() {}
  virtual void didLoadPrinterList() {}
};

class OrvekPrinterAccessControllerProtocol {
 public:
  virtual ~OrvekPrinterAccessControllerProtocol() = default;
  // False when the controller cannot work from that framework (a nil controller).
  virtual bool initWithAppFrameworkPath(const std::string& resourcePath) = 0;
  // Held weakly: a delegate that goes away is simply not called.
  virtual void setDelegate(std::weak_ptr<OrvekPrinterAccessDelegate> delegate) = 0;
  // 0 when a search started.
  virtual int loadNoConfigPrinterList() = 0;
  // Arrays of printer entries: "InfoPrinterName" (string), "InfoIOXType" (integer; 1 is USB).
  virtual plat::Value noConfPrinterList() = 0;
  virtual plat::Value printerList() = 0;
};
