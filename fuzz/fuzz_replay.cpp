// Fuzz target: the replay's reading of a capture, the TCP reassembly and the
// session reconstruction, fed with pcap bytes (the input is the file).
//
// The capture is loaded as the replay loads it (finding the detector, one
// pass building the plan) and decoded a second time; checked:
//   - both passes hand on the same image bytes, and as many as the summary
//     counts;
//   - per connection the stream offsets only grow: every byte and every gap
//     starts where the one before ended, so nothing is handed on twice and
//     no gap overlaps data;
//   - the scripted answers and the renumbering take every recorded host
//     command and detector request without fault.
// A disagreement aborts with a message, which libFuzzer reports as a crash.
#include "Replay.h"

#include <cstdio>
#include <cstdlib>
#include <map>

using namespace fpd::sim;

namespace {

void Fail(const char* what) {
    std::fprintf(stderr, "fuzz_replay: %s\n", what);
    std::abort();
}

struct Checker : ISessionListener {
    std::map<uint32_t, uint64_t> next;  // per connection: where the next byte or gap must start
    uint64_t bytes = 0;
    std::vector<std::pair<uint64_t, uint32_t>> requests;
    void At(uint32_t c, uint64_t offset, uint64_t length) {
        auto it = next.find(c);
        if (it != next.end() && offset != it->second) Fail("stream offsets do not follow on");
        if (length == 0) Fail("an empty piece of stream");
        next[c] = offset + length;
    }
    void ImageData(int64_t, uint32_t c, uint64_t offset, const uint8_t*, size_t n) override {
        At(c, offset, n);
        bytes += n;
    }
    void ImageGap(const ReplayGap& g) override { At(g.connection, g.offset, g.length); }
    void DetectorRequest(int64_t, uint64_t index, uint32_t seq, bool, const uint8_t*, size_t) override {
        requests.push_back({index, seq});
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto plan = std::make_shared<ReplayPlan>();
    std::string e;
    if (!LoadReplayPlanBytes(data, size, "", plan.get(), &e)) {
        if (e.empty() || e.find('\n') != std::string::npos) Fail("an error that is not one line");
        return 0;
    }
    Checker c;
    CSessionDecoder decoder(plan->detector, plan->timeBaseUs, &c, true);
    CaptureVisitor v;
    int64_t last = 0;
    v.packet = [&](const CapturedPacket& p) {
        last = std::max(last, p.timeUs);
        decoder.OnPacket(p);
    };
    v.skipped = [&](SkipReason r) { decoder.OnSkipped(r); };
    if (!ReadCaptureBytes(data, size, v, &e)) Fail("the second reading failed where the first did not");
    decoder.Finish(last);
    if (c.bytes != plan->summary.imageBytes) Fail("the passes disagree on the image bytes");
    if (c.requests.size() != plan->requests.size()) Fail("the passes disagree on the detector requests");

    CReplayScript script(plan, 1.0);
    uint8_t status = 0;
    uint32_t delay = 0;
    for (size_t i = 0; i < plan->handshakes.size() + 1; ++i) script.AnswerHandshake(&status, &delay);
    for (const auto& cmd : plan->commands)
        for (size_t k = 0; k < cmd.sends.size(); ++k)
            script.AnswerRequest(cmd.payload.data(), cmd.payload.size(), cmd.seq, k > 0, &delay);
    for (const auto& r : c.requests) {
        const uint32_t now = script.Renumber(r.first, r.second);
        if ((now == 0) != (r.second == 0)) Fail("renumbering changed whether a request is numbered");
    }
    (void)plan->summary.Text();
    return 0;
}
