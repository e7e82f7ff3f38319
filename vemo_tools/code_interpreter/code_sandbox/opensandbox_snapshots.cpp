/*
 * Scans the service's snapshot listing page by page for one exact name and picks the newest match.
 * list_snapshots_named walks the pages through a manager the caller owns, lets the service filter
 * by state when asked, matches names locally, then sorts newest first. newest_ready_snapshot_id
 * builds a client and manager, asks for Ready snapshots only and takes the first. A listing
 * failure logs a warning and yields an empty result, the same as no match, while a failure to
 * build the manager reaches the caller.
 */
#include "vemo_tools/code_interpreter/code_sandbox/opensandbox_snapshots.hpp"

#include <algorithm>
#include <exception>

#include "vemo_core/logging.hpp"
#include "vemo_tools/sdk/opensandbox/wire_client.hpp"
#include "vemo_tools/support/errors.hpp"
#include "vemo_tools/support/text.hpp"

namespace vemo_tools::code_interpreter::code_sandbox {

namespace os = sdk::opensandbox;

namespace opensandbox_snapshots_detail {

// Built once on first use as a function-local static, so every warning of this file goes through
// one named logger.
const vemo_core::Logger& logger() {
    static const vemo_core::Logger instance =
        vemo_core::LoggerManager().get_logger("vemo_tools.code_interpreter.code_sandbox.opensandbox_snapshots");
    return instance;
}

}  // namespace opensandbox_snapshots_detail

std::vector<os::SnapshotInfo> list_snapshots_named(os::SandboxManagerSync& manager, const std::string& name,
                                                   ListSnapshotsNamedOptions options) {
    using opensandbox_snapshots_detail::logger;
    std::vector<os::SnapshotInfo> matches;
    try {
        // Pages are numbered from 1. The loop ends when the service reports no next page or sends
        // no pagination at all, or after SNAPSHOT_LIST_MAX_PAGES pages, in which case the matches
        // found so far are still sorted and returned.
        for (int page = 1;; ++page) {
            if (page > SNAPSHOT_LIST_MAX_PAGES) {
                logger().warning("OpenSandbox snapshot lookup for " + support::py_repr(name) + " stopped after " +
                                 std::to_string(SNAPSHOT_LIST_MAX_PAGES) + " pages; later pages were not read");
                break;
            }
            os::SnapshotFilter filter;
            if (options.ready_only) filter.states = {std::string(SNAPSHOT_READY_STATE)};
            filter.page_size = options.page_size;
            filter.page = page;
            os::PagedSnapshotInfos listed = manager.list_snapshots(filter);
            for (auto& info : listed.items)
                if (info.name && *info.name == name) matches.push_back(std::move(info));
            if (!listed.pagination || !listed.pagination->has_next_page) break;
        }
    } catch (...) {
        // Any failure, even one partway through the scan, discards the matches already gathered:
        // the result is empty rather than partial.
        const std::exception& error = support::ordinary_error(std::current_exception());
        logger().warning("OpenSandbox snapshot lookup failed for " + support::py_repr(name) + ": " + error.what());
        return {};
    }
    // stable_sort with a strict greater-than keeps the listing order among equal created_at
    // values; e.g. listed times 5, 9, 5 come out 9, 5, 5 with the two 5s in their listed order.
    std::stable_sort(matches.begin(), matches.end(), [](const os::SnapshotInfo& a, const os::SnapshotInfo& b) {
        return a.created_at > b.created_at;
    });
    return matches;
}

std::optional<std::string> newest_ready_snapshot_id(const std::string& name, NewestReadySnapshotOptions options) {
    // A null client in the options falls back to a fresh wire client made for this call.
    const std::shared_ptr<os::ClientSync> client = options.client ? options.client : os::make_wire_client_sync();
    const std::shared_ptr<os::SandboxManagerSync> manager = client->create_manager(options.connection_config);
    const std::vector<os::SnapshotInfo> found =
        list_snapshots_named(*manager, name, {.ready_only = true, .page_size = options.page_size});
    if (found.empty()) return std::nullopt;
    return found.front().id;
}

}  // namespace vemo_tools::code_interpreter::code_sandbox
