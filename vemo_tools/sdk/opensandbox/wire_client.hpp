#pragma once
// The OpenSandbox wire client: the lifecycle API (sandboxes, endpoints, snapshots) and the
// execution daemon inside each sandbox (commands, files, code), over the shared HTTP client.
//
// The blocking client runs each call to completion on the calling thread; both share one HTTP
// client. Not done here: the egress sidecar's endpoint, the daemon's background-command logs,
// sandbox listing, metadata patches, pause/resume, telemetry.

#include <memory>

#include "vemo_tools/sdk/http/client.hpp"
#include "vemo_tools/sdk/opensandbox/sandbox.hpp"
#include "vemo_tools/sdk/opensandbox/sync.hpp"

namespace vemo_tools::sdk::opensandbox {

// The process's HTTP client for OpenSandbox calls.
[[nodiscard]] http::Client default_http_client();

[[nodiscard]] std::shared_ptr<Client> make_wire_client(http::Client http = default_http_client());
[[nodiscard]] std::shared_ptr<ClientSync> make_wire_client_sync(http::Client http = default_http_client());

}  // namespace vemo_tools::sdk::opensandbox
