// The warning that a machine file's delays make a refresh too long for the host's handshake.
#pragma once

#include <string>

#include "machine/machine.h"

// Empty when a refresh of the machine fits the handshake even while a reader holds the data-set mutex; otherwise
// the one line vlmide-sim prints before it runs anything.
std::string handshakeBudgetWarning(SimMachine& machine);
