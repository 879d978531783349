// The worker's texts in the queue program's string tables (module "dravix").
#pragma once

#include <string>

constexpr unsigned IDS_IMAP_ALERT = 70;
// The folder configuration message; "%s" stands for the folder class.
constexpr unsigned IDS_FOLDER_CONFIGURATION = 12;

// The text in the user's language (German, English or French, then English); "" when none.
std::string WorkerString(unsigned id);
