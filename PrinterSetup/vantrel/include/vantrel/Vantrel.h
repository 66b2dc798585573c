// The printer-information framework's printer information object, as its clients see it: the
// class "Vantrel", created by name once "Vantrel.framework" is loaded. A load answers at once
// and ends with kVantrelPrinterAccessDidEndNotification on the process's own default centre
// (plat::notify::LocalCenter), on the main run loop; its user info holds "informationArray",
// an array of {"ModelName", "IDKey"} strings.
#pragma once

class VantrelProtocol {
 public:
  virtual ~VantrelProtocol() = default;
  virtual void loadPrinterInformation() = 0;
};

inline constexpr const char* kVantrelPrinterAccessDidEndNotification = "Vantrel_PrinterAccessDidEndNotification";
