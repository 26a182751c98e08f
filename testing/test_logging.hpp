// For agent tests that read the agent's own log lines from its ring: the logger installed with a filter, once per
// process and filter (a program that runs several files' tests installs again only when the filter changes).
#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "logging/log_pipeline.hpp"

namespace tarq::testing {

inline void install_test_logging(std::string_view filter) {
    static std::mutex mutex;
    static std::string installed;
    std::lock_guard lock(mutex);
    if (!installed.empty() && installed == filter) return;
    logging::install({.filter = *logging::Filter::parse(filter), .colour = false});
    installed = filter;
}

}  // namespace tarq::testing
