#include "stream_check.h"

bool StreamCheck::Take(const UCHAR *bytes, ULONG length, std::string *problem) {
    for (ULONG index = 0; index < length; ++index) {
        word_ |= uint32_t(bytes[index]) << (8 * partial_);
        if (++partial_ < 4) {
            continue;
        }
        if (!started_) {
            started_ = true;
            next_ = word_;
        }
        if (word_ != next_) {
            *problem = "the word at byte " + std::to_string(taken_ + index - 3) + " held " +
                       std::to_string(word_) + " where the stream had " + std::to_string(next_);
            return false;
        }
        next_ += 4;
        partial_ = 0;
        word_ = 0;
    }
    taken_ += length;
    return true;
}
