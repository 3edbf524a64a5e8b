#pragma once

// Streams between a thread that works on one end of a pipe and the caller,
// which handles the bytes as they pass: a dump written into a pipe and
// compressed as it comes, or a file fed into a loader that reads a pipe.

#include <functional>
#include <string_view>

#include "common/error.hpp"

namespace zun::host {

using ByteSink = std::function<Status(std::string_view)>;

// Runs `producer` on another thread with the write end of a pipe and hands
// what it writes to `sink` as it arrives. After a sink error the rest is read
// and dropped, so the producer always runs to its end. The producer's error
// comes first, then the sink's.
Status PumpFrom(const std::function<Status(int out)>& producer, const ByteSink& sink);

// Runs `consumer` on another thread with the read end of a pipe and feeds it
// what `source` passes to the sink it is given. When the consumer ends before
// its input (a loader that failed), feeding stops. The consumer's error comes
// first, then the source's.
Status PumpInto(const std::function<Status(int in)>& consumer, const std::function<Status(const ByteSink&)>& source);

}  // namespace zun::host
