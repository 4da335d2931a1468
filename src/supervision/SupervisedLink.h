// What the supervisor sees of the link it watches: the channels' states and
// last receive ticks, and the few acts that repair the link. The connection
// implements it over its channels; a test, over a script.
#ifndef FPDCONN_SUPERVISION_SUPERVISEDLINK_H
#define FPDCONN_SUPERVISION_SUPERVISEDLINK_H

#include <cstdint>

class ISupervisedLink {
public:
    // Last receive ticks of the channels, and the host's last heartbeat.
    struct Ticks {
        uint32_t cmd = 0;
        uint32_t image = 0;
        uint32_t heartBeat = 0;
        uint32_t heartBeatSent = 0;
    };

    virtual Ticks LastReceiveTicks() = 0;
    // The due summaries of rate-limited lines, once a pass.
    virtual void FlushDueLogs() = 0;
    // True while rate-limited lines wait for their summary.
    virtual bool LogsPending() = 0;

    // -- command channel --
    virtual int32_t CmdState() = 0;
    virtual void SetCmdState(int32_t state) = 0;
    // The sink hears the command channel's new state.
    virtual void NotifyCmdState(bool ok) = 0;
    // 0: accepted.
    virtual int32_t Handshake() = 0;
    virtual void SendReleaseNotice() = 0;

    // -- heartbeat channel --
    // The host's heartbeat, stamped now.
    virtual void SendHeartBeat(uint32_t now) = 0;
    // The heartbeat age starts again at now.
    virtual void HeartBeatSeen(uint32_t now) = 0;

    // -- image channel --
    virtual int32_t ImageState() = 0;
    // An Ok channel becomes Not_connect, its socket taken down.
    virtual void TakeDownImage() = 0;
    // A reconnect, then Ok (logged with okLine, notified) if it still
    // holds; false otherwise.
    virtual bool ReconnectImage(const wchar_t* okLine) = 0;

    // Called inside a catch block: a pass ended by the exception being
    // handled. Never throws.
    virtual void NoteException(const wchar_t* what) noexcept = 0;

protected:
    ~ISupervisedLink() = default;
};

#endif
