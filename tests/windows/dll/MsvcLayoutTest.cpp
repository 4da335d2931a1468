// A caller built with MSVC calls the connection by vtable position in MSVC's
// layout: one slot for the virtual destructor (its deleting destructor,
// taking a flags word), then the fourteen operations in order. Call the DLL
// that way, so that a layout that would send such a caller into the wrong
// operation fails here.
#include "fpdconn/FpdConnection.h"

#include <gtest/gtest.h>

namespace {

constexpr int kFirstOperationSlot = 1;

template <class R, class... A>
R CallSlot(IFpdConnection* c, int slot, A... args) {
    using Fn = R (*)(IFpdConnection*, A...);
    void** vtable = *reinterpret_cast<void***>(c);
    return reinterpret_cast<Fn>(vtable[slot])(c, args...);
}

template <class R, class... A>
R CallOperation(IFpdConnection* c, int operation, A... args) {
    return CallSlot<R, A...>(c, kFirstOperationSlot + operation - 1, args...);
}

struct NullSink : IFpdConnectionSink {
    bool CheckPacketFormat(const unsigned char*, int32_t, bool*, int32_t*) override { return false; }
    void OnPacketReceived(const unsigned char*, int32_t, const void*) override {}
    void Unused3() override {}
    void OnUdpchannelstateChanged(bool, int32_t) override {}
    void OnImagechannelstateChanged(int32_t, int32_t) override {}
};

}  // namespace

TEST(MsvcLayout, OperationsStandFromSlotOne) {
    IFpdConnection* c = CreateFpdConnectionObj();
    ASSERT_NE(c, nullptr);
    EXPECT_FALSE(CallOperation<bool>(c, 2));                 // IsOpen
    CallOperation<void>(c, 3);                               // Close
    EXPECT_TRUE(CallOperation<bool>(c, 4));                  // Reserved4
    EXPECT_FALSE(CallOperation<bool>(c, 5));                 // Reserved5
    EXPECT_EQ(CallOperation<int32_t>(c, 6), 0);              // GetImageChannelState
    EXPECT_TRUE(CallOperation<bool>(c, 7));                  // Reserved7
    CallOperation<void>(c, 8);                               // AbortAcquire
    const unsigned char payload[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ((CallOperation<int32_t, const unsigned char*, int32_t, bool>(c, 9, payload, 8, false)), 0);
    EXPECT_EQ((CallOperation<int32_t, const unsigned char*, int32_t>(c, 10, payload, 8)), 0);
    EXPECT_EQ((CallOperation<int32_t, const unsigned char*, int32_t>(c, 11, payload, 8)), -4);
    CallOperation<void>(c, 12);                              // Reserved12
    EXPECT_EQ((CallOperation<int32_t, int32_t>(c, 13, 0)), 32);  // SetLogPriority: no logger yet
    EXPECT_EQ(CallOperation<int32_t>(c, 14), 0);             // Reserved14
    FpdAttrList empty{0, nullptr};
    NullSink sink;
    EXPECT_EQ((CallOperation<int32_t, const FpdAttrList*, IFpdConnectionSink*>(c, 1, &empty, &sink)), 20);
    DestroyFpdConnectionObj(c);
}

TEST(MsvcLayout, SlotZeroIsTheDeletingDestructor) {
    // What MSVC emits for `delete c`: slot 0 with flags 1.
    IFpdConnection* c = CreateFpdConnectionObj();
    ASSERT_NE(c, nullptr);
    CallSlot<void*, unsigned int>(c, 0, 1u);

    // Flags 0 (destruction in place) closes, and the object stays usable.
    c = CreateFpdConnectionObj();
    ASSERT_NE(c, nullptr);
    EXPECT_EQ((CallSlot<void*, unsigned int>(c, 0, 0u)), static_cast<void*>(c));
    EXPECT_FALSE(c->IsOpen());
    DestroyFpdConnectionObj(c);
}
