/*
 * Checks a byte budget shared between threads and the lease that takes from it and gives back on
 * its own. The budget is first driven directly, through immediate takes, timed waits and
 * shrinking. The lease's own count is then followed next to the budget's through moves and
 * destruction, and at the end eight threads compete for one budget.
 */
#include "platform/system/memory_budget.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <utility>
#include <vector>

namespace {

using platform::MemoryBudget;
using platform::MemoryLease;
using std::chrono::steady_clock;

TEST(MemoryBudgetTest, TryTakeLeavesWhatItIsAskedToKeepFree) {
    struct Case {
        std::size_t used;
        std::size_t bytes;
        std::size_t keepFree;
        bool taken;
    };
    // A take fits when used, asked and kept-free bytes together stay within 100: 40 + 60 passes,
    // 40 + 61 does not. Asking for nothing and keeping nothing free succeeds even at 150 used.
    const Case cases[] = {
        {0, 100, 0, true}, {0, 101, 0, false}, {40, 60, 0, true}, {40, 61, 0, false},
        {0, 80, 20, true}, {0, 81, 20, false}, {100, 0, 0, true}, {100, 0, 1, false},
        {150, 0, 0, true}, {150, 1, 0, false}, {0, 0, 100, true}, {0, 0, 101, false},
    };
    for (const auto& c : cases) {
        MemoryBudget budget(100);
        // Forcing ignores the capacity, which is how the 150 rows start above 100.
        budget.force(c.used);
        EXPECT_EQ(budget.tryTake(c.bytes, c.keepFree), c.taken)
            << c.used << " used, " << c.bytes << " asked, " << c.keepFree << " kept free";
        EXPECT_EQ(budget.used(), c.used + (c.taken ? c.bytes : 0));
    }
}

TEST(MemoryBudgetTest, TakeByWaitsForRoomOrGivesUp) {
    struct Case {
        const char* what;
        void (*makeRoom)(MemoryBudget&);
        std::size_t usedAfter;
    };
    const Case cases[] = {
        {"given back", [](MemoryBudget& b) { b.give(50); }, 100},
        {"capacity raised", [](MemoryBudget& b) { b.setCapacity(150); }, 150},
    };
    for (const auto& c : cases) {
        MemoryBudget budget(100);
        budget.force(100);
        // Written by the other thread and read only after the join, so it needs no lock.
        std::size_t usedBeforeRoom = 0;
        std::thread other([&] {
            // The pause gives the main thread time to start waiting before room appears.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            usedBeforeRoom = budget.used();
            c.makeRoom(budget);
        });
        // The minute only bounds a hang; the wait should end after about 50 ms, when room appears.
        EXPECT_TRUE(budget.takeBy(50, steady_clock::now() + std::chrono::minutes(1))) << c.what;
        other.join();
        EXPECT_EQ(usedBeforeRoom, 100U) << c.what;
        EXPECT_EQ(budget.used(), c.usedAfter) << c.what;
    }

    MemoryBudget budget(100);
    budget.force(100);
    EXPECT_FALSE(budget.takeBy(1, steady_clock::now() + std::chrono::milliseconds(20)));
    EXPECT_FALSE(budget.takeBy(1, steady_clock::now() - std::chrono::seconds(1)));
    budget.give(100);
    // Bytes that can never fit are refused without waiting for the deadline.
    EXPECT_FALSE(budget.takeBy(101, steady_clock::now() + std::chrono::hours(1)));
    // A deadline already past does not matter when the bytes fit at once.
    EXPECT_TRUE(budget.takeBy(100, steady_clock::now() - std::chrono::seconds(1)));
    EXPECT_EQ(budget.used(), 100U);
}

TEST(MemoryBudgetTest, ShrinkingKeepsWhatIsHeldAndGivingNeverUnderflows) {
    MemoryBudget budget(100);
    ASSERT_TRUE(budget.tryTake(80));
    budget.setCapacity(50);
    EXPECT_EQ(budget.used(), 80U);
    EXPECT_FALSE(budget.tryTake(0, 1));
    budget.give(40);
    // 40 bytes remain in use, so 10 more fill the reduced capacity of 50 exactly.
    EXPECT_TRUE(budget.tryTake(10));
    budget.give(1000);
    EXPECT_EQ(budget.used(), 0U);
}

TEST(MemoryLeaseTest, GivesBackWhatItHoldsWhenItDiesOrMoves) {
    MemoryBudget budget(100);
    {
        // The lease points to the budget, so the budget is declared outside this scope and
        // outlives it.
        MemoryLease lease(&budget);
        EXPECT_TRUE(lease.tryTake(30));
        EXPECT_FALSE(lease.tryTake(71));
        EXPECT_TRUE(lease.takeBy(20, steady_clock::now()));
        lease.force(100);
        EXPECT_EQ(lease.held(), 150U);
        EXPECT_EQ(budget.used(), 150U);
        // Never more than it holds, whatever it is asked to give.
        lease.give(140);
        // The first call leaves 10 of the 150 held, so this one returns just those 10.
        lease.give(1000);
        EXPECT_EQ(lease.held(), 0U);
        EXPECT_EQ(budget.used(), 0U);

        lease.force(10);
        MemoryLease moved(std::move(lease));
        EXPECT_EQ(moved.held(), 10U);
        EXPECT_EQ(lease.held(), 0U);  // NOLINT(bugprone-use-after-move): the moved-from state
        MemoryLease assigned(&budget);
        assigned.force(5);
        assigned = std::move(moved);  // gives back its own 5 first
        EXPECT_EQ(assigned.held(), 10U);
        EXPECT_EQ(budget.used(), 10U);
    }
    EXPECT_EQ(budget.used(), 0U);

    // Without a budget every take succeeds and nothing is counted.
    MemoryLease unlimited;
    EXPECT_TRUE(unlimited.tryTake(std::size_t(1) << 60U));
    EXPECT_TRUE(unlimited.takeBy(std::size_t(1) << 60U, steady_clock::now()));
    unlimited.force(10);
    EXPECT_EQ(unlimited.held(), 0U);
    EXPECT_EQ(unlimited.budget(), nullptr);
}

TEST(MemoryBudgetTest, ManyThreadsNeverTakeMoreThanThereIs) {
    constexpr std::size_t kCapacity = 1000;
    MemoryBudget budget(kCapacity);
    std::atomic<bool> over{false};
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            MemoryLease lease(&budget);
            for (unsigned i = 0; i < 2000; ++i) {
                // Sizes run from 1 to 300: thread 1 in round 2 asks for 1 + 85 = 86.
                const std::size_t bytes = 1 + (i * 37 + t * 11) % 300;
                const bool taken =
                    (i % 3 == 0)
                        ? lease.takeBy(bytes, steady_clock::now() + std::chrono::milliseconds(5))
                        : lease.tryTake(bytes);
                // No thread forces and the capacity is fixed, so a reading above it at any moment
                // means a take went too far.
                if (taken && budget.used() > kCapacity) over = true;
                // Bytes are held over two rounds, up to 600 for one lease, so the threads compete
                // for room. The last round is odd and leaves the lease empty.
                if (i % 2 == 1) lease.reset();
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_FALSE(over.load());
    EXPECT_EQ(budget.used(), 0U);
}

}  // namespace
