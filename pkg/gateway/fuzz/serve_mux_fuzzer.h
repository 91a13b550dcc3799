// Fuzz entry points of the gateway. Bad input must never crash, and every answer must be a
// complete JSON reply; a violation traps.
//
// LLVMFuzzerTestOneInput: one HTTP request through the real route table of the five services
// (matching, header annotation, body, path and query binding), registered in this process as the
// server registers them. The input is
//   "<METHOD> <target>\n" then "<Name>: <value>\n" header lines, a blank line, and the body.
// The routes' target is closed, so no call is made.
//
// FuzzJsonWriter: arbitrary bytes parsed as a ListBackupsResponse, written as JSON.
//
// FuzzJsonBody: arbitrary bytes as a request body, decoded into a CreateBackupRequest and into a
// message of every field kind. A refusal must be code 3 with a text; whatever the decoder accepts,
// protobuf's own (more lenient) JSON parser must accept too and read into the same message, byte
// for byte; and the first JSON value ends where a plain byte-by-byte scan ends it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace tarnix::gateway::fuzz {
int FuzzJsonWriter(const uint8_t* data, size_t size);
int FuzzJsonBody(const uint8_t* data, size_t size);
// FuzzJsonBody's check: what went wrong with body, or "" when nothing did.
std::string JsonBodyDisagreement(std::string_view body);
}  // namespace tarnix::gateway::fuzz
