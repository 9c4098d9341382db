#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace nextboot::http {

// Form field name to its values, in order.
using FormValues = std::map<std::string, std::vector<std::string>>;

// `values` as an application/x-www-form-urlencoded body: names in byte
// order, one name=value pair per value, joined by "&"; letters, digits and
// "-_.~" stay, a space becomes "+", every other byte becomes %XX.
std::string encodeForm(const FormValues& values);

// One name or value escaped as in encodeForm.
std::string escapeFormText(std::string_view text);

}  // namespace nextboot::http
