#include "testing/loopback_peer.hpp"

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

namespace tarq::testing {
namespace {

// A connection's state in the table: TCP_ESTABLISHED.
constexpr std::string_view kEstablished = "01";
// The table of a busy machine is a few MiB at most: read no more.
constexpr size_t kMaxTableBytes = 64u << 20;

// An end as the kernel writes it: the address's bytes taken four at a time as native words, each as %08X, then ":"
// and the port as %04X.
std::string kernel_form(const unsigned char* bytes, size_t size, uint16_t port) {
    std::string out;
    char word[16];
    for (size_t i = 0; i < size; i += 4) {
        uint32_t value = 0;
        std::memcpy(&value, bytes + i, 4);
        std::snprintf(word, sizeof word, "%08X", value);
        out += word;
    }
    std::snprintf(word, sizeof word, ":%04X", unsigned{port});
    return out + word;
}

// The end in each table's form: an IPv4 address is also listed in tcp6, mapped, when the socket there is IPv6.
struct Forms {
    std::optional<std::string> v4, v6;
};
Forms forms_of(const std::string& address, uint16_t port) {
    Forms out;
    in_addr v4{};
    in6_addr v6{};
    if (::inet_pton(AF_INET, address.c_str(), &v4) == 1) {
        unsigned char bytes[4];
        std::memcpy(bytes, &v4, 4);
        out.v4 = kernel_form(bytes, 4, port);
        unsigned char mapped[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
        std::memcpy(mapped + 12, bytes, 4);
        out.v6 = kernel_form(mapped, 16, port);
    } else if (::inet_pton(AF_INET6, address.c_str(), &v6) == 1) {
        unsigned char bytes[16];
        std::memcpy(bytes, &v6, 16);
        out.v6 = kernel_form(bytes, 16, port);
    }
    return out;
}

std::optional<uid_t> find(std::string_view table, const std::string& local, const std::string& remote) {
    std::istringstream lines{std::string(table)};
    std::string line;
    std::getline(lines, line);  // the header
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string slot, local_end, remote_end, state, queues, timer, retransmits;
        long long uid = -1;
        if (!(fields >> slot >> local_end >> remote_end >> state >> queues >> timer >> retransmits >> uid)) continue;
        if (local_end == local && remote_end == remote && state == kEstablished && uid >= 0)
            return static_cast<uid_t>(uid);
    }
    return std::nullopt;
}

std::string read_table(const char* path) {
    std::ifstream in(path, std::ios::binary);
    std::string out;
    char buf[65536];
    while (in && out.size() < kMaxTableBytes) {
        in.read(buf, sizeof buf);
        out.append(buf, static_cast<size_t>(in.gcount()));
    }
    return out;
}

}  // namespace

std::optional<uid_t> client_uid_in(std::string_view tcp_table, std::string_view tcp6_table,
                                   const std::string& client_address, uint16_t client_port,
                                   const std::string& server_address, uint16_t server_port) {
    const Forms client = forms_of(client_address, client_port), server = forms_of(server_address, server_port);
    // The client's socket is the one whose own end is the client's.
    if (client.v4 && server.v4)
        if (auto uid = find(tcp_table, *client.v4, *server.v4)) return uid;
    if (client.v6 && server.v6) return find(tcp6_table, *client.v6, *server.v6);
    return std::nullopt;
}

std::optional<uid_t> loopback_client_uid(const std::string& client_address, uint16_t client_port,
                                         const std::string& server_address, uint16_t server_port) {
    return client_uid_in(read_table("/proc/net/tcp"), read_table("/proc/net/tcp6"), client_address, client_port,
                         server_address, server_port);
}

}  // namespace tarq::testing
