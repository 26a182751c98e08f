// For agent tests that read the agent's own log lines from its ring. The pipeline is installed once per process (a
// second installation ends it), so every test that logs goes through here: the first call installs the pipeline, a
// later one with another filter only replaces the filter, and a program that runs several files' tests in one
// process sees each test's own filter.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "logging/log_pipeline.hpp"

namespace tarq::testing {

inline void install_test_logging(std::string_view filter) {
    static std::mutex mutex;
    static std::optional<std::string> installed;
    const std::lock_guard lock(mutex);
    if (installed == filter) return;
    if (installed) logging::set_filter(*logging::Filter::parse(filter));
    else logging::install({.filter = *logging::Filter::parse(filter), .colour = false});
    installed = std::string(filter);
}

}  // namespace tarq::testing
