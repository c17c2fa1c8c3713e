// JSON tokenizer: splits a text into tokens without copying or unescaping.
#ifndef JSMN_H
#define JSMN_H

#include <stdint.h>

typedef enum {
    JSMN_PRIMITIVE = 0,
    JSMN_OBJECT = 1,
    JSMN_ARRAY = 2,
    JSMN_STRING = 3
} jsmntype_t;

enum {
    JSMN_ERROR_NOMEM = -1,  // more tokens needed than given
    JSMN_ERROR_INVAL = -2,  // invalid character
    JSMN_ERROR_PART = -3    // text ends inside a string or an open object or array
};

// Offsets are 16-bit: texts of 32,768 bytes or more cannot be described.
#define JSMN_MAX_TEXT 32767

typedef struct JsonToken {
    uint32_t type;
    int16_t start;
    int16_t end;
    uint16_t size;
} JsonToken;

typedef struct JsmnParser {
    uint32_t pos;
    uint32_t nextToken;
    int32_t parentToken;
} JsmnParser;

void jsmn_init(JsmnParser* parser);
int jsmn_parse(JsmnParser* parser, const char* js, uint32_t len, JsonToken* tokens, uint32_t tokenCount);
// 0 when the token is a string equal to key (length and bytes), -1 otherwise.
int jsoneq(const char* json, const JsonToken* tok, const char* key);

#endif
