// The platform layer's own events: a flag, a mutex and a condition variable each, behind handles
// from a table of their own. The table holds shared owners, so that a wait or a set that races
// with CloseHandle ends on a live event.
#include "backend.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

namespace {

struct Event {
    explicit Event(bool manual, bool initial) : manualReset(manual), signaled(initial) {}
    const bool manualReset;
    std::mutex mutex;
    std::condition_variable changed;
    bool signaled;
};

// Far above the tokens that the backends' handle tables hand out, so that CloseHandle tells an
// event from a file by its value alone.
constexpr uintptr_t kFirstToken = 0x70000000;

class EventTable {
  public:
    HANDLE Add(std::shared_ptr<Event> event) {
        std::lock_guard<std::mutex> lock(mutex_);
        next_ += 0x10;
        events_.emplace(next_, std::move(event));
        return reinterpret_cast<HANDLE>(next_);
    }
    std::shared_ptr<Event> Find(HANDLE handle) {
        std::lock_guard<std::mutex> lock(mutex_);
        auto found = events_.find(reinterpret_cast<uintptr_t>(handle));
        return found == events_.end() ? nullptr : found->second;
    }
    bool Remove(HANDLE handle) {
        std::lock_guard<std::mutex> lock(mutex_);
        return events_.erase(reinterpret_cast<uintptr_t>(handle)) != 0;
    }

  private:
    std::mutex mutex_;
    std::map<uintptr_t, std::shared_ptr<Event>> events_;
    uintptr_t next_ = kFirstToken;
};

EventTable &Table() {
    static EventTable table;
    return table;
}

std::shared_ptr<Event> FindOrFail(HANDLE handle) {
    std::shared_ptr<Event> event = Table().Find(handle);
    if (!event) {
        Platform::SetLastError(ERROR_INVALID_HANDLE);
    }
    return event;
}

} // namespace

namespace PlatformEvents {

HANDLE Create(bool manualReset, bool initialState) {
    return Table().Add(std::make_shared<Event>(manualReset, initialState));
}

BOOL Set(HANDLE handle) {
    const std::shared_ptr<Event> event = FindOrFail(handle);
    if (!event) {
        return FALSE;
    }
    {
        std::lock_guard<std::mutex> lock(event->mutex);
        event->signaled = true;
    }
    event->changed.notify_all();
    return TRUE;
}

BOOL Reset(HANDLE handle) {
    const std::shared_ptr<Event> event = FindOrFail(handle);
    if (!event) {
        return FALSE;
    }
    std::lock_guard<std::mutex> lock(event->mutex);
    event->signaled = false;
    return TRUE;
}

DWORD Wait(HANDLE handle, DWORD milliseconds) {
    const std::shared_ptr<Event> event = FindOrFail(handle);
    if (!event) {
        return WAIT_FAILED;
    }
    std::unique_lock<std::mutex> lock(event->mutex);
    const auto isSignaled = [&event] { return event->signaled; };
    if (milliseconds == INFINITE) {
        event->changed.wait(lock, isSignaled);
    } else if (!event->changed.wait_for(lock, std::chrono::milliseconds(milliseconds),
                                        isSignaled)) {
        return WAIT_TIMEOUT;
    }
    if (!event->manualReset) {
        event->signaled = false;
    }
    return WAIT_OBJECT_0;
}

bool Close(HANDLE handle) {
    return Table().Remove(handle);
}

} // namespace PlatformEvents
