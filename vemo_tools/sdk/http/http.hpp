#pragma once
// The HTTP/1.1 client: URLs, messages, errors and the client itself.

#include "vemo_tools/sdk/http/client.hpp"
#include "vemo_tools/sdk/http/errors.hpp"
#include "vemo_tools/sdk/http/message.hpp"
#include "vemo_tools/sdk/http/url.hpp"
