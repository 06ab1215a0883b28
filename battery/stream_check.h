// The reference device's stream, followed across the bytes of several reads: little-endian 32-bit
// words that each hold their own byte offset. The first word seen is the starting point (the
// stream starts when the device is plugged in); every byte after it must continue it, so that a
// byte lost or delivered twice shows at once. Pure; does not block.
#pragma once

#include "windows_api.h"

#include <cstdint>
#include <string>

class StreamCheck {
  public:
    // Takes the next `length` bytes of the stream. False, with *problem naming the first wrong
    // word and what it should have held, when they do not continue it.
    bool Take(const UCHAR *bytes, ULONG length, std::string *problem);
    uint64_t BytesTaken() const { return taken_; }

  private:
    bool started_ = false;
    uint32_t next_ = 0;    // the offset the next word must hold
    unsigned partial_ = 0; // bytes of a word cut between two reads
    uint32_t word_ = 0;
    uint64_t taken_ = 0;
};
