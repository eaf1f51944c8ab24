// The words of an option's text that names a sensor or a condition
// ("table:0,0:5,100:kPa", "rise:0:2.5:0.1"): its fields and its numbers.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace acq {

// The fields of text between each by; an empty text is one empty field.
//   ("a:b::c", ':') -> "a", "b", "", "c"
std::vector<std::string> OptionFields(const std::string& text, char by);

// The whole of text as a finite number; none for an empty text, one with
// anything after the number, or one out of range.
//   "2.5" -> 2.5;  "1e3" -> 1000;  "2.5V", "", "inf" -> none
std::optional<double> OptionNumber(const std::string& text);

}  // namespace acq
