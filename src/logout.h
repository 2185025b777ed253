#pragma once

#include "platform/context.h"
#include "response_frame.h"

#include <string>

// Built with its final values: logout always succeeds.
struct LogoutResp : Envelope {
    LogoutResp() { succeed(kSuccess); }
};

void logout(platform::Context& ctx);
