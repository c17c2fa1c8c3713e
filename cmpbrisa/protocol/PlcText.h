// Texts between a request (UTF-8) and the PLC program's STRINGs (the runtime's single-byte code
// page), both ways through the runtime's converters.
#ifndef CMPBRISA_PLCTEXT_H
#define CMPBRISA_PLCTEXT_H

// Characters the UTF-8 text utf8[0..len) takes as a STRING, its terminator not counted; -1 when
// the runtime cannot convert it.
int PlcStringLength(const char* utf8, int len);

// utf8[0..len) as a STRING into out (size bytes, terminator included): at most size - 1 characters,
// cut behind a whole character. Returns the characters written, -1 when nothing could be converted
// (out is then empty). *cut (may be null): characters were left out.
int PlcStringFromUtf8(const char* utf8, int len, char* out, int size, bool* cut);

// The STRING s (up to its terminator, at most size bytes) as UTF-8 into out (outSize bytes,
// terminator included), cut behind a whole character where it does not fit. Returns the bytes
// written.
int PlcStringToUtf8(const char* s, int size, char* out, int outSize);

// As PlcStringToUtf8, whole or not at all: the bytes written, PLC_TEXT_NO_ROOM when the text does
// not fit, PLC_TEXT_NO_CONVERTER when the runtime cannot convert it (out is then empty).
enum { PLC_TEXT_NO_ROOM = -1, PLC_TEXT_NO_CONVERTER = -2 };
int PlcStringToUtf8Whole(const char* s, int size, char* out, int outSize);

#endif
