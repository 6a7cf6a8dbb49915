#pragma once
// Start-up chores of the reading program, run on the main thread before the
// Qt application exists.
#include <string>

int FindBtAdaptor();
int IsBtRunning();
void RebootOnBtError();
void KillProgramsByName(const std::string& name);
bool file_exists(const std::string& path);

// The start-up sequence up to the Qt application: adapter wait, reboot
// marker, jingle, single instance, locale. `sleepSeconds` is the adapter
// poll pause (1 s on the device).
void runStartupChores(int argc, char** argv, unsigned sleepMicroseconds = 1000000);

// True when the first argument asks for a silent start.
bool isSilentStart(int argc, char** argv);
