// Location strings: one text that names any grabber, local, network or a
// replay file, as the assistant's Open routine receives it.
//
//   (nothing)          the first local grabber
//   local:SERIAL       that local grabber; "local:" alone the first one
//   net://LOCATION     a network grabber at host[:port]
//   net:LOCATION       the same
//   sn:SERIAL          that local grabber, else that network grabber
//   id:NUMBER          local grabber number NUMBER (decimal, 0x hex, 0 octal)
//   file:PATH          a replay of the recorded frame file ("-": standard input)
//   SERIAL             that local grabber, else a network grabber at that
//                      location, else one with that serial number
// Prefixes ignore letter case; leading white space (the C locale's) is
// skipped. A text with another prefix (any other ':') names nothing.
#pragma once

#include "grabber/imbrex.h"

// The grabber the location names, with one reference, or NULL (nothing logged).
Imbrexor* Imbrex_Open(const char* location);

// Copies a serial number: leading white space skipped, at most 31
// characters, trailing white space cut; the destination always terminated.
// True when the copy is not empty.
bool Imbrex_CopySN(char destination[32], const char* text);
