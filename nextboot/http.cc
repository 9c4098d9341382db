/*
 * Reports every request as failed and every header as absent, without touching the response.
 */
#include "nextboot/http.h"

namespace nextboot::http {

std::optional<std::string> Response::header(std::string_view) const { return std::nullopt; }
Error send(const Request&, Response*) { return Error("HTTP not built yet"); }

}  // namespace nextboot::http
