/*
 * Implements the ECR client on top of the shared service caller. get_authorization_token posts a
 * JSON 1.1 GetAuthorizationToken request. It then turns each authorizationData entry into an
 * EcrAuthorization: the base64 token is decoded into user and password, and expiresAt is converted
 * from epoch seconds. A malformed reply raises AwsError with a fixed message that quotes no reply
 * content. decode_authorization_token is public, so a token can also be split outside a call.
 */
#include "vemo_tools/sdk/aws/ecr.hpp"

#include <cmath>

#include "vemo_tools/sdk/aws/errors.hpp"
#include "vemo_tools/sdk/aws/json_reply.hpp"
#include "vemo_tools/sdk/aws/service_call.hpp"
#include "vemo_tools/support/base64.hpp"

namespace vemo_tools::sdk::aws {

namespace asio = boost::asio;

namespace aws_ecr_detail {

// Endpoint, signing name and protocol that the caller uses for every ECR request.
constexpr detail::ServiceSpec kSpec{ECR_ENDPOINT, "ecr", detail::Protocol::json_1_1};

class WireEcrClient final : public EcrClient {
public:
    explicit WireEcrClient(ClientConfig config) : caller_(std::move(config), kSpec) {}

    asio::awaitable<std::vector<EcrAuthorization>> get_authorization_token(std::vector<std::string> registry_ids) override {
        nlohmann::json body = nlohmann::json::object();
        // With no ids, the member is left out instead of being sent as an empty list.
        if (!registry_ids.empty()) body["registryIds"] = registry_ids;
        detail::Call call{.method = "POST",
                          .path = "/",
                          .headers = {{"content-type", "application/x-amz-json-1.1"},
                                      {"x-amz-target", "AmazonEC2ContainerRegistry_V20150921.GetAuthorizationToken"}},
                          .body = body.dump(),
                          .idempotent = true};
        // Transport, signing and service errors propagate from send. Only the reply's shape is
        // checked here.
        const detail::Reply reply = co_await caller_.send(std::move(call));
        const nlohmann::json j = detail::parse_json_reply(reply.body);
        if (j.is_discarded() || !j.is_object()) throw AwsError("the ECR reply is not a JSON object");
        std::vector<EcrAuthorization> out;
        auto data = j.find("authorizationData");
        // A missing or null authorizationData gives an empty result, not an error.
        if (data == j.end() || data->is_null()) co_return out;
        if (!data->is_array()) throw AwsError("the ECR reply's authorizationData is not a list");
        for (const auto& item : *data) {
            auto token = detail::string_member(item, "authorizationToken");
            if (!token) throw AwsError("the ECR reply has an authorization without a token");
            // The token is split first, so a bad token fails before the optional members are read.
            EcrAuthorization a = decode_authorization_token(*token);
            if (auto e = item.find("expiresAt"); e != item.end() && !e->is_null()) {
                if (!e->is_number()) throw AwsError("the ECR reply's expiresAt is not a number");
                // The range test is written negated, so a NaN also fails it. Example: 1700000000.5
                // s becomes 1700000000500 ms via llround.
                const double secs = e->get<double>();
                // Within the years the clock represents (and after the epoch).
                if (!(secs >= 0 && secs < 7.0e9)) throw AwsError("the ECR reply's expiresAt is out of range");
                // Whole milliseconds, as the service states them ("1752712345.678").
                a.expires_at = std::chrono::system_clock::time_point(std::chrono::milliseconds(std::llround(secs * 1000.0)));
            }
            // Stays none when the entry has no usable proxyEndpoint.
            a.proxy_endpoint = detail::string_member(item, "proxyEndpoint");
            out.push_back(std::move(a));
        }
        co_return out;
    }

private:
    detail::ServiceCaller caller_;
};

}  // namespace aws_ecr_detail

EcrAuthorization decode_authorization_token(std::string_view token) {
    support::Bytes plain;
    try {
        plain = support::base64_decode(token);
    } catch (const std::invalid_argument&) {
        throw AwsError("the ECR authorization token is not base64");
    }
    // The token splits at the first colon, so the password may itself contain colons: "AWS:ab:c"
    // gives user "AWS" and password "ab:c". A leading colon is rejected because the user would be
    // empty.
    const auto colon = plain.find(':');
    if (colon == std::string::npos || colon == 0)
        throw AwsError("the ECR authorization token is not of the form user:password");
    EcrAuthorization a;
    a.username = plain.substr(0, colon);
    a.password = support::SecretString(plain.substr(colon + 1));
    // Wipes the decoded plaintext before the buffer is freed, once the password has been taken out
    // of it.
    std::fill(plain.begin(), plain.end(), '\0');
    return a;
}

std::shared_ptr<EcrClient> make_ecr_client(ClientConfig config) {
    return std::make_shared<aws_ecr_detail::WireEcrClient>(std::move(config));
}

}  // namespace vemo_tools::sdk::aws
