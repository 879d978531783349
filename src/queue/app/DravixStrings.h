// The queue program's dialog and menu texts (string tables in German, English and French).
#pragma once

#include <string>

enum : unsigned {
  IDS_ABOUTBOX = 101,
  IDS_PROPERTIES_CAPTION = 102,
  IDS_MENU_PROPERTIES = 103,
  IDS_MENU_ABOUT = 105,
  IDS_ABOUT_TEXT = 109,
  IDS_MENU_EXIT = 110,
  IDS_REFRESH = 111,
  IDS_CONNECT = 112,
  IDS_DISCONNECT = 113,
  IDS_STAY_ONLINE = 114,
  IDS_OFFLINE_BALLOON = 115,
  IDS_COL_SERVER = 157,
  IDS_COL_USER = 158,
  IDS_COL_STATUS = 159,
  IDS_COL_QUEUE = 160,
  IDS_NOT_CONNECTED = 161,
  IDS_CONNECTED = 162,
  IDS_UNKNOWN = 163,
};

// The text in the user's language (ANSI code page); empty when no table has it.
std::string DravixString(unsigned id);
