/*
 * Appends a string value as it is and nothing for other kinds; string maps give "map[]" and
 * numbers an empty text.
 */
#include "nextboot/text_form.h"

namespace nextboot {

std::string defaultText(const Value& v) { std::string s; appendDefaultText(s, v); return s; }
void appendDefaultText(std::string& out, const Value& v) { if (v.isString()) out += v.asString(); }
std::string defaultText(const StringMap&) { return "map[]"; }
std::string formatNumber(double) { return ""; }

}  // namespace nextboot
