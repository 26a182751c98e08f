// tarq-test-server: a loopback management server for trying the agent by hand. It redeems any enrollment code,
// accepts agent connections, answers a `hello` with the token it issued with `welcome`, prints every message
// exchanged, and serves an operator page that starts remote desktop sessions on a connected agent and shows and
// steers them; a page's sessions end when its connection does. The page's address, printed second, carries the key
// its connection needs, which it takes only from the account that started it (and those --operator-uid names).
// `order` sends one order of any kind from a shell, through that socket. Its command line reads as the agent's:
// usage on --help, and status 2 with the reason and the usage for an argument it cannot take.
//
//   tarq-test-server [--port N] [--heartbeat SECONDS] [--operator-uid UID]...
//   tarq-test-server order PAGE_ADDRESS ORDER [--to DEVICE_ID]
#include <algorithm>
#include <atomic>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <sys/resource.h>
#include <thread>
#include <variant>
#include <vector>

#include <boost/system/system_error.hpp>

#include "tarq/wire/json.hpp"
#include "testing/operator_hub.hpp"
#include "testing/test_server/order.hpp"

namespace {

using namespace std::chrono_literals;

std::mutex print_mutex;
std::atomic<bool> stop{false};

// The length of the UTF-8 sequence at the start of `s`, or 0 when it is not a valid one.
size_t utf8_length(std::string_view s) {
    const auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char lead = b(0);
    size_t n = lead < 0x80 ? 1 : (lead & 0xe0) == 0xc0 ? 2 : (lead & 0xf0) == 0xe0 ? 3 : (lead & 0xf8) == 0xf0 ? 4 : 0;
    if (n == 0 || n > s.size()) return 0;
    uint32_t cp = n == 1 ? lead : n == 2 ? lead & 0x1f : n == 3 ? lead & 0x0f : lead & 0x07;
    for (size_t i = 1; i < n; ++i) {
        if ((b(i) & 0xc0) != 0x80) return 0;
        cp = (cp << 6) | (b(i) & 0x3f);
    }
    static constexpr uint32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kLeast[n] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
    return n;
}

// One character that changes the direction in which a terminal lays out what follows it.
bool bidi_control(std::string_view c) {
    for (std::string_view b : {"\u061c", "\u200e", "\u200f", "\u202a", "\u202b", "\u202c", "\u202d", "\u202e",
                               "\u2066", "\u2067", "\u2068", "\u2069"})
        if (c == b) return true;
    return false;
}

// Outside text as one line a terminal shows as it is: control characters (line breaks, escapes, C1), the
// bidirectional controls and bytes that are not UTF-8 written as \xNN, so no message can move the cursor, colour the
// output, reorder what it shows or forge a line of its own.
// Cut after about `max` bytes at a character's end when `max` is not 0.
std::string printable(std::string_view text, size_t max) {
    std::string out;
    size_t i = 0;
    while (i < text.size() && (max == 0 || out.size() < max)) {
        size_t n = utf8_length(text.substr(i));
        const auto lead = static_cast<unsigned char>(text[i]);
        const bool c1 = n == 2 && lead == 0xc2 && static_cast<unsigned char>(text[i + 1]) < 0xa0;
        if (n == 0 || lead < 0x20 || lead == 0x7f || c1 || bidi_control(text.substr(i, n))) {
            const size_t bytes = n == 0 ? 1 : n;
            for (size_t k = 0; k < bytes; ++k) {
                char hex[5];
                std::snprintf(hex, sizeof hex, "\\x%02x", static_cast<unsigned char>(text[i + k]));
                out += hex;
            }
            i += bytes;
            continue;
        }
        out.append(text.substr(i, n));
        i += n;
    }
    if (i < text.size()) out += " ...";
    return out;
}

// A hello is shown whole: its capabilities explain what the agent can do here.
bool shown_whole(const std::string& text) {
    auto value = tarq::wire::parse(text);
    if (!value.ok() || !value->is_object()) return false;
    const auto* type = value->find("type");
    return type && type->is_string() && type->as_string() == "hello";
}

// One line per message; long ones (inventory) are cut so the exchange stays readable.
void print(const std::string& direction, const std::string& text) {
    constexpr size_t kMax = 400;
    std::string line = direction + " " + printable(text, shown_whole(text) ? 0 : kMax);
    std::lock_guard lock(print_mutex);
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

// The options, each a whole number within its bounds; a repeatable one may be given more than once.
struct Option {
    std::string_view name, value_name, help;
    unsigned long least, most;
    bool repeatable = false;
};
constexpr Option kOptions[] = {
    {"port", "PORT", "Port on 127.0.0.1 to listen on, 0 for any free one [default: 0]", 0, 65535},
    {"heartbeat", "SECONDS", "Heartbeat interval the welcome asks of agents [default: 10]", 1, 86400},
    {"operator-uid", "UID", "An account besides this one that may use the operator page (repeatable)", 0, 4294967294,
     true},
};
constexpr std::string_view kUsage =
    "Usage: tarq-test-server [OPTIONS]\n       tarq-test-server order PAGE_ADDRESS ORDER [--to DEVICE_ID]\n";

std::string option_usage(const Option& o) {
    return "--" + std::string(o.name) + " <" + std::string(o.value_name) + ">";
}

std::string help_text() {
    std::string out =
        "Loopback management server for trying tarq-agent by hand: redeems any enrollment code, prints every message "
        "exchanged and serves an operator page, whose address (printed second) is its key\n\n" +
        std::string(kUsage) + "\nOptions:\n";
    for (const auto& o : kOptions) {
        std::string left = "      " + option_usage(o);
        out += left + std::string(left.size() < 29 ? 29 - left.size() : 1, ' ') + std::string(o.help) + "\n";
    }
    return out + "  -h, --help                 Print help\n\n"
                 "order: sends ORDER (a server message's JSON text) to the agent DEVICE_ID, or to the only one "
                 "connected, of the server whose operator page is PAGE_ADDRESS (as it printed it), run by an account "
                 "that server takes operators from; the agent's answers show in the server's output\n";
}

// The command line's end of the process: help, or an argument it cannot take.
struct Exit {
    int status;
    std::string out, err;
};

Exit usage_error(const std::string& message) {
    return {2, "", "error: " + message + "\n\n" + std::string(kUsage) + "\nFor more information, try '--help'.\n"};
}

// `order PAGE_ADDRESS ORDER [--to DEVICE_ID]`: sent, or why not.
Exit order(int argc, char** argv) {
    std::vector<std::string> positional;
    std::optional<std::string> to;
    for (int i = 2; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "-h" || arg == "--help") return Exit{0, help_text(), ""};
        if (arg == "--to" || arg.starts_with("--to=")) {
            if (to) return usage_error("the argument '--to <DEVICE_ID>' cannot be used multiple times");
            if (arg.size() > 4) to = std::string(arg.substr(5));
            else if (i + 1 < argc) to = argv[++i];
            else return usage_error("a value is required for '--to <DEVICE_ID>' but none was supplied");
        } else if (arg.starts_with("--")) {
            return usage_error("unexpected argument '" + printable(arg, 200) + "' found");
        } else {
            positional.emplace_back(arg);
        }
    }
    if (positional.size() != 2)
        return usage_error("order takes the operator page's address and one order (a server message's JSON text)");
    auto outcome = tarq::testing::send_order(positional[0], positional[1], to);
    return outcome.status == 0 ? Exit{0, outcome.text + "\n", ""} : Exit{1, "", "error: " + outcome.text + "\n"};
}

std::variant<tarq::testing::OperatorHub::Options, Exit> parse(int argc, char** argv) {
    if (argc > 1 && std::string_view(argv[1]) == "order") return order(argc, argv);
    tarq::testing::OperatorHub::Options options;
    std::vector<std::string_view> given;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "-h" || arg == "--help") return Exit{0, help_text(), ""};
        const Option* opt = nullptr;
        std::optional<std::string_view> value;
        if (arg.starts_with("--")) {
            const auto eq = arg.find('=');
            for (const auto& o : kOptions)
                if (arg.substr(2, eq == std::string_view::npos ? std::string_view::npos : eq - 2) == o.name) opt = &o;
            if (opt && eq != std::string_view::npos) value = arg.substr(eq + 1);
        }
        if (!opt) return usage_error("unexpected argument '" + printable(arg.substr(0, arg.find('=')), 200) + "' found");
        if (!value) {
            if (i + 1 >= argc || std::string_view(argv[i + 1]).starts_with("-"))
                return usage_error("a value is required for '" + option_usage(*opt) + "' but none was supplied");
            value = argv[++i];
        }
        if (!opt->repeatable && std::find(given.begin(), given.end(), opt->name) != given.end())
            return usage_error("the argument '" + option_usage(*opt) + "' cannot be used multiple times");
        given.push_back(opt->name);
        unsigned long number = 0;
        const auto [end, ec] = std::from_chars(value->data(), value->data() + value->size(), number);
        if (value->empty() || ec != std::errc{} || end != value->data() + value->size() || number < opt->least ||
            number > opt->most)
            return usage_error("invalid value '" + printable(*value, 200) + "' for '" + option_usage(*opt) +
                               "': a whole number from " + std::to_string(opt->least) + " to " +
                               std::to_string(opt->most) + " is expected");
        if (opt->name == "port") options.port = static_cast<uint16_t>(number);
        else if (opt->name == "heartbeat") options.heartbeat_secs = static_cast<unsigned>(number);
        else options.operator_uids.push_back(static_cast<uid_t>(number));
    }
    return options;
}

}  // namespace

int main(int argc, char** argv) {
    auto parsed = parse(argc, argv);
    if (auto* exit = std::get_if<Exit>(&parsed)) {
        std::fputs(exit->out.c_str(), stdout);
        std::fputs(exit->err.c_str(), stderr);
        return exit->status;
    }
    auto options = std::get<tarq::testing::OperatorHub::Options>(std::move(parsed));
    // Each connection holds a descriptor: take all the system allows this process.
    if (rlimit files{}; ::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &files);
    }
    std::signal(SIGINT, [](int) { stop = true; });
    std::signal(SIGTERM, [](int) { stop = true; });

    options.log = print;
    const uint16_t port = options.port;
    std::unique_ptr<tarq::testing::OperatorHub> hub;
    try {
        hub = std::make_unique<tarq::testing::OperatorHub>(std::move(options));
    } catch (const boost::system::system_error& e) {  // the listening socket's set-up, a port in use among them
        std::fprintf(stderr, "error: cannot listen on 127.0.0.1:%u: %s\n", unsigned{port}, e.code().message().c_str());
        return 1;
    }
    std::printf("listening on %s\n", hub->url().c_str());
    std::printf("operator page: %s\n", hub->page_url().c_str());
    std::fflush(stdout);
    while (!stop) std::this_thread::sleep_for(100ms);
    return 0;
}
