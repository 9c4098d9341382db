#pragma once

// What every exchange of the HTTP layer starts from, for its own code and
// for callers sizing their reads to it.
namespace nextboot::http {

// The "User-Agent" of a request that does not name one.
inline constexpr const char* kUserAgent = "zelvo_client/1.0";

// The most bytes curl receives at once (its receive buffer, as large as
// it allows): fewer, larger receives cost the host markedly less per byte.
inline constexpr long kReceiveBuffer = 512 * 1024;

}  // namespace nextboot::http
