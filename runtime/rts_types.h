// Basic types and result codes shared by the runtime and its components.
#ifndef RTS_TYPES_H
#define RTS_TYPES_H

#include <stddef.h>
#include <stdint.h>

typedef int8_t RTS_I8;
typedef uint8_t RTS_UI8;
typedef int16_t RTS_I16;
typedef uint16_t RTS_UI16;
typedef int32_t RTS_I32;
typedef uint32_t RTS_UI32;
typedef int64_t RTS_I64;
typedef uint64_t RTS_UI64;
typedef intptr_t RTS_INTPTR;
typedef uintptr_t RTS_UINTPTR;
typedef RTS_I32 RTS_RESULT;
// Opaque handle; pointer-sized. 0 and -1 are never valid handles.
typedef intptr_t RTS_HANDLE;
// One unit of an IEC WSTRING (UTF-16); never wchar_t.
typedef uint16_t RTS_WCHAR;

#define RTS_INVALID_HANDLE ((RTS_HANDLE)-1)
#define RTS_HANDLE_VALID(h) ((h) != RTS_INVALID_HANDLE && (h) != (RTS_HANDLE)0)

// Result codes.
#define ERR_OK 0
#define ERR_FAILED 1
#define ERR_PARAMETER 2
#define ERR_NO_REGISTRATION 3
#define ERR_NO_CLASSES 12
#define ERR_BUFFERSIZE 15
#define ERR_NO_OBJECT 16
#define ERR_FOREIGN_TASK 22
#define ERR_NOT_SUPPORTED 24
#define ERR_NO_ACCESS_RIGHTS 25
#define ERR_WRONG_SIZE 31
#define ERR_HANDOVER_FAILED 50
#define ERR_NOMEMORY 0x11
#define ERR_NULL_ARGUMENT 0x8000
#define ERR_OUT_OF_RANGE 0x8301
#define ERR_RESTART_NEEDED 0x8600
#define ERR_WOULD_BLOCK 518
#define ERR_TIMEOUT 522

#endif
