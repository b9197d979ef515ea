#pragma once

// Helpers for loopback servers with hostile bodies: a gate that a handler holding a connection
// waits on until the test ends (never longer than a fixed limit), gzip coding, and bodies that
// trickle in or inflate without end.

#include <httplib.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

namespace testsupport {

class Gate {
  public:
    Gate() = default;
    Gate(const Gate&) = delete;
    Gate& operator=(const Gate&) = delete;
    // Declared after the server, the gate opens first, so the server's stop never waits long.
    ~Gate() { *open_ = true; }

    // A copy for a handler: it outlives the test body if the handler is still running.
    std::shared_ptr<std::atomic<bool>> handle() const { return open_; }

    static void hold(const std::shared_ptr<std::atomic<bool>>& open,
                     std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!*open && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }

  private:
    std::shared_ptr<std::atomic<bool>> open_ = std::make_shared<std::atomic<bool>>(false);
};

// One gzip member written piece by piece; each piece is flushed, so a reader can decode it as
// soon as it arrives.
class GzipWriter {
  public:
    // 15 window bits plus 16 asks zlib for the gzip wrapper, as a web server sends it.
    GzipWriter() {
        deflateInit2(&z_, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
    }
    GzipWriter(const GzipWriter&) = delete;
    GzipWriter& operator=(const GzipWriter&) = delete;
    ~GzipWriter() { deflateEnd(&z_); }

    std::string write(std::string_view text, bool last = false) {
        z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
        z_.avail_in = static_cast<uInt>(text.size());
        std::string out;
        char buffer[16384];
        do {
            z_.next_out = reinterpret_cast<Bytef*>(buffer);
            z_.avail_out = sizeof buffer;
            deflate(&z_, last ? Z_FINISH : Z_SYNC_FLUSH);
            out.append(buffer, sizeof buffer - z_.avail_out);
        } while (z_.avail_out == 0);
        return out;
    }

  private:
    z_stream z_{};
};

inline std::string gzip(std::string_view text) {
    return GzipWriter().write(text, true);
}

// A gzip-coded chunked body of zeros that never ends by itself: each piece inflates to 1 MiB,
// and it stops when the receiver hangs up or after 4 MiB on the wire (some 4 GiB decoded).
inline void serve_endless_gzip(httplib::Response& res) {
    auto writer = std::make_shared<GzipWriter>();
    res.set_header("Content-Encoding", "gzip");
    res.set_chunked_content_provider("application/octet-stream",
                                     [writer](std::size_t offset, httplib::DataSink& sink) {
                                         static const std::string zeros(1 << 20, '\0');
                                         if (offset > (std::size_t{4} << 20)) return false;
                                         const std::string piece = writer->write(zeros);
                                         return sink.write(piece.data(), piece.size());
                                     });
}

// A chunked body of `bytes` blanks, one every `pace`, so the transfer never stalls yet takes
// far longer than any deadline a test sets; it hurries to its end once the gate opens.
inline void serve_drip(httplib::Response& res, std::shared_ptr<std::atomic<bool>> open,
                       std::size_t bytes = 100,
                       std::chrono::milliseconds pace = std::chrono::milliseconds(400)) {
    res.set_chunked_content_provider(
        "application/octet-stream",
        [open, bytes, pace](std::size_t offset, httplib::DataSink& sink) {
            if (offset >= bytes) {
                sink.done();
                return true;
            }
            Gate::hold(open, pace);
            return sink.write(" ", 1);
        });
}

}  // namespace testsupport
