// The version 2 records as bytes: the layouts of device/README.md, and the records a host or a
// device must refuse rather than misread.
#include "device_protocol.h"

#include <gtest/gtest.h>
#include <vector>

namespace {

using namespace DeviceProtocol;
using Bytes = std::vector<uint8_t>;

TEST(DeviceProtocolTest, RecordsHaveTheDocumentedBytes) {
    Info info;
    info.modes = ModeBit(Mode::Classic) | ModeBit(Mode::Out);
    info.largestTransfer = 0x00400000;
    info.queueDepth = 16;
    info.patterns = 1;
    info.requests = kStoreReadBack;
    Bytes infoBytes(kInfoLength);
    EncodeInfo(info, infoBytes.data());
    EXPECT_EQ(infoBytes,
              (Bytes{'B', 'R', 'N', 'V', 2, 20, 0x09, 0, 0, 0, 0x40, 0, 16, 0, 1, 0, 1, 0, 0, 0}));

    Bytes mode(kModeLength);
    EncodeModeRequest({Mode::Loopback, true, 0x0001FF00}, mode.data());
    EXPECT_EQ(mode, (Bytes{4, 1, 0, 0, 0x00, 0xFF, 0x01, 0}));

    Status status;
    status.mode = Mode::Out;
    status.bytesSunk = 0x0102030405;
    status.firstBadOffset = 0x40;
    status.badWords = 1;
    Bytes statusBytes(kStatusLength);
    EncodeStatus(status, statusBytes.data());
    Bytes expected(kStatusLength);
    expected[0] = 2;
    expected[1] = 48;
    expected[2] = 3;
    for (int byte = 0; byte < 5; ++byte) {
        expected[16 + byte] = uint8_t(5 - byte);
    }
    expected[24] = 0x40;
    expected[32] = 1;
    EXPECT_EQ(statusBytes, expected);

    Bytes command(kCommandLength);
    EncodeReplyCommand({513, true}, command.data());
    Bytes expectedCommand(kCommandLength);
    expectedCommand[0] = 0x01;
    expectedCommand[1] = 0x02;
    expectedCommand[4] = 1;
    EXPECT_EQ(command, expectedCommand);
}

TEST(DeviceProtocolTest, DecodingGivesBackWhatWasEncoded) {
    Info info;
    info.modes = 0x1F;
    info.largestTransfer = 4u << 20;
    info.queueDepth = 64;
    info.patterns = 1;
    Bytes bytes(kInfoLength);
    EncodeInfo(info, bytes.data());
    Info read;
    ASSERT_TRUE(DecodeInfo(bytes.data(), bytes.size(), &read));
    EXPECT_EQ(read.modes, info.modes);
    EXPECT_EQ(read.largestTransfer, info.largestTransfer);
    EXPECT_EQ(read.queueDepth, info.queueDepth);
    EXPECT_EQ(read.patterns, info.patterns);
    EXPECT_EQ(read.requests, 0u);

    // A device from before STORE sends the first 16 bytes with their length; the request bits
    // after them, were they there, are not its.
    info.requests = kStoreReadBack;
    EncodeInfo(info, bytes.data());
    ASSERT_TRUE(DecodeInfo(bytes.data(), bytes.size(), &read));
    EXPECT_EQ(read.requests, kStoreReadBack);
    bytes[5] = uint8_t(kInfoFirstLength);
    ASSERT_TRUE(DecodeInfo(bytes.data(), kInfoFirstLength, &read));
    EXPECT_EQ(read.requests, 0u);
    ASSERT_TRUE(DecodeInfo(bytes.data(), bytes.size(), &read));
    EXPECT_EQ(read.requests, 0u);

    for (const Status &status :
         {Status{Mode::In, 7, 0, 0, 0, 0}, Status{Mode::Out, 0, ~0ull, 0x1234, 9, 3}}) {
        Bytes record(kStatusLength);
        EncodeStatus(status, record.data());
        Status back;
        ASSERT_TRUE(DecodeStatus(record.data(), record.size(), &back));
        EXPECT_EQ(back.mode, status.mode);
        EXPECT_EQ(back.bytesSourced, status.bytesSourced);
        EXPECT_EQ(back.bytesSunk, status.bytesSunk);
        EXPECT_EQ(back.firstBadOffset, status.firstBadOffset);
        EXPECT_EQ(back.badWords, status.badWords);
        EXPECT_EQ(back.overruns, status.overruns);
    }

    for (const ReplyCommand &command :
         {ReplyCommand{1, false}, ReplyCommand{512, true}, ReplyCommand{4u << 20, false}}) {
        Bytes record(kCommandLength);
        EncodeReplyCommand(command, record.data());
        ReplyCommand back;
        ASSERT_TRUE(DecodeReplyCommand(record.data(), record.size(), &back));
        EXPECT_EQ(back.length, command.length);
        EXPECT_EQ(back.zeroLengthPacket, command.zeroLengthPacket);
    }
}

// A record that is not one, or is of a mode or flag this version does not know, is refused: a
// device must not act on it, a host must not trust it.
TEST(DeviceProtocolTest, RecordsThatAreNotOnesAreRefused) {
    Bytes info(kInfoLength);
    EncodeInfo(Info{}, info.data());
    Bytes mode(kModeLength);
    EncodeModeRequest({Mode::In, false, 512}, mode.data());
    Bytes status(kStatusLength);
    EncodeStatus(Status{}, status.data());
    Bytes command(kCommandLength);
    EncodeReplyCommand({512, false}, command.data());

    const struct {
        const char *what;
        Bytes *record;
        size_t at; // the byte changed, or its length cut when `value` is negative
        int value;
    } cases[] = {
        {"info cut short", &info, kInfoFirstLength - 1, -1},
        {"info without its magic", &info, 0, 'b'},
        {"info of version 1", &info, 4, 1},
        {"info shorter than it says", &info, 5, 15},
        {"mode cut short", &mode, kModeLength - 1, -1},
        {"unknown mode", &mode, 0, kModeCount},
        {"unknown mode flag", &mode, 1, 2},
        {"mode reserved byte", &mode, 3, 1},
        {"status cut short", &status, kStatusLength - 1, -1},
        {"status of an unknown mode", &status, 2, 9},
        {"status of version 1", &status, 0, 1},
        {"command of a classic length", &command, kCommandLength - 1, -1},
        {"command with an unknown flag", &command, 4, 0x80},
        {"command with a reserved byte set", &command, 63, 1},
    };
    for (const auto &c : cases) {
        Bytes changed = *c.record;
        if (c.value < 0) {
            changed.resize(c.at);
        } else {
            changed[c.at] = uint8_t(c.value);
        }
        Info infoOut;
        ModeRequest modeOut;
        Status statusOut;
        ReplyCommand commandOut;
        bool read = false;
        if (c.record == &info) {
            read = DecodeInfo(changed.data(), changed.size(), &infoOut);
        } else if (c.record == &mode) {
            read = DecodeModeRequest(changed.data(), changed.size(), &modeOut);
        } else if (c.record == &status) {
            read = DecodeStatus(changed.data(), changed.size(), &statusOut);
        } else {
            read = DecodeReplyCommand(changed.data(), changed.size(), &commandOut);
        }
        EXPECT_FALSE(read) << c.what;
    }
}

} // namespace
