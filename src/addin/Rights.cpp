/*
 * Maps IMAP rights letters to the seven levels and back, and turns a level into its localized
 * text.
 */
#include "addin/Rights.h"

#include "addin/res/CorvalisStrings.h"

namespace {
constexpr const char* kLetters[kRightsLevelCount] = {"", "lrs", "lrsi", "lrsiwcd", "lrsiwcda", "lr", "rs"};
}

// The tests run in order. "lrsw" has no 'i' and gives 1, and "rs" without 'l' gives 6. Letters are
// searched anywhere in the string, so their order does not matter.
int RightsToLevel(std::string_view rights) {
  auto has = [rights](char c) { return rights.find(c) != std::string_view::npos; };
  if (has('l')) {
    if (!has('r')) return 0;
    if (!has('s')) return 5;
    if (!has('i')) return 1;
    if (!(has('w') && has('c') && has('d'))) return 2;
    return has('a') ? 4 : 3;
  }
  return has('r') && has('s') ? 6 : 0;
}

std::string LevelToRights(int level) {
  return level >= 0 && level < kRightsLevelCount ? kLetters[level] : "";
}

std::string LevelToText(int level) {
  if (level < 0 || level >= kRightsLevelCount) return {};
  // The level texts are reached as IDS_LEVEL_NONE plus the level.
  return CorvalisString(IDS_LEVEL_NONE + static_cast<unsigned>(level));
}
