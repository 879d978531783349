// Localized texts: string tables per module and language, looked up in the user's language.
//
// Each module (a deliverable: "dravix", "pelmora", "corvalis") registers its tables, usually
// from a static registration object in its res/ folder:
//
//   constexpr StringEntry kEnglish[] = {{19, "Could not reach the queue program"}, ...};
//   static const StringTableRegistration reg("pelmora", 1033, kEnglish);
//
// and looks texts up with LoadLocalizedString("pelmora", id, text). Texts are written in
// UTF-8 and handed out in the ANSI code page.
//
// Lookup order for user language L: L; L's primary language with the default sub-language
// (L & 0x3FF | 0x400); the primary language with the neutral sub-language (L & 0x3FF); 1033.
// A missing table, a missing entry or an empty entry counts as not found and the next
// language is tried; found in none, the caller's text stays unchanged.
#pragma once

#include "platform/win/wintypes.h"

#include <span>
#include <string>
#include <string_view>
#include <vector>

struct StringEntry {
  UINT id;
  const char* text;  // UTF-8
};

// Adds entries to the table of one module and language; several parts of a program may each
// register theirs. The entries must outlive the process's lookups (static data).
void RegisterStringTable(std::string_view module, LANGID language, std::span<const StringEntry> entries);

struct StringTableRegistration {
  StringTableRegistration(std::string_view module, LANGID language, std::span<const StringEntry> entries) {
    RegisterStringTable(module, language, entries);
  }
};

// One lookup in one language's table: true with the text (ANSI) when the entry exists and
// is not empty.
bool FindTableString(std::string_view module, LANGID language, UINT id, std::string& text);

// The languages tried for a user language, in order.
std::vector<LANGID> LocalizedLanguageOrder(LANGID user);

// Looks id up for the user's default language (GetUserDefaultLangID); text stays unchanged
// when it is found in no language tried.
void LoadLocalizedString(std::string_view module, UINT id, std::string& text);
// The same for an explicit user language.
void LoadLocalizedStringFor(std::string_view module, LANGID user, UINT id, std::string& text);
