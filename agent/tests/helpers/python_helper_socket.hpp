// Pieces of the python stand-ins that listen on the desktop helper's socket in place of the helper.
#pragma once

#include <string>
#include <string_view>

namespace tarq::testing {

// The stand-in's serving loop on its listening socket `s`: one connection after another, and for each request line
// (`line`, without its line feed) the python statements `on_line`, indented by 12 spaces.
inline std::string python_request_loop(std::string_view on_line) {
    return R"(while True:
    c, _ = s.accept()
    buf = b''
    while True:
        data = c.recv(4096)
        if not data:
            break
        buf += data
        while b'\n' in buf:
            line, buf = buf.split(b'\n', 1)
)" + std::string(on_line) +
           "    c.close()\n";
}

}  // namespace tarq::testing
