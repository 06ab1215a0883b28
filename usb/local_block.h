// A block from Platform::LocalAlloc with one owner, which gives it back to Platform::LocalFree.
// Blocks come from the platform, so that a backend watching allocations sees these too.
#pragma once

#include "windows_api.h"

#include <utility>

class LocalBlock {
  public:
    LocalBlock() = default;
    // Zero-filled; holds nothing when the platform had no memory.
    explicit LocalBlock(SIZE_T bytes) : block_(Platform::LocalAlloc(LPTR, bytes)) {}
    ~LocalBlock() {
        if (block_ != nullptr) {
            Platform::LocalFree(block_);
        }
    }
    LocalBlock(LocalBlock &&other) noexcept : block_(std::exchange(other.block_, nullptr)) {}
    LocalBlock &operator=(LocalBlock &&other) noexcept {
        std::swap(block_, other.block_);
        return *this;
    }
    LocalBlock(const LocalBlock &) = delete;
    LocalBlock &operator=(const LocalBlock &) = delete;

    // Gives the block back now. The call is made with nothing held too (LocalFree takes NULL and
    // does nothing), so that a scan makes its calls as the Windows code it mirrors does.
    void Free() { Platform::LocalFree(std::exchange(block_, nullptr)); }

    template <typename T> T *As() const { return static_cast<T *>(block_); }
    bool Held() const { return block_ != nullptr; }

  private:
    HLOCAL block_ = nullptr;
};
