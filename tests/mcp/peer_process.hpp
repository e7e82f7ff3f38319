/*
 * Finds node on PATH and probes loopback TCP ports, so a test can pick a port for a peer and see
 * when the peer listens on it.
 */
#pragma once
// Locating node and talking to loopback ports: shared by the MCP peer tests and the MCP bench.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>

namespace vemo_test {

// Returns the first executable node along PATH; an empty entry means the current directory, and an
// unset PATH gives nullopt.
inline std::optional<std::string> find_node() {
    const char* path = std::getenv("PATH");
    std::stringstream ss(path ? path : "");
    std::string dir;
    while (std::getline(ss, dir, ':')) {
        std::string c = (dir.empty() ? "." : dir) + "/node";
        if (::access(c.c_str(), X_OK) == 0) return c;
    }
    return std::nullopt;
}

// Binding port 0 (left zero by a{}) lets the kernel choose a port, which is read back before the
// socket is closed so a child can take it.
inline int free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

inline bool port_open(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Connecting succeeds only once something listens on that port.
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

}  // namespace vemo_test
