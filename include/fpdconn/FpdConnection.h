// Public interface of the fpdconn transport library.
//
// A caller creates a connection object with CreateFpdConnectionObj, opens it
// with an attribute list and an event sink of its own, sends commands and
// receives everything the detector sends through the sink, and finally
// destroys it with DestroyFpdConnectionObj.
//
// The interfaces below are called by position (vtable slot), so the order
// of the operations is part of the ABI and must never change.
#ifndef FPDCONN_FPDCONNECTION_H
#define FPDCONN_FPDCONNECTION_H

#include <cstddef>
#include <cstdint>

#if defined(_WIN32)
#  if defined(FPDCONN_BUILDING)
#    define FPDCONN_API __declspec(dllexport)
#  else
#    define FPDCONN_API __declspec(dllimport)
#  endif
#else
#  define FPDCONN_API __attribute__((visibility("default")))
#endif

// Result codes of Open and SetLogPriority.
enum FpdResult : int32_t {
    FPD_OK = 0,
    FPD_ERR_INVALID_IP = 20,
    FPD_ERR_GENERAL = 32,
    FPD_ERR_PORT_IN_USE = 45,
    FPD_ERR_OCCUPIED = 1008,
};

// State of a channel as reported by GetImageChannelState and the sink.
enum ChannelState : int32_t {
    Closed = 0,       // new object, or channel closed by Close
    Break = 1,        // appears only in log legends; never assigned
    Not_connect = 2,
    Ok = 4,
};

// Attribute ids read by Open.
enum FpdAttrId : int32_t {
    ATTR_LOG_PRIORITY = 7,
    ATTR_LOCAL_IP = 101,
    ATTR_LOCAL_PORT = 102,
    ATTR_REMOTE_IP = 103,
    ATTR_REMOTE_PORT = 104,
    ATTR_HEARTBEAT_TIMEOUT = 115,
    ATTR_LOG_DIR = 5001,
};

// One attribute: 528 bytes, id at 0, value at 8, text at 16.
struct FpdAttr {
    int32_t id;
    int32_t reserved0;   // not read
    int32_t value;       // numeric attributes
    int32_t reserved1;   // not read
    char text[512];      // text attributes, NUL-terminated, ANSI code page
};

#pragma pack(push, 1)
// The attribute list: count at 0, pointer at 4 (packed), 12 bytes.
struct FpdAttrList {
    int32_t count;            // 0 or less: no entries
    const FpdAttr* attrs;     // count consecutive entries
};
#pragma pack(pop)

static_assert(sizeof(FpdAttr) == 528, "FpdAttr is 528 bytes");
static_assert(offsetof(FpdAttr, id) == 0, "FpdAttr::id at 0");
static_assert(offsetof(FpdAttr, value) == 8, "FpdAttr::value at 8");
static_assert(offsetof(FpdAttr, text) == 16, "FpdAttr::text at 16");
static_assert(sizeof(FpdAttrList) == 12, "FpdAttrList is 12 bytes");
static_assert(offsetof(FpdAttrList, count) == 0, "FpdAttrList::count at 0");
static_assert(offsetof(FpdAttrList, attrs) == 4, "FpdAttrList::attrs at 4");

// The caller's event sink. The connection never deletes it, so it has no
// virtual destructor; the five operations stand in this order.
class IFpdConnectionSink {
public:
    // Does data begin with a valid packet? When true, also sets
    // *packetCompleted and *packetLength.
    virtual bool CheckPacketFormat(const unsigned char* data, int32_t length,
                                   bool* packetCompleted, int32_t* packetLength) = 0;
    // A complete packet. senderInfo points to the sender's address text
    // (16 bytes) followed by its port (uint16_t) for command-channel packets,
    // and is null for image-channel packets.
    virtual void OnPacketReceived(const unsigned char* data, int32_t packetLength,
                                  const void* senderInfo) = 0;
    // Third slot: never called by the library.
    virtual void Unused3() = 0;
    virtual void OnUdpchannelstateChanged(bool ok, int32_t reserved) = 0;
    virtual void OnImagechannelstateChanged(int32_t state, int32_t reserved) = 0;

protected:
    ~IFpdConnectionSink() = default;
};

// The connection. A virtual destructor, then fourteen operations in this order.
class IFpdConnection {
public:
#if defined(_WIN32) && defined(__GNUC__)
    // Slot 0 as MSVC lays it out. g++ gives a virtual destructor two slots
    // where MSVC gives it one (its deleting destructor, which takes a flags
    // word), so every operation below would stand one slot later than an
    // MSVC-built caller looks for it. This slot stands in for the destructor
    // instead; a caller's delete lands here (flags bit 0 set) and destroys
    // the object as DestroyFpdConnectionObj does.
    virtual void* DeletingDestructor(unsigned int flags);

protected:
    ~IFpdConnection() = default;

public:
#else
    virtual ~IFpdConnection() = default;
#endif
    virtual int32_t Open(const FpdAttrList* attrs, IFpdConnectionSink* sink) = 0;   // 1
    virtual bool IsOpen() = 0;                                                      // 2
    virtual void Close() = 0;                                                       // 3
    virtual bool Reserved4() = 0;                                                   // 4
    virtual bool Reserved5() = 0;                                                   // 5
    virtual int32_t GetImageChannelState() = 0;                                     // 6
    virtual bool Reserved7() = 0;                                                   // 7
    virtual void AbortAcquire() = 0;                                                // 8
    virtual int32_t SendCmd(const unsigned char* payload, int32_t length,
                            bool waitForResponse) = 0;                              // 9
    virtual int32_t BroadcastCmd(const unsigned char* payload, int32_t length) = 0; // 10
    virtual int32_t SendImageSyncMsg(const unsigned char* data, int32_t length) = 0;// 11
    virtual void Reserved12() = 0;                                                  // 12
    virtual int32_t SetLogPriority(int32_t priority) = 0;                           // 13
    virtual int32_t Reserved14() = 0;                                               // 14
};

extern "C" {
// Returns a new, closed connection object, or null when memory is short.
FPDCONN_API IFpdConnection* CreateFpdConnectionObj();
// Closes and deletes the object; does nothing for null.
FPDCONN_API void DestroyFpdConnectionObj(IFpdConnection* connection);
}

#endif
