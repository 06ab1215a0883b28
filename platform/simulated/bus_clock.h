// Waits of the simulated bus. A transfer lasts a few hundred microseconds, while a plain sleep on
// Windows ends up to a timer period (about 1 ms, 15.6 ms by default) late.
#pragma once

#include <chrono>

// Blocks the calling thread until steady_clock has reached `deadline`; returns at once when it
// has already. Returns no earlier than the deadline and, on an idle machine, within a few
// microseconds after it: the bulk of the wait is a sleep (a high-resolution waitable timer on
// Windows), the last stretch, as long as this thread's sleeps have lately overshot, a spin.
void WaitUntil(std::chrono::steady_clock::time_point deadline);
