// The add-in's texts in its string tables (module "corvalis"; German, English and French).
#pragma once

#include <string>

inline constexpr const char* kCorvalisStringModule = "corvalis";

enum : unsigned {
  IDS_MENU_SYNC_FOLDERS = 1,
  IDS_USER_ACCESS = 17,
  IDS_LABEL_NAME = 18,
  IDS_LABEL_STATUS = 19,
  IDS_LABEL_SHARED_WITH = 20,
  IDS_STATUS_OFFLINE = 21,
  IDS_LABEL_ACCESS_RIGHTS = 22,
  IDS_NO_CONNECTION = 23,
  IDS_NO_SHARES = 24,
  IDS_NEW_USER_NAME = 25,
  IDS_CANNOT_CONNECT = 26,
  IDS_FREEBUSY_NOBODY = 28,
  IDS_FREEBUSY_ADMINS = 29,
  IDS_FREEBUSY_READERS = 30,
  IDS_RIGHTS_OF_USER = 31,
  IDS_SHOW_OWNER = 40,
  IDS_REFETCH_WARNING = 2002,
  IDS_LEVEL_NONE = 2003,  // 2003 to 2009: the rights levels 0 to 6
  IDS_LEVEL_READ = 2004,
  IDS_LEVEL_APPEND = 2005,
  IDS_LEVEL_WRITE = 2006,
  IDS_LEVEL_ALL = 2007,
  IDS_LEVEL_ANONYMOUS = 2008,
  IDS_LEVEL_HIDDEN = 2009,
  IDS_COLUMN_USER = 2010,
  IDS_COLUMN_RIGHTS = 2011,
  IDS_ACCESS_CONTROL = 2012,
  IDS_IMAP_FOLDERS = 2013,
  IDS_ADD_USER = 2014,
  IDS_EDIT_RIGHT = 2015,
  IDS_DELETE_USER = 2016,
  IDS_MODE_FROM_SERVER = 2018,
  IDS_MODE_TO_SERVER = 2019,
  IDS_MODE_OFFLINE = 2020,
  IDS_MODE_ONLINE = 2021,
  IDS_SHARING = 2024,
  IDS_STATUS_SYNCHRONIZED = 2025,
  IDS_STATUS_NOT_SYNCHRONIZED = 2026,
  // Texts of this platform's own.
  IDS_RIGHTS_UNREADABLE = 300,      // the access list did not come
  IDS_RIGHTS_NOT_CHANGED = 301,     // some changes could not be sent
  IDS_QUEUE_NOT_RUNNING = 302,      // the store's queue is not running
  IDS_CANCEL = 303,                 // the dialogs' Cancel button
  IDS_RIGHTS_NOT_LISTED = 304,      // the access list is for those who administer the folder
};

// The text in the user's language, then English; empty when no table has it.
std::string CorvalisString(unsigned id);
