#pragma once

#include <string>
#include <vector>

#include "cmd/zelvo_validate/check.h"

namespace zelvo_validate {

// Under -strict every warning is an error.
void makeStrict(std::vector<Finding>& findings);

// Whether any finding is an error.
bool hasError(const std::vector<Finding>& findings);

// One line a finding: "DOCUMENT: POINTER: SEVERITY: MESSAGE", without the
// pointer and its ": " when it names the whole document.
std::string textForm(const std::vector<Finding>& findings);

// One JSON array of objects with the members "document", "pointer",
// "severity" and "message", an object a line; "[]" when there are none.
std::string jsonForm(const std::vector<Finding>& findings);

}  // namespace zelvo_validate
