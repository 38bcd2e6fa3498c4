#pragma once
// The application's JSON conventions, on top of nlohmann::json.
//
// Writing: compact; members of run-time objects in ascending key order (json keeps
// its keys sorted), fixed records in declared order (ordered_json keeps insertion
// order); "<", ">", "&", U+2028 and U+2029 escaped; invalid UTF-8 replaced by
// U+FFFD; a number that is not finite makes the write fail.
//
// Reading: a repeated key counts with its last occurrence; keys of a fixed record
// match exactly first, then without regard to letter case; unknown keys are
// ignored; null counts as absent.
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/failure.h"

namespace vantrel {

// One page-app message: a JSON object whose "t" names its kind.
using Message = nlohmann::json;

namespace json {

result<std::string> encode(const nlohmann::json& value);
result<std::string> encode(const nlohmann::ordered_json& value);

// Any JSON text nested at most 64 levels deep; failures carry the parser's text.
result<nlohmann::json> decode(std::string_view text);

// The member for a fixed-record key: exact match first, then case-insensitive.
// Absent, or null, gives nullptr.
const nlohmann::json* field(const nlohmann::json& object, std::string_view key);

// Message reading rules: a member of the wrong type counts as absent.
std::string text(const nlohmann::json& object, std::string_view key);      // "" when absent
bool boolean(const nlohmann::json& object, std::string_view key);          // false when absent
bool isTrue(const nlohmann::json& object, std::string_view key);           // exactly the boolean true
double number(const nlohmann::json& object, std::string_view key);         // 0 when absent
// A number truncated toward zero (request numbers, NDI ids); 0 when absent.
std::int64_t integer(const nlohmann::json& object, std::string_view key);

}  // namespace json
}  // namespace vantrel
