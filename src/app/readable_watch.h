// ReadableWatch: an event pump whose blocking wait also watches descriptors,
// so that the main thread can read a port itself while it waits for a reply,
// instead of being woken by a thread that read it and posted what it got.
// An optional side of an EventPump: a transport asks for it with
// dynamic_cast and keeps its own receive thread where the pump lacks it.
#pragma once

#include <cstdint>
#include <functional>

namespace vkm {

class ReadableWatch {
public:
    using WatchId = uint64_t;

    virtual ~ReadableWatch() = default;
    // The poll bits of a ready descriptor (POLLIN, POLLHUP, POLLERR).
    using Ready = std::function<void(uint32_t events)>;

    // Main thread only. While pumpUntil blocks, it also wakes when fd turns
    // readable or hangs up and then calls ready() on the main thread, before
    // it dispatches anything else. ready() must read what is there, or end
    // the watch, or the next wait would end at once again.
    //
    // The pump waits on fd as an exclusive waiter (EPOLLEXCLUSIVE). Of the
    // exclusive waiters the kernel wakes the first one, in the order they
    // were registered, that is blocked at that moment: a thread that
    // registers an exclusive wait on fd after this call is thus woken only
    // while the pump is not waiting, and each arrival wakes one reader, not
    // both. Returns 0 when fd cannot be watched.
    virtual WatchId watchReadable(int fd, Ready ready) = 0;
    // Main thread only, also from inside ready(). Ends the watch before fd
    // is closed.
    virtual void unwatch(WatchId id) = 0;
};

}  // namespace vkm
