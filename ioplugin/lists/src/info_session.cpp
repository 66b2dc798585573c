/*
 * Maps a session type to the class that serves it, creates that session and hands it to the
 * caller, who owns it.
 */
#include "ioplex/lists/info_session.h"

#include <new>

#include "ioplex/lists/discovery_session.h"
#include "ioplex/lists/invi_session.h"
#include "ioplex/lists/scanner_session.h"

std::unique_ptr<IoplexXPrnInfoRoot> IoplexCreateInfoSession(long type, void* parameter) {
  std::unique_ptr<IoplexXPrnInfoRoot> session;
  switch (type) {
    case 1:
    case 2:
    case 5:
    case 10:
    case 11:
    case 10001:
      session.reset(new (std::nothrow) IoplexXPrnInfo(type, parameter));
      break;
    case 3:
    case 4:
    case 6:
    case 9:
    case 20:
    case 21:
      session.reset(new (std::nothrow) IoplexXPrnInfoImmediate(type, parameter));
      break;
    case 12:
    case 22:
      session.reset(new (std::nothrow) IoplexXPrnInfoInvi(type, parameter));
      break;
    case 23:
      session.reset(new (std::nothrow)
                        IoplexXPrnInfoScanner(type, static_cast<const IoplexXPrnInfoScannerRecord*>(parameter)));
      break;
    // An unknown type gives null without constructing anything.
    default:
      return nullptr;
  }
  // Failed allocation and a constructor that could not set up its session look the same to the
  // caller: null, with the invalid session destroyed here.
  if (!session || !session->IsValid()) return nullptr;
  return session;
}
