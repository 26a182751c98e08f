// A local user account of the machine, as the inventory of user accounts reports it.
#pragma once

#include <string>
#include <vector>

#include "tarq/error.hpp"
#include "tarq/wire/describe.hpp"

namespace tarq {

struct OsUser {
    std::string username;
    bool is_current = false;  // logged in at the console

    static constexpr std::string_view wire_name = "OsUser";
    static constexpr auto wire_fields() {
        return std::tuple{wire::req("username", &OsUser::username), wire::req("is_current", &OsUser::is_current)};
    }
    friend bool operator==(const OsUser&, const OsUser&) = default;

    // The whole "users" member.
    static Result<std::vector<OsUser>> deserialize(wire::Value& v);
    // Appends `,"users":[...]`.
    static void serialize_list(std::string& out, const std::vector<OsUser>& users);
};

}  // namespace tarq
