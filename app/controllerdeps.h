#pragma once
// The classes the controller drives, from the folders that build them.
#include "cerencetts.h"
#include "espeaktts.h"
#include "hwhandler.h"
#include "kbdinputinjector.h"
#include "nelvotts.h"
#include "ocrhandler.h"
#include "ttsaudiolayer.h"
