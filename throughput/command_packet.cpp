#include "command_packet.h"

CommandPacket BuildCommandPacket(int replySize) {
    CommandPacket packet = {};
    packet.replySizeUnits = static_cast<UCHAR>(replySize / kSizeUnit);
    return packet;
}
