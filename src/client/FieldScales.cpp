/*
 * Translates the values of enumerated fields between the words people type and the numbers the
 * store holds, using the kScales table; PercentComplete gets the same treatment as a share.
 * TakeScaledValue reads input: it rewrites the caller's text in place to the number's text and
 * returns a refusal message when the value fits no word. ScaledValueText goes the other way for
 * display, and ScalesHelp renders the same table as help text. Fields absent from the table pass
 * through both directions untouched.
 */
#include "client/FieldScales.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "client/CommandWords.h"
#include "platform/win/ascii.h"

namespace client {

namespace {

// One value of a scale. Input accepts either spelling, but output always uses word.
struct Word {
  LONG value;
  const char* word;
  const char* other = nullptr;  // read as the same value: the Kolab format's word, an older one
};

struct Scale {
  const char* field;
  std::vector<Word> words;
};

// The values of each field as the server's documents can hold them.
const Scale kScales[] = {
    {"Sensitivity", {{0, "normal", "public"}, {1, "personal"}, {2, "private"}, {3, "confidential"}}},
    {"Importance", {{0, "low"}, {1, "normal"}, {2, "high"}}},
    {"BusyStatus", {{0, "free"}, {1, "tentative"}, {2, "busy"}, {3, "out-of-office", "outofoffice"}}},
    {"TaskStatus",
     {{0, "not-started"}, {1, "in-progress"}, {2, "completed"}, {3, "waiting-on-someone-else", "waiting"},
      {4, "deferred"}}},
    {"AppointmentColor",
     {{0, "none"},
      {1, "important", "red"},
      {2, "business", "blue"},
      {3, "personal", "green"},
      {4, "vacation", "grey"},
      {5, "must-attend", "orange"},
      {6, "travel-required", "cyan"},
      {7, "needs-preparation", "olive"},
      {8, "birthday", "purple"},
      {9, "anniversary", "teal"},
      {10, "phone-call", "yellow"}}},
    {"NoteColor", {{0, "blue"}, {1, "green"}, {2, "pink"}, {3, "yellow"}, {4, "white"}}},
    {"Gender", {{0, "unspecified"}, {1, "female"}, {2, "male"}}},
    {"PostalAddressId", {{0, "none"}, {1, "home"}, {2, "work", "business"}, {3, "other"}}},
};

// The share of a task's work done: a number from 0 to 1, or a percent.
constexpr const char* kShareField = "PercentComplete";
// Shared by the refusal message and the help line, so both describe the same input.
constexpr const char* kShareTakes = "a share from 0 to 1 or a percent from 0% to 100% (0.5 or 50% for half of it)";

// Strips only spaces and tabs; a blank string becomes empty.
std::string Trim(const std::string& s) {
  const size_t b = s.find_first_not_of(" \t");
  return b == std::string::npos ? std::string() : s.substr(b, s.find_last_not_of(" \t") - b + 1);
}

// Exact, case-sensitive match on the field name; nullptr means the field has no scale.
const Scale* ScaleOf(const std::string& field) {
  for (const Scale& scale : kScales)
    if (field == scale.field) return &scale;
  return nullptr;
}

// Each value as "word (number)", for example "private (2)"; alternate spellings are not listed.
std::vector<std::string> Values(const Scale& scale) {
  std::vector<std::string> values;
  for (const Word& w : scale.words) values.push_back(std::string(w.word) + " (" + std::to_string(w.value) + ")");
  return values;
}

// Joined the way a sentence lists them: "low (0), normal (1) or high (2)".
std::string Takes(const Scale& scale) {
  const std::vector<std::string> values = Values(scale);
  std::string text;
  for (size_t i = 0; i < values.size(); ++i)
    text += (i == 0 ? "" : i + 1 == values.size() ? " or " : ", ") + values[i];
  return text;
}

// "50%" is trimmed to "50", divided to 0.5 and rewritten as "0.5". The refusal quotes the text as
// typed, not the trimmed one.
std::optional<std::string> TakeShare(std::string& text) {
  std::string t = Trim(text);
  const bool percent = !t.empty() && t.back() == '%';
  if (percent) t = Trim(t.substr(0, t.size() - 1));
  errno = 0;
  char* end = nullptr;
  double share = std::strtod(t.c_str(), &end);
  // strtod takes "nan", "inf" and hexadecimal too: only a decimal number is a share.
  const bool number = !t.empty() && !*end && errno == 0 && std::isfinite(share) &&
                      t.find_first_not_of("0123456789.+-eE") == std::string::npos;
  // The percent is divided before the range check, so "150%" becomes 1.5 and is refused.
  if (number && percent) share /= 100;
  if (!number || share < 0 || share > 1) return Quoted(text) + " is not " + kShareTakes;
  char buf[32];
  // Seventeen significant digits let the double round-trip exactly; 0.1 is written as
  // "0.10000000000000001".
  std::snprintf(buf, sizeof buf, "%.17g", share);
  text = buf;
  return std::nullopt;
}

}  // namespace

std::optional<std::string> TakeScaledValue(const std::string& field, std::string& text) {
  // PercentComplete is checked before the table lookup, so it never needs a Scale entry.
  if (field == kShareField) return TakeShare(text);
  const Scale* scale = ScaleOf(field);
  if (!scale) return std::nullopt;
  const std::string t = Trim(text);
  errno = 0;
  char* end = nullptr;
  // The number must equal a value exactly: "5" for Importance matches nothing and is refused.
  const long number = std::strtol(t.c_str(), &end, 10);
  const bool isNumber = !t.empty() && !*end && errno == 0;
  for (const Word& w : scale->words)
    if (AsciiEqualNoCase(t, w.word) || (w.other && AsciiEqualNoCase(t, w.other)) || (isNumber && number == w.value)) {
      text = std::to_string(w.value);
      return std::nullopt;
    }
  return Quoted(text) + " is none of its values: " + Takes(*scale);
}

std::optional<std::string> ScaledValueText(const std::string& field, const SPropValue& value) {
  // A stored share of 0.5 prints as "50%". The %.10g form hides the binary tail that multiplying
  // by 100 can leave.
  if (field == kShareField && PROP_TYPE(value.ulPropTag) == PT_DOUBLE) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%.10g%%", value.Value.dbl * 100);
    return std::string(buf);
  }
  const Scale* scale = ScaleOf(field);
  const ULONG type = PROP_TYPE(value.ulPropTag);
  // Only 32-bit and 16-bit integers are read; a scaled field stored in any other type gets no
  // word.
  if (!scale || (type != PT_LONG && type != PT_I2)) return std::nullopt;
  const LONG v = type == PT_LONG ? value.Value.l : value.Value.i;
  for (const Word& w : scale->words)
    if (w.value == v) return std::string(w.word);
  // A number without a word in the table yields nothing, and the caller shows the bare number.
  return std::nullopt;
}

std::string ScalesHelp() {
  std::string text = "Fields with a scale of their own take its words (or its numbers) and show the words:\n";
  for (const Scale& scale : kScales) {
    std::string line = std::string("  ") + scale.field + ":";
    const std::vector<std::string> values = Values(scale);
    for (size_t i = 0; i < values.size(); ++i) {
      const std::string value = values[i] + (i + 1 < values.size() ? "," : "");
      // Lines wrap before passing 96 characters; a continuation starts with three spaces plus the
      // space added below, so it lines up under the field name.
      if (line.size() + value.size() + 1 > 96) {
        text += line + "\n";
        line = "   ";
      }
      line += " " + value;
    }
    text += line + "\n";
  }
  text += std::string("  ") + kShareField + ": " + kShareTakes + "\n";
  return text;
}

}  // namespace client
