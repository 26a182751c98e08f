// Start-up's side of logging: deciding the outputs and installing the process-wide pipeline once.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "logging/log_filter.hpp"

namespace tarq::logging {

struct PipelineSettings {
    Filter filter;
    bool colour = true;   // colour codes on the console output
    int helper_fd = -1;   // the helper log file, or -1 for none; the pipeline owns it
};

// Colour unless NO_COLOR holds a non-empty value.
bool colour_wanted();
// The helper log file is used with TARQ_HELPER_TOKEN in the environment (any value) or an argument, the program path
// included, that is exactly "remote-helper" or "macos-desktop-helper".
bool helper_log_wanted(const std::vector<std::string>& args);
// Opens the helper log for appending (created 0600: its user's alone); an existing one only when it is a regular file
// with one link owned by this process's user or root (never through a symbolic link), or when it is the file this
// process has as its standard error. -1 when it cannot be used.
int open_helper_log(const std::filesystem::path& path);

// Installs the pipeline: console (standard output), helper file, ring. A second call is an internal fault.
void install(PipelineSettings settings);
// Replaces the installed pipeline's filter; its outputs stay. Tests that read the ring at different levels share
// one installation through it.
void set_filter(Filter filter);

}  // namespace tarq::logging
