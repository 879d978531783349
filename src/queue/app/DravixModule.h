// Start-up and registration of the queue program.
//
// Command line: a switch is '-' or '/' followed by a word, compared without regard to case
// with the whole rest of the line, so "RegServer" or "UnregServer" takes effect only as the
// last thing on the line. Anything else starts the program as the server of its classes.
//
// Registration writes the bus activation file (com.zemtra.Dravix.service naming the
// program) into the user's D-Bus services folder ($ARVOLIN_DBUS_SERVICES, else
// $XDG_DATA_HOME/dbus-1/services, else ~/.local/share/dbus-1/services) and the class, ProgID,
// AppID, type-library and interface entries into HKEY_CLASSES_ROOT; un-registration removes
// what it wrote (the AppID and CLSID parent keys stay).
#pragma once

#include <string>
#include <vector>

enum class DravixCommand { RegServer, UnregServer, Serve };

struct DravixStart {
  DravixCommand command = DravixCommand::Serve;
  bool startedByBus = false;  // "Embedding" or "Automation" among the switches
};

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
