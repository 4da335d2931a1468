// A new connection object through the public interface.
#include "fpdconn/FpdConnection.h"

#include <gtest/gtest.h>

// Open is never called here, so each expected value is the answer of an object without a
// connection.
TEST(NewObject, AnswersOfAClosedObject) {
    IFpdConnection* c = CreateFpdConnectionObj();
    ASSERT_NE(c, nullptr);
    EXPECT_FALSE(c->IsOpen());
    EXPECT_EQ(c->GetImageChannelState(), 0);
    EXPECT_EQ(c->SetLogPriority(0), 32);
    EXPECT_TRUE(c->Reserved4());
    EXPECT_FALSE(c->Reserved5());
    EXPECT_TRUE(c->Reserved7());
    EXPECT_EQ(c->Reserved14(), 0);
    c->Reserved12();
    c->AbortAcquire();
    // Close must be harmless without a prior Open, and again when repeated before the object is
    // destroyed.
    c->Close();
    c->Close();
    DestroyFpdConnectionObj(c);
}

TEST(NewObject, DestroyNullDoesNothing) { DestroyFpdConnectionObj(nullptr); }
