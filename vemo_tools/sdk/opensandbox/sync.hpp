#pragma once
// The blocking OpenSandbox interface the template builder uses: snapshots, and build sandboxes that
// run commands and are snapshotted. Every call blocks the calling thread (never call it on an
// io_context thread); failures are the kinds of errors.hpp.

#include <memory>
#include <optional>
#include <string>

#include "vemo_tools/sdk/opensandbox/sandbox.hpp"

namespace vemo_tools::sdk::opensandbox {

class CommandsSync {
public:
    virtual ~CommandsSync() = default;
    virtual Execution run(const std::string& command, const RunCommandOptions& options) = 0;

protected:
    CommandsSync() = default;
};

class SandboxSync {
public:
    virtual ~SandboxSync() = default;
    [[nodiscard]] virtual const std::string& id() const noexcept = 0;
    [[nodiscard]] virtual std::shared_ptr<CommandsSync> commands() = 0;
    virtual SandboxInfo get_info() = 0;
    // Snapshots this sandbox; the record's `id` names the new snapshot (its state starts "Creating").
    virtual SnapshotInfo create_snapshot(const std::optional<std::string>& name) = 0;
    virtual void kill() = 0;
    virtual void close() = 0;

protected:
    SandboxSync() = default;
};

class SandboxManagerSync {
public:
    virtual ~SandboxManagerSync() = default;
    virtual PagedSnapshotInfos list_snapshots(const SnapshotFilter& filter) = 0;
    virtual SnapshotInfo get_snapshot(const std::string& snapshot_id) = 0;
    virtual SnapshotInfo create_snapshot(const std::string& sandbox_id, const std::optional<std::string>& name) = 0;
    virtual void delete_snapshot(const std::string& snapshot_id) = 0;
    virtual void close() = 0;

protected:
    SandboxManagerSync() = default;
};

class ClientSync {
public:
    virtual ~ClientSync() = default;
    // Returns once the sandbox answers: its daemon passed the health check or, with the check
    // skipped, its state is "Running" (polled within `ready_timeout`; one that does not start is
    // killed, SandboxReadyTimeoutException).
    virtual std::shared_ptr<SandboxSync> create_sandbox(const SandboxCreateOptions& options) = 0;
    virtual std::shared_ptr<SandboxManagerSync> create_manager(const ConnectionConfigSync& connection_config) = 0;

protected:
    ClientSync() = default;
};

}  // namespace vemo_tools::sdk::opensandbox
