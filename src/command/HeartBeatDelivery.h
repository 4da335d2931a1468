// Where the heartbeat channel hands on what the detector's heartbeat socket
// received: the command channel's receive queue, as a command payload.
#ifndef FPDCONN_COMMAND_HEARTBEATDELIVERY_H
#define FPDCONN_COMMAND_HEARTBEATDELIVERY_H

#include <cstdint>

class IHeartBeatDelivery {
public:
    // A datagram from the detector, already stamped; taken while there is
    // room, else dropped quietly.
    virtual void DeliverHeartBeat(const unsigned char* data, uint32_t length, const char* sender,
                                  uint16_t senderPort) = 0;

protected:
    ~IHeartBeatDelivery() = default;
};

#endif
