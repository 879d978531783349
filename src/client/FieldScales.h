// Fields whose values are a scale of their own rather than any number of their type: the values
// a field can hold, named by words as the mail client names them (Sensitivity=private), or a
// share (PercentComplete, from 0 to 1, typed as 0.5 or as 50%). new and set take the words and
// the numbers within the scale and refuse any other value in words that say what the field
// takes, show prints the words, and "help fields" lists every scale. The words are this table's
// alone; a value another client wrote that has no word here is shown as its number.
#pragma once

#include <optional>
#include <string>

#include "platform/mapi/mapidefs.h"

namespace client {

// The value typed for the field taken to the text form of its type (a word to its number, a
// percent to its share); a field without a scale of its own keeps the text. The refusal, saying
// what the field takes, for a value outside the scale.
std::optional<std::string> TakeScaledValue(const std::string& field, std::string& text);

// The field's value as its word (or percent), as show prints it; nothing for a field without a
// scale and for a value without a word.
std::optional<std::string> ScaledValueText(const std::string& field, const SPropValue& value);

// A line for each field with a scale: its name and what it takes.
std::string ScalesHelp();

}  // namespace client
