/* The C reference API over plat::Value, for what crosses the plug-in's C tables.
 * A PlatRef is a node of plat::Value. Functions named Create or Copy return a
 * reference the caller releases with PlatRelease; Get functions do not.
 * Every function accepts NULL and then answers NULL, 0 or false. */
#ifndef PLAT_CREF_H
#define PLAT_CREF_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct PlatObject* PlatRef;

typedef enum PlatKind {
  kPlatKindNull = 0,
  kPlatKindBool,
  kPlatKindInteger,
  kPlatKindReal,
  kPlatKindString,
  kPlatKindData,
  kPlatKindDate,
  kPlatKindArray,
  kPlatKindDictionary,
  kPlatKindUUID
} PlatKind;

PlatRef PlatRetain(PlatRef ref);
void PlatRelease(PlatRef ref);
PlatKind PlatGetKind(PlatRef ref);
long PlatGetRetainCount(PlatRef ref);
bool PlatEqual(PlatRef a, PlatRef b);
PlatRef PlatCreateDeepCopy(PlatRef ref, bool mutableContainers);

/* Strings, UTF-8 in and out. */
PlatRef PlatStringCreateWithUTF8(const char* utf8);
PlatRef PlatStringCreateWithBytes(const char* utf8, size_t length);
PlatRef PlatStringCreateMutable(void);
bool PlatStringAppendUTF8(PlatRef mutableString, const char* utf8);
/* Copies the UTF-8 text with a terminating zero; false when it does not fit (buffer left empty). */
bool PlatStringGetUTF8(PlatRef string, char* buffer, size_t capacity);
/* Pointer valid while the string is unchanged and referenced. */
const char* PlatStringGetUTF8Ptr(PlatRef string);
size_t PlatStringGetLength(PlatRef string); /* bytes of UTF-8 */
/* <0, 0, >0; NULL left gives -1, NULL right gives 1. */
int PlatStringCompare(PlatRef a, PlatRef b, bool caseInsensitive);

/* Numbers. */
PlatRef PlatNumberCreateInt32(int32_t value);
PlatRef PlatNumberCreateInt64(int64_t value);
bool PlatNumberGetInt32(PlatRef number, int32_t* out);
bool PlatNumberGetInt64(PlatRef number, int64_t* out);
PlatRef PlatBooleanCreate(bool value);
bool PlatBooleanGetValue(PlatRef boolean);

/* Data. */
PlatRef PlatDataCreate(const void* bytes, size_t length);
PlatRef PlatDataCreateMutable(void);
bool PlatDataAppendBytes(PlatRef mutableData, const void* bytes, size_t length);
const uint8_t* PlatDataGetBytePtr(PlatRef data);
size_t PlatDataGetLength(PlatRef data);

/* UUIDs. */
PlatRef PlatUUIDCreateFromString(const char* text); /* NULL when malformed */
PlatRef PlatUUIDCreateFromBytes(const uint8_t bytes[16]);
bool PlatUUIDGetBytes(PlatRef uuid, uint8_t out[16]);
bool PlatUUIDEqualBytes(PlatRef uuid, const uint8_t bytes[16]);
/* Canonical upper-case text into buffer (37 bytes needed). */
bool PlatUUIDGetString(PlatRef uuid, char* buffer, size_t capacity);

/* Arrays and dictionaries (string keys). */
PlatRef PlatArrayCreateMutable(void);
size_t PlatArrayGetCount(PlatRef array);
PlatRef PlatArrayGetValueAtIndex(PlatRef array, size_t index);
bool PlatArrayAppendValue(PlatRef mutableArray, PlatRef value);
PlatRef PlatDictionaryCreateMutable(void);
size_t PlatDictionaryGetCount(PlatRef dictionary);
PlatRef PlatDictionaryGetValue(PlatRef dictionary, const char* key);
bool PlatDictionarySetValue(PlatRef mutableDictionary, const char* key, PlatRef value);
bool PlatDictionaryRemoveValue(PlatRef mutableDictionary, const char* key);

/* XML property-list data of a value, and back (NULL on malformed data). */
PlatRef PlatPropertyListCreateXMLData(PlatRef value);
PlatRef PlatPropertyListCreateFromXMLData(PlatRef data, bool mutableContainers);

#ifdef __cplusplus
}
#endif

#endif
