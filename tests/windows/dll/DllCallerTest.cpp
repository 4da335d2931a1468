// fpdconn.dll as a caller uses it: linked through its import library and
// loaded by the system loader from a clean prefix (so every DLL it needs
// other than the system's is linked in), creating and destroying objects
// through the two exports only.
#include "fpdconn/FpdConnection.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

TEST(DllCaller, ClosedObjectAnswersThroughTheExports) {
    IFpdConnection* c = CreateFpdConnectionObj();
    ASSERT_NE(c, nullptr);
    EXPECT_FALSE(c->IsOpen());
    EXPECT_EQ(c->GetImageChannelState(), 0);
    EXPECT_EQ(c->SetLogPriority(0), 32);  // no logger before the first Open
    const unsigned char payload[4] = {1, 2, 3, 4};
    EXPECT_EQ(c->SendImageSyncMsg(payload, 4), -4);
    c->Close();
    DestroyFpdConnectionObj(c);
    DestroyFpdConnectionObj(nullptr);
}

TEST(DllCaller, InvalidAddressIsRejectedBeforeAnythingStarts) {
    struct NullSink : IFpdConnectionSink {
        bool CheckPacketFormat(const unsigned char*, int32_t, bool*, int32_t*) override { return false; }
        void OnPacketReceived(const unsigned char*, int32_t, const void*) override {}
        void Unused3() override {}
        void OnUdpchannelstateChanged(bool, int32_t) override {}
        void OnImagechannelstateChanged(int32_t, int32_t) override {}
    } sink;
    FpdAttr attrs[3] = {};
    attrs[0].id = ATTR_LOCAL_IP;
    std::snprintf(attrs[0].text, sizeof attrs[0].text, "%s", "127.0.5.300");
    attrs[1].id = ATTR_REMOTE_IP;
    std::snprintf(attrs[1].text, sizeof attrs[1].text, "%s", "127.0.5.4");
    attrs[2].id = ATTR_LOG_DIR;  // the log file goes to the temporary folder
    std::snprintf(attrs[2].text, sizeof attrs[2].text, "%s",
                  std::filesystem::temp_directory_path().string().c_str());
    const FpdAttrList list{3, attrs};
    IFpdConnection* c = CreateFpdConnectionObj();
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->Open(&list, &sink), FPD_ERR_INVALID_IP);
    EXPECT_FALSE(c->IsOpen());
    DestroyFpdConnectionObj(c);
}

// Winsock's "address in use" on the command port is the result 45.
TEST(DllCaller, LocalPortInUseGives45) {
    boost::asio::io_context io;
    boost::asio::ip::udp::socket occupant(io);
    occupant.open(boost::asio::ip::udp::v4());
    occupant.bind({boost::asio::ip::make_address_v4("127.0.0.1"), 45006});
    struct NullSink : IFpdConnectionSink {
        bool CheckPacketFormat(const unsigned char*, int32_t, bool*, int32_t*) override { return false; }
        void OnPacketReceived(const unsigned char*, int32_t, const void*) override {}
        void Unused3() override {}
        void OnUdpchannelstateChanged(bool, int32_t) override {}
        void OnImagechannelstateChanged(int32_t, int32_t) override {}
    } sink;
    FpdAttr attrs[4] = {};
    attrs[0].id = ATTR_LOCAL_IP;
    std::snprintf(attrs[0].text, sizeof attrs[0].text, "%s", "127.0.0.1");
    attrs[1].id = ATTR_LOCAL_PORT;
    attrs[1].value = 45006;
    attrs[2].id = ATTR_REMOTE_IP;
    std::snprintf(attrs[2].text, sizeof attrs[2].text, "%s", "127.0.5.6");
    attrs[3].id = ATTR_LOG_DIR;
    std::snprintf(attrs[3].text, sizeof attrs[3].text, "%s",
                  std::filesystem::temp_directory_path().string().c_str());
    const FpdAttrList list{4, attrs};
    IFpdConnection* c = CreateFpdConnectionObj();
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->Open(&list, &sink), FPD_ERR_PORT_IN_USE);
    EXPECT_FALSE(c->IsOpen());
    DestroyFpdConnectionObj(c);
}

