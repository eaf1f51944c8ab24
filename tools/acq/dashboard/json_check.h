// A strict look at a JSON text from the network: whether it is one well-formed
// object, and the raw text of each of its top-level members, so that the
// dashboard passes on only what it checked.
#pragma once

#include <string_view>
#include <utility>
#include <vector>

namespace acq {

// True when TEXT is exactly one JSON object (RFC 8259, nested at most 32
// deep); MEMBERS gets each top-level name (as written, without its quotes)
// and its value's raw text.
//   JsonObjectMembers(R"({"i":3,"values":[1,null]})", m) -> true; m = {{"i","3"},{"values","[1,null]"}}
//   JsonObjectMembers("[1]", m) -> false;  JsonObjectMembers("{\"a\":}", m) -> false
bool JsonObjectMembers(std::string_view text, std::vector<std::pair<std::string_view, std::string_view>>& members);

// The raw value of member NAME, or "" when there is none.
std::string_view JsonMember(const std::vector<std::pair<std::string_view, std::string_view>>& members,
                            std::string_view name);

}  // namespace acq
