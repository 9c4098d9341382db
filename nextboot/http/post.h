#pragma once

#include <memory>
#include <string>

#include "nextboot/base/deadline.h"
#include "nextboot/base/error.h"
#include "nextboot/base/reader.h"
#include "nextboot/http/client.h"
#include "nextboot/http/form.h"

namespace nextboot::http {

// Posts `values` form-encoded to `url`; the deadline starts just before the
// request is sent and also covers the caller's reading of the body.
Error postWithTimeout(const std::string& url, const FormValues& values, Clock::duration timeout,
                      Response* out);

// Like postWithTimeout, but accepts only a 2xx status and hands over the
// open, unread body; any other status gives
// "Bad status code: got %d, expected 200 code" and the reply is released.
Error postDownload(const std::string& url, const FormValues& values, Clock::duration timeout,
                   std::unique_ptr<Reader>* body);

}  // namespace nextboot::http
