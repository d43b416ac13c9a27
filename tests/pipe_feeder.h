// Feeds bytes into the write end of a pipe from a thread of its own, in pieces, and closes it.
//
// With wait_for_reader, a piece is written only once the reader has taken everything before
// it, so each read at the other end returns exactly one piece: one byte at a time really
// arrives one byte at a time, and a reader that takes an empty buffer for the end of the input
// is caught. A reader that stops early (a refused header) leaves the rest unwritten.
#pragma once

#include "ileaf_builder.h"

#include <csignal>
#include <functional>
#include <poll.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <thread>
#include <unistd.h>

namespace pipe_feeder_detail {

// False once the reader has closed its end.
inline bool wait_until_drained(int write_end) {
    for (;;) {
        int unread = 0;
        if (ioctl(write_end, FIONREAD, &unread) != 0 || unread == 0) return true;
        pollfd p{write_end, 0, 0};
        if (poll(&p, 1, 0) == 1 && (p.revents & (POLLERR | POLLHUP)) != 0) return false;
        std::this_thread::yield();
    }
}

} // namespace pipe_feeder_detail

// piece(at) is the size of the piece that starts at byte at.
inline std::thread feed_pipe(int write_end, const bytes_t& bytes,
                             std::function<size_t(size_t)> piece, bool wait_for_reader) {
    return std::thread([write_end, &bytes, piece, wait_for_reader] {
        // A reader that stops early must give this writer EPIPE, not kill the test program.
        sigset_t pipe_signal;
        sigemptyset(&pipe_signal);
        sigaddset(&pipe_signal, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
        for (size_t at = 0; at < bytes.size();) {
            if (wait_for_reader && !pipe_feeder_detail::wait_until_drained(write_end)) break;
            size_t n = std::min(std::max<size_t>(piece(at), 1), bytes.size() - at);
            ssize_t written = write(write_end, bytes.data() + at, n);
            if (written <= 0) break;
            at += static_cast<size_t>(written);
        }
        close(write_end);
    });
}
