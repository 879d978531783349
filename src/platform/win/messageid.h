// Internet message identifiers, as every program of the system makes them.
#pragma once

#include <string>

// A new "<...@host>": the time and 128 random bits before the machine's name, unique without a
// file to open on every message.
std::string NewInternetMessageId();
