// Drives a Cartridge directly with hand-built request bytes and collects what
// it sends back, with the time each chunk leaves the card.
#pragma once

#include <cmath>
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "sim/cartridge.h"

namespace vkm::sim::test {

using Bytes = std::vector<uint8_t>;

struct Chunk {
    Bytes bytes;
    uint64_t atMs;
};

// Frame of generations I and II: header 0x80 | n, payload, additive checksum.
inline Bytes Framed(Bytes payload, uint8_t headerBit = 0x80) {
    Bytes f;
    f.reserve(payload.size() + 2);
    f.push_back(static_cast<uint8_t>(headerBit | payload.size()));
    for (uint8_t b : payload) f.push_back(b);
    uint8_t s = 0;
    for (uint8_t b : f) s = static_cast<uint8_t>(s + b);
    f.push_back(s);
    return f;
}

inline Bytes Pattern(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    Bytes b(n);
    for (auto& x : b) x = static_cast<uint8_t>(rng());
    return b;
}

inline std::pair<uint8_t, uint8_t> SumXor(const Bytes& b) {
    uint8_t s = 0, x = 0;
    for (uint8_t v : b) {
        s = static_cast<uint8_t>(s + v);
        x ^= v;
    }
    return {s, x};
}

class CardBench {
public:
    explicit CardBench(CartridgeConfig cfg) : card(Cartridge::Create(cfg)) {
        card->setReplySink([this](Bytes c, double d) {
            out.push_back({std::move(c), now + static_cast<uint64_t>(std::ceil(d))});
        });
    }
    explicit CardBench(const std::string& model) : CardBench(Config(model)) {}

    static CartridgeConfig Config(const std::string& model) {
        CartridgeConfig c;
        c.model = model;
        c.timing.chipEraseMs = 5000;
        c.timing.sectorEraseMs = 100;
        c.timing.selfTestMs = 1000;
        return c;
    }

    // Sends one transfer and lets the card's pause/time-out decisions run;
    // returns everything sent back (concatenated) and moves the clock past
    // the last reply.
    Bytes send(const Bytes& req) {
        out.clear();
        card->receive(req.data(), req.size(), now);
        settle();
        Bytes all;
        for (auto& c : out) {
            all.insert(all.end(), c.bytes.begin(), c.bytes.end());
            if (c.atMs > now) now = c.atMs;
        }
        return all;
    }
    // Sends without settling time: nothing moves the clock.
    void sendRaw(const Bytes& req) { card->receive(req.data(), req.size(), now); }
    void settle() {
        while (auto w = card->wakeAtMs()) {
            if (*w > now) now = *w;
            card->wake(now);
        }
    }

    // Generation I/II helpers.
    Bytes reg(uint8_t r, uint8_t v) { return send(Framed({r, v})); }
    void selectI(uint8_t s) {
        reg(0x01, s);
        reg(0x02, 0x00);
    }
    // Writes a 16-packet sector after a III-V/VI style command; returns the
    // acknowledgements (one "Z" per packet expected).
    Bytes packets(const Bytes& data) {
        Bytes acks;
        for (size_t k = 0; k < 16; ++k) {
            Bytes p(data.begin() + static_cast<long>(k * 4096), data.begin() + static_cast<long>((k + 1) * 4096));
            Bytes r = send(p);
            acks.insert(acks.end(), r.begin(), r.end());
        }
        return acks;
    }

    std::unique_ptr<Cartridge> card;
    std::vector<Chunk> out;
    uint64_t now = 1000;
};

}  // namespace vkm::sim::test
