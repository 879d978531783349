// The queue store's texts in the queue program's string tables (module "dravix").
#pragma once

#include <string>

constexpr unsigned IDS_OUT_OF_DISKSPACE = 116;

// The text in the user's language (then English); "" when no table has it.
std::string QueueString(unsigned id);
