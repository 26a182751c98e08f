/*
 * Runs a JSON text through the reader, writer and debug printer registered under a type's name.
 * probe_line parses a request line and passes its two strings to probe, which looks the type up in
 * a table built on first use; the outcome goes back as one line of JSON, failures included.
 */
#include "testing/wire_probe.hpp"

#include "testing/wire_probe_types.hpp"
#include "tarq/wire/json.hpp"

namespace tarq::testing {

const std::map<std::string, ProbeFn, std::less<>>& probe_types() {
    // Built on the first call, under the thread-safe initialisation of a function-local static. A
    // name registered twice keeps its first entry, since emplace does not overwrite.
    static const ProbeTable table = [] {
        ProbeTable t;
        register_core_types(t);
        register_record_types(t);
        register_agent_types(t);
        register_helper_types(t);
        return t;
    }();
    return table;
}

std::optional<ProbeResult> probe(std::string_view type, std::string_view input) {
    const auto& types = probe_types();
    // The map's std::less<> compares the string_view with the keys directly, without building a
    // std::string.
    auto it = types.find(type);
    if (it == types.end()) return std::nullopt;
    return it->second(input);
}

std::string probe_line(std::string_view line) {
    std::string out;
    auto fail = [&](std::string_view why) {
        out = "{\"err\":";
        wire::write_string(out, "probe: " + std::string(why));
        out += "}";
        return out;
    };
    auto request = wire::parse(line);
    if (!request.ok() || !request->is_object()) return fail("each line must be {\"type\": T, \"input\": S}");
    const wire::Value* type = request->find("type");
    const wire::Value* input = request->find("input");
    if (!type || !type->is_string() || !input || !input->is_string())
        return fail("each line must be {\"type\": T, \"input\": S}");
    auto result = probe(type->as_string(), input->as_string());
    if (!result) return fail("unknown type " + type->as_string());
    if (!result->ok) {
        out = "{\"err\":";
        wire::write_string(out, result->error);
        out += "}";
        return out;
    }
    out = "{\"ok\":";
    wire::write_string(out, result->written);
    out += ",\"debug\":";
    // A type without a debug text gives a JSON null, which stays distinct from an empty debug
    // text.
    if (result->debug) wire::write_string(out, *result->debug);
    else out += "null";
    out += "}";
    return out;
}

}  // namespace tarq::testing
