// What a run checks in each reply, in the order the replies arrive.
#pragma once

#include "run_failure.h"

enum class ReplyCheck {
    None,
    // The reply has the length asked for.
    Length,
    // That, and it continues the reference device's stream: little-endian 32-bit words that
    // each hold their own byte offset in the stream. The first word received is the starting
    // point, since the stream starts when the device is plugged in, not when a run starts.
    Pattern,
};

class ReplyChecker {
  public:
    ReplyChecker(ReplyCheck check, ULONG askedBytes) : check_(check), asked_(askedBytes) {}

    // The stream's place is known rather than taken from the first word: a version 2 mode
    // starts it at 0, and its transfers of any length may end inside a word.
    void StartAt(uint32_t offset) {
        started_ = true;
        nextOffset_ = offset;
    }
    // Gadget zero's patterns instead of the stream: every byte 0 (zeros), or byte i of each
    // transfer (i % packetSize) % 63 (mod63), which its source and sink keep per request and so,
    // since transfers start on packet boundaries, per transfer.
    void UseGadgetZeroPattern(bool mod63, USHORT packetSize) {
        zeroPattern_ = true;
        mod63_ = mod63;
        packetSize_ = packetSize == 0 ? 1 : packetSize;
    }

    // Returns true for a reply that passes; otherwise false with the kind and the reply fields
    // of `failure` filled. Inline up to the pattern: it runs in the timed loop.
    bool Check(const UCHAR *reply, ULONG length, RunFailure *failure) {
        if (check_ == ReplyCheck::None) {
            return true;
        }
        if (length != asked_) {
            return WrongLength(length, failure);
        }
        if (check_ != ReplyCheck::Pattern) {
            return true;
        }
        return zeroPattern_ ? CheckGadgetZero(reply, length, failure)
                            : CheckPattern(reply, length, failure);
    }

  private:
    bool WrongLength(ULONG length, RunFailure *failure) const;
    bool CheckPattern(const UCHAR *reply, ULONG length, RunFailure *failure);
    // Byte by byte, for a reply that ends or starts inside a word: the failure then names the
    // byte and holds the bytes as its words.
    bool CheckBytes(const UCHAR *reply, ULONG length, RunFailure *failure);
    bool CheckGadgetZero(const UCHAR *reply, ULONG length, RunFailure *failure) const;

    ReplyCheck check_;
    ULONG asked_;
    bool started_ = false;
    uint32_t nextOffset_ = 0;
    bool zeroPattern_ = false;
    bool mod63_ = false;
    USHORT packetSize_ = 1;
};

// Byte `index` of a transfer in gadget zero's pattern.
inline UCHAR GadgetZeroByte(bool mod63, USHORT packetSize, ULONG index) {
    return mod63 ? UCHAR(index % packetSize % 63) : 0;
}
