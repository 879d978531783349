// Start-up and registration of the queue program.
//
// Command line: a switch is '-' or '/' followed by a word, compared without regard to case
// with the whole rest of the line, so "RegServer" or "UnregServer" takes effect only as the
// last thing on the line. "--version" and "--help" (or "-h") answer and end; "Embedding" and
// "Automation" (what the bus passes when it starts the program) and a registration switch that
// is not the last thing start it as the server of its classes, as does an empty line. Any
// other word is refused with the usage, so that a mistyped option never leaves a server
// running that nobody asked for.
//
// Registration writes the bus activation file (com.zemtra.Dravix.service naming the
// program) into the user's D-Bus services folder ($ARVOLIN_DBUS_SERVICES, else
// $XDG_DATA_HOME/dbus-1/services, else .local/share/dbus-1/services in the home the user
// database names, where the bus daemon looks) and the class, ProgID,
// AppID, type-library and interface entries into HKEY_CLASSES_ROOT; un-registration removes
// what it wrote (the AppID and CLSID parent keys stay).
#pragma once

#include <string>
#include <vector>

enum class DravixCommand { RegServer, UnregServer, Serve, Version, Help, Unknown };

struct DravixStart {
  DravixCommand command = DravixCommand::Serve;
  bool startedByBus = false;  // "Embedding" or "Automation" among the switches
  std::string unknown;        // Unknown: the first word that is none of the above
};

// What "--help" prints, and what an unknown word is refused with.
extern const char* const kDravixUsage;

DravixStart ParseDravixCommandLine(const std::vector<std::string>& args);

std::string DravixServicesFolder();
std::string DravixServiceFile();
// Both answer true when everything was written or removed.
bool RegisterDravix(const std::string& programPath);
bool UnregisterDravix();

// Serves the classes on the session bus until the program ends; the exit code. Started by
// the bus, the program also ends when no store was logged on and no client has called it
// within 30 seconds ($ARVOLIN_DRAVIX_IDLE_MS overrides the period).
int RunDravixServer(bool startedByBus);

// The program: parses the command line and does what it asks.
int DravixMain(int argc, char** argv);
