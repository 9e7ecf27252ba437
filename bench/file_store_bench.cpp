// The file store on loopback, against its floor in the same run: uploading and downloading a large
// file, next to copying the same file into the data folder and syncing it; the server's resident
// memory while it does; then many small uploads at once. Prints figures; asserts nothing.
//
//   lunvik_file_store_bench [MiB]      default 100
#include "bench_util.h"
#include "support/http_client.h"
#include "support/server_process.h"
#include "support/ws_client.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace lunvik;
using Clock = std::chrono::steady_clock;

double seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

// Deterministic bytes, so the download can be checked without keeping the upload.
char byteAt(std::uint64_t offset) {
    // The product is computed in 64 bits and the cast keeps the low eight bits after the shift:
    // offset 1 gives 2654435761 >> 13 = 324027, which is 187 modulo 256.
    return static_cast<char>((offset * 2654435761u) >> 13);
}

void fill(std::uint64_t offset, char* buffer, std::size_t size) {
    for (std::size_t i = 0; i < size; ++i) {
        buffer[i] = byteAt(offset + i);
    }
}

void writeSource(const std::filesystem::path& file, std::uint64_t bytes) {
    std::ofstream out(file, std::ios::binary);
    std::vector<char> chunk(1 << 20);
    for (std::uint64_t at = 0; at < bytes; at += chunk.size()) {
        // The last piece may be shorter: 2,500,000 bytes go out as 1,048,576, 1,048,576 and
        // 402,848. For zero bytes the loop body does not run and the file stays empty.
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), bytes - at));
        fill(at, chunk.data(), n);
        out.write(chunk.data(), static_cast<std::streamsize>(n));
    }
}

// The floor: the same bytes read from the file and written into the data folder, then synced.
double copyAndSync(const std::filesystem::path& from, const std::filesystem::path& to) {
    // The clock starts before both opens and is read again after the sync, so the figure covers
    // reaching the disk and not just the page cache.
    const auto start = Clock::now();
    const int in = ::open(from.c_str(), O_RDONLY);
    const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (in < 0 || out < 0) {
        throw std::runtime_error("cannot copy for the floor");
    }
    std::vector<char> buffer(1 << 16);
    for (;;) {
        const ssize_t n = ::read(in, buffer.data(), buffer.size());
        if (n <= 0) {
            break;
        }
        if (::write(out, buffer.data(), static_cast<std::size_t>(n)) != n) {
            throw std::runtime_error("short write in the floor");
        }
    }
    ::fsync(out);
    ::close(in);
    ::close(out);
    return seconds(Clock::now() - start);
}

test::HttpReply upload(const test::ServerProcess& server, const std::string& token, const std::string& name,
                       std::uint64_t bytes) {
    test::HttpRequest request;
    request.method = "PUT";
    request.target = "/v1/files?name=" + test::percentEncode(name);
    request.headers = {{"Authorization", "Bearer " + token}, {"Content-Type", "application/octet-stream"}};
    // The body is handed over as a generator plus a length, so no buffer of the whole file is
    // built here. It is the same pattern writeSource puts on disk, which keeps the upload and the
    // floor comparable.
    request.source = fill;
    request.sourceBytes = bytes;
    return test::httpRequest(server.host(), server.port(), request);
}

// A download read straight off the socket into one reused buffer, checking bytes on the way:
// the test client keeps whole bodies, which would measure its own copying.
bool download(const test::ServerProcess& server, const std::string& target, std::uint64_t bytes) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(server.port());
    ::inet_pton(AF_INET, server.host().c_str(), &address.sin_addr);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        throw std::runtime_error("cannot connect for the download");
    }
    // Connection: close lets the receive loop run until the server ends the stream, so
    // Content-Length is not parsed. No Authorization header is sent: the target from the upload
    // reply has to be enough on its own.
    const std::string head =
        "GET " + target + " HTTP/1.1\r\nHost: " + server.address() + "\r\nConnection: close\r\n\r\n";
    if (::send(fd, head.data(), head.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(head.size())) {
        throw std::runtime_error("cannot send the download request");
    }
    std::vector<char> buffer(1 << 20);
    std::string header;
    bool inBody = false;
    bool same = true;
    std::uint64_t got = 0;
    for (;;) {
        const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (n <= 0) {
            break;
        }
        std::size_t at = 0;
        if (!inBody) {
            // The header may arrive in several pieces, so it is collected until the blank line
            // shows up; body bytes that came with the last piece land in it too.
            header.append(buffer.data(), static_cast<std::size_t>(n));
            const std::size_t end = header.find("\r\n\r\n");
            if (end == std::string::npos) {
                continue;
            }
            // Any status but 200 makes the whole result false, even if the body has the expected
            // length.
            same = header.rfind("HTTP/1.1 200", 0) == 0;
            inBody = true;
            // Finds where the body starts in this piece. With 200 header bytes received earlier, a
            // piece of 1000 and a header of 300 in total, header.size() is 1200, 900 of those are
            // body, and at becomes 100.
            at = static_cast<std::size_t>(n) - (header.size() - (end + 4));
        }
        // Checks one byte in 4099, which is 256 of them in a full 1 MiB piece, so checking costs
        // little next to the transfer. Body offset got belongs to buffer[at], so got may only
        // advance after this loop.
        for (std::size_t i = at; i < static_cast<std::size_t>(n); i += 4099) {
            same = same && buffer[i] == byteAt(got + (i - at));
        }
        got += static_cast<std::uint64_t>(n) - at;
    }
    ::close(fd);
    // The sampled bytes alone would miss a truncated body, so the length has to match as well.
    return same && got == bytes;
}

std::string downloadTarget(const test::HttpReply& reply) {
    const boost::json::object result = test::parseJson(reply.body).as_object();
    const std::string url = test::str(result.at("downloadUrl"));
    // Drops scheme and host, which download supplies itself, and keeps everything from the path
    // on, a query string included. A URL without /v1/files/ makes substr throw std::out_of_range.
    return url.substr(url.find("/v1/files/"));
}

} // namespace

int main(int argc, char** argv) {
    const std::uint64_t mib = argc > 1 ? std::stoull(argv[1]) : 100;
    const std::uint64_t bytes = mib << 20;
    try {
        test::ServerOptions options;
        // The 50 uploads at once all come from this one address.
        options.extraArgs = {"--max-object-bytes",          std::to_string(bytes + 1),
                             "--max-uploads-per-account",   "64",
                             "--max-transfers-per-address", "64",
                             "--max-account-bytes",         std::to_string(4 * bytes)};
        test::ServerProcess server(options);
        test::WsClient ws;
        ws.connect(server.host(), server.port());
        const test::Account account = ws.signUp(test::uniqueEmail("files"), "correct-horse-7");

        const std::filesystem::path source = server.dataDir().parent_path() / "bench-source.bin";
        writeSource(source, bytes);
        const double floor = copyAndSync(source, server.dataDir() / "bench-floor.bin");
        std::filesystem::remove(server.dataDir() / "bench-floor.bin");

        // The server's memory, sampled while the large transfers run.
        const double rssBefore = bench::statusMiB("VmRSS", std::to_string(server.pid()));
        std::atomic<bool> sampling{true};
        // Only the sampler writes this after initialisation, so its separate load and store cannot
        // lose an update.
        std::atomic<double> rssPeak{rssBefore};
        std::thread sampler([&] {
            while (sampling) {
                rssPeak = std::max(rssPeak.load(), bench::statusMiB("VmRSS", std::to_string(server.pid())));
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        });

        auto start = Clock::now();
        const test::HttpReply put = upload(server, account.token, "files/bench_large.bin", bytes);
        const double up = seconds(Clock::now() - start);
        if (put.status != 200) {
            throw std::runtime_error("the upload failed: " + std::to_string(put.status) + " " + put.body);
        }
        start = Clock::now();
        const std::string target = downloadTarget(put);
        // Restarted so that parsing the upload reply is not counted as download time.
        start = Clock::now();
        const bool same = download(server, target, bytes);
        const double down = seconds(Clock::now() - start);
        sampling = false;
        sampler.join();

        // Each rate is for the same number of MiB, so the ratio of speeds is the inverse ratio of
        // times: a floor of 1 s and an upload of 2 s give 0.50.
        const double rate = static_cast<double>(mib);
        std::printf("floor (copy into the data folder + fsync): %.0f MiB/s\n", rate / floor);
        std::printf("upload %llu MiB: %.0f MiB/s, %.2f of the floor (goal >= 0.5)\n",
                    static_cast<unsigned long long>(mib), rate / up, floor / up);
        std::printf("download: %.0f MiB/s, %.2f of the floor (goal >= 1), bytes %s\n", rate / down,
                    floor / down, same ? "equal" : "DIFFERENT");
        std::printf("server resident memory: %.1f MiB before, peak %.1f MiB, growth %.1f MiB (goal <= 32)\n",
                    rssBefore, rssPeak.load(), rssPeak.load() - rssBefore);

        // Many small uploads at once, each on its own connection.
        constexpr int kUploads = 50;
        // Sized before the threads start: each worker writes only its own element, so no lock is
        // needed, and the vectors must not grow meanwhile.
        std::vector<double> times(kUploads);
        std::vector<int> statuses(kUploads);
        std::vector<std::thread> workers;
        const auto all = Clock::now();
        for (int i = 0; i < kUploads; ++i) {
            // i is captured by value because the loop changes it; the rest is captured by
            // reference and stays alive until the joins below.
            workers.emplace_back([&, i] {
                const auto t0 = Clock::now();
                statuses[i] =
                    upload(server, account.token, "files/bench_small_" + std::to_string(i), 1 << 20).status;
                times[i] = seconds(Clock::now() - t0);
            });
        }
        for (std::thread& w : workers) {
            w.join();
        }
        // Counted after the joins, when the statuses are final; a refused upload shows up as a
        // lower count and does not fail the run.
        const int landed = static_cast<int>(std::count(statuses.begin(), statuses.end(), 200));
        std::printf("%d concurrent 1 MiB uploads: %d landed, slowest %.0f ms, all in %.0f ms\n", kUploads,
                    landed, *std::max_element(times.begin(), times.end()) * 1000,
                    seconds(Clock::now() - all) * 1000);
        std::filesystem::remove(source);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "file_store_bench: %s\n", e.what());
        return 1;
    }
    return 0;
}
