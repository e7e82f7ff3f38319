#pragma once
// The OpenSandbox snapshot scan by name: snapshots are addressed by generated ids and their names
// are not unique, so a name resolves to the newest of its snapshots. Blocking: run it on the worker
// pool from a coroutine (support::run_blocking).
//
//   auto id = newest_ready_snapshot_id("my-template", {.connection_config = config});

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vemo_tools/sdk/opensandbox/sync.hpp"

namespace vemo_tools::code_interpreter::code_sandbox {

// The service's own state names.
inline constexpr std::string_view SNAPSHOT_READY_STATE = "Ready";
inline constexpr std::string_view SNAPSHOT_FAILED_STATE = "Failed";
inline constexpr int SNAPSHOT_LIST_PAGE_SIZE = 100;
// The scan stops here with a warning: a listing that never ends must not hold a worker forever.
inline constexpr int SNAPSHOT_LIST_MAX_PAGES = 1000;

struct ListSnapshotsNamedOptions {
    // Only snapshots in state SNAPSHOT_READY_STATE (the service filters); else every state.
    bool ready_only;
    int page_size = SNAPSHOT_LIST_PAGE_SIZE;
};

// The snapshots named exactly `name`, newest first (equal creation times keep the listing order).
// A failing listing logs one warning and gives an empty list; so does nothing matching. The
// manager stays the caller's.
[[nodiscard]] std::vector<sdk::opensandbox::SnapshotInfo> list_snapshots_named(
    sdk::opensandbox::SandboxManagerSync& manager, const std::string& name, ListSnapshotsNamedOptions options);

struct NewestReadySnapshotOptions {
    sdk::opensandbox::ConnectionConfigSync connection_config;
    int page_size = SNAPSHOT_LIST_PAGE_SIZE;
    // None: sdk::opensandbox::make_wire_client_sync().
    std::shared_ptr<sdk::opensandbox::ClientSync> client = nullptr;
};

// The id of the newest Ready snapshot named `name`, or none (also after a logged listing failure).
// A failure to make the manager reaches the caller.
[[nodiscard]] std::optional<std::string> newest_ready_snapshot_id(const std::string& name,
                                                                  NewestReadySnapshotOptions options);

}  // namespace vemo_tools::code_interpreter::code_sandbox
