// Functions and data of the other parts of the component that the frame calls.
#ifndef CMPBRISA_EXTERNALS_H
#define CMPBRISA_EXTERNALS_H

#include "rts.h"
#include "kWS.h"
#include "Symbols.h"
#include "Brisa.h"

#endif
