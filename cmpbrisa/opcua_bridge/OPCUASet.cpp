// "set" on OPC UA nodes.
#include "OPCUABridge.h"

int SetOPCUAValue(BRISA_HANDLER_ARGS) {
    return NotServedYet(context, kws, session, text, tokens, count, commandIndex, uuidIndex, out, outSize);
}
