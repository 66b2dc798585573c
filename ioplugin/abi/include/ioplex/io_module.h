/* The I/O module table: thirteen entries through which the I/O module adapter drives a
 * module, built in or loaded from the test I/O module plug-in. A module plug-in hands out
 * the table as an interface: a pointer to an object whose first member points to the
 * table; its release entry takes that interface pointer. Everything here is ABI. */
#ifndef IOPLEX_IO_MODULE_H
#define IOPLEX_IO_MODULE_H

#include <stddef.h>
#include <stdint.h>

#include "plat/cref.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The test I/O module plug-in: its plug-in type in the 64-bit build (the 32-bit build asks
 * for the default type, build_traits.h) and the interface that is the table. */
#define kIoplexTestIOModuleTypeID "C6CCC016-489B-11DD-961E-001B633893CF"
#define kIoplexIOModuleInterfaceID "F4F7510C-C2DD-11D3-93A5-00050209D9C1"
/* The adapter's factory type while no test plug-in is in use. */
#define kIoplexIOModuleDefaultTypeID "EE5A5E5C-C2DD-11D3-84B5-00050209D9C1"

/* The test I/O module plug-in is the tests' own module; besides "ConnectionType" and
 * "IOMInfo" it answers these keys (with the usual prefix):
 *   set "TestModuleBufferSize" (number): the buffer size the next Open reports (4096);
 *   set "TestModuleWriteLimit" (number): at most that many bytes taken per Write (0: all,
 *       below 0: none, without an error);
 *   get "TestModuleRecord" (data out): every byte taken since Initialize;
 *   get "TestModuleWriteSizes", "TestModuleCloseKills" (arrays of numbers out): the length
 *       offered to each Write, the kill byte of each Close;
 *   get "TestModuleKeys" (array of strings out): every key set, the prefix left off;
 *   get "TestModuleReads", "TestModuleOpens" (numbers out): calls made;
 *   get "TestModuleIoplexPath" (string out): the module path it was given, -9787 if none.
 * Values handed out belong to the caller. */

typedef struct IoplexIOModuleTable {
  int32_t (*retain)(void* thisPointer);
  int32_t (*release)(void* thisPointer); /* the interface (address of the table pointer) */
  void* empty2;
  void* empty3;
  /* The module for the address (property-list data), or a failure code and NULL. */
  int32_t (*Initialize)(PlatRef addressData, void** moduleOut);
  /* The second argument is unused by the built-in modules. */
  int32_t (*Open)(void* module, void* unused, uint32_t* bufferSize);
  int32_t (*Read)(void* module, void* buffer, uint32_t* length, uint8_t* flag);
  /* On success the whole length was taken unless the module set a smaller count. */
  int32_t (*Write)(void* module, const void* buffer, uint32_t* length, uint8_t flag);
  int32_t (*Status)(void* module, void* status256);
  int32_t (*GetAttribute)(void* module, PlatRef key, void* valueSlot);
  int32_t (*SetAttribute)(void* module, PlatRef key, const void* value);
  /* A non-zero kill byte aborts pending I/O first. */
  int32_t (*Close)(void* module, uint8_t kill);
  /* Ends the module and sets *module to NULL. */
  int32_t (*Terminate)(void** module);
} IoplexIOModuleTable;

#ifdef __cplusplus
#define IOPLEX_IOM_STATIC_ASSERT static_assert
#else
#define IOPLEX_IOM_STATIC_ASSERT _Static_assert
#endif
IOPLEX_IOM_STATIC_ASSERT(sizeof(IoplexIOModuleTable) == 13 * sizeof(void*), "thirteen entries");
IOPLEX_IOM_STATIC_ASSERT(offsetof(IoplexIOModuleTable, Initialize) == 4 * sizeof(void*), "entry order");
IOPLEX_IOM_STATIC_ASSERT(offsetof(IoplexIOModuleTable, Terminate) == 12 * sizeof(void*), "entry order");

#ifdef __cplusplus
}
#endif

#endif
