// Functions and data of the other parts of the component that the frame calls.
#ifndef CMPBRISA_EXTERNALS_H
#define CMPBRISA_EXTERNALS_H

#include "rts.h"
#include "kWS.h"
#include "Symbols.h"
#include "Brisa.h"

// Parts that are not built yet, declared weak: every use tests the address first.
// OPC UA bridge: UnregisterAllItems (declared weak in Brisa.h) drops the monitored items
// of a "kWSOPCUA" session.
// Message lists: frees the lists' data blocks (memory trace format given) and clears the
// change flags; passes changed lists on to the sessions subscribed to them.
void MsgListsClear(const char* pszTrace) __attribute__((weak));
void MsgListsFanOut(kWS_CONTEXT* context) __attribute__((weak));

#endif
