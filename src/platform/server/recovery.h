#pragma once

#include "platform/server/context.h"

namespace platform {

// Catches faults that escape a handler, reports them on standard error and
// answers 500 when nothing was answered yet.
HandlerFunc recovery();

}  // namespace platform
