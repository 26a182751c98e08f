#include "remote_desktop/webrtc.hpp"
