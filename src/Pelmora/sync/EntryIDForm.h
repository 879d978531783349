// Which of the two stores an entry ID belongs to: the store floor translates between the two
// forms, and the engine asks which form it was handed.
#pragma once

enum EntryIDForm : int { kNeitherStore = 0, kInnerStoreForm = 1, kOwnStoreForm = 2 };
