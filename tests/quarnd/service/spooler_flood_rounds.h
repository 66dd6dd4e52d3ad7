// One round of the TCP flood with the spooler procedures, and the prober
// that times NULL calls on new connections meanwhile: shared by the flood's
// bounded test and its soak program.
#pragma once

#include <atomic>
#include <thread>

#include "spooler_flood.h"

namespace spooler_flood {

struct RoundFigures {
    Tally tally;
    int held_after = 0;         // daemon connections 1 s after the client closed all
    std::string held_states;
};

// The address the prober connects from: its connections, open for as long
// as a NULL call takes on a loaded machine, are not the flood's.
inline in_addr_t prober_address()
{
    return htonl(0x7f000009); // 127.0.0.9
}

// Times a NULL call of version 2 on a new connection, again and again,
// until stopped.
class Prober {
public:
    explicit Prober(uint16_t port) : port_(port), thread_([this] { run(); }) {}
    ~Prober() { stop(); }
    void stop()
    {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
    }
    long worst_ms() const { return worst_; }
    uint64_t calls() const { return calls_; }
    uint64_t late() const { return late_; }          // over 100 ms
    uint64_t unanswered() const { return unanswered_; } // none within 2 s

private:
    void run()
    {
        uint32_t xid = 0x5e000000;
        while (!stop_) {
            const auto t0 = steady::now();
            bool answered = false;
            int fd = connect_to(port_, 0, prober_address());
            if (fd >= 0) {
                Bytes null_call = wire::build_call(++xid, kProg, 2, 0, {});
                Bytes out = framed(null_call);
                if (::send(fd, out.data(), out.size(), MSG_NOSIGNAL) == ssize_t(out.size())) {
                    Bytes in;
                    while (!answered && steady::now() - t0 < std::chrono::seconds(2)) {
                        pollfd p{fd, POLLIN, 0};
                        if (poll(&p, 1, 100) <= 0)
                            continue;
                        uint8_t b[512];
                        ssize_t n = ::recv(fd, b, sizeof b, 0);
                        if (n <= 0)
                            break;
                        in.insert(in.end(), b, b + n);
                        if (in.size() >= 4 && in.size() >= 4 + (be32(in, 0) & 0x7fffffffu))
                            answered = reply_fits(null_call, Bytes(in.begin() + 4, in.end()));
                    }
                }
                close(fd);
            }
            const long ms = long(std::chrono::duration_cast<std::chrono::milliseconds>(steady::now() - t0).count());
            ++calls_;
            if (!answered)
                ++unanswered_;
            else if (ms > 100)
                ++late_;
            worst_ = std::max(worst_.load(), answered ? ms : 2000L);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    uint16_t port_;
    std::atomic<bool> stop_{false};
    std::atomic<long> worst_{0};
    std::atomic<uint64_t> calls_{0}, late_{0}, unanswered_{0};
    std::thread thread_;
};

// NULL calls over UDP alongside the flood.
class UdpAlongside {
public:
    explicit UdpAlongside(uint16_t port) : udp_("127.0.0.1", port), thread_([this] { run(); }) {}
    ~UdpAlongside() { stop(); }
    void stop()
    {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
    }
    uint64_t calls() const { return calls_; }
    uint64_t unanswered() const { return unanswered_; }

private:
    void run()
    {
        while (!stop_) {
            auto r = udp_.call(kProg, 2, 0, {}, 2000);
            ++calls_;
            if (!r || !r->success())
                ++unanswered_;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    wire::Udp udp_;
    std::atomic<bool> stop_{false};
    std::atomic<uint64_t> calls_{0}, unanswered_{0};
    std::thread thread_;
};

// The size of a round.
struct RoundShape {
    int held = 200;          // connections held open through the round
    int cut = 20;            // closed in the middle of a record
    int carrying = 400;      // carrying records
    int wave = 40;           // of those, open at once
    int hung = 1;            // of those, calls whose command hangs
};

class Rounds {
public:
    Rounds(uint16_t port, pid_t daemon, uint32_t seed)
        : port_(port), daemon_(daemon), rng_(seed), gen_(mutation_bases(), kProg, seed)
    {
    }

    RoundFigures round(const RoundShape &shape)
    {
        RoundFigures f;
        ++round_;
        std::vector<int> held = hold(shape.held);
        cut_records(shape.cut, f.tally);
        std::vector<Conn> all;
        for (int at = 0; at < shape.carrying; at += shape.wave) {
            std::vector<Conn> wave;
            for (int i = at; i < std::min(shape.carrying, at + shape.wave); ++i)
                wave.push_back(carrying(i, i < shape.hung));
            drive(wave, f.tally, 15000);
        }
        for (size_t i = 0; i < held.size(); ++i) {
            if (i % 2)
                reset(held[i]);
            else
                close(held[i]);
        }
        std::this_thread::sleep_for(std::chrono::seconds(1));
        f.held_after = held_connections(daemon_, &f.held_states, prober_address());
        return f;
    }

private:
    static std::vector<flood::BaseCall> mutation_bases()
    {
        uint32_t xid = 0;
        std::vector<flood::BaseCall> out;
        for (Bytes &b : every_procedure(xid, "fast", "absent"))
            out.push_back({b, {}, 10});
        return out;
    }

    // Idle, holding half a record, or holding 1 to 3 bytes of a mark.
    std::vector<int> hold(int count)
    {
        std::vector<int> fds;
        for (int i = 0; i < count; ++i) {
            int fd = connect_to(port_);
            if (fd < 0)
                continue;
            Bytes rec = framed(wire::build_call(uint32_t(i), kProg, 2, 1, Writer().string("pc").string("x").bytes()));
            size_t part = i % 3 == 0 ? 0 : i % 3 == 1 ? rec.size() / 2 : 1 + rng_() % 3;
            if (part > 0 && ::send(fd, rec.data(), part, MSG_NOSIGNAL) < 0)
                std::perror("send");
            fds.push_back(fd);
        }
        return fds;
    }

    void cut_records(int count, Tally &t)
    {
        std::vector<Conn> conns;
        for (int i = 0; i < count; ++i) {
            Conn c;
            c.fd = connect_to(port_);
            if (c.fd < 0)
                continue;
            Bytes rec = framed(wire::build_call(uint32_t(i), kProg, 2, 1, Writer().string("pc").string("x").bytes()));
            c.out.assign(rec.begin(), rec.begin() + long(1 + rng_() % (rec.size() - 1)));
            c.ending = i % 2 ? Ending::reset_at_once : Ending::fin_at_once;
            conns.push_back(std::move(c));
        }
        drive(conns, t, 5000);
    }

    // Calls answered without any slow work: a read-to-end connection must
    // get their replies.
    static bool answered_at_once(const Bytes &call)
    {
        const uint32_t vers = be32(call, 16), proc = be32(call, 20);
        return proc == 0 || (vers == 2 && (proc == 1 || proc == 12));
    }

    Conn carrying(int i, bool hung)
    {
        Conn c;
        const unsigned kind = hung ? 100 : rng_() % 100;
        const bool big_reply = kind >= 90 && kind < 96;
        c.fd = connect_to(port_, big_reply ? 2048 : 0);
        if (c.fd < 0)
            return c;
        ++xid_;
        const std::string file = "r" + std::to_string(round_) + "c" + std::to_string(i);
        auto valid = [&](const std::string &printer) {
            auto calls = every_procedure(xid_, printer, file);
            Bytes pick = calls[rng_() % calls.size()];
            if (be32(pick, 20) == 3) // a print finds its file
                spool_file(file + (be32(pick, 16) == 1 ? ".1" : ".2"));
            return pick;
        };
        auto add = [&](const Bytes &call) {
            c.calls.push_back(call);
            Bytes f = framed(call);
            c.out.insert(c.out.end(), f.begin(), f.end());
        };
        if (hung) {
            // Its command never ends: closed while it runs.
            add(valid("hung"));
            c.ending = round_ % 2 ? Ending::fin_later : Ending::reset_later;
            c.linger_ms = 50;
        } else if (kind < 50) {
            add(valid("fast"));
            c.must_answer = answered_at_once(c.calls[0]) ? 1 : 0;
        } else if (kind < 70) {
            add(gen_.next());
        } else if (kind < 80) {
            // Closed while its command runs.
            add(valid("slow"));
            c.ending = kind % 4 == 0   ? Ending::fin_at_once
                       : kind % 4 == 1 ? Ending::reset_at_once
                       : kind % 4 == 2 ? Ending::fin_later
                                       : Ending::reset_later;
            c.linger_ms = 100;
        } else if (kind < 90) {
            // Pipelined behind a pending one, the connection kept open until
            // every reply has come.
            add(valid("slow"));
            for (int n = 0; n < 3; ++n) {
                Bytes null_call = wire::build_call(++xid_, kProg, 1 + uint32_t(n % 2), 0, {});
                add(null_call);
            }
            c.must_answer = 4;
            c.ending = Ending::read_replies;
        } else if (big_reply) {
            // Replies pile up unread until the reply being written waits for
            // room; then the client goes.
            Writer many;
            many.string("big");
            for (int n = 0; n < 300; ++n)
                many.boolean(true).i32(7).i32(n).string("");
            many.boolean(false);
            for (int n = 0; n < 200; ++n)
                add(call(++xid_, 2, 12, many));
            c.ending = kind % 2 ? Ending::reset_later : Ending::fin_later;
            c.linger_ms = 100;
        } else {
            // A spooler call shut down for writing at once.
            add(valid(kind % 2 ? "slow" : "fast"));
        }
        return c;
    }

    uint16_t port_;
    pid_t daemon_;
    std::mt19937 rng_;
    flood::Generator gen_;
    uint32_t xid_ = 0x20000000;
    int round_ = 0;
};

} // namespace spooler_flood
