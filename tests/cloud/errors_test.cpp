/*
 * Pins the text that failures turn into, in the form "[tag/code] message". A table of raw failures
 * goes through authFailure(), which is expected to pick the code from several places and trim the
 * message; databaseFailure() is expected to keep both as they come, except for an empty code. The
 * last test builds a CloudException directly, to show that joining the parts changes none of them.
 */
#include "cloud/errors.h"

#include <gtest/gtest.h>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace lunvik::cloud {
namespace {

struct TextCase {
    const char* name;
    core::wire::Failure raw;
    // The whole expected text, with tag and code, not just the message.
    std::string text;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// TextCase. Without it a failing case would be printed as raw bytes.
void PrintTo(const TextCase& c, std::ostream* os) {
    *os << c.name;
}

class AuthFailureText : public ::testing::TestWithParam<TextCase> {};

TEST_P(AuthFailureText, ReadsCodeAndMessage) {
    const TextCase& c = GetParam();
    const CloudException e = authFailure(c.raw);
    EXPECT_EQ(e.text().toStdString(), c.text);
    EXPECT_EQ(e.tag().toStdString(), kAuthTag);
    // what() must give the same text in UTF-8, which the Turkish case below puts to the test.
    EXPECT_STREQ(e.what(), c.text.c_str());
}

// For the code, INVALID_LOGIN_CREDENTIALS wins even when BLOCKING_FUNCTION_ERROR_RESPONSE comes
// earlier in the message or stands in the details. With neither word, an upper-case ERROR_ is
// dropped wherever it stands, the rest is lower-cased and underscores become hyphens:
// USER_ERROR_DISABLED gives user-disabled. The message is what follows the last colon with a
// space, less a closing bracket at the end: "a: b: c ]" gives "c".
const std::vector<TextCase> kAuthCases = {
    {"wrong_password",
     {"ERROR_INVALID_CREDENTIAL", "The supplied auth credential is incorrect, malformed or has expired.",
      "INVALID_LOGIN_CREDENTIALS"},
     "[lunvik_auth/INVALID_LOGIN_CREDENTIALS] The supplied auth credential is incorrect, malformed or has "
     "expired."},
    {"word_in_message",
     {"ERROR_INTERNAL",
      "An internal error has occurred. [ BLOCKING_FUNCTION_ERROR_RESPONSE : Sign-ups are closed. ]",
      std::nullopt},
     "[lunvik_auth/BLOCKING_FUNCTION_ERROR_RESPONSE] Sign-ups are closed."},
    {"blocking_in_details",
     {"ERROR_INTERNAL", "Refused.", "BLOCKING_FUNCTION_ERROR_RESPONSE"},
     "[lunvik_auth/BLOCKING_FUNCTION_ERROR_RESPONSE] Refused."},
    {"both_words_invalid_first",
     {"ERROR_INTERNAL", "BLOCKING_FUNCTION_ERROR_RESPONSE and INVALID_LOGIN_CREDENTIALS", std::nullopt},
     "[lunvik_auth/INVALID_LOGIN_CREDENTIALS] BLOCKING_FUNCTION_ERROR_RESPONSE and "
     "INVALID_LOGIN_CREDENTIALS"},
    {"blocking_details_loses_to_invalid_message",
     {"ERROR_INTERNAL", "INVALID_LOGIN_CREDENTIALS", "BLOCKING_FUNCTION_ERROR_RESPONSE"},
     "[lunvik_auth/INVALID_LOGIN_CREDENTIALS] INVALID_LOGIN_CREDENTIALS"},
    {"details_of_other_kind_ignored",
     {"ERROR_WEAK_PASSWORD", "Too short.", "SOMETHING_ELSE"},
     "[lunvik_auth/weak-password] Too short."},
    {"email_in_use",
     {"ERROR_EMAIL_ALREADY_IN_USE", "The email address is already in use by another account.", std::nullopt},
     "[lunvik_auth/email-already-in-use] The email address is already in use by another account."},
    {"error_in_the_middle",
     {"USER_ERROR_DISABLED", "Gone.", std::nullopt},
     "[lunvik_auth/user-disabled] Gone."},
    {"lower_case_error_kept", {"error_x", "m", std::nullopt}, "[lunvik_auth/error-x] m"},
    {"server_code_passes",
     {"unavailable", "The connection to the server was lost.", std::nullopt},
     "[lunvik_auth/unavailable] The connection to the server was lost."},
    {"message_after_last_colon", {"ERROR_X", "a: b: c ]", std::nullopt}, "[lunvik_auth/x] c"},
    {"colon_without_space_kept", {"ERROR_X", "ratio 1:2", std::nullopt}, "[lunvik_auth/x] ratio 1:2"},
    {"bracket_only_at_end", {"ERROR_X", "[ inner ] text", std::nullopt}, "[lunvik_auth/x] [ inner ] text"},
    {"empty_message", {"ERROR_X", "", std::nullopt}, "[lunvik_auth/x] "},
    {"unicode_message", {"ERROR_X", "prefix: Şifre yanlış ]", std::nullopt}, "[lunvik_auth/x] Şifre yanlış"},
};

// The case name becomes part of the test name, so it must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Table, AuthFailureText, ::testing::ValuesIn(kAuthCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(DatabaseFailureText, KeepsTheServiceCodeAndMessage) {
    const CloudException e =
        databaseFailure({"permission-denied", "Missing or insufficient permissions.", std::nullopt});
    EXPECT_EQ(e.text().toStdString(),
              "[lunvik_database/permission-denied] Missing or insufficient permissions.");
    EXPECT_EQ(e.code().toStdString(), "permission-denied");
    EXPECT_EQ(e.tag().toStdString(), kDatabaseTag);
}

TEST(DatabaseFailureText, EmptyCodeReadsUnknown) {
    const CloudException e = databaseFailure({"", "Something failed.", std::nullopt});
    EXPECT_EQ(e.text().toStdString(), "[lunvik_database/unknown] Something failed.");
}

// The colon stays: cutting the message at it belongs to authFailure(), not to the constructor.
TEST(CloudExceptionText, IsBuiltFromItsParts) {
    const CloudException e(QStringLiteral("tag"), QStringLiteral("code"),
                           QStringLiteral("message: with colon"));
    EXPECT_EQ(e.text().toStdString(), "[tag/code] message: with colon");
}

} // namespace
} // namespace lunvik::cloud
