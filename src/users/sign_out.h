#pragma once

#include "api/envelope.h"
#include "platform/server/context.h"

#include <string>

// Built with its final values: logout always succeeds.
struct LogoutResp : Envelope {
    LogoutResp() { succeed(kSuccess); }
};

void logout(platform::Context& ctx);
