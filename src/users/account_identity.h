#pragma once

// Which account a typed account name is, as the catalogue sees it. The
// catalogue compares accounts case-, accent- and trailing-space-insensitively
// ('admin', 'ADMIN', 'admin   ' and 'ádmin' are one account), so whatever the
// service keys on an account (the sign-in throttle, the session's account,
// the owner of an unfinished upload) must use the catalogue's fold, not its
// own guess of it.

#include "database/pool.h"

#include <string>
#include <string_view>

struct AccountIdentity {
    // Equal for exactly the spellings the catalogue treats as one account,
    // whether or not the account exists; fixed in size.
    std::string key;
    // The account as the catalogue stores it; the typed name when there is no
    // such account or the catalogue could not be asked.
    std::string account;
};

// Asks the catalogue (p_sys_account_key). Without that procedure, or when the
// database cannot be reached, falls back to localAccountKey: a narrower fold,
// so it may tell apart spellings the catalogue would not, never the reverse.
AccountIdentity identifyAccount(db::Pool& pool, std::string_view typed);

// ASCII case and trailing spaces folded: a subset of the catalogue's fold.
std::string localAccountKey(std::string_view account);

// Whether two account names certainly name one account: equal, or equal
// after localAccountKey. Names that hold canonical accounts (sessions made by
// a sign-in that could ask the catalogue) compare exactly.
bool sameAccount(std::string_view a, std::string_view b);
