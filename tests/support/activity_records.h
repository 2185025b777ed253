// The activity log's records as the API tests read them from the database,
// once the service has written what it queued.
#pragma once

#include "support/api.h"

#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace testing_support {

// The newest record's id, once the records the service queued so far are
// written (it writes every 200 ms).
inline std::string lastActivityId() {
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    return sqlValue("SELECT COALESCE(MAX(id), 0) FROM activity");
}

// The records written after `since` by `accounts` (the test's own), as
// "account|client|action|file id|file name|outcome|detail" lines. Waits for
// at least one (the service writes its own records a moment later), then one
// writing period more, so a second record would show too.
inline std::vector<std::string> recordsSince(const std::string& since,
                                             const std::string& accounts) {
    const std::string query =
        "SELECT CONCAT_WS('|', account, client, action, COALESCE(file_id, ''), file_name, "
        "outcome, detail) FROM activity WHERE id > " +
        since + " AND account IN (" + accounts + ") ORDER BY id";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    std::string out = sqlValue(query);
    while (out.empty() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        out = sqlValue(query);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    out = sqlValue(query);
    std::vector<std::string> lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

}  // namespace testing_support
