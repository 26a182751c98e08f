// STAND-IN bodies for standin_session_services.hpp. Delete with it.
#include "session/standin_session_services.hpp"
