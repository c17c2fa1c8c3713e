// IEC symbol write side: the "set" request, the PLC program's write check and the conversion of
// JSON values into IEC memory images.
#ifndef CMPBRISA_SYMBOLWRITE_H
#define CMPBRISA_SYMBOLWRITE_H

#include "rts.h"
#include "jsmn.h"

// The PLC program's write check (callback kind 1). 0 allows the write (also when no check is
// registered); otherwise the check's verdict, or the runtime's result when the check could not
// be run. path: pathLen characters, cut to 255.
int ValidateSet(const char* user, const char* path, int pathLen, RTS_UI8 local);

// JSON to IEC memory images. 1 converted, 0 refused (the cause is logged). The request text is
// read, never changed; the walk stays within the value's tokens (count: tokens from pValue on).
int ConvertJSONArrayToCArray(const char* text, const JsonToken* pValue, int count, TypeDesc* pDesc, void* pOut,
                             RTS_I32 outSize);
int ConvertJSONObjectToCObject(const char* text, const JsonToken* pValue, int count, TypeDesc* pDesc, void* pOut,
                               RTS_I32 outSize);
// Strings one after another, each with its terminator, the rest zero.
int ConvertJSONArrayToCSTRINGArray(const char* text, const JsonToken* pValue, int count, void* pOut,
                                   RTS_I32 outSize);

// A string token's text decoded by JsonDecodeString, other tokens' text as it stands. Returns the
// length written (terminated), -1 when it does not fit or the string stands for no text.
int DecodeTokenText(const char* text, const JsonToken* t, char* out, int size);

// Tokens of the value starting at index i (the value and all its descendants).
int TokenSpan(const JsonToken* tokens, int count, int i);

#endif
