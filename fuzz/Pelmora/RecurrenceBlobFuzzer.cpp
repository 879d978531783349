// Feeds arbitrary bytes to the recurrence blob reader; the first byte picks the recurrence
// type. A blob it accepts must, written back, be accepted again with the same deleted dates
// and changed occurrences.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "Pelmora/conversion/RecurrencePattern.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  LONG type = data[0] % 5;
  CRecurrencePattern r;
  if (!r.ParseBlob(data + 1, size - 1, type)) return 0;
  r.clipStart = r.clipEnd = SYSTEMTIME{2006, 1, 0, 1, 0, 0, 0, 0};
  r.rangeEnd = SYSTEMTIME{2007, 1, 0, 1, 0, 0, 0, 0};
  std::vector<BYTE> blob;
  if (!r.BuildBlob(blob)) return 0;
  static constexpr LONG kTypes[] = {0, 1, 2, 3, 3, 4, 4, 4, 4};
  CRecurrencePattern again;
  if (!again.ParseBlob(blob.data(), blob.size(), kTypes[r.kind])) std::abort();
  if (again.deletedDates != r.deletedDates || again.exceptions.size() != r.exceptions.size()) std::abort();
  for (size_t k = 0; k < r.exceptions.size(); ++k)
    if (again.exceptions[k].subject != r.exceptions[k].subject ||
        again.exceptions[k].location != r.exceptions[k].location ||
        again.exceptions[k].overrideFlags != r.exceptions[k].overrideFlags)
      std::abort();
  return 0;
}
