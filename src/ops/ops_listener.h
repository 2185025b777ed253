#pragma once

#include "database/pool.h"
#include "platform/server/http_connection.h"
#include "platform/server/http_server.h"
#include "platform/system/metrics.h"

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// The operations listener, apart from the public routes: /healthz (the
// process answers), /readyz (the catalogue database answers within a second
// and the service is not stopping) and /metrics (Prometheus text format).
class Operations {
public:
    explicit Operations(db::Pool& pool) : pool_(pool) {}
    // The public server whose connections are reported; set before serving.
    void watch(const platform::HttpServer& server) { server_ = &server; }
    // Appends the metrics of a feature above this layer to every /metrics
    // answer; set before serving.
    void addMetrics(std::function<void(std::string&)> render) {
        extra_.push_back(std::move(render));
    }

    // Wraps the public dispatch so that every request is counted and timed.
    platform::Dispatch counted(platform::Dispatch dispatch);
    // Answers the operations routes.
    platform::Dispatch dispatch();

private:
    bool databaseAnswers();
    std::string metricsText() const;

    db::Pool& pool_;
    const platform::HttpServer* server_ = nullptr;
    platform::RequestMetrics requests_;
    std::vector<std::function<void(std::string&)>> extra_;
    // A probe that outlived its second keeps running; the next ones answer
    // "not ready" until it ends instead of piling up threads.
    std::shared_ptr<std::atomic<bool>> probing_ = std::make_shared<std::atomic<bool>>(false);
};
