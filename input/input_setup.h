// input_setup: the pad switches start-up hands over from the configuration (multitap, legacy pad
// configuration, JogCon force feedback). They belong to the pad model and the force-feedback module;
// this header names them for start-up in one place.
#pragma once

#include "input/jogcon_ffb.h"
#include "input/sio.h"
