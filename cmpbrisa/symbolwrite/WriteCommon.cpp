// Number texts, JSON string texts and heap images of the write side.
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "Brisa.h"
#include "SymbolWriteLocal.h"

// Gives the write side its strict number parsers, token helpers and traced heap blocks. The
// parsers accept a text only when it is consumed to its end, and they leave the result untouched
// on refusal. DintCanonical adds a spelling check at the range ends for a value already parsed.
// DecodeTokenText and TokenSpan work on tokens whose start and end are offsets into the request
// text.
bool ParseInt32Text(const char* s, long long* v) {
    if (!s) return false;
    errno = 0;
    char* end = nullptr;
    long long x = strtoll(s, &end, 10);
    if (errno != 0 || end == s || *end != '\0') return false;
    if (x < INT32_MIN || x > INT32_MAX) return false;
    *v = x;
    return true;
}

bool ParseNumberText(const char* s, double* v) {
    if (!s) return false;
    errno = 0;
    char* end = nullptr;
    double x = strtod_p(s, &end);
    if (errno != 0 || end == s || end == nullptr || *end != '\0' || std::isnan(x)) return false;
    *v = x;
    return true;
}

// With hi 2147483647 the text "+2147483647" is refused and "2147483647" passes; a value between
// the limits passes in whatever spelling.
bool DintCanonical(const char* s, long long v, long long lo, long long hi) {
    char t[24];
    if (v == hi) {
        sprintf_s(t, sizeof(t), "%ld", (long)hi);
        if (strcmp(s, t) != 0) return false;
    }
    if (v == lo) {
        sprintf_s(t, sizeof(t), "%ld", (long)lo);
        if (strcmp(s, t) != 0) return false;
    }
    return true;
}

int DecodeTokenText(const char* text, const JsonToken* t, char* out, int size) {
    if (!text || !t || !out || size <= 0 || t->start < 0 || t->end < t->start) return -1;
    const char* p = text + t->start;
    int len = t->end - t->start;
    if (t->type == JSMN_STRING) return JsonDecodeString(p, len, out, size);
    if (len >= size) return -1;
    memcpy(out, p, (size_t)len);
    out[len] = '\0';
    return len;
}

// Descendants follow their parent in the token array, so the first token starting at or behind the
// value's end stops the count. For [1,2] it returns 3.
int TokenSpan(const JsonToken* tokens, int count, int i) {
    int j = i + 1;
    while (j < count && tokens[j].start < tokens[i].end) j++;
    return j - i;
}

void* WriteAlloc(RTS_UI32 size, const char* trace) {
    void* p = SymAlloc(size);
    if (p) {
        memset(p, 0, size);
        if (trace) SYM_LOG(LOG_MEMORY_TRACE, trace, (long)size, p);
    }
    return p;
}

void WriteFree(void* p, const char* trace) {
    if (!p) return;
    if (trace) SYM_LOG(LOG_MEMORY_TRACE, trace, p);
    SymFree(p);
}
