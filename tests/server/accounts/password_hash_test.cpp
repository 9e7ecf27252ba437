// Password hashes keep the stored form: what this server makes, libsodium's verifier accepts, and what
// libsodium made (the accounts of earlier versions) this server accepts; nothing else passes.
#include "server/accounts/password_hash.h"

#include <gtest/gtest.h>
#include <sodium.h>
#include <string>
#include <thread>

namespace lunvik::server {
namespace {

class PasswordHash : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_GE(sodium_init(), 0); }
};

TEST_F(PasswordHash, MadeHereAndMadeByLibsodiumCheckBothWays) {
    const std::string password = "doğru parola";
    const auto made = password_hash::make(password);
    ASSERT_TRUE(made.has_value());
    EXPECT_TRUE(made->starts_with("$argon2id$v=19$m=19456,t=2,p=1$")) << *made;
    EXPECT_EQ(crypto_pwhash_str_verify(made->c_str(), password.data(), password.size()), 0);
    EXPECT_EQ(crypto_pwhash_str_needs_rehash(made->c_str(), password_hash::kPasses,
                                             std::size_t{password_hash::kMemoryKiB} * 1024u),
              0);
    EXPECT_TRUE(password_hash::matches(*made, password));
    EXPECT_FALSE(password_hash::matches(*made, "doğru parolA"));
    EXPECT_NE(*password_hash::make(password), *made) << "each hash has a salt of its own";

    char theirs[crypto_pwhash_STRBYTES];
    ASSERT_EQ(crypto_pwhash_str_alg(theirs, password.data(), password.size(), 2, 19u << 20,
                                    crypto_pwhash_ALG_ARGON2ID13),
              0);
    EXPECT_TRUE(password_hash::matches(theirs, password));
    EXPECT_FALSE(password_hash::matches(theirs, ""));
    // Older, cheaper parameters still check (and are then hashed again by the accounts).
    ASSERT_EQ(crypto_pwhash_str_alg(theirs, password.data(), password.size(), 3, 8u << 20,
                                    crypto_pwhash_ALG_ARGON2I13),
              0);
    EXPECT_TRUE(password_hash::matches(theirs, password));

    // The memory a thread keeps serves its next hashes, and other threads have their own.
    std::thread other([&] { EXPECT_TRUE(password_hash::matches(*made, password)); });
    other.join();
    EXPECT_TRUE(password_hash::matches(*made, password));
}

TEST_F(PasswordHash, WhatDoesNotParseOrAsksTooMuchNeverMatches) {
    const std::string good = *password_hash::make("parola123");
    const std::string tail = good.substr(good.find("$", 30));
    for (const std::string& bad : {
             std::string(),
             std::string("parola123"),
             std::string("$argon2d$v=19$m=19456,t=2,p=1") + tail,
             std::string("$argon2id$v=19$m=19456,t=2") + tail,
             std::string("$argon2id$v=19$m=x,t=2,p=1") + tail,
             std::string("$argon2id$v=19$m=19456,t=2,p=1$") + "!!!$" + "!!!",
             std::string("$argon2id$v=19$m=19456,t=2,p=1$c2FsdA"),
             std::string("$argon2id$v=19$m=4194304,t=2,p=1") + tail, // 4 GiB of memory
             std::string("$argon2id$v=19$m=19456,t=1000,p=1") + tail,
             std::string("$argon2id$v=19$m=19456,t=2,p=4") + tail,
             good.substr(0, good.size() - 2),
         }) {
        EXPECT_FALSE(password_hash::matches(bad, "parola123")) << bad;
    }
}

} // namespace
} // namespace lunvik::server
