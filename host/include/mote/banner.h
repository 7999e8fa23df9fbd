// The "getinfo" banner and "assist" copy that every plug-in shares, the
// players of grain/ as much as the objects of objects/.
#pragma once

#include <cstring>

#include "mote/host.h"

#ifndef MOTE_MAKER_URL
#define MOTE_MAKER_URL "https://mote.invalid/"
#endif

namespace mote {

// __DATE__ is this plug-in's own build date, in the compiler's "Feb 12 2007" form.
inline void post_getinfo(const char* className) {
    mx::post("%s object by Tamberlin", className);
    mx::post("Last updated on %s - %s", __DATE__, MOTE_MAKER_URL);
}

// Copies an assist string into the host's text, never past its end.
inline void assist_copy(char* text, const char* s) {
    std::strncpy(text, s, mx::kAssistSize - 1);
    text[mx::kAssistSize - 1] = '\0';
}

}  // namespace mote
