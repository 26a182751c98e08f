#include "tarq/os_user.hpp"

namespace tarq {

Result<std::vector<OsUser>> OsUser::deserialize(wire::Value& v) { return wire::Codec<std::vector<OsUser>>::read(v); }

void OsUser::serialize_list(std::string& out, const std::vector<OsUser>& users) {
    wire::write_member(out, "users", users);
}

}  // namespace tarq
