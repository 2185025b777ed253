/*
 * Turns a typed account name into a key that spellings of one account share, starting from a local
 * ASCII fold and replacing it when the catalogue answers.
 */
#include "users/account_identity.h"

#include "database/procedure_call.h"

#include <algorithm>

// "Admin  " becomes "local:admin"; leading spaces and bytes outside A-Z stay as they are.
std::string localAccountKey(std::string_view account) {
    while (!account.empty() && account.back() == ' ') account.remove_suffix(1);
    std::string key = "local:";
    key.reserve(key.size() + account.size());
    for (const unsigned char c : account) {
        key += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    }
    return key;
}

bool sameAccount(std::string_view a, std::string_view b) {
    return a == b || localAccountKey(a) == localAccountKey(b);
}

AccountIdentity identifyAccount(db::Pool& pool, std::string_view typed) {
    static OptionalFeature feature(
        "accounts fold as ASCII case and trailing spaces only: the catalogue database has no "
        "p_sys_account_key (load db/08_accounts.sql)");
    static constexpr CallTexts kTexts{.feature = &feature};
    AccountIdentity identity{localAccountKey(typed), std::string(typed)};
    // Any shortfall leaves the fold of the local accounts.
    std::string unused;
    std::string stored, key;
    const auto answer = callForCode(pool, db::Retry::OnLostConnection, "call p_sys_account_key(?)",
                                    {typed}, kTexts, unused, stored, key);
    // An empty key counts as no answer, so both fields keep their local values. A key without a
    // stored name replaces the key alone and leaves the account as typed.
    if (!answer || answer->code != kDone || key.empty()) return identity;
    identity.key = std::move(key);
    if (!stored.empty()) identity.account = std::move(stored);
    return identity;
}
