// What the uploads row's copies cost a commit without the server in the way: two PostgreSQL sessions
// of the bench itself (as the two threads that copy finished uploads) write 64 MiB large objects, each
// replacing its last, as fast as PostgreSQL takes them or at the server's default --file-copy-rate,
// while the bystander commits on instance A. The server does nothing for them: whatever the
// bystander's commits wait for here is PostgreSQL's one write-ahead log and the disk under it.
// Reference rows, run only when named.
#include "abuse/attacks.h"
#include "abuse/cluster.h"
#include "abuse/text.h"
#include "bench_util.h"

#include <libpq-fe.h>
#include <libpq/libpq-fs.h>
#include <map>
#include <memory>
#include <optional>
#include <thread>

namespace lunvik::bench::abuse {
namespace {

constexpr std::size_t kObjectBytes = 64u << 20;
constexpr std::size_t kWriteBytes = 1u << 20; // as the copy of an upload writes
constexpr int kWriters = 2;                   // the server's default copy threads
constexpr double kServerCopyRate = 32u << 20; // the server's default --file-copy-rate, in bytes a second

struct Session {
    explicit Session(const std::string& conninfo) : c(PQconnectdb(conninfo.c_str())) {
        if (PQstatus(c) != CONNECTION_OK) {
            throw std::runtime_error(std::string("no PostgreSQL session: ") + PQerrorMessage(c));
        }
    }
    ~Session() { PQfinish(c); }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
    void exec(const char* sql) {
        PGresult* r = PQexec(c, sql);
        const bool ok = PQresultStatus(r) == PGRES_COMMAND_OK || PQresultStatus(r) == PGRES_TUPLES_OK;
        PQclear(r);
        if (!ok) {
            throw std::runtime_error(std::string(sql) + ": " + PQerrorMessage(c));
        }
    }
    PGconn* c;
};

class PostgresLargeObjects : public Attack {
public:
    // `paced`: together at the server's copy rate, else as fast as they go.
    explicit PostgresLargeObjects(bool paced) : _paced(paced) {}
    std::string name() const override {
        return _paced ? "postgres-large-objects-32" : "postgres-large-objects";
    }
    std::string what() const override {
        return std::string("reference: two PostgreSQL sessions of the bench write 64 MiB large objects ") +
               (_paced ? "at 32 MiB/s together" : "as fast as they go") +
               " for 12 s, the server untouched, while the bystander commits on A";
    }
    bool clustered() const override { return true; }
    bool reference() const override { return true; }
    std::size_t bystanderInstance() const override { return 0; }
    Outcome run(Arena& arena) override {
        const auto end = Clock::now() + arena.span(12);
        const std::string conninfo = arena.cluster->postgresUrl();
        std::vector<std::size_t> objects(kWriters, 0);
        std::vector<std::string> failures(kWriters);
        std::vector<std::thread> writers;
        const auto began = Clock::now();
        // Each writer's share of the rate: one write of 1 MiB every this long.
        const auto period = std::chrono::duration_cast<Clock::duration>(
            std::chrono::duration<double>(kWriters * kWriteBytes / kServerCopyRate));
        for (int w = 0; w < kWriters; ++w) {
            writers.emplace_back([&, w] {
                try {
                    write(conninfo, end, _paced ? std::optional(period) : std::nullopt, objects[w]);
                } catch (const std::exception& e) {
                    failures[w] = e.what();
                }
            });
        }
        for (auto& t : writers) {
            t.join();
        }
        const double seconds = msSince(began) / 1000;
        std::size_t written = 0;
        std::map<std::string, int> failed;
        for (int w = 0; w < kWriters; ++w) {
            written += objects[w];
            if (!failures[w].empty()) {
                ++failed[failures[w].substr(0, 80)];
            }
        }
        Outcome out;
        out.seen = failed.empty() ? "accepted" : tallyText(failed);
        out.detail = std::to_string(written) + " objects of 64 MiB written by PostgreSQL sessions in " +
                     fixed(seconds, 1) + " s (" + fixed(written * 64.0 / seconds, 0) + " MiB/s)";
        return out;
    }

private:
    bool _paced;
    // Objects of 64 MiB, one transaction each, each replacing the last, until `end`; a write of 1 MiB
    // every `period` when given.
    static void write(const std::string& conninfo, Clock::time_point end,
                      std::optional<Clock::duration> period, std::size_t& done) {
        Session s(conninfo);
        std::string bytes(kWriteBytes, '\0');
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            bytes[i] = static_cast<char>((i * 2654435761u) >> 13); // no page of it compresses
        }
        Oid last = InvalidOid;
        auto due = Clock::now();
        while (Clock::now() < end) {
            s.exec("BEGIN");
            const Oid oid = lo_creat(s.c, INV_READ | INV_WRITE);
            const int fd = lo_open(s.c, oid, INV_WRITE);
            if (oid == InvalidOid || fd < 0) {
                throw std::runtime_error(std::string("lo_open: ") + PQerrorMessage(s.c));
            }
            for (std::size_t sent = 0; sent < kObjectBytes; sent += bytes.size()) {
                if (period) {
                    std::this_thread::sleep_until(due);
                    due = std::max(due + *period, Clock::now() - *period);
                }
                bytes[0] = static_cast<char>(sent >> 20); // each piece its own
                if (lo_write(s.c, fd, bytes.data(), bytes.size()) != static_cast<int>(bytes.size())) {
                    throw std::runtime_error(std::string("lo_write: ") + PQerrorMessage(s.c));
                }
            }
            (void)lo_close(s.c, fd);
            if (last != InvalidOid) {
                (void)lo_unlink(s.c, last);
            }
            s.exec("COMMIT");
            last = oid;
            ++done;
        }
    }
};

} // namespace

std::unique_ptr<Attack> postgresLargeObjects(bool paced) {
    return std::make_unique<PostgresLargeObjects>(paced);
}

} // namespace lunvik::bench::abuse
