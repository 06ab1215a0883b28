#include "command_packet.h"

CommandPacket BuildCommandPacket(int replySize) {
    CommandPacket packet = {};
    packet.replySizeUnits = static_cast<UCHAR>(replySize / 256);
    return packet;
}
