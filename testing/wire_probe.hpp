// Reads any wire type by name from a JSON text and shows what it writes back and its debug text.
// Serves the `tarq-wire-probe` tool and the table-driven wire tests alike.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace tarq::testing {

struct ProbeResult {
    bool ok = false;
    std::string written;               // ok: the JSON text written back
    std::optional<std::string> debug;  // ok: the debug text, where the type has one
    std::string error;                 // !ok: the exact error text
};

using ProbeFn = std::function<ProbeResult(std::string_view input)>;

// Every probe-able type by its name: families, records, value sets and list readers.
const std::map<std::string, ProbeFn, std::less<>>& probe_types();

// Runs one type on one input; nullopt when the type is unknown.
std::optional<ProbeResult> probe(std::string_view type, std::string_view input);

// One probe line: {"type": T, "input": S} -> {"ok": W, "debug": D} or {"err": E}.
std::string probe_line(std::string_view line);

}  // namespace tarq::testing
