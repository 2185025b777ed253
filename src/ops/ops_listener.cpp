/*
 * Serves the operations endpoints for liveness, readiness and metrics, and wraps another dispatch
 * so that its requests are counted. The wrapper feeds `requests_`, which metricsText later renders
 * together with figures from the server, the database pool, uploads and the storage scrub.
 * Readiness asks the database from a separate thread and waits for a limited time, so a hanging
 * query does not hold the answer. Until `server_` is set, readiness is refused and the metrics
 * hold the request figures alone.
 */
#include "ops/ops_listener.h"

#include "database/procedure_call.h"
#include "storage/storage_scrub.h"
#include "uploads/upload_refusals.h"

#include <chrono>
#include <future>
#include <thread>

// Wraps `dispatch` without changing what it does: started() comes before the call and one
// finished() after it, with route, method, status and the time taken. The route is read after the
// call, so a value set by `dispatch` is the one counted.
platform::Dispatch Operations::counted(platform::Dispatch dispatch) {
    return [this, dispatch = std::move(dispatch)](platform::Request& request,
                                                  platform::Response& response) {
        const auto start = std::chrono::steady_clock::now();
        requests_.started();
        try {
            dispatch(request, response);
        } catch (...) {
            // An exception leaves no status to rely on, so the request is counted as 500. It is
            // then thrown on, and the caller still has to handle it.
            requests_.finished(request.route, request.method, 500,
                               std::chrono::steady_clock::now() - start);
            throw;
        }
        requests_.finished(request.route, request.method, response.status(),
                           std::chrono::steady_clock::now() - start);
    };
}

// True only when "SELECT 1" gives a row within a second. The flag in `probing_` allows one probe
// at a time: while an earlier one is still stuck, further calls return false at once instead of
// adding another thread and another database call.
bool Operations::databaseAnswers() {
    if (probing_->exchange(true)) return false;
    auto answered = std::make_shared<std::promise<bool>>();
    auto result = answered->get_future();
    try {
        // The thread is detached and may outlive this call when the wait runs out. The promise and
        // the flag are therefore captured as shared pointers, not reached through `this`, so that
        // both still exist when the query ends at last.
        std::thread([pool = &pool_, answered, probing = probing_] {
            bool ok = false;
            try {
                std::string failed;
                ok = callFirstRow(*pool, db::Retry::OnLostConnection, "SELECT 1", {}, CallTexts{},
                                  failed)
                         .has_value();
            } catch (...) {
                // An exception leaving a thread's function would end the process, so it becomes a
                // plain false.
                ok = false;
            }
            // Reached after an answer, a failure and an exception alike. The flag is cleared by
            // the thread and not by the waiting caller, so it stays set for as long as a slow
            // query runs.
            answered->set_value(ok);
            *probing = false;
        }).detach();
    } catch (...) {
        *probing_ = false;
        // No thread was started, so nothing else would clear the flag, and later probes would be
        // turned away.
        return false;
    }
    // get() runs only when the result is ready; called after a timeout it would block until the
    // query ended. Dropping the future does not wait either, since it comes from a promise and not
    // from std::async.
    return result.wait_for(std::chrono::seconds(1)) == std::future_status::ready && result.get();
}

// Builds the whole text anew for each call. The lines follow the order of the code, beginning with
// the request figures.
std::string Operations::metricsText() const {
    std::string out;
    requests_.render(out);
    // Everything below may use `server_` without asking again, including the stopping gauge near
    // the end. Lines added after this point are missing as long as no server is set.
    if (server_ == nullptr) return out;
    platform::appendMetric(out, "varnelo_connections_open", "gauge",
                           "Client connections open on the public listener.",
                           static_cast<double>(server_->openConnections()));
    platform::appendMetric(out, "varnelo_connections_idle", "gauge",
                           "Open client connections waiting for their next request.",
                           static_cast<double>(server_->parkedConnections()));
    // One call supplies all the pool figures below, instead of asking the pool again for each
    // line.
    const db::PoolStats pool = pool_.stats();
    platform::appendMetric(out, "varnelo_db_connections_open", "gauge",
                           "Database connections in use, idle or being opened.",
                           static_cast<double>(pool.open));
    platform::appendMetric(out, "varnelo_db_connections_idle", "gauge",
                           "Database connections waiting for reuse.",
                           static_cast<double>(pool.idle));
    platform::appendMetric(out, "varnelo_db_calls_waiting", "gauge",
                           "Calls waiting for a database connection.",
                           static_cast<double>(pool.waiting));
    platform::appendMetric(out, "varnelo_db_connections_busy", "gauge",
                           "Database connections lent to a call.", static_cast<double>(pool.busy));
    platform::appendMetric(out, "varnelo_db_waits_total", "counter",
                           "Calls that had to wait for a database connection.",
                           static_cast<double>(pool.waits));
    platform::appendMetric(out, "varnelo_db_connections_opened_total", "counter",
                           "Database connections opened.", static_cast<double>(pool.opened));
    platform::appendMetric(out, "varnelo_db_retries_total", "counter",
                           "Database calls tried a second time on a new connection: reads whose "
                           "connection was lost or refused, and calls whose idle connection "
                           "proved dead before the statement was sent.",
                           static_cast<double>(pool.retries));
    pool_.callLatency().render(
        out, "varnelo_db_call_duration_seconds",
        "Time a database call held its connection, from its start to its answer read, by "
        "procedure.",
        "procedure");
    const platform::TransferCounters& transfer = server_->transferred();
    platform::appendMetric(out, "varnelo_http_received_bytes_total", "counter",
                           "Request body bytes received (uploads).",
                           static_cast<double>(transfer.received.load()));
    platform::appendMetric(out, "varnelo_http_sent_bytes_total", "counter",
                           "Answer body bytes sent (downloads).",
                           static_cast<double>(transfer.sent.load()));
    renderUploadRefusals(out);
    platform::appendMetric(out, "varnelo_storage_scrub_checked_bytes_total", "counter",
                           "Bytes of stored files this instance's scrub read and checked.",
                           static_cast<double>(scrubCheckedBytes()));
    // The catalogue's view, the same on every instance; absent without the
    // scrub's database objects.
    if (const StorageHealth health = storageHealth(pool_); health.known) {
        // Left out altogether when the state is not known, so that a reading of 0 means no damaged
        // files rather than no information.
        platform::appendMetric(out, "varnelo_storage_damaged_files", "gauge",
                               "Stored files found not to match their recorded digest and not "
                               "yet restored, re-uploaded or accepted.",
                               static_cast<double>(health.damagedFiles));
        platform::appendMetric(out, "varnelo_storage_scrub_last_pass_completed_timestamp_seconds",
                               "gauge",
                               "When the last pass of the storage scrub over every entry "
                               "completed (any instance), in Unix seconds; 0: never.",
                               static_cast<double>(health.lastPassCompleted));
    }
    // Renderers registered from elsewhere append to the same text, so each must add complete lines
    // of its own.
    for (const auto& render : extra_) render(out);
    platform::appendMetric(out, "varnelo_stopping", "gauge",
                           "1 while the service is stopping, else 0.", server_->stopping() ? 1 : 0);
    platform::renderProcessMetrics(out);
    return out;
}

// The returned function keeps `this`, so the Operations object must outlive it. Each branch only
// fills in the response.
platform::Dispatch Operations::dispatch() {
    return [this](platform::Request& request, platform::Response& response) {
        constexpr const char* kText = "text/plain; charset=utf-8";
        // The method is tested before the path, so a POST to an unknown path gets 405 and not 404.
        if (request.method != "GET" && request.method != "HEAD") {
            response.text(405, kText, "method not allowed\n");
            response.headers.set(boost::beast::http::field::allow, "GET, HEAD");
        } else if (request.path == "/healthz") {
            // Asks neither the server nor the database: it shows that the process answers, even
            // while /readyz gives 503.
            response.text(200, kText, "ok\n");
        } else if (request.path == "/readyz") {
            // Tested first, so that a stopping service refuses without starting a database probe.
            if (server_ == nullptr || server_->stopping()) {
                response.text(503, kText, "stopping\n");
            } else if (!databaseAnswers()) {
                response.text(503, kText, "database not answering\n");
            } else {
                response.text(200, kText, "ready\n");
            }
        } else if (request.path == "/metrics") {
            // The version in the content type is that of the Prometheus text format, not of this
            // service.
            response.text(200, "text/plain; version=0.0.4; charset=utf-8", metricsText());
        } else {
            response.text(404, kText, "not found\n");
        }
        // The one commit for all branches; a new branch must fall through to here and not return
        // early.
        response.commit();
    };
}
