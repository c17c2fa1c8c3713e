// State of one "set" request and the reply forms its branches share.
#ifndef CMPBRISA_SETREQUEST_H
#define CMPBRISA_SETREQUEST_H

#include "Brisa.h"
#include "SymbolWriteLocal.h"

struct SetRequest : Request {
    const char* echo;  // members of the command object as sent, with a comma, or ""
    int pathIndex;
    int valueIndex;
    const char* path;  // the path with its escapes decoded
    int pathLen;
    const char* name;  // behind the prefix
    int colon;         // parameter paths: offset of the first ':'
    const char* value; // the value's text, escapes decoded (strings), or as it stands
    int valueLen;      // -1: a string whose escapes cannot be decoded
    int nr;
    int replyLen;      // a reply stands when not 0 (-1: it did not fit)
};

// Reply forms; each one replaces a reply that stands.
void ObjectError(SetRequest& rq, int nr, const char* msg);
// "path" and "value" as sent; quoted: the value always as a JSON string.
void ValueError(SetRequest& rq, int nr, const char* msg, const char* ext, bool quoted);
// "value" holds valueJson (JSON text; nullptr: the value as sent), "ext" the PLC program's last-error text.
void WriteError(SetRequest& rq, const char* valueJson, const char* msg);
void Success(SetRequest& rq);

void SetIecSymbol(SetRequest& rq);
void SetParameter(SetRequest& rq);

#endif
