// JSON tokenizer (non-strict, without parent links, 16-bit offsets).
#include "jsmn.h"

#include <string.h>

namespace {

// Splits a JSON text into a flat array of tokens in a single pass, each token holding offsets into
// the text instead of a copy. jsmn_init must come first; jsmn_parse then dispatches on each
// character, with helpers consuming whole strings and primitives. The parser's parentToken names
// the token that the next value counts towards, and a container stays open while its end is -1.
// For {"a":1} the tokens are the object 0..7 with size 1, the string 2..3 with size 1 and the
// primitive 5..6.
JsonToken* jsmn_alloc_token(JsmnParser* parser, JsonToken* tokens, uint32_t tokenCount) {
    if (parser->nextToken >= tokenCount) return nullptr;
    JsonToken* tok = &tokens[parser->nextToken++];
    tok->start = tok->end = -1;
    tok->size = 0;
    return tok;
}

void jsmn_fill_token(JsonToken* token, jsmntype_t type, uint32_t start, uint32_t end) {
    token->type = type;
    token->start = static_cast<int16_t>(start);
    token->end = static_cast<int16_t>(end);
    token->size = 0;
}

// Works because alloc sets end to -1 and a container keeps that until CloseContainer, while
// strings and primitives get their end at once.
bool IsOpenContainer(const JsonToken& t) {
    return (t.type == JSMN_OBJECT || t.type == JSMN_ARRAY) && t.start != -1 && t.end == -1;
}

bool IsHex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

// Takes everything up to a delimiter or the end of the text; whether it is a number, true or null
// is not checked, so abc passes too.
int jsmn_parse_primitive(JsmnParser* parser, const char* js, uint32_t len, JsonToken* tokens, uint32_t tokenCount) {
    uint32_t start = parser->pos;
    for (; parser->pos < len && js[parser->pos] != '\0'; parser->pos++) {
        char c = js[parser->pos];
        if (c == '\t' || c == '\r' || c == '\n' || c == ' ' || c == ',' || c == ':' || c == ']' || c == '}') break;
        unsigned char u = static_cast<unsigned char>(c);
        if (u < 0x20 || u > 0x7E) {
            parser->pos = start;
            return JSMN_ERROR_INVAL;
        }
    }
    JsonToken* token = jsmn_alloc_token(parser, tokens, tokenCount);
    if (token == nullptr) {
        // pos and nextToken are as before the token, so parsing can resume here with a larger
        // array that keeps the earlier tokens.
        parser->pos = start;
        return JSMN_ERROR_NOMEM;
    }
    jsmn_fill_token(token, JSMN_PRIMITIVE, start, parser->pos);
    // Steps back onto the last character because the loop in jsmn_parse advances once more; the
    // delimiter, perhaps a closing bracket, must still be seen there.
    parser->pos--;
    return 0;
}

// Checks the escape at pos (the backslash); leaves pos on its last character.
bool jsmn_check_escape(JsmnParser* parser, const char* js, uint32_t len) {
    parser->pos++;
    switch (js[parser->pos]) {
    case '"': case '/': case '\\': case 'b': case 'f': case 'r': case 'n': case 't':
        return true;
    case 'u':
        parser->pos++;
        // Four hex digits are required unless the text ends first. In that case the escape passes
        // and the string loop reports JSMN_ERROR_PART instead of an invalid character.
        for (int i = 0; i < 4 && parser->pos < len && js[parser->pos] != '\0'; i++) {
            if (!IsHex(js[parser->pos])) return false;
            parser->pos++;
        }
        parser->pos--;
        return true;
    default:
        return false;
    }
}

int jsmn_parse_string(JsmnParser* parser, const char* js, uint32_t len, JsonToken* tokens, uint32_t tokenCount) {
    uint32_t start = parser->pos;
    parser->pos++;
    for (; parser->pos < len && js[parser->pos] != '\0'; parser->pos++) {
        char c = js[parser->pos];
        if (c == '"') {
            JsonToken* token = jsmn_alloc_token(parser, tokens, tokenCount);
            if (token == nullptr) {
                parser->pos = start;
                return JSMN_ERROR_NOMEM;
            }
            // The offsets leave out both quotes, so an empty string has start equal to end.
            jsmn_fill_token(token, JSMN_STRING, start + 1, parser->pos);
            return 0;
        }
        // A backslash as the last character is not checked; the loop runs out and the string
        // counts as unfinished.
        if (c == '\\' && parser->pos + 1 < len && js[parser->pos + 1] != '\0' && !jsmn_check_escape(parser, js, len)) {
            parser->pos = start;
            return JSMN_ERROR_INVAL;
        }
    }
    parser->pos = start;
    return JSMN_ERROR_PART;
}

// Nearest open object or array at or before index i, -1 when none.
int32_t FindOpen(const JsonToken* tokens, int32_t i) {
    for (; i >= 0; i--) {
        if (IsOpenContainer(tokens[i])) return i;
    }
    return -1;
}

// The innermost open container must match the bracket, so [1} fails. Its parent is then found by
// searching further back for the next open one.
int CloseContainer(JsmnParser* parser, JsonToken* tokens, char c) {
    jsmntype_t type = (c == '}') ? JSMN_OBJECT : JSMN_ARRAY;
    int32_t i = FindOpen(tokens, static_cast<int32_t>(parser->nextToken) - 1);
    if (i == -1 || tokens[i].type != static_cast<uint32_t>(type)) return JSMN_ERROR_INVAL;
    // end is one past the bracket; with a text of at most JSMN_MAX_TEXT bytes it still fits 16
    // bits.
    tokens[i].end = static_cast<int16_t>(parser->pos + 1);
    parser->parentToken = FindOpen(tokens, i - 1);
    return 0;
}

void AddChild(JsmnParser* parser, JsonToken* tokens) {
    if (parser->parentToken != -1) tokens[parser->parentToken].size++;
}

}  // namespace

void jsmn_init(JsmnParser* parser) {
    parser->pos = 0;
    parser->nextToken = 0;
    parser->parentToken = -1;
}

int jsmn_parse(JsmnParser* parser, const char* js, uint32_t len, JsonToken* tokens, uint32_t tokenCount) {
    int count = static_cast<int>(parser->nextToken);
    for (; parser->pos < len && js[parser->pos] != '\0'; parser->pos++) {
        char c = js[parser->pos];
        int r;
        switch (c) {
        case '{':
        case '[': {
            count++;
            JsonToken* token = jsmn_alloc_token(parser, tokens, tokenCount);
            if (token == nullptr) return JSMN_ERROR_NOMEM;
            // Counted before parentToken moves to the new container, so it adds to its parent's
            // size and not to its own.
            AddChild(parser, tokens);
            token->type = (c == '{') ? JSMN_OBJECT : JSMN_ARRAY;
            token->start = static_cast<int16_t>(parser->pos);
            parser->parentToken = static_cast<int32_t>(parser->nextToken) - 1;
            break;
        }
        case '}':
        case ']':
            r = CloseContainer(parser, tokens, c);
            if (r < 0) return r;
            break;
        case '"':
            r = jsmn_parse_string(parser, js, len, tokens, tokenCount);
            if (r < 0) return r;
            count++;
            AddChild(parser, tokens);
            break;
        case '\t': case '\r': case '\n': case ' ':
            break;
        case ':':
            // The key just read becomes the parent, so its value raises the key's size to 1 and
            // the object's size counts keys alone.
            parser->parentToken = static_cast<int32_t>(parser->nextToken) - 1;
            break;
        case ',':
            // After a key's value the parent is still that key. In {"a":1,"b":2} the comma moves
            // it back to the object, whose size thus ends at 2.
            if (parser->parentToken != -1 && tokens[parser->parentToken].type != JSMN_OBJECT &&
                tokens[parser->parentToken].type != JSMN_ARRAY) {
                parser->parentToken = FindOpen(tokens, static_cast<int32_t>(parser->nextToken) - 1);
            }
            break;
        default:
            r = jsmn_parse_primitive(parser, js, len, tokens, tokenCount);
            if (r < 0) return r;
            count++;
            AddChild(parser, tokens);
            break;
        }
    }
    // A container still open at the end of the text means the text is incomplete, even though each
    // token was valid.
    for (int32_t i = static_cast<int32_t>(parser->nextToken) - 1; i >= 0; i--) {
        if (IsOpenContainer(tokens[i])) return JSMN_ERROR_PART;
    }
    return count;
}

// Returns 0 for a match, as strcmp does. Raw bytes are compared, so a key written with escapes
// does not equal its plain spelling.
int jsoneq(const char* json, const JsonToken* tok, const char* key) {
    if (tok->type != JSMN_STRING) return -1;
    int len = tok->end - tok->start;
    if (tok->start < 0 || len < 0 || static_cast<size_t>(len) != strlen(key)) return -1;
    return strncmp(json + tok->start, key, static_cast<size_t>(len)) == 0 ? 0 : -1;
}
