#pragma once

#include <curl/curl.h>

// Multi handles that no exchange uses, kept for the next ones: making one
// costs a socket pair (its wake-up channel). A multi handle handed back
// holds no transfer and no connection (those are in the share of
// connections.h). Safe to use from any thread.
namespace nextboot::http {

// A multi handle of its own for one exchange; null when curl has no memory.
CURLM* takeMulti();
// Hands `m` back, its easy handles removed.
void giveMulti(CURLM* m);
// Cleans up the multi handles kept, closing their sockets.
void closeKeptMultis();

}  // namespace nextboot::http
