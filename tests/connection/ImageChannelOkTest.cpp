// End to end: the sink hears the image channel's Ok (Open's last step, and
// the supervision job's repair) without m_tcpLock held, so it may wait there
// for another thread that sends on the image channel.
#include "ConnectionFixture.h"

#include "DetectorSimulator.h"
#include "common/Loopback.h"

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

using namespace fpdtest;
using fpd::sim::CDetectorSimulator;
using fpd::sim::SimConfig;

namespace {

// On every Ok of the image channel: lets another thread send 4 bytes on the
// image channel and waits (bounded) until that send has returned. The
// senders are joined by the test, outside the notification.
class WaitingSink : public RecordingSink {
public:
    ~WaitingSink() { JoinSenders(); }
    void OnImagechannelstateChanged(int32_t state, int32_t reserved) override {
        if (state == Ok && conn != nullptr) {
            auto result = std::make_shared<std::promise<int32_t>>();
            std::future<int32_t> sent = result->get_future();
            IFpdConnection* target = conn;
            {
                std::lock_guard<std::mutex> lock(m_sendersMutex);
                m_senders.emplace_back([result, target] {
                    const unsigned char msg[4] = {'s', 'y', 'n', 'c'};
                    result->set_value(target->SendImageSyncMsg(msg, 4));
                });
            }
            const bool inTime = sent.wait_for(std::chrono::seconds(3)) == std::future_status::ready;
            if (inTime && sent.get() == 4) ++sendsInTime;
            ++oks;
        }
        RecordingSink::OnImagechannelstateChanged(state, reserved);
    }
    void JoinSenders() {
        std::vector<std::thread> senders;
        {
            std::lock_guard<std::mutex> lock(m_sendersMutex);
            senders.swap(m_senders);
        }
        for (auto& t : senders) t.join();
    }
    IFpdConnection* conn = nullptr;
    std::atomic<int> oks{0};
    std::atomic<int> sendsInTime{0};

private:
    std::mutex m_sendersMutex;
    std::vector<std::thread> m_senders;
};

}  // namespace

TEST(ImageChannelOk, OpenAndTheRepairNotifyOkWithoutTheTcpLock) {
    SimConfig cfg;
    cfg.ip = fpdtest::LoopbackAddress();
    cfg.heartBeatIntervalMs = 100;
    CDetectorSimulator sim(cfg);
    std::string error;
    ASSERT_TRUE(sim.Start(&error)) << error;
    const int port = fpdtest::LoopbackPortPair();
    LogDir log("imageok");
    WaitingSink sink;
    ConnPtr c(CreateFpdConnectionObj());
    sink.conn = c.get();
    Attrs a;
    a.Text(ATTR_LOCAL_IP, "127.0.0.1").Num(ATTR_LOCAL_PORT, port).Text(ATTR_REMOTE_IP, cfg.ip)
        .Text(ATTR_LOG_DIR, log.Path());
    ASSERT_EQ(c->Open(a.List(), &sink), 0);
    EXPECT_EQ(sink.oks.load(), 1);
    EXPECT_EQ(sink.sendsInTime.load(), 1);
    EXPECT_TRUE(sim.Core().WaitForImageBytes(4, 2000));

    // The detector drops the image connection; supervision reconnects it.
    ASSERT_TRUE(sim.DropImageConnection());
    ASSERT_TRUE(sink.WaitForEvent("img:2", 1, 5000));
    ASSERT_TRUE(sink.WaitForEvent("img:4", 2, 8000));
    EXPECT_EQ(sink.oks.load(), 2);
    EXPECT_EQ(sink.sendsInTime.load(), 2);
    EXPECT_TRUE(sim.Core().WaitForImageBytes(8, 2000));
    c->Close();
    sink.JoinSenders();
    EXPECT_NE(log.Read(port).find("OnImageChannelstateChanged state = Ok 2"), std::string::npos);
}
