#include "platform/macos_system.hpp"

#include <dlfcn.h>

namespace tarq::platform::macos::system {

std::shared_ptr<void> begin_activity(uint64_t, const std::string&) { return nullptr; }

void* lookup_symbol(const char* name) { return ::dlsym(RTLD_DEFAULT, name); }

}  // namespace tarq::platform::macos::system
