#pragma once
// The account routes, every one for signed-in users (what each may do is the
// catalogue's decision):
//   POST /api/add-user                  add_user.h
//   POST /api/mod-user-info             modify_user.h
//   POST /api/get-user-info/:howmany    list_users.h

#include "api/route.h"
#include "database/pool.h"

#include <vector>

std::vector<api::Route> userRoutes(db::Pool& pool);
