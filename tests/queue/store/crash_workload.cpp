/*
 * Builds and checks the crash test's entries, each a four-item list derived only from its sequence
 * number: an int of seq mod 23, the eight bytes of seq, a payload whose length and bytes follow
 * from seq, and the text "entry <seq>". CheckCrashEntry reads seq back from item 1 and recomputes
 * every other item from it, so a torn or mixed entry fails.
 */
#include "queue/store/crash_workload.h"

#include <cstring>
#include <string>
#include <vector>

namespace {
// For example, seq 3 gives 1 + 23757 % 1500 = 1258 bytes, and seq 97 gives 307200 + 97 = 307297
// bytes.
std::size_t PayloadSize(std::uint64_t seq) {
  if (seq % 97 == 0) return 300 * 1024 + seq % 1000;  // now and then a large one, to grow the file
  return 1 + (seq * 7919) % 1500;
}
unsigned char PayloadByte(std::uint64_t seq, std::size_t i) {
  return static_cast<unsigned char>((seq * 31 + i * 17 + (i >> 8)) & 0xFF);
}
}  // namespace

CDXlist MakeCrashEntry(std::uint64_t seq) {
  CDXlist e(4);
  e.Add(MakeIntItem(static_cast<std::int32_t>(seq % 23)));
  std::uint64_t s = seq;
  e.Add(MakeBytesItem(&s, 8));
  std::vector<unsigned char> payload(PayloadSize(seq));
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = PayloadByte(seq, i);
  e.Add(MakeBytesItem(payload.data(), payload.size()));
  e.Add(MakeTextItem("entry " + std::to_string(seq)));
  return e;
}

std::optional<std::uint64_t> CheckCrashEntry(const CDXlist& entry) {
  if (entry.Count() != 4) return std::nullopt;
  auto seqBytes = entry.GetData(1).Bytes();
  if (seqBytes.size() != 8) return std::nullopt;
  std::uint64_t seq;
  std::memcpy(&seq, seqBytes.data(), 8);
  if (entry.GetData(0).AsInt() != static_cast<std::int32_t>(seq % 23)) return std::nullopt;
  auto payload = entry.GetData(2).Bytes();
  if (payload.size() != PayloadSize(seq)) return std::nullopt;
  for (std::size_t i = 0; i < payload.size(); ++i) {
    if (std::to_integer<unsigned char>(payload[i]) != PayloadByte(seq, i)) return std::nullopt;
  }
  CDXdata text = entry.GetData(3);
  // The length counts the terminating zero, so "entry 5" must be 8 bytes long.
  if (text.Length() != ("entry " + std::to_string(seq)).size() + 1 || text.AsString() != "entry " + std::to_string(seq)) {
    return std::nullopt;
  }
  return seq;
}
