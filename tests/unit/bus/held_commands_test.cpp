// Settings commands held for the line, on a clock the test moves: the window's policy
// (one held, a newer one replaces it, given up after its limit) and the scheduler's
// (every command in turn, no limit).
#include "bus/HeldCommands.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kinetra {
namespace {

using namespace std::chrono_literals;
using Held = HeldCommands<std::string>;
using Strings = std::vector<std::string>;

const Held::Time t0 = Held::Time{} + 1000s;
const HeldCommandPolicy kOneReplacedWithLimit{true, 2000ms};
const HeldCommandPolicy kInTurnNoLimit{false, {}};

TEST(HeldCommands, WhatTheLineGetsAndWhatIsGivenUp) {
    struct Case {
        const char* name;
        HeldCommandPolicy policy;
        Strings replaced; // by holding "a" at t0, "b" at +500 ms and "c" at +1500 ms
        Strings written;  // taken when the line is free at +1600 ms
    };
    const std::vector<Case> cases = {
        {"one held: the newest replaces the older ones", kOneReplacedWithLimit, {"a", "b"}, {"c"}},
        {"in turn: each is written, oldest first", kInTurnNoLimit, {}, {"a", "b", "c"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Held held(c.policy);
        Strings replaced;
        for (auto [command, at] : {std::pair{"a", 0ms}, {"b", 500ms}, {"c", 1500ms}})
            for (std::string& r : held.hold(command, t0 + at))
                replaced.push_back(r);
        EXPECT_EQ(replaced, c.replaced);
        EXPECT_TRUE(held.expire(t0 + 1600ms).empty());
        Strings written;
        while (auto next = held.take())
            written.push_back(*next);
        EXPECT_EQ(written, c.written);
        EXPECT_TRUE(held.empty());
        EXPECT_EQ(held.nextExpiry(), Held::Time::max());
    }
}

TEST(HeldCommands, LimitCountsFromTheNewestHeld) {
    Held held(kOneReplacedWithLimit);
    held.hold("a", t0);
    EXPECT_EQ(held.nextExpiry(), t0 + 2000ms);
    held.hold("b", t0 + 1500ms); // replaces a: its own 2000 ms
    EXPECT_EQ(held.nextExpiry(), t0 + 3500ms);
    EXPECT_TRUE(held.expire(t0 + 3499ms).empty()) << "not before its time";
    EXPECT_EQ(held.size(), 1u);
    EXPECT_EQ(held.expire(t0 + 3500ms), Strings{"b"});
    EXPECT_TRUE(held.empty());
    EXPECT_FALSE(held.take());
}

TEST(HeldCommands, WithoutALimitOnlyDroppingGivesUp) {
    Held held(kInTurnNoLimit);
    for (const char* c : {"s1:rate", "s2:rate", "s1:baud"})
        held.hold(c, t0);
    EXPECT_EQ(held.nextExpiry(), Held::Time::max());
    EXPECT_TRUE(held.expire(t0 + 24h).empty());
    held.dropIf([](const std::string& c) { return c.rfind("s1:", 0) == 0; }); // s1 was removed
    EXPECT_EQ(held.dropAll(), Strings{"s2:rate"});                            // the port was lost
    EXPECT_TRUE(held.empty());
}

} // namespace
} // namespace kinetra
