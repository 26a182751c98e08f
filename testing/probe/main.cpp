// tarq-wire-probe: one JSON line in ({"type": T, "input": S}), one line out ({"ok": W, "debug": D} or {"err": E}).
#include <iostream>
#include <string>

#include "testing/wire_probe.hpp"

int main() {
    std::ios::sync_with_stdio(false);
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line.empty()) continue;
        std::cout << tarq::testing::probe_line(line) << '\n';
    }
    return 0;
}
