// Wire formats of the command and heartbeat channels, without sockets.
#include "wire/Packets.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

using namespace fpd::wire;

// The buffer starts as 0xEE so that a byte WriteRequestHeader leaves alone shows up in the
// comparison, the reserved ones included.
TEST(Packets, RequestHeaderIsLittleEndianByteByByte) {
    uint8_t h[kCmdHeaderSize];
    std::memset(h, 0xEE, sizeof h);
    WriteRequestHeader(h, true, 0x11223344u, 0x55667788u);
    // The magic comes lowest byte first, then 1 for a request and 1 for waiting, ten zero bytes,
    // and the two numbers at offsets 16 and 20: 0x11223344 goes out as 44 33 22 11.
    const uint8_t expected[kCmdHeaderSize] = {0x70, 0x5F, 0xAB, 0x9D, 1, 1, 0, 0, 0, 0, 0, 0,
                                              0,    0,    0,    0,    0x44, 0x33, 0x22, 0x11,
                                              0x88, 0x77, 0x66, 0x55};
    EXPECT_EQ(0, std::memcmp(h, expected, sizeof h));

    // Not waiting, acknowledging 0.
    WriteRequestHeader(h, false, 0, 0);
    EXPECT_EQ(h[4], 1);
    EXPECT_EQ(h[5], 0);
    EXPECT_EQ(GetU32(h + 16), 0u);
    EXPECT_EQ(GetU32(h + 20), 0u);

    CmdHeader back;
    // One byte less than a whole header is refused; the exact size is read.
    EXPECT_FALSE(ReadCmdHeader(h, kCmdHeaderSize - 1, &back));
    ASSERT_TRUE(ReadCmdHeader(h, kCmdHeaderSize, &back));
    EXPECT_EQ(back.uMagic, kCmdMagic);
}

// A response carries S - 1 at offset 16, except that S = 0 stays 0 instead of wrapping, and N - 1
// at offset 20. N is the number after the last accepted request, so S = 7 with N = 5 gives 6 and
// 4.
TEST(Packets, ResponseFieldsForSZeroAndSeven) {
    struct Case {
        uint32_t s, n, mySeq, buddy;
    } cases[] = {
        {0, 1, 0, 0},   // unnumbered host, unnumbered request
        {0, 5, 0, 4},
        {7, 5, 6, 4},
        {7, 10, 6, 9},
    };
    for (const Case& c : cases) {
        uint8_t r[kCmdHeaderSize];
        std::memset(r, 0xEE, sizeof r);
        BuildResponse(r, c.s, c.n);
        EXPECT_EQ(GetU32(r), kCmdMagic);
        EXPECT_EQ(r[4], kTypeResponse);
        EXPECT_EQ(r[5], 0);
        for (int i = 6; i < 16; ++i) EXPECT_EQ(r[i], 0) << "reserved byte " << i;
        EXPECT_EQ(GetU32(r + 16), c.mySeq) << "S=" << c.s;
        EXPECT_EQ(GetU32(r + 20), c.buddy) << "N=" << c.n;
    }
}

TEST(Packets, LinkControlAndHeartBeatOnTheWire) {
    uint8_t hs[kLinkPacketSize];
    BuildHandshake(hs, 3000);
    // The 3000 passed in is 0x0BB8 and sits at offset 8 as B8 0B; every other byte after the magic
    // is zero.
    const uint8_t hsExpected[kLinkPacketSize] = {0x70, 0x5F, 0xAB, 0x6D, 0, 0, 0, 0, 0xB8, 0x0B,
                                                 0,    0,    0,    0,    0, 0, 0, 0, 0,    0};
    EXPECT_EQ(0, std::memcmp(hs, hsExpected, sizeof hs));

    uint8_t rel[kLinkPacketSize];
    // A release notice has the handshake's magic and differs by the 1 in byte 4. The 0xEE fill
    // proves that the bytes after it are really cleared.
    std::memset(rel, 0xEE, sizeof rel);
    BuildReleaseNotice(rel);
    EXPECT_EQ(rel[0], 0x70);
    EXPECT_EQ(rel[3], 0x6D);
    EXPECT_EQ(rel[4], 1);
    for (size_t i = 5; i < kLinkPacketSize; ++i) EXPECT_EQ(rel[i], 0) << i;

    uint8_t hb[kHeartBeatSize];
    std::memset(hb, 0xEE, sizeof hb);
    BuildHeartBeat(hb);
    EXPECT_EQ(0, std::memcmp(hb, "\x70\x5F\xAB\x8D\xFF", 5));
    for (size_t i = 5; i < kHeartBeatSize; ++i) EXPECT_EQ(hb[i], 0) << i;

    LinkPacket reply;
    // The bytes not listed are zero. Byte 4 is read back as the operation and byte 5 as the
    // status.
    uint8_t r[kLinkPacketSize] = {0x70, 0x5F, 0xAB, 0x6D, 0, 3};
    ASSERT_TRUE(ReadLinkPacket(r, 20, &reply));
    EXPECT_EQ(reply.byOperation, 0);
    EXPECT_EQ(reply.byStatus, 3);
    // The length has to be exactly 20: one byte more is refused just like one byte less.
    EXPECT_FALSE(ReadLinkPacket(r, 19, &reply));
    EXPECT_FALSE(ReadLinkPacket(r, 21, &reply));
}

TEST(Packets, Classification) {
    auto with = [](uint32_t magic, size_t n) {
        // The four spare bytes keep data() usable even for length 0. Below 4 bytes no magic is
        // written, so those cases are all zeros.
        std::vector<uint8_t> d(n + 4, 0);
        if (n >= 4) PutU32(d.data(), magic);
        return d;
    };
    struct Case {
        uint32_t magic;
        size_t length;
        DatagramKind kind;
    } cases[] = {
        {kLinkMagic, 20, DatagramKind::LinkControl},
        {kLinkMagic, 24, DatagramKind::Ignored},       // link magic, not 20 bytes
        {kLinkMagic, 19, DatagramKind::Ignored},
        {kCmdMagic, 20, DatagramKind::ShortCommand},   // command magic is never link control
        {kCmdMagic, 23, DatagramKind::ShortCommand},
        {kCmdMagic, 24, DatagramKind::Command},
        {kCmdMagic, 1472, DatagramKind::Command},
        {kHeartBeatMagic, 64, DatagramKind::Ignored},
        {0x12345678u, 30, DatagramKind::Ignored},
        {kCmdMagic, 3, DatagramKind::Ignored},         // no whole first word
        {kCmdMagic, 0, DatagramKind::Ignored},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> d = with(c.magic, c.length);
        // The length handed over is the case's own, not d.size(), which is 4 larger.
        EXPECT_EQ(ClassifyDatagram(d.data(), c.length), c.kind) << std::hex << c.magic << " " << std::dec << c.length;
    }
}

// With N = 5, request 5 gives N = 6, and 9 is accepted although 6 to 8 never came. Then 9 equals N
// - 1 and is a repeat, while 7 and 3 lie further back and are late. Request 0 is unnumbered: it is
// accepted each time and sets N to 1.
TEST(Packets, SequenceRules) {
    // N = 5, then requests 5, 9, 9, 7, 3; then 0 twice.
    struct Step {
        uint32_t s;
        SeqVerdict verdict;
        uint32_t nAfter;
    } steps[] = {
        {5, SeqVerdict::Accept, 6}, {9, SeqVerdict::Accept, 10}, {9, SeqVerdict::Repeat, 10},
        {7, SeqVerdict::Late, 10},  {3, SeqVerdict::Late, 10},   {0, SeqVerdict::Accept, 1},
        {0, SeqVerdict::Accept, 1}, {1, SeqVerdict::Accept, 2},
    };
    uint32_t n = 5;
    for (const Step& st : steps) {
        uint32_t newN = 0xDEAD;
        EXPECT_EQ(FilterRequestSeq(st.s, n, true, &newN), st.verdict) << "s=" << st.s << " N=" << n;
        // N moves only on Accept. Should an accepted step leave newN unwritten, the 0xDEAD would
        // reach n and fail the next check.
        if (st.verdict == SeqVerdict::Accept) n = newN;
        EXPECT_EQ(n, st.nAfter) << "s=" << st.s;
    }
    // With none accepted yet every number is accepted.
    uint32_t newN = 0;
    // The false says that no request was accepted yet, so N is not compared at all.
    EXPECT_EQ(FilterRequestSeq(12345, 0, false, &newN), SeqVerdict::Accept);
    EXPECT_EQ(newN, 12346u);
    EXPECT_EQ(AckNumber(0, false), 0u);
    EXPECT_EQ(AckNumber(6, true), 5u);
}

// The detector's numbers go on across 2^32: N = 0 after request 0xFFFFFFFF
// is a number like any other, its resends are repeats, and the numbers
// after it are accepted; an old number stays late. The host's own number
// skips 0, which would make it unnumbered.
TEST(Packets, SequenceNumbersAcrossTheWrap) {
    // Order is judged by distance around the 32-bit circle, not by size. With N = 0, 0x80000005 is
    // 0x7FFFFFFB behind and late; with N = 2, 0x7FFFFFF0 is 0x7FFFFFEE ahead and accepted, though
    // 0xFFFFFFFF, only 3 behind, is late.
    struct Step {
        uint32_t s;
        SeqVerdict verdict;
        uint32_t nAfter;
    } steps[] = {
        {0xFFFFFFFEu, SeqVerdict::Accept, 0xFFFFFFFFu}, {0xFFFFFFFFu, SeqVerdict::Accept, 0},
        {0xFFFFFFFFu, SeqVerdict::Repeat, 0},           {0xFFFFFFFFu, SeqVerdict::Repeat, 0},
        {0xFFFFFFFEu, SeqVerdict::Late, 0},             {0x80000005u, SeqVerdict::Late, 0},
        {1, SeqVerdict::Accept, 2},                     {0xFFFFFFFFu, SeqVerdict::Late, 2},
        {1, SeqVerdict::Repeat, 2},                     {0x7FFFFFF0u, SeqVerdict::Accept, 0x7FFFFFF1u},
    };
    uint32_t n = 0;
    // This has to be kept apart from n, because N = 0 is both the starting value and the valid
    // state after request 0xFFFFFFFF.
    bool accepted = false;
    for (const Step& st : steps) {
        uint32_t newN = 0xDEAD;
        EXPECT_EQ(FilterRequestSeq(st.s, n, accepted, &newN), st.verdict) << std::hex << "s=" << st.s << " N=" << n;
        if (st.verdict == SeqVerdict::Accept) {
            n = newN;
            accepted = true;
        }
        EXPECT_EQ(n, st.nAfter) << std::hex << "s=" << st.s;
    }
    EXPECT_EQ(AckNumber(0, true), 0xFFFFFFFFu);  // after request 0xFFFFFFFF

    struct Next {
        uint32_t s, next;
    } nexts[] = {{0, 1}, {1, 2}, {0xFFFFFFFEu, 0xFFFFFFFFu}, {0xFFFFFFFFu, 1}};
    for (const Next& k : nexts) EXPECT_EQ(NextSeqNo(k.s), k.next) << std::hex << k.s;
}

TEST(Packets, FormatIpv4WithoutLeadingZeros) {
    struct Case {
        uint8_t a[4];
        const char* text;
    } cases[] = {
        {{192, 168, 10, 2}, "192.168.10.2"},
        {{127, 0, 1, 250}, "127.0.1.250"},
        {{0, 0, 0, 0}, "0.0.0.0"},
        {{255, 255, 255, 255}, "255.255.255.255"},
        {{10, 100, 9, 99}, "10.100.9.99"},
    };
    for (const Case& c : cases) {
        char out[16];
        std::memset(out, 'x', sizeof out);
        FormatIpv4(c.a, out);
        EXPECT_STREQ(out, c.text);
    }
}
