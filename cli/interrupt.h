// SIGINT and SIGTERM during a measurement (on Windows: Ctrl+C, and Ctrl+Break or the console
// being closed, through the console control handler). The first asks the measurement to stop
// at the next exchange boundary and write what it has; a second ends the process at once, as
// the signal's default action does.
#pragma once

#include <atomic>

// Installs the handlers; a signal that was ignored when the process started stays ignored.
void CatchInterruptions();

// Set by the first interruption, for RunSettings::stop.
const std::atomic<bool> &InterruptionAsked();

// ExitStatus::kInterrupted (SIGINT) or kTerminated (SIGTERM) once one came, else 0.
int InterruptionExitStatus();
