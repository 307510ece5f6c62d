// Device strings into record strings.
#pragma once

#include "vlwin32.h"

// Converts an IDENTIFY text field (characters stored as byte-swapped pairs) of even length into a record string
// of length + 1 bytes: swapped, leading and trailing blanks dropped, NUL-terminated. The bytes behind the NUL keep
// what the swap and the move left there; they are published as they are.
void ataString(char* destination, const BYTE* source, unsigned length);
// Replaces trailing blanks of a NUL-terminated text by NUL bytes; returns the text.
char* trimTrailingBlanks(char* text);
