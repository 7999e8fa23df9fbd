// The grain engine shared by the granular players.
#pragma once

#include "fields.h"
#include "perform.h"
#include "kernels.h"
#include "messages.h"
#include "tables.h"
#include "voice.h"
#include "silence.h"
#include "formed_block.h"
