#pragma once
// One request of the HTTP client per benchmark iteration, on an io_context of the caller's thread.

#include <benchmark/benchmark.h>

#include <boost/asio.hpp>

#include <cstddef>
#include <exception>

#include "vemo_tools/sdk/http/http.hpp"

namespace vemo_bench {

// The body bytes the requests brought back.
inline std::size_t request_rounds(benchmark::State& state, const vemo_tools::sdk::http::Client& client,
                                  const vemo_tools::sdk::http::Request& request) {
    namespace http = vemo_tools::sdk::http;
    boost::asio::io_context io;
    std::size_t bytes = 0;
    for (auto _ : state) {
        boost::asio::co_spawn(io, client.request(request), [&](std::exception_ptr e, http::Response r) {
            if (e) std::rethrow_exception(e);
            bytes += r.body.size();
        });
        io.restart();
        io.run();  // an idle pooled connection keeps no work: run() returns after each request
    }
    return bytes;
}

}  // namespace vemo_bench
