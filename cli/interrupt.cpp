#include "interrupt.h"

#include "exit_status.h"

#include <csignal>

#ifdef _WIN32
#include <windows.h>
#endif

namespace {

// A signal handler may touch lock-free atomics and nothing else of the program.
static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<int>::is_always_lock_free,
              "the handlers need lock-free atomics");

std::atomic<bool> stopAsked{false};
std::atomic<int> caughtSignal{0};

void Ask(int signal) {
    caughtSignal.store(signal, std::memory_order_relaxed);
    stopAsked.store(true, std::memory_order_release);
}

#ifdef _WIN32

// Runs on a thread of its own that the system starts for each event.
BOOL WINAPI OnConsoleEvent(DWORD event) {
    if (stopAsked.load(std::memory_order_acquire)) {
        return FALSE; // the default handler ends the process
    }
    switch (event) {
    case CTRL_C_EVENT:
        Ask(SIGINT);
        return TRUE;
    case CTRL_BREAK_EVENT:
        Ask(SIGTERM);
        return TRUE;
    case CTRL_CLOSE_EVENT:
        Ask(SIGTERM);
        // The system ends the process once this returns: the main thread's exit ends it first,
        // with the results written, unless the system's own time-out comes before.
        Sleep(INFINITE);
        return TRUE;
    default:
        return FALSE;
    }
}

#else

void RestoreDefaultActions() {
    struct sigaction action = {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

extern "C" void OnSignal(int signal) {
    RestoreDefaultActions();
    Ask(signal);
}

void Catch(int signal) {
    struct sigaction previous = {};
    if (sigaction(signal, nullptr, &previous) != 0 || previous.sa_handler == SIG_IGN) {
        return; // nohup and background jobs of a shell without job control ignore them
    }
    struct sigaction action = {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    sigaddset(&action.sa_mask, SIGINT);
    sigaddset(&action.sa_mask, SIGTERM);
    // The transfers' waits go on; the run looks at the flag between exchanges.
    action.sa_flags = SA_RESTART;
    sigaction(signal, &action, nullptr);
}

#endif

} // namespace

void CatchInterruptions() {
#ifdef _WIN32
    SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
#else
    Catch(SIGINT);
    Catch(SIGTERM);
#endif
}

const std::atomic<bool> &InterruptionAsked() {
    return stopAsked;
}

int InterruptionExitStatus() {
    if (!stopAsked.load(std::memory_order_acquire)) {
        return 0;
    }
    return caughtSignal.load(std::memory_order_relaxed) == SIGTERM ? ExitStatus::kTerminated
                                                                   : ExitStatus::kInterrupted;
}
