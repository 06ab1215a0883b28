#include "reply_check.h"

#include <algorithm>

namespace {

uint32_t WordAt(const UCHAR *bytes) {
    return uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8 | uint32_t(bytes[2]) << 16 |
           uint32_t(bytes[3]) << 24;
}

// Words per block: a block is compared without a branch per word, which lets the compiler use
// vector instructions; only a block that differs is searched word by word.
constexpr ULONG kBlockWords = 16;

} // namespace

bool ReplyChecker::CheckBytes(const UCHAR *reply, ULONG length, RunFailure *failure) {
    const uint32_t base = nextOffset_;
    nextOffset_ += length;
    for (ULONG index = 0; index < length; ++index) {
        const uint32_t position = base + index;
        const UCHAR expected = UCHAR((position & ~uint32_t(3)) >> (8 * (position & 3)));
        if (reply[index] != expected) {
            failure->kind = FailureKind::DataMismatch;
            failure->mismatchOffset = index;
            failure->expectedWord = expected;
            failure->receivedWord = reply[index];
            return false;
        }
    }
    return true;
}

bool ReplyChecker::CheckGadgetZero(const UCHAR *reply, ULONG length, RunFailure *failure) const {
    for (ULONG index = 0; index < length; ++index) {
        const UCHAR expected = GadgetZeroByte(mod63_, packetSize_, index);
        if (reply[index] != expected) {
            failure->kind = FailureKind::DataMismatch;
            failure->mismatchOffset = index;
            failure->expectedWord = expected;
            failure->receivedWord = reply[index];
            return false;
        }
    }
    return true;
}

bool ReplyChecker::WrongLength(ULONG length, RunFailure *failure) const {
    failure->kind = length < asked_ ? FailureKind::ShortReply : FailureKind::LongReply;
    failure->askedBytes = asked_;
    failure->receivedBytes = length;
    return false;
}

bool ReplyChecker::CheckPattern(const UCHAR *reply, ULONG length, RunFailure *failure) {
    if (started_ && (length % 4 != 0 || nextOffset_ % 4 != 0)) {
        return CheckBytes(reply, length, failure);
    }
    // Classic replies are whole multiples of kSizeUnit bytes, so words never straddle two of them.
    const ULONG words = length / 4;
    if (words == 0) {
        return true;
    }
    if (!started_) {
        nextOffset_ = WordAt(reply);
        started_ = true;
    }
    const uint32_t base = nextOffset_;
    nextOffset_ += length;
    for (ULONG block = 0; block < words; block += kBlockWords) {
        const ULONG end = std::min(words, block + kBlockWords);
        uint32_t differs = 0;
        for (ULONG word = block; word < end; ++word) {
            differs |= WordAt(reply + 4 * word) ^ (base + 4 * word);
        }
        if (differs == 0) {
            continue;
        }
        for (ULONG word = block; word < end; ++word) {
            const uint32_t expected = base + 4 * word;
            if (WordAt(reply + 4 * word) != expected) {
                failure->kind = FailureKind::DataMismatch;
                failure->mismatchOffset = 4 * word;
                failure->expectedWord = expected;
                failure->receivedWord = WordAt(reply + 4 * word);
                return false;
            }
        }
    }
    return true;
}
