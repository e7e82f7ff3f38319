/*
 * Sends one signed AWS call with retries, turns failed replies into error details, and learns how
 * far the local clock is from the service's. resolve() works out the region, endpoint, attempt
 * limit and credentials provider on the first call only and caches them under the mutex. send()
 * then runs the attempt loop. Each attempt builds a fresh request, fetches credentials, gives
 * their secrets to the scrubber, signs with the clock offset applied and sends the request. It
 * classifies the outcome as a transport failure, an HTTP error or a rejection by a check, then
 * either returns, throws or waits with jittered backoff and tries again. The helpers in
 * aws_service_call_detail parse headers and error codes for send() and error_detail().
 */
#include "vemo_tools/sdk/aws/service_call.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <cmath>
#include <ctime>
#include <random>
#include <stdexcept>

#include "vemo_tools/sdk/aws/json_reply.hpp"
#include "vemo_tools/sdk/aws/sigv4.hpp"
#include "vemo_tools/support/async.hpp"
#include "vemo_tools/support/clock.hpp"

namespace vemo_tools::sdk::aws::detail {

namespace asio = boost::asio;

namespace aws_service_call_detail {

// One engine per thread, seeded once from random_device, so concurrent sends on different threads
// need no lock; uuid4() and the retry jitter both draw from it.
std::mt19937_64& rng() {
    thread_local std::mt19937_64 engine{std::random_device{}()};
    return engine;
}

bool iequal(std::string_view a, std::string_view b) { return http::iequals(a, b); }

std::string clean_error_code(std::string v) {
    if (auto p = v.find(','); p != std::string::npos) v.resize(p);
    if (auto p = v.find(':'); p != std::string::npos) v.resize(p);
    if (auto p = v.find('#'); p != std::string::npos) v = v.substr(p + 1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.pop_back();
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.erase(0, 1);
    return v;
}

// Returns the first member whose key matches without regard to case and whose value is a string. A
// matching key with a non-string value is passed over, and the search goes on.
std::optional<std::string> member_ci(const nlohmann::json& j, std::string_view key) {
    if (!j.is_object()) return std::nullopt;
    for (auto it = j.begin(); it != j.end(); ++it)
        if (iequal(it.key(), key) && it->is_string()) return it->get<std::string>();
    return std::nullopt;
}

// These codes are retried only when this same attempt has just corrected the clock offset, since
// re-signing with the new time may then succeed.
bool is_clock_skew_code(std::string_view code) {
    for (auto n : {"AuthFailure", "InvalidSignatureException", "RequestExpired", "RequestInTheFuture",
                   "RequestTimeTooSkewed", "SignatureDoesNotMatch"})
        if (code == n) return true;
    return false;
}

// The first of these headers present wins, in the order listed.
std::optional<std::string> request_id_of(const http::Headers& h) {
    for (auto name : {"x-amzn-requestid", "x-amzn-request-id", "x-amz-request-id"})
        if (auto v = h.get(name)) return std::string(*v);
    return std::nullopt;
}

// Drops any query from the endpoint's target and its trailing slashes, so there is exactly one
// slash at the join: target "/base/?x=1" with path "/ops" gives "/base/ops".
std::string join_path(const http::Url& endpoint, const std::string& path) {
    std::string prefix = endpoint.target.substr(0, endpoint.target.find('?'));
    while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
    return prefix + path;
}

// The retry hint of a throttled or failed response, if any.
std::optional<std::chrono::duration<double>> retry_hint(const http::Headers& h) {
    // x-amz-retry-after is in milliseconds and is preferred: "1500" gives 1.5 s. The whole value
    // must parse as a non-negative number, or it is ignored.
    if (auto v = h.get("x-amz-retry-after")) {
        char* end = nullptr;
        const std::string s(*v);
        const double ms = std::strtod(s.c_str(), &end);
        if (end && *end == '\0' && ms >= 0) return std::chrono::duration<double>(ms / 1000.0);
    }
    // Retry-After is either a count of seconds or an HTTP date. A date in the past yields a
    // negative duration, which the max() in send() then discards.
    if (auto v = h.get("retry-after")) {
        const std::string s(*v);
        char* end = nullptr;
        const double secs = std::strtod(s.c_str(), &end);
        if (end && *end == '\0' && secs >= 0) return std::chrono::duration<double>(secs);
        if (auto t = parse_http_date(s)) return std::chrono::duration<double>(*t - std::chrono::system_clock::now());
    }
    return std::nullopt;
}

}  // namespace aws_service_call_detail

// Builds 128 random bits from two 64-bit draws, laid out least significant byte first.
std::string uuid4() {
    auto& g = aws_service_call_detail::rng();
    const std::uint64_t a = g(), b = g();
    unsigned char bytes[16];
    for (int i = 0; i < 8; ++i) {
        bytes[i] = static_cast<unsigned char>(a >> (8 * i));
        bytes[8 + i] = static_cast<unsigned char>(b >> (8 * i));
    }
    // Sets the version nibble to 4 and the two top variant bits to 10, then groups the 32 hex
    // digits as 8-4-4-4-12.
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);
    const std::string hex = to_hex(std::string_view(reinterpret_cast<const char*>(bytes), 16));
    return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
           hex.substr(20);
}

// The whole text must match the fixed GMT form; anything left over rejects it. timegm reads the
// fields as UTC.
std::optional<std::chrono::system_clock::time_point> parse_http_date(std::string_view text) {
    std::tm tm{};
    const std::string s(text);
    const char* end = ::strptime(s.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
    // Beyond these years the clock cannot represent the time.
    if (!end || *end != '\0' || tm.tm_year < 0 || tm.tm_year > 2200 - 1900) return std::nullopt;
    return std::chrono::system_clock::from_time_t(::timegm(&tm));
}

// true for names the service models as server faults, false for client faults, and none otherwise.
// error_detail() then falls back to the status being 500 or more.
std::optional<bool> known_server_fault(std::string_view code) {
    for (auto n : {"InternalServerException", "ServiceException", "ServerException"})
        if (code == n) return true;
    for (auto n : {"ValidationException", "AccessDeniedException", "ResourceNotFoundException", "ConflictException",
                   "ServiceQuotaExceededException", "ThrottlingException", "UnauthorizedException",
                   "ThrottledException", "RetryableConflictException", "InvalidInputException", "DuplicateIdException",
                   "SubscriptionRequiredException", "RuntimeClientError", "InvalidParameterException"})
        if (code == n) return false;
    return std::nullopt;
}

// HTTP 429 counts as throttling whatever the code; otherwise the code must match one of the
// throttling names exactly.
bool is_throttling(const ErrorDetail& d) {
    if (d.http_status == 429) return true;
    for (auto n : {"ThrottlingException", "ThrottledException", "TooManyRequestsException", "Throttling",
                   "RequestLimitExceeded", "SlowDown", "LimitExceededException", "RequestThrottled",
                   "RequestThrottledException", "ProvisionedThroughputExceededException", "BandwidthLimitExceeded",
                   "EC2ThrottledException", "PriorRequestNotComplete", "TransactionInProgressException"})
        if (d.code == n) return true;
    return false;
}

// Retries throttling, status 500, 502, 503 or 504 (not other 5xx statuses), and the timeout codes.
// Everything else is final.
bool is_retryable(const ErrorDetail& d) {
    if (is_throttling(d)) return true;
    if (d.http_status && (*d.http_status == 500 || *d.http_status == 502 || *d.http_status == 503 ||
                          *d.http_status == 504))
        return true;
    for (auto n : {"TimeoutError", "RequestTimeout", "RequestTimeoutException"})
        if (d.code == n) return true;
    return false;
}

// Fills in the status and request id, then the code, message and extra members from a JSON object
// body. Each protocol looks up the code in its own order, and the first source found wins.
ErrorDetail error_detail(Protocol protocol, const http::ResponseHead& head, const std::string& body) {
    namespace d = aws_service_call_detail;
    ErrorDetail out;
    out.http_status = head.status;
    out.request_id = d::request_id_of(head.headers);
    nlohmann::json j;
    bool json_body = false;
    if (!body.empty()) {
        j = parse_json_reply(body);
        // Only a JSON object counts. An array, a scalar or unparsable text falls to the branch
        // below and gets the generic "not JSON" message.
        json_body = !j.is_discarded() && j.is_object();
    }
    std::optional<std::string> code;
    const auto header_code = head.headers.get("x-amzn-errortype");
    // REST-JSON trusts the x-amzn-errortype header first; JSON 1.1 trusts the body's __type first
    // and uses the header last.
    if (protocol == Protocol::rest_json) {
        if (header_code) code = std::string(*header_code);
        if (!code && json_body) code = d::member_ci(j, "code");
        if (!code && json_body) code = string_member(j, "__type");
    } else {
        if (json_body) code = string_member(j, "__type");
        if (!code && json_body) code = d::member_ci(j, "code");
        if (!code && header_code) code = std::string(*header_code);
    }
    // An absent code, or one that cleans down to nothing, becomes "Unknown".
    out.code = code ? d::clean_error_code(*code) : std::string();
    if (out.code.empty()) out.code = "Unknown";
    if (json_body) {
        if (auto m = string_member(j, "message"))
            out.message = *m;
        else if (auto m2 = string_member(j, "Message"))
            out.message = *m2;
        // Every member other than the message and the code keys is kept as extra JSON. The check
        // for "code" ignores case, as member_ci does.
        nlohmann::json extra = nlohmann::json::object();
        for (auto it = j.begin(); it != j.end(); ++it)
            if (it.key() != "message" && it.key() != "Message" && it.key() != "__type" && !d::iequal(it.key(), "code"))
                extra[it.key()] = *it;
        if (!extra.empty()) out.extra_json = extra.dump();
    } else if (!body.empty()) {
        out.message = fmt::format("the service answered HTTP {} with a body that is not JSON", head.status);
    }
    if (out.message.empty()) out.message = "UnknownError";
    // A code listed in known_server_fault decides the fault; otherwise a status of 500 or more
    // makes it a server fault.
    out.server_fault = known_server_fault(out.code).value_or(head.status >= 500);
    return out;
}

// Does no I/O; the settings are resolved on the first send.
ServiceCaller::ServiceCaller(ClientConfig config, ServiceSpec spec)
    : config_(std::move(config)), spec_(std::move(spec)) {}

// Fast path: once resolved, every later call returns the same cached pointer.
asio::awaitable<std::shared_ptr<const Resolved>> ServiceCaller::resolve() {
    {
        std::lock_guard lock(mutex_);
        if (resolved_) co_return resolved_;
    }
    struct Found {
        Resolved resolved;
        Environment env;
    };
    // The lambda captures copies of the settings it needs, so the blocking work reads nothing from
    // this object.
    auto work = [environment = config_.environment, profile = config_.profile, region = config_.region,
                 endpoint = config_.endpoint_url, attempts = config_.max_attempts, service = spec_.endpoint] {
        Found f;
        f.env = environment ? *environment : Environment::from_process();
        const Profile p = load_profile(f.env, profile);
        f.resolved.region = resolve_region(region, f.env, p);
        f.resolved.endpoint = resolve_endpoint(service, endpoint, f.env, p, f.resolved.region);
        f.resolved.max_attempts = resolve_max_attempts(attempts, f.env, p);
        return f;
    };
    Found found = co_await support::run_blocking(std::move(work));
    // An explicit provider wins, then static keys; only without either is the default chain made,
    // using the environment just resolved.
    if (config_.credentials_provider)
        found.resolved.credentials = config_.credentials_provider;
    else if (config_.credentials)
        found.resolved.credentials = static_credentials(*config_.credentials);
    else
        found.resolved.credentials = default_credential_chain(
            CredentialChainOptions{.environment = found.env, .profile = config_.profile, .http = config_.http});
    // Two first calls may both resolve. Only the first to store here is kept, and both return that
    // stored pointer.
    auto made = std::make_shared<const Resolved>(std::move(found.resolved));
    std::lock_guard lock(mutex_);
    if (!resolved_) resolved_ = std::move(made);
    co_return resolved_;
}

// GCC 12 pairs the inlined aligned allocation of Asio's coroutine frame with the wrong
// deallocation when it checks this function; the frame's own operator delete is the matching one.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
// The invocation id stays the same across all attempts of one call, while the attempt header
// counts them from 1.
asio::awaitable<Reply> ServiceCaller::send(Call call, ReplyCheck* check) {
    namespace d = aws_service_call_detail;
    if (closed_) throw std::logic_error("the AWS client is closed");
    const std::shared_ptr<const Resolved> r = co_await resolve();
    const std::string invocation_id = uuid4();
    // The latest failure of an attempt that may have reached the service: a later attempt that
    // never got out does not make the call "never sent".
    std::exception_ptr maybe_sent;
    // The loop ends only by returning a reply or rethrowing a failure.
    for (int attempt = 1;; ++attempt) {
        // The request is rebuilt on every attempt because the previous one was moved into the HTTP
        // call.
        http::Request request{.method = call.method, .url = r->endpoint, .headers = call.headers, .body = call.body};
        request.url.target = d::join_path(r->endpoint, call.path);
        // POST and PUT always carry content-length, "0" for an empty body.
        if (!call.body.empty() || call.method == "POST" || call.method == "PUT")
            request.headers.set("content-length", std::to_string(call.body.size()));
        request.headers.set("amz-sdk-invocation-id", invocation_id);
        request.headers.set("amz-sdk-request", fmt::format("attempt={}; max={}", attempt, r->max_attempts));
        request.headers.set("user-agent", "vemo-tools aws-layer");
        request.options = http::bounded(http::Options{.connect_timeout = config_.connect_timeout,
                                                      .read_timeout = config_.read_timeout,
                                                      .timeout = config_.timeout},
                                        call.bound);

        // Credentials are fetched on each attempt so that a refresh between attempts is used.
        // Their secrets reach the scrubber before any text from the service is scrubbed.
        const Credentials credentials = co_await r->credentials->credentials();
        scrubber_.add(credentials.secret_access_key.reveal());
        if (credentials.session_token) scrubber_.add(credentials.session_token->reveal());
        // The signing time carries the learnt offset to the service's clock.
        const auto now = std::chrono::system_clock::now() + std::chrono::milliseconds(clock_offset_ms_.load());
        sign_request(request, credentials, SigningParams{.region = r->region, .service = std::string(spec_.signing_name), .time = now});

        Reply reply;
        std::exception_ptr transport;
        try {
            std::optional<http::ResponseStream> s;
            // Only a streamed call opens a stream. A non-streamed call goes to the whole-response
            // branch with the unsent request.
            if (call.stream) s.emplace(co_await config_.http.stream(std::move(request)));
            if (s && s->head().status < 300) {
                reply.head = s->head();
                reply.stream = std::move(s);
            } else {
                // A failure's status stands however its body arrives.
                http::Response whole;
                if (s) {
                    whole = co_await http::read_response(std::move(*s));
                } else {
                    whole = co_await config_.http.request(std::move(request));
                }
                // Copies the head part of the response, then moves the body and unread text
                // separately.
                reply.head = std::move(static_cast<http::ResponseHead&>(whole));
                reply.body = std::move(whole.body);
                reply.unread = std::move(whole.unread);
            }
        } catch (...) {
            (void)support::ordinary_error(std::current_exception());
            transport = std::current_exception();
        }

        bool retry = false;
        bool throttled = false;
        bool never_sent = false;
        std::exception_ptr failure;
        // The failure is rethrown only to pick a handler by its type. An invalid_argument escapes
        // at once, unwrapped and never retried.
        if (transport) {
            try {
                std::rethrow_exception(transport);
            } catch (const std::invalid_argument&) {
                throw;
            } catch (const http::TlsError&) {
                failure = std::make_exception_ptr(
                    support::with_cause(ConnectionError("the TLS handshake with the AWS endpoint failed"), transport));
                never_sent = true;
            } catch (const http::ConnectError&) {
                failure = std::make_exception_ptr(
                    support::with_cause(ConnectionError("could not connect to the AWS endpoint"), transport));
                retry = never_sent = true;
            } catch (const http::ConnectTimeout&) {
                failure = std::make_exception_ptr(
                    support::with_cause(ConnectionError("connecting to the AWS endpoint timed out"), transport));
                retry = never_sent = true;
            } catch (const http::PoolTimeout&) {
                failure = std::make_exception_ptr(support::with_cause(
                    ConnectionError("no connection to the AWS endpoint became free in time"), transport));
                retry = never_sent = true;
            } catch (const support::TimeoutError& e) {
                failure = std::make_exception_ptr(support::with_cause(
                    HttpClientError(std::string("the exchange with the AWS endpoint reached a time limit: ") + e.what()),
                    transport));
                retry = call.idempotent;
            } catch (const std::exception& e) {
                failure = std::make_exception_ptr(support::with_cause(
                    HttpClientError(std::string("the exchange with the AWS endpoint failed: ") +
                                    support::short_type_name(e)),
                    transport));
                retry = call.idempotent;
            }
        } else {
            reply.request_id = d::request_id_of(reply.head.headers);
            bool skew_corrected = false;
            // The server's clock is learnt from every error, and from successes whose body is not a stream.
            if (reply.head.status >= 300 || !call.stream) {
                if (auto date = reply.head.headers.get("date")) {
                    if (auto server = parse_http_date(*date)) {
                        const auto local = std::chrono::system_clock::now();
                        const long long offset = clock_offset_ms_.load();
                        const auto skew = std::chrono::duration_cast<std::chrono::milliseconds>(
                            *server - (local + std::chrono::milliseconds(offset)));
                        // Corrects only a skew of five minutes (300000 ms) or more. With offset 0,
                        // a Date header 7 minutes ahead of the local clock gives a skew of 420000,
                        // so the offset becomes 420000. Because the skew is measured against the
                        // already offset time, later replies within five minutes of it leave the
                        // offset alone.
                        if (std::llabs(skew.count()) >= 300000) {
                            clock_offset_ms_ = std::chrono::duration_cast<std::chrono::milliseconds>(*server - local).count();
                            skew_corrected = true;
                        }
                    }
                }
            }
            if (reply.head.status >= 300) {
                ErrorDetail detail = error_detail(spec_.protocol, reply.head, reply.body);
                // A body that could not be read replaces whatever message was parsed from it.
                if (reply.unread) detail.message = *reply.unread;
                // Scrubbing happens before the ClientError exists, so a secret echoed back by the
                // service never reaches the error.
                detail.code = scrubber_.scrub(std::move(detail.code));
                detail.message = scrubber_.scrub(std::move(detail.message));
                detail.extra_json = scrubber_.scrub(std::move(detail.extra_json));
                retry = is_retryable(detail) || (skew_corrected && d::is_clock_skew_code(detail.code));
                throttled = is_throttling(detail);
                failure = std::make_exception_ptr(ClientError(std::move(detail)));
            } else if (check) {
                // The check can turn a successful reply into a failure. Only a ClientError from it
                // gets a retry and throttle verdict; any other failure is final.
                failure = co_await check->check(reply);
                if (failure) {
                    try {
                        std::rethrow_exception(failure);
                    } catch (const ClientError& e) {
                        retry = is_retryable(e.detail());
                        throttled = is_throttling(e.detail());
                    } catch (...) {
                    }
                }
            }
            if (!failure) co_return reply;
        }
        // Attempts that never went out leave the last possibly sent failure in place.
        if (!never_sent) maybe_sent = failure;
        // A request that is not idempotent goes out again only when no byte of it went out, or when
        // the service throttled it with a 4xx answer: a refusal before it acted on the request.
        const bool refused_throttle = throttled && !transport && reply.head.status >= 400 && reply.head.status < 500;
        if (!call.idempotent && !never_sent && !refused_throttle) retry = false;
        // Nothing goes out once the caller's limit has passed: a failure whose text that limit
        // ended is the call's answer, as the last attempt's is.
        if (call.bound.deadline().passed()) retry = false;
        // Stops when retrying is ruled out or the attempt count reaches the limit; a limit of 1 or
        // less allows a single attempt.
        if (!retry || attempt >= r->max_attempts) std::rethrow_exception(never_sent && maybe_sent ? maybe_sent : failure);

        const auto& rc = config_.retry;
        // Full jitter: the delay is uniform in [0, base × 2^(attempt−1)), capped at max_delay.
        // With a base of 0.1 s, attempt 3 waits up to 0.4 s.
        const double base = (throttled ? rc.throttling_base_delay : rc.base_delay).count();
        std::uniform_real_distribution<double> jitter(0.0, 1.0);
        double delay = std::min(rc.max_delay.count(), jitter(d::rng()) * base * std::pow(2.0, attempt - 1));
        // A server hint can raise the delay but never lower it, and is itself capped at max_delay.
        // After a transport failure the head is empty, so there is no hint.
        if (auto hint = d::retry_hint(reply.head.headers)) delay = std::max(delay, std::min(hint->count(), rc.max_delay.count()));
        // A zero delay goes straight to the next attempt without a timer. The timer runs on the
        // coroutine's own executor.
        if (delay > 0) {
            asio::steady_timer timer(co_await asio::this_coro::executor);
            timer.expires_after(support::to_clock_duration(support::Seconds(delay)));
            co_await timer.async_wait(asio::use_awaitable);
        }
    }
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

}  // namespace vemo_tools::sdk::aws::detail
