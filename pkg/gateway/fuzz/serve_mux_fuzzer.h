// Fuzz entry points of the gateway. Bad input must never crash, and every answer must be a
// complete JSON reply; a violation traps.
//
// LLVMFuzzerTestOneInput: one HTTP request through the real route table of the five services
// (matching, header annotation, body, path and query binding). The input is
//   "<METHOD> <target>\n" then "<Name>: <value>\n" header lines, a blank line, and the body.
// The routes' connection is closed, so nothing leaves the process.
//
// FuzzJsonWriter: arbitrary bytes parsed as a ListBackupsResponse, written as JSON.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace tarnix::gateway::fuzz {
int FuzzJsonWriter(const uint8_t* data, size_t size);
}  // namespace tarnix::gateway::fuzz
