#pragma once

#include <string>
#include <string_view>

#include "nextboot/base/deadline.h"
#include "nextboot/base/error.h"
#include "nextboot/base/platform.h"
#include "nextboot/http/form.h"

namespace nextboot::retrieval {

// Sends a status report: in a dry run `values` are only logged, as
// map[name:[v1 v2] ...] with the password of every URL in them masked;
// otherwise they are posted to `url` under `timeout` and the reply is
// dropped unread. Errors of the post come back unchanged.
Error sendReport(Platform& platform, const std::string& url, const http::FormValues& values,
                 Clock::duration timeout, bool dryRun);

}  // namespace nextboot::retrieval
