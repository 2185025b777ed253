#include "database/procedure_call.h"

#include "support/database.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

namespace {

using testing_support::DatabaseTest;

class ProcedureCallTest : public DatabaseTest {
protected:
    void SetUp() override {
        DatabaseTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        std::string error;
        pool_ = db::initDb(config(), error);
        ASSERT_NE(pool_, nullptr) << error;
    }

    std::unique_ptr<db::Pool> pool_;
};

std::size_t count(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// Each way a coded call ends, with and without an optional feature named:
// what the handler is told, and which status goes with it.
TEST_F(ProcedureCallTest, EachShortfallSaysItsOwnWords) {
    OptionalFeature feature("test feature off", "feature unavailable");
    const CallTexts plain{.failed = "failed", .noRow = "no row", .refused = "refused"};
    const CallTexts strict{.failed = "failed", .noRow = "no row", .unreadable = "unreadable"};
    const CallTexts optional{.failed = "failed", .noRow = "no row", .feature = &feature};
    const CallTexts quoting{.failed = "failed: ", .withError = true, .feature = &feature};
    struct Case {
        const char* name;
        const char* statement;
        const CallTexts* texts;
        bool answered;
        std::int64_t code;    // when answered
        const char* message;  // when not; compared as a prefix
        unsigned status;
    };
    const Case cases[] = {
        {"code", "call test_code('seven')", &plain, true, 7, "", 0},
        {"unreadable counts as refusal", "call test_code('text')", &plain, true, kUnreadable, "",
         0},
        {"unreadable told apart", "call test_code('text')", &strict, false, 0, "unreadable", 0},
        {"no row", "call test_code('no-row')", &optional, false, 0, "no row", 0},
        {"missing procedure, no feature", "call test_no_such_procedure()", &plain, false, 0,
         "failed", 0},
        {"missing procedure", "call test_no_such_procedure()", &optional, false, 0,
         "feature unavailable", kFeatureMissingStatus},
        {"missing table", "SELECT * FROM test_no_such_table", &optional, false, 0,
         "feature unavailable", kFeatureMissingStatus},
        // Any other error is the call's failure, not the feature's absence.
        {"other error", "call test_code()", &quoting, false, 0, "failed: Error 1318:", 0},
    };
    testing::internal::CaptureStderr();
    for (const Case& c : cases) {
        std::string message;
        unsigned status = 0;
        auto answer = callForCode(*pool_, c.statement, {}, *c.texts, {message, status});
        EXPECT_EQ(answer.has_value(), c.answered) << c.name << ": " << message;
        if (answer) {
            EXPECT_EQ(answer->code, c.code) << c.name;
        }
        EXPECT_EQ(message.rfind(c.message, 0), 0U) << c.name << ": " << message;
        EXPECT_EQ(status, c.status) << c.name;
    }
    // Told once for the two calls that found it missing.
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(count(err, "[varnelo] test feature off: Error 1305:"), 1U) << err;
    EXPECT_EQ(count(err, "test feature off"), 1U) << err;

    std::string message;
    EXPECT_FALSE(callForDone(*pool_, "call test_code('seven')", {}, plain, message).has_value());
    EXPECT_EQ(message, "refused");
}

// The status goes on the answer when the handler hands it over, and the
// lack is told again once the feature came back and went again.
TEST_F(ProcedureCallTest, AMissingFeatureSetsTheAnswersStatusAndIsToldPerLapse) {
    OptionalFeature feature("lapsing feature off", "gone");
    const CallTexts texts{.failed = "failed", .feature = &feature};
    testing::internal::CaptureStderr();
    for (int lapse = 0; lapse < 2; ++lapse) {
        for (int call = 0; call < 2; ++call) {
            platform::Response response;
            std::string message;
            EXPECT_FALSE(callProcedure(*pool_, "call test_no_such_procedure()", {}, texts,
                                       {message, response}));
            EXPECT_EQ(message, "gone");
            EXPECT_EQ(response.status(), kFeatureMissingStatus);
        }
        EXPECT_TRUE(feature.returned());
        EXPECT_FALSE(feature.returned());
    }
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(count(err, "lapsing feature off"), 2U) << err;

    // A call that failed otherwise leaves the answer's status alone.
    platform::Response response;
    std::string message;
    EXPECT_FALSE(callProcedure(*pool_, "call test_code()", {}, texts, {message, response}));
    EXPECT_EQ(message, "failed");
    EXPECT_FALSE(response.statusSet());
}

}  // namespace
