#include "maintenance/script_tools.hpp"

#include <unistd.h>

#include "common/child_process.hpp"

namespace tarq::script_tools {

std::string quote(std::string_view value) {
    std::string out = "'";
    for (char c : value) {
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    return out + "'";
}

bool available(std::string_view name) {
    auto path = child_process::resolve(std::string(name));
    return path.ok() && path->find('/') != std::string::npos && ::access(path->c_str(), X_OK) == 0;
}

std::string tool_functions(std::initializer_list<std::string_view> names) {
    std::string out;
    for (auto name : names) {
        std::string n(name);
        std::string fn = n;
        for (auto& c : fn)
            if (c == '-') c = '_';
        auto path = child_process::resolve(n);
        if (path.ok() && available(name)) {
            out += fn + "() { " + quote(*path) + " \"$@\"; }\n";
        } else {
            out += fn + "() { echo " + quote(n + ": No such file or directory") + " >&2; return 127; }\n";
        }
    }
    return out;
}

}  // namespace tarq::script_tools
