// _fpdconn._Core: the connection core for the Python layer (fpdconn/_connection.py),
// which checks the arguments and gives the API its shape.
//
// GIL rules: every call that can block (Open, Close, the sends, the waits
// for queued items) runs with the GIL released; the GIL is taken again only
// to build the Python result. A wait that has no deadline is cut into short
// slices so that Ctrl-C (PyErr_CheckSignals) ends it.
#include "Bindings.h"

#include "CallableFraming.h"
#include "ConnectionCore.h"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <chrono>
#include <cmath>
#include <optional>

namespace py = pybind11;

namespace fpdpy {

namespace {

using Clock = std::chrono::steady_clock;

// The core as Python holds it: the library's object is closed and deleted
// with the GIL released (its threads may be waiting for the GIL inside a
// callable framing); the framing's Python objects are released afterwards
// with the GIL held.
class PyCore final : public ConnectionCore {
public:
    using ConnectionCore::ConnectionCore;
    // The library's threads may need the GIL to finish a call into a callable framing, so waiting
    // for them in Destroy while holding it would deadlock. The release guard ends with this body,
    // so the GIL is held again before the base class destructor runs and the framing's Python
    // objects are dropped, which ~CallableFraming requires.
    ~PyCore() override {
        py::gil_scoped_release release;
        Destroy();
    }

    // Null for the demo and length framings, so callers test it before use.
    CallableFraming* Callable() { return m_callable; }

    // Raises what a callable framing kept since the last consumer call.
    void RaiseKept() {
        CallableFraming* c = Callable();
        if (c == nullptr) return;
        py::object e = c->TakeError();
        if (e.is_none()) return;
        // The kept object is an exception instance, so its own type is passed along with it.
        // error_already_set then picks up the error just set, and pybind11 hands it to the Python
        // caller.
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(e.ptr())), e.ptr());
        throw py::error_already_set();
    }

private:
    // The base class is constructed before this member, so Framing() can already be used here. The
    // pointer does not own the framing and stays fixed for the object's life, which lets the
    // bindings reach the callable-only calls without a cast each time.
    CallableFraming* const m_callable = dynamic_cast<CallableFraming*>(&Framing());  // or null
};

// A contiguous read-only view of any bytes-like object, held while the GIL
// is released (the exporter cannot resize it meanwhile).
class ByteView {
public:
    explicit ByteView(const py::handle& obj) {
        // PyBUF_SIMPLE asks for plain contiguous bytes, so a strided view such as
        // memoryview(b)[::2] raises here. When the constructor throws, the destructor does not
        // run, so no buffer is released that was never obtained.
        if (PyObject_GetBuffer(obj.ptr(), &m_view, PyBUF_SIMPLE) != 0) throw py::error_already_set();
    }
    ~ByteView() { PyBuffer_Release(&m_view); }
    // A copy would release the same buffer a second time.
    ByteView(const ByteView&) = delete;
    ByteView& operator=(const ByteView&) = delete;
    const uint8_t* Data() const { return static_cast<const uint8_t*>(m_view.buf); }
    // The library counts bytes in int32_t: a length of 2147483647 passes, one more raises
    // ValueError instead of being cut by the cast.
    int32_t Length() const {
        if (m_view.len > INT32_MAX) throw py::value_error("more than 2**31 - 1 bytes");
        return static_cast<int32_t>(m_view.len);
    }

private:
    Py_buffer m_view{};
};

// None: no deadline. Otherwise a non-negative number of seconds.
std::optional<double> ReadTimeout(const py::object& timeout) {
    if (timeout.is_none()) return std::nullopt;
    // bool is a subclass of int in Python, so True would otherwise pass as one second.
    if (PyBool_Check(timeout.ptr()) || !(PyLong_Check(timeout.ptr()) || PyFloat_Check(timeout.ptr()))) {
        throw py::type_error("timeout must be a number of seconds or None");
    }
    const double t = timeout.cast<double>();
    // NaN compares false with everything, so the test for t < 0 alone would let it through.
    if (std::isnan(t) || t < 0) throw py::value_error("timeout must be >= 0");
    return t;
}

// Takes the next item of a queue, waiting up to `timeout`. Returns nothing
// on time-out, or at once when the connection is closed and the queue empty.
template <class T>
std::optional<T> WaitPop(PyCore& core, BoundedQueue<T>& queue, const py::object& timeout) {
    const std::optional<double> t = ReadTimeout(timeout);
    const auto start = Clock::now();
    // Without a deadline the limit is the largest duration. The loop therefore compares elapsed
    // time with the limit and never forms start + limit, which would overflow.
    const auto limit = t ? std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(*t))
                         : Clock::duration::max();
    // A time-out of 0.12 s is waited out in slices of about 50, 50 and 20 ms. Stopping a queue
    // wakes its producers but not a waiting consumer, so the slice also bounds how late a close is
    // noticed.
    constexpr auto kSlice = std::chrono::milliseconds(50);
    for (;;) {
        const auto elapsed = Clock::now() - start;
        const auto left = elapsed >= limit ? Clock::duration::zero() : limit - elapsed;
        const auto slice = std::min<Clock::duration>(left, kSlice);
        std::optional<T> item;
        {
            // Only the wait runs without the GIL. The scope ends before PyErr_CheckSignals, which
            // needs the GIL, and before the item is turned into a Python object.
            py::gil_scoped_release release;
            item = queue.Pop(slice);
        }
        if (item) return item;
        if (PyErr_CheckSignals() != 0) throw py::error_already_set();
        // The size is checked again because an entry may have arrived after Pop gave up; the loop
        // then goes round once more, unless the deadline has passed.
        if (!core.Active() && queue.Size() == 0) return std::nullopt;
        if (Clock::now() - start >= limit) return std::nullopt;
    }
}

// Call with the GIL held. What args must be depends on kind: it is ignored for "demo", a tuple of
// five values in constructor order for "length", and the Python callable itself for "callable". A
// tuple entry that does not fit its C++ type raises.
std::unique_ptr<IFraming> MakeFraming(const std::string& kind, const py::object& args) {
    if (kind == "demo") return std::make_unique<DemoFraming>();
    if (kind == "length") {
        auto a = args.cast<py::tuple>();
        return std::make_unique<LengthPrefixedFraming>(a[0].cast<uint32_t>(), a[1].cast<uint32_t>(),
                                                       a[2].cast<bool>(), a[3].cast<int64_t>(),
                                                       a[4].cast<uint32_t>());
    }
    if (kind == "callable") return std::make_unique<CallableFraming>(args);
    throw py::value_error("unknown framing kind: " + kind);
}

// The next finished frame, assembling queued units on the way; nothing on
// time-out, or once the connection is closed and nothing is left.
std::optional<ReadyFrame> WaitFrame(PyCore& core, const py::object& timeout) {
    const std::optional<double> t = ReadTimeout(timeout);
    const auto start = Clock::now();
    const auto limit = t ? std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(*t))
                         : Clock::duration::max();
    constexpr auto kSlice = std::chrono::milliseconds(50);
    PackageSink& sink = core.Sink();
    for (;;) {
        // Frames that are already finished go out before more units are drained. The zero wait
        // makes this a mere look, so the GIL can stay held.
        std::optional<ReadyFrame> f = sink.Frames().Pop(std::chrono::nanoseconds(0));
        if (f) return f;
        const auto elapsed = Clock::now() - start;
        const auto left = elapsed >= limit ? Clock::duration::zero() : limit - elapsed;
        const auto slice = std::min<Clock::duration>(left, kSlice);
        bool progressed = false;
        {
            py::gil_scoped_release release;
            progressed = sink.DrainUnits(std::chrono::milliseconds(10));
            // Waits for a frame only when there was nothing to drain; with a time-out of 0 the
            // slice is zero and this does not wait either.
            if (!progressed) f = sink.Frames().Pop(slice);
        }
        if (f) return f;
        // A drained unit may have completed a frame, so the queue is looked at again at once. The
        // signal, close and deadline checks below are reached only on a pass that drained nothing.
        if (progressed) continue;
        if (PyErr_CheckSignals() != 0) throw py::error_already_set();
        // Units need no test of their own, since this pass has just found none to drain.
        if (!core.Active() && sink.Frames().Size() == 0) return std::nullopt;
        if (Clock::now() - start >= limit) return std::nullopt;
    }
}

// (pixels as a uint8 array over the frame's buffer, number, width, height, ok,
// problem): the array owns the buffer, which goes back to its pool when the
// array (and every view of it) is freed.
py::tuple FrameTuple(ReadyFrame&& f) {
    // The frame moves to the heap because it must outlive this call: the capsule deletes it when
    // the last array that refers to it goes.
    auto* held = new ReadyFrame(std::move(f));
    py::capsule owner(held, [](void* p) {
        auto* r = static_cast<ReadyFrame*>(p);
        r->pool->Give(std::move(r->buffer));
        delete r;
    });
    // Passing owner as the base makes pybind11 refer to the buffer instead of copying it. The
    // array is one-dimensional with a stride of one byte, whatever the width and height.
    py::array_t<uint8_t> pixels({static_cast<py::ssize_t>(held->buffer->size)}, {py::ssize_t{1}},
                                held->buffer->bytes.get(), owner);
    return py::make_tuple(pixels, held->number, held->width, held->height, held->ok, held->problem);
}

// framingErrors comes separately because CallableFraming counts it, not the sink. The keys are
// what Python code looks up, so renaming one breaks its readers.
py::dict StatsDict(const SinkStats& s, uint64_t framingErrors) {
    py::dict d;
    d["units"] = s.units;
    d["unit_bytes"] = s.unitBytes;
    d["packets"] = s.packets;
    d["packet_bytes"] = s.packetBytes;
    d["heartbeats"] = s.heartBeats;
    d["state_changes"] = s.stateChanges;
    d["command_breaks"] = s.commandBreaks;
    d["command_repairs"] = s.commandRepairs;
    d["image_breaks"] = s.imageBreaks;
    d["image_repairs"] = s.imageRepairs;
    d["unit_waits"] = s.unitWaits;
    d["packet_waits"] = s.packetWaits;
    d["units_dropped"] = s.unitsDropped;
    d["packets_dropped"] = s.packetsDropped;
    d["state_events_dropped"] = s.stateEventsDropped;
    d["frames"] = s.frames;
    d["frames_failed"] = s.framesFailed;
    d["frames_incomplete"] = s.framesIncomplete;
    d["frame_waits"] = s.frameWaits;
    d["units_unframed"] = s.unitsUnframed;
    d["framing_errors"] = framingErrors;
    return d;
}

}  // namespace

void BindConnection(py::module_& m) {
    py::class_<PyCore>(m, "_Core", "Connection core; use fpdconn.Connection.")
        .def(py::init([](const std::string& localIp, const std::string& remoteIp, int32_t localPort,
                         int32_t remotePort, int32_t heartBeatTimeoutMs, const std::string& logDir,
                         int32_t logPriority, size_t unitQueue, size_t packetQueue, size_t stateQueue,
                         const std::string& framingKind, py::object framingArgs) {
                 // The settings are filled by name, so the order of the arguments matters only to
                 // the py::arg list below, which must match the lambda's parameters.
                 CoreSettings s;
                 s.localIp = localIp;
                 s.remoteIp = remoteIp;
                 s.localPort = localPort;
                 s.remotePort = remotePort;
                 s.heartBeatTimeoutMs = heartBeatTimeoutMs;
                 s.logDir = logDir;
                 s.logPriority = logPriority;
                 s.unitQueue = unitQueue;
                 s.packetQueue = packetQueue;
                 s.stateQueue = stateQueue;
                 // Made first, with the GIL held: a wrong kind or bad arguments raise before any
                 // core exists. The core then takes ownership.
                 auto framing = MakeFraming(framingKind, framingArgs);
                 return std::make_unique<PyCore>(s, std::move(framing));
             }),
             py::arg("local_ip"), py::arg("remote_ip"), py::arg("local_port"), py::arg("remote_port"),
             py::arg("heartbeat_timeout_ms"), py::arg("log_dir"), py::arg("log_priority"), py::arg("unit_queue"),
             py::arg("packet_queue"), py::arg("state_queue"), py::arg("framing_kind"), py::arg("framing_args"))
        .def("open", &PyCore::Open, py::call_guard<py::gil_scoped_release>(), "Open; returns the library's code.")
        .def("close", &PyCore::Close, py::call_guard<py::gil_scoped_release>(), "Close.")
        .def("is_open", &PyCore::IsOpen, "IsOpen of the library.")
        .def("active", &PyCore::Active, "Between the start of open() and the end of close().")
        .def("image_state", &PyCore::ImageState, "GetImageChannelState of the library.")
        .def("command_ok", &PyCore::CommandOk, "The last command-channel state the sink was told.")
        .def(
            "send_cmd",
            [](PyCore& c, const py::object& payload, bool wait) {
                // The order of these lines matters here and in the two sends below. The buffer is
                // taken and measured with the GIL held, then the GIL is released for the send. On
                // return the guard is destroyed before the view, so PyBuffer_Release has the GIL
                // again; a call_guard would release it too early for ByteView.
                ByteView v(payload);
                const int32_t n = v.Length();
                py::gil_scoped_release release;
                return c.SendCmd(v.Data(), n, wait);
            },
            py::arg("payload"), py::arg("wait"), "SendCmd; returns the library's count.")
        .def(
            "broadcast_cmd",
            [](PyCore& c, const py::object& payload) {
                ByteView v(payload);
                const int32_t n = v.Length();
                py::gil_scoped_release release;
                return c.BroadcastCmd(v.Data(), n);
            },
            py::arg("payload"), "BroadcastCmd; returns the library's count.")
        .def(
            "send_image_sync",
            [](PyCore& c, const py::object& data) {
                ByteView v(data);
                const int32_t n = v.Length();
                py::gil_scoped_release release;
                return c.SendImageSync(v.Data(), n);
            },
            py::arg("data"), "SendImageSyncMsg; returns the library's result.")
        .def("set_log_priority", &PyCore::SetLogPriority, py::call_guard<py::gil_scoped_release>(),
             py::arg("priority"), "SetLogPriority; returns the library's code.")
        .def(
            "next_unit",
            [](PyCore& c, const py::object& timeout) -> py::object {
                // An error kept earlier is raised before waiting, and queued units stay where they
                // are. One that arises during the wait is raised by a later call.
                c.RaiseKept();
                std::optional<Unit> u = WaitPop(c, c.Sink().Units(), timeout);
                if (!u) return py::none();
                // The array takes the unit's bytes: no second copy, freed with the array.
                const size_t size = u->size;
                // From here the capsule is responsible for the bytes, and delete[] matches their
                // allocation as an array. The size was read beforehand and tells the array its
                // length.
                uint8_t* bytes = u->bytes.release();
                py::capsule owner(bytes, [](void* p) { delete[] static_cast<uint8_t*>(p); });
                return py::array_t<uint8_t>({static_cast<py::ssize_t>(size)}, {py::ssize_t{1}}, bytes, owner);
            },
            py::arg("timeout"), "The next image unit as a uint8 array, or None.")
        .def(
            "enable_frames",
            [](PyCore& c, bool demo, size_t frameBytes, size_t header, size_t pool) {
                FrameFormat f;
                f.demo = demo;
                f.frameBytes = frameBytes;
                f.header = header;
                f.pool = pool;
                // EnableFrames may wait up to two seconds for the image dispatch, and that thread
                // may itself be waiting for the GIL in a callable framing, so holding it here
                // could make the call fail.
                py::gil_scoped_release release;
                return c.Sink().EnableFrames(f, std::chrono::seconds(2));
            },
            py::arg("demo"), py::arg("frame_bytes"), py::arg("header"), py::arg("pool"),
            "Units go into frames of this format from now on; False when the image dispatch did not let go.")
        .def(
            "next_frame",
            [](PyCore& c, const py::object& timeout) -> py::object {
                c.RaiseKept();
                std::optional<ReadyFrame> f = WaitFrame(c, timeout);
                if (!f) return py::none();
                return FrameTuple(std::move(*f));
            },
            py::arg("timeout"), "The next frame as (pixels, number, width, height, ok, problem), or None.")
        .def("wake_fd", [](PyCore& c) { return c.Sink().Wake().Fd(); },
             "A descriptor that becomes readable after arm_wake() when a unit or frame arrives or the "
             "connection closes.")
        .def("arm_wake", [](PyCore& c) { c.Sink().Wake().Arm(); }, "Arms the wake descriptor.")
        .def("clear_wake", [](PyCore& c) { c.Sink().Wake().Clear(); }, "Makes the wake descriptor unreadable.")
        .def(
            "next_packet",
            [](PyCore& c, const py::object& timeout) -> py::object {
                c.RaiseKept();
                std::optional<Packet> p = WaitPop(c, c.Sink().Packets(), timeout);
                if (!p) return py::none();
                // Copies the packet, whose own storage ends with this call. The explicit size
                // keeps zero bytes in the data.
                py::bytes data(reinterpret_cast<const char*>(p->bytes.data()), p->bytes.size());
                return py::make_tuple(data, p->ip, p->port);
            },
            py::arg("timeout"), "The next command-channel packet as (bytes, ip, port), or None.")
        .def(
            "next_state",
            [](PyCore& c, const py::object& timeout, bool raiseKept) -> py::object {
                // Taking an error clears it, so a state thread that raised it would hide it from
                // the consumer.
                if (raiseKept) c.RaiseKept();
                std::optional<StateEvent> e = WaitPop(c, c.Sink().States(), timeout);
                if (!e) return py::none();
                return py::make_tuple(static_cast<int>(e->channel), e->value, e->time);
            },
            py::arg("timeout"), py::arg("raise_kept") = true,
            "The next state change as (channel, value, time), or None. The thread that runs on_state "
            "passes raise_kept=False: a framing's error is for the consumer.")
        .def(
            "take_error",
            [](PyCore& c) -> py::object {
                // Shares the kept error with RaiseKept: whichever runs first gets it, and the
                // other finds None.
                CallableFraming* f = c.Callable();
                return f ? f->TakeError() : py::none();
            },
            "The first error a callable framing raised since the last call, or None.")
        .def(
            "stats",
            [](PyCore& c) {
                // Other framings have no Python errors to count, so theirs is reported as 0.
                CallableFraming* f = c.Callable();
                return StatsDict(c.Sink().Stats(), f ? f->Errors() : 0);
            },
            "The sink's counts as a dict.")
        .def(
            "disable_callable",
            [](PyCore& c) {
                // Does nothing for the other framings. The class offers no call that undoes it.
                if (CallableFraming* f = c.Callable()) f->Disable();
            },
            "A callable framing answers 'not valid' without calling Python from now on.");
}

}  // namespace fpdpy
