/* The plug-in header is used by C hosts: this file only has to compile as C. */
#include "plat/plugin.h"

#include "test_bundle_api.h"

int ovPlugInHeaderIsC(void) {
  PlatUUIDBytes iid = kPlatIUnknownUUID;
  PlatPlugInFactoryFunction factory = 0;
  OVTestGreeterInterface table = {{0, 0, 0, 0}, 0, 0};
  return (factory == 0 && table.Greeting == 0 && iid.byte[8] == 0xC0 &&
          kPlatQueryNoInterface != kPlatQueryOk)
             ? 1
             : 0;
}
