// Kept out of the unity build: the kernel's <linux/tcp.h>, which has the received byte count,
// clashes with glibc's <netinet/tcp.h>, which Asio includes.
#include <linux/sockios.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <optional>

namespace vemo_tools::sdk::http::testing {

std::optional<std::uint64_t> bytes_read_from(int fd) {
    tcp_info info{};
    socklen_t size = sizeof info;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0 ||
        size < offsetof(tcp_info, tcpi_bytes_received) + sizeof info.tcpi_bytes_received) {
        return std::nullopt;
    }
    int unread = 0;
    if (::ioctl(fd, SIOCINQ, &unread) != 0 || unread < 0) return std::nullopt;
    return info.tcpi_bytes_received - static_cast<std::uint64_t>(unread);
}

}  // namespace vemo_tools::sdk::http::testing
