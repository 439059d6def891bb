// Random test inputs that replay. One seed per run, VELKA_TEST_SEED or else drawn; each
// test restarts the generator from the seed and its own name, so a test draws the same
// inputs whatever ran before it, and a failed test prints the seed that replays it.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>

#include "tests/common/bytes.h"

namespace velka_test {

class TestRandom : public testing::EmptyTestEventListener {
public:
    static TestRandom &get() {
        static TestRandom *instance = [] {
            auto *r = new TestRandom;
            testing::UnitTest::GetInstance()->listeners().Append(r);  // gtest owns it
            return r;
        }();
        return *instance;
    }

    Bytes bytes(size_t n) {
        Bytes b(n);
        for (auto &x : b) {
            x = (uint8_t)prng_();
        }
        return b;
    }

    void OnTestStart(const testing::TestInfo &info) override {
        prng_.seed(seed_ ^ name_hash(std::string(info.test_suite_name()) + "." + info.name()));
    }
    void OnTestEnd(const testing::TestInfo &info) override {
        if (info.result()->Failed()) {
            printf("random inputs of %s.%s: VELKA_TEST_SEED=%llu replays them\n",
                   info.test_suite_name(), info.name(), (unsigned long long)seed_);
        }
    }

private:
    TestRandom() : seed_(initial_seed()) {
        prng_.seed(seed_);
    }
    static uint64_t initial_seed() {
        if (const char *s = getenv("VELKA_TEST_SEED")) {
            return strtoull(s, nullptr, 0);
        }
        std::random_device device;
        return ((uint64_t)device() << 32) | device();
    }
    // FNV-1a: the same value on every build, unlike std::hash.
    static uint64_t name_hash(const std::string &name) {
        uint64_t h = 0xcbf29ce484222325ull;
        for (unsigned char c : name) {
            h = (h ^ c) * 0x100000001b3ull;
        }
        return h;
    }

    uint64_t seed_;
    std::mt19937_64 prng_;
};

// Registered before the first test starts, so that its first test is seeded too.
inline const bool kTestRandomRegistered = (TestRandom::get(), true);

inline Bytes random_bytes(size_t n) {
    return TestRandom::get().bytes(n);
}

}  // namespace velka_test
