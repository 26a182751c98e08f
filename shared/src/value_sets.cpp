#include "tarq/value_sets.hpp"

namespace tarq::value_sets {

void serialize_member(std::string& out, std::string_view key, std::string_view wire) {
    out += ",\"";
    out += key;
    out += "\":\"";
    out += wire;
    out += '"';
}

}  // namespace tarq::value_sets
