// `tarq-test-server order`: one order sent from a shell to an agent of a running test server, through its operator
// socket, as the operator page sends one. The agent's answers show in the server's output (that of `make run`).
#pragma once

#include <optional>
#include <string>

namespace tarq::testing {

struct OrderOutcome {
    int status = 0;  // 0: the server sent the order on; 1: it did not, `text` says why
    std::string text;
};

// Sends `order` (a server message's JSON text) to the agent `to`, or to the only agent connected when none is named,
// of the server whose operator page is at `page_address` ("http://127.0.0.1:PORT/#key=KEY", as printed).
OrderOutcome send_order(const std::string& page_address, const std::string& order, const std::optional<std::string>& to);

}  // namespace tarq::testing
