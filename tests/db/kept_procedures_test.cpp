// The periodic job of versions and the trash runs once per interval across
// every instance sharing the catalogue: many claims at once, exactly one
// wins, and none until the interval has passed.
#include "database/pool.h"
#include "support/database.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace testing_support;

class KeptClaimTest : public DatabaseTest {};

TEST_F(KeptClaimTest, OneClaimPerIntervalAmongManyAtOnce) {
    std::string error;
    const std::unique_ptr<db::Pool> pool = db::initDb(config(), error, {8, 8});
    ASSERT_TRUE(pool) << error;
    const std::string job = "test-claim-" + std::to_string(::getpid());
    const auto claimAll = [&](std::int64_t seconds) {
        std::atomic<int> claimed{0};
        std::atomic<int> failed{0};
        std::vector<std::thread> instances;
        for (int i = 0; i < 8; ++i) {
            instances.emplace_back([&] {
                db::Cursor cur =
                    db::call(*pool, "call p_sys_claim(?, ?)", {std::string_view(job), seconds});
                std::int64_t won = 0;
                // A conflict between two claims is a claim lost, never two won.
                if (!cur.ok() || !cur.firstRow() || !cur.scan(won)) {
                    ++failed;
                } else if (won == 1) {
                    ++claimed;
                }
            });
        }
        for (auto& t : instances) t.join();
        EXPECT_EQ(failed, 0) << "a claim failed instead of losing";
        return claimed.load();
    };
    EXPECT_EQ(claimAll(3600), 1);
    EXPECT_EQ(claimAll(3600), 0);
    ASSERT_TRUE(runSql(testDatabase().dir,
                       "UPDATE maintenance_claims SET next_at = 0 WHERE name = '" + job + "'"));
    EXPECT_EQ(claimAll(3600), 1);
    runSql(testDatabase().dir, "DELETE FROM maintenance_claims WHERE name = '" + job + "'");
}

}  // namespace
