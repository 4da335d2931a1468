// The smallest whole fpdconn program: opens a connection, sends a command and
// waits for its reply, counts image units, prints the channel states, closes.
//
//   minimal [LOCAL_IP [DETECTOR_IP [LOCAL_PORT [SECONDS]]]]
//   (defaults 127.0.0.1 127.0.0.2 47000 2; the heartbeat port is LOCAL_PORT + 1)
//
// The packets are those of fpdctl's simulated detector, which streams on its
// own with: fpdctl sim --ip 127.0.0.2 --stream 3 --size 64x64
#include <fpdconn/FpdConnection.h>
#include <fpdconn/Version.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace {

uint32_t U16(const unsigned char* p) { return p[0] | p[1] << 8; }
uint32_t U32(const unsigned char* p) { return U16(p) | U16(p + 2) << 16; }

class Sink : public IFpdConnectionSink {
public:
    std::atomic<int> imageUnits{0};
    std::atomic<bool> replied{false};

    // Framing by length fields; called from two threads at once, keeps no state.
    bool CheckPacketFormat(const unsigned char* d, int32_t n, bool* complete, int32_t* length) override {
        int64_t need = -1;
        if (std::memcmp(d, "FDIM", n < 4 ? n : 4) == 0)  // image chunk: payload length at 12
            need = n < 16 ? 16 : 32 + int64_t{U32(d + 12)};
        else if (n >= 6 && d[0] == 'D' && d[1] == 'C')   // command payload: total length at 4
            need = U16(d + 4);
        else if (n == 64 && U32(d) == 0x8DAB5F70u)        // the detector's heartbeat
            need = 64;
        if (need < 10 || need > 32892) return false;      // 32892: the largest packet there is
        *complete = n >= need;
        *length = static_cast<int32_t>(need);
        return true;
    }
    void OnPacketReceived(const unsigned char* d, int32_t n, const void* sender) override {
        if (sender == nullptr) ++imageUnits;  // image channel: no sender
        else if (n >= 10 && d[0] == 'D' && d[9] == (0x01 | 0x80)) replied = true;  // reply to Identify
    }
    void Unused3() override {}
    void OnUdpchannelstateChanged(bool ok, int32_t) override {
        std::printf("command channel: %s\n", ok ? "Ok" : "not Ok");
    }
    void OnImagechannelstateChanged(int32_t state, int32_t) override {
        std::printf("image channel: %d (0 Closed, 2 Not_connect, 4 Ok)\n", state);
    }
};

void SetText(FpdAttr& a, int32_t id, const char* text) {
    a.id = id;
    std::snprintf(a.text, sizeof a.text, "%s", text);
}

}  // namespace

int main(int argc, char** argv) {
    FpdAttr attrs[3] = {};
    SetText(attrs[0], ATTR_LOCAL_IP, argc > 1 ? argv[1] : "127.0.0.1");
    SetText(attrs[1], ATTR_REMOTE_IP, argc > 2 ? argv[2] : "127.0.0.2");
    attrs[2].id = ATTR_LOCAL_PORT;
    attrs[2].value = argc > 3 ? std::atoi(argv[3]) : 47000;
    const int seconds = argc > 4 ? std::atoi(argv[4]) : 2;
    const FpdAttrList list = {3, attrs};

    std::printf("fpdconn %s\n", FPDCONN_VERSION_STRING);
    IFpdConnection* conn = CreateFpdConnectionObj();
    if (conn == nullptr) return 1;
    Sink sink;
    const int32_t rc = conn->Open(&list, &sink);
    std::printf("Open: %d\n", rc);
    if (rc == FPD_OK) {
        // Identify (code 0x01), tag 1: marker "DC", version 1, total length 10.
        const unsigned char identify[10] = {'D', 'C', 1, 0, 10, 0, 1, 0, 0, 0x01};
        std::printf("SendCmd: %d\n", conn->SendCmd(identify, sizeof identify, true));
        for (int i = 0; i < seconds * 10; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        std::printf("reply to Identify: %s\nimage units: %d\nimage channel state: %d\n",
                    sink.replied ? "yes" : "no", sink.imageUnits.load(), conn->GetImageChannelState());
        conn->Close();
    }
    DestroyFpdConnectionObj(conn);
    return rc == FPD_OK && sink.replied ? 0 : 1;
}
