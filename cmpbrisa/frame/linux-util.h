// Locale-free number and text helpers used by the whole component.
#ifndef LINUX_UTIL_H
#define LINUX_UTIL_H

#include <stddef.h>

// Bounded formatting: the length written, or -1 on an error or when the text was cut
// (the buffer then holds the cut, NUL-terminated text).
int sprintf_s(char* pszOut, size_t size, const char* pszFormat, ...) __attribute__((format(printf, 3, 4)));

// Text to double without regard to the locale. Failures are reported in errno
// (EINVAL: no number, ERANGE: too large or too small); errno is untouched on success.
double strtod_p(const char* pszText, char** ppEnd);

// REAL and LREAL to text through the runtime's stusprintf; the length written or -1.
int sprintf_s_f(char* pszOut, size_t size, const char* pszFormat, float value);
int sprintf_s_fd(char* pszOut, size_t size, const char* pszFormat, double value);

// ASCII character tests.
int c_isdigit(int c);
int c_isxdigit(int c);
int c_isalnum(int c);
int c_tolower(int c);

#endif
