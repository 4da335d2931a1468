// A caller compiled from the interface description alone calls the
// connection by vtable position. Call the operations that way and check
// their answers, so that a reordered interface fails here.
#include "fpdconn/FpdConnection.h"

#include <gtest/gtest.h>

namespace {

// Itanium C++ ABI (g++ on Linux and mingw): the virtual destructor takes two
// slots (complete and deleting), then the operations in declaration order.
constexpr int kFirstOperationSlot = 2;

template <class R, class... A>
R CallSlot(IFpdConnection* c, int operation, A... args) {
    using Fn = R (*)(IFpdConnection*, A...);
    void** vtable = *reinterpret_cast<void***>(c);
    return reinterpret_cast<Fn>(vtable[kFirstOperationSlot + operation - 1])(c, args...);
}

}  // namespace

TEST(PositionalCall, OperationsStandInInterfaceOrder) {
    IFpdConnection* c = CreateFpdConnectionObj();
    ASSERT_NE(c, nullptr);
    EXPECT_FALSE(CallSlot<bool>(c, 2));                 // IsOpen
    CallSlot<void>(c, 3);                               // Close
    EXPECT_TRUE(CallSlot<bool>(c, 4));                  // Reserved4
    EXPECT_FALSE(CallSlot<bool>(c, 5));                 // Reserved5
    EXPECT_EQ(CallSlot<int32_t>(c, 6), 0);              // GetImageChannelState
    EXPECT_TRUE(CallSlot<bool>(c, 7));                  // Reserved7
    CallSlot<void>(c, 8);                               // AbortAcquire
    const unsigned char payload[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ((CallSlot<int32_t, const unsigned char*, int32_t, bool>(c, 9, payload, 8, false)), 0);  // SendCmd, no socket
    EXPECT_EQ((CallSlot<int32_t, const unsigned char*, int32_t>(c, 10, payload, 8)), 0);             // BroadcastCmd
    EXPECT_EQ((CallSlot<int32_t, const unsigned char*, int32_t>(c, 11, payload, 8)), -4);            // SendImageSyncMsg
    CallSlot<void>(c, 12);                                                                            // Reserved12
    EXPECT_EQ((CallSlot<int32_t, int32_t>(c, 13, 0)), 32);                                           // SetLogPriority
    EXPECT_EQ(CallSlot<int32_t>(c, 14), 0);                                                          // Reserved14
    // Open by position with an empty list: the empty addresses are invalid.
    FpdAttrList empty{0, nullptr};
    struct NullSink : IFpdConnectionSink {
        bool CheckPacketFormat(const unsigned char*, int32_t, bool*, int32_t*) override { return false; }
        void OnPacketReceived(const unsigned char*, int32_t, const void*) override {}
        void Unused3() override {}
        void OnUdpchannelstateChanged(bool, int32_t) override {}
        void OnImagechannelstateChanged(int32_t, int32_t) override {}
    } sink;
    EXPECT_EQ((CallSlot<int32_t, const FpdAttrList*, IFpdConnectionSink*>(c, 1, &empty, &sink)), 20);
    DestroyFpdConnectionObj(c);
}
