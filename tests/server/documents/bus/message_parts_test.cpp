// A bus message past the server's payload limit, in parts and together again: whatever the order,
// with every part twice (the stream's copy and the live one), and within the receiver's bound.
#include "server/documents/bus/message_parts.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <random>

namespace lunvik::server {
namespace {

std::string bytes(std::size_t n, unsigned seed) {
    std::mt19937 random(seed);
    std::string out(n, '\0');
    for (char& c : out) {
        c = static_cast<char>(random());
    }
    return out;
}

TEST(MessageParts, AMessageComesBackWholeFromItsPartsInAnyOrderAndTwice) {
    struct Case {
        std::size_t size;
        std::size_t maxBytes;
    };
    for (const Case c : {Case{0, 100}, Case{1, 100}, Case{5000, 100}, Case{3 << 20, 1 << 20},
                         Case{(1 << 20) - 512, 1 << 20}}) {
        SCOPED_TRACE(std::to_string(c.size) + " bytes in parts of " + std::to_string(c.maxBytes));
        const std::string message = bytes(c.size, static_cast<unsigned>(c.size));
        std::vector<std::string> parts = splitMessage(42, message, c.maxBytes);
        for (const std::string& part : parts) {
            EXPECT_LE(part.size(), c.maxBytes);
            EXPECT_TRUE(isPart(part));
        }
        // Both copies of every part, shuffled.
        std::vector<std::string> arriving = parts;
        arriving.insert(arriving.end(), parts.begin(), parts.end());
        std::shuffle(arriving.begin(), arriving.end(), std::mt19937(7));
        PartAssembler assembler(64u << 20, 8);
        int wholes = 0;
        for (const std::string& part : arriving) {
            PartAssembler::Taken taken = assembler.take(part);
            ASSERT_NE(taken.outcome, PartAssembler::Outcome::Malformed);
            if (taken.outcome == PartAssembler::Outcome::Whole) {
                ++wholes;
                EXPECT_TRUE(taken.message == message) << "the bytes differ";
            }
        }
        EXPECT_EQ(wholes, 1) << "once, though every part came twice";
        EXPECT_EQ(assembler.heldBytes(), 0u);
    }
}

TEST(MessageParts, WhatIsNoPartOfOursIsRefused) {
    PartAssembler assembler(1 << 20, 8);
    const std::vector<std::string> bad = {"",
                                          "P\n",
                                          "P\n1\n",
                                          "P\n1\n0\n",
                                          "P\n1\n0\n0\n",
                                          "P\n1\n2\n2\nx",
                                          "P\n1\n0\n9999999\nx",
                                          "P\nx\n0\n1\n",
                                          "123\nabc"};
    for (const std::string& part : bad) {
        EXPECT_EQ(assembler.take(part).outcome, PartAssembler::Outcome::Malformed) << part;
    }
    // A part that names another count than its message's first part did.
    ASSERT_EQ(assembler.take("P\n5\n0\n2\nab").outcome, PartAssembler::Outcome::Waiting);
    EXPECT_EQ(assembler.take("P\n5\n1\n3\ncd").outcome, PartAssembler::Outcome::Malformed);
    EXPECT_EQ(assembler.take("P\n5\n1\n2\ncd").message, "abcd");
}

TEST(MessageParts, AReceiverHoldsNoMoreThanItsBoundAndTheOldestUnfinishedGoesFirst) {
    PartAssembler assembler(/*maxHeldBytes=*/1000, /*maxHeld=*/3);
    const std::string big = bytes(3000, 1);
    const auto parts = splitMessage(1, big, 400);
    // Messages 1 to 5 each send their first part only: the oldest go as later ones come.
    for (std::uint64_t id = 1; id <= 5; ++id) {
        ASSERT_EQ(assembler.take(splitMessage(id, big, 400)[0]).outcome, PartAssembler::Outcome::Waiting);
        EXPECT_LE(assembler.heldBytes(), 1000u);
    }
    // Message 1 was dropped: its later parts start again and never finish within the bound.
    for (std::size_t i = 1; i < parts.size(); ++i) {
        EXPECT_NE(assembler.take(parts[i]).outcome, PartAssembler::Outcome::Whole);
        EXPECT_LE(assembler.heldBytes(), 1000u);
    }
    // A message that fits the bound still comes through.
    const std::string small = bytes(600, 2);
    PartAssembler::Taken last;
    for (const std::string& part : splitMessage(9, small, 400)) {
        last = assembler.take(part);
    }
    EXPECT_EQ(last.outcome, PartAssembler::Outcome::Whole);
    EXPECT_TRUE(last.message == small);
}

} // namespace
} // namespace lunvik::server
