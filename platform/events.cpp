// The platform layer's own events. A handle names a slot of a table that only grows and the
// generation of its use, so that SetEvent, ResetEvent and WaitForSingleObject find their event
// without a lock: a slot, once made, stays for the whole process. Each slot keeps its generation,
// whether it is in use, its kind and its flag in one atomic word, so that an operation through a
// handle of an earlier use fails instead of reaching the next one; a handle is told from a stale
// one until its slot has served 2^kGenerationBits uses. Creating and closing take the table's
// lock (once per transfer's OVERLAPPED, never per transfer). A wait that blocks counts itself in
// the slot and sleeps on the slot's condition variable; a set wakes it only when one is counted.
#include "backend.h"

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <new>

namespace {

// Far above the tokens that the backends' handle tables hand out, so that CloseHandle tells an
// event from a file by its value alone.
constexpr uintptr_t kFirstToken = 0x70000000;
constexpr uintptr_t kTokenStep = 0x10;

constexpr unsigned kChunkBits = 8;
constexpr uint32_t kChunkSlots = 1u << kChunkBits;
constexpr unsigned kIndexBits = 18;
constexpr uint32_t kMaxChunks = (1u << kIndexBits) / kChunkSlots;
// As many as the handle's value holds: 32 bits of generation where pointers have 64.
constexpr unsigned kGenerationBits = sizeof(uintptr_t) >= 8 ? 32 : 9;
constexpr uint64_t kGenerationMask = (uint64_t(1) << kGenerationBits) - 1;

// The slot's word: generation << 3 | in use | manual reset | signalled.
constexpr uint64_t kSignaled = 1;
constexpr uint64_t kManualReset = 2;
constexpr uint64_t kInUse = 4;
constexpr unsigned kGenerationShift = 3;

uint64_t GenerationOf(uint64_t word) {
    return word >> kGenerationShift;
}

constexpr uint32_t kNoSlot = UINT32_MAX;

struct Slot {
    std::atomic<uint64_t> word{0};
    // Waits that may block on `changed`; a set or a close wakes them only when there are some.
    std::atomic<uint32_t> sleepers{0};
    std::mutex mutex;
    std::condition_variable changed;
    uint32_t nextFree = kNoSlot; // in the table's free queue; under the table's lock
};

struct Chunk {
    std::array<Slot, kChunkSlots> slots;
};

struct Name {
    uint32_t index;
    uint64_t generation;
};

HANDLE HandleOf(Name name) {
    const uintptr_t number = uintptr_t(name.generation << kIndexBits | name.index);
    return reinterpret_cast<HANDLE>(kFirstToken + number * kTokenStep);
}

bool NameOf(HANDLE handle, Name *name) {
    const uintptr_t value = reinterpret_cast<uintptr_t>(handle);
    if (value < kFirstToken || (value - kFirstToken) % kTokenStep != 0) {
        return false;
    }
    const uint64_t number = uint64_t((value - kFirstToken) / kTokenStep);
    name->index = uint32_t(number & ((1u << kIndexBits) - 1));
    name->generation = number >> kIndexBits;
    return name->generation <= kGenerationMask;
}

bool IsOpenAs(uint64_t word, uint64_t generation) {
    return (word & kInUse) != 0 && GenerationOf(word) == generation;
}

// The table's chunks, never freed: zero before any code runs, so that finding an event needs
// neither a lock nor a check that the table has been made.
std::array<std::atomic<Chunk *>, kMaxChunks> chunks{};

// The slot that `handle` names while its event is open; null otherwise. What it returns may be
// used after the event has been closed.
Slot *FindSlot(HANDLE handle, Name *name) {
    if (!NameOf(handle, name)) {
        return nullptr;
    }
    Chunk *chunk = chunks[name->index >> kChunkBits].load(std::memory_order_acquire);
    if (chunk == nullptr) {
        return nullptr;
    }
    Slot &slot = chunk->slots[name->index & (kChunkSlots - 1)];
    if (!IsOpenAs(slot.word.load(std::memory_order_acquire), name->generation)) {
        return nullptr;
    }
    return &slot;
}

void WakeSleepers(Slot &slot) {
    if (slot.sleepers.load() == 0) {
        return;
    }
    // Taken and dropped, so that a sleeper between its check of the word and its sleep cannot
    // miss the notification.
    { std::lock_guard<std::mutex> lock(slot.mutex); }
    slot.changed.notify_all();
}

// Which slots are free, and the making of chunks: what creating and closing need.
class SlotAllocator {
  public:
    HANDLE Add(bool manualReset, bool initialState) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (firstFree_ == kNoSlot && !Grow()) {
            return nullptr;
        }
        const uint32_t index = firstFree_;
        Slot &slot = SlotAt(index);
        firstFree_ = slot.nextFree;
        if (firstFree_ == kNoSlot) {
            lastFree_ = kNoSlot;
        }
        const uint64_t generation = GenerationOf(slot.word.load(std::memory_order_relaxed));
        slot.word.store(generation << kGenerationShift | kInUse | (manualReset ? kManualReset : 0) |
                            (initialState ? kSignaled : 0),
                        std::memory_order_release);
        return HandleOf(Name{index, generation});
    }

    bool Remove(HANDLE handle) {
        Name name;
        Slot *slot = FindSlot(handle, &name);
        if (slot == nullptr) {
            return false;
        }
        uint64_t word = slot->word.load();
        const uint64_t next = ((name.generation + 1) & kGenerationMask) << kGenerationShift;
        do {
            if (!IsOpenAs(word, name.generation)) {
                return false; // closed by another thread meanwhile
            }
        } while (!slot->word.compare_exchange_weak(word, next));
        WakeSleepers(*slot);
        std::lock_guard<std::mutex> lock(mutex_);
        // First in, first out: a slot waits as long as it can before it serves again, so that a
        // stale handle stays recognisable for long.
        Free(name.index);
        return true;
    }

  private:
    Slot &SlotAt(uint32_t index) {
        return chunks[index >> kChunkBits]
            .load(std::memory_order_relaxed)
            ->slots[index & (kChunkSlots - 1)];
    }

    // The free slots form a queue through their nextFree; called with the lock held.
    void Free(uint32_t index) {
        SlotAt(index).nextFree = kNoSlot;
        if (lastFree_ == kNoSlot) {
            firstFree_ = index;
        } else {
            SlotAt(lastFree_).nextFree = index;
        }
        lastFree_ = index;
    }

    // Called with the lock held; makes the next chunk's slots free.
    bool Grow() {
        if (chunkCount_ == kMaxChunks) {
            return false;
        }
        Chunk *chunk = new (std::nothrow) Chunk;
        if (chunk == nullptr) {
            return false;
        }
        chunks[chunkCount_].store(chunk, std::memory_order_release);
        for (uint32_t slot = 0; slot < kChunkSlots; ++slot) {
            Free(chunkCount_ * kChunkSlots + slot);
        }
        ++chunkCount_;
        return true;
    }

    std::mutex mutex_; // for the free queue and chunkCount_
    uint32_t firstFree_ = kNoSlot;
    uint32_t lastFree_ = kNoSlot;
    uint32_t chunkCount_ = 0;
};

SlotAllocator &Allocator() {
    static SlotAllocator allocator;
    return allocator;
}

Slot *FindOrFail(HANDLE handle, uint64_t *generation) {
    Name name;
    Slot *slot = FindSlot(handle, &name);
    if (slot == nullptr) {
        Platform::SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    *generation = name.generation;
    return slot;
}

enum class Take { Taken, NotSignaled, Closed };

// Ends a wait on the event if it is signalled: an auto-reset event is reset by it.
Take TryTake(Slot &slot, uint64_t generation) {
    uint64_t word = slot.word.load();
    for (;;) {
        if (!IsOpenAs(word, generation)) {
            return Take::Closed;
        }
        if ((word & kSignaled) == 0) {
            return Take::NotSignaled;
        }
        if ((word & kManualReset) != 0 ||
            slot.word.compare_exchange_weak(word, word & ~kSignaled)) {
            return Take::Taken;
        }
    }
}

// Sets or clears the flag of the event opened as `generation`; false once it has been closed.
bool Change(Slot &slot, uint64_t generation, bool signaled) {
    uint64_t word = slot.word.load();
    for (;;) {
        if (!IsOpenAs(word, generation)) {
            return false;
        }
        const uint64_t changed = signaled ? word | kSignaled : word & ~kSignaled;
        if (changed == word || slot.word.compare_exchange_weak(word, changed)) {
            return true;
        }
    }
}

DWORD WaitResult(Take take) {
    if (take == Take::Closed) {
        Platform::SetLastError(ERROR_INVALID_HANDLE);
        return WAIT_FAILED;
    }
    return take == Take::Taken ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
}

} // namespace

namespace PlatformEvents {

HANDLE Create(bool manualReset, bool initialState) {
    HANDLE event = Allocator().Add(manualReset, initialState);
    if (event == nullptr) {
        Platform::SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    }
    return event;
}

BOOL Set(HANDLE handle) {
    uint64_t generation = 0;
    Slot *slot = FindOrFail(handle, &generation);
    if (slot == nullptr) {
        return FALSE;
    }
    if (!Change(*slot, generation, true)) {
        Platform::SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    WakeSleepers(*slot);
    return TRUE;
}

BOOL Reset(HANDLE handle) {
    uint64_t generation = 0;
    Slot *slot = FindOrFail(handle, &generation);
    if (slot == nullptr) {
        return FALSE;
    }
    if (!Change(*slot, generation, false)) {
        Platform::SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return TRUE;
}

DWORD Wait(HANDLE handle, DWORD milliseconds) {
    uint64_t generation = 0;
    Slot *slot = FindOrFail(handle, &generation);
    if (slot == nullptr) {
        return WAIT_FAILED;
    }
    Take take = TryTake(*slot, generation);
    if (take != Take::NotSignaled || milliseconds == 0) {
        return WaitResult(take);
    }
    // A close while the wait sleeps ends it with WAIT_FAILED (Windows leaves that undefined).
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(milliseconds);
    slot->sleepers.fetch_add(1);
    {
        std::unique_lock<std::mutex> lock(slot->mutex);
        while ((take = TryTake(*slot, generation)) == Take::NotSignaled) {
            if (milliseconds == INFINITE) {
                slot->changed.wait(lock);
            } else if (slot->changed.wait_until(lock, deadline) == std::cv_status::timeout) {
                take = TryTake(*slot, generation);
                break;
            }
        }
    }
    slot->sleepers.fetch_sub(1);
    return WaitResult(take);
}

bool Close(HANDLE handle) {
    return Allocator().Remove(handle);
}

} // namespace PlatformEvents
