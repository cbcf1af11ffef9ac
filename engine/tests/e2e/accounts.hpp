#pragma once
// The sign-in fake's accounts and every ID token it issued. The cloud fake asks here whether a bearer token
// is one of them, as the real service would verify it with the sign-in service.

#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>

namespace kelvo::e2e {

struct Account {
    std::string local_id;
    std::string email;
    std::string password;
    std::string display_name;
    bool email_verified = false;
    std::string created_at;  // milliseconds since the epoch, as text
};

class Accounts {
public:
    /// The project named in the tokens' issuer and audience.
    static constexpr const char* project = "kelvo-e2e";

    /// A new account, or nullopt when the address is taken.
    std::optional<Account> add(const std::string& email, const std::string& password, bool verified);
    std::optional<Account> find(const std::string& email) const;
    /// The account a token issued here names (by its e-mail claim), or nullopt.
    std::optional<Account> by_token(const std::string& id_token) const;
    bool set_verified(const std::string& email);
    bool set_display_name(const std::string& email, const std::string& name);

    /// A new ID token (an unsigned JWT in the emulator's form) for the account, remembered as issued.
    std::string issue_token(const Account& account);
    /// A new refresh token for the account.
    std::string issue_refresh(const Account& account);
    std::optional<Account> by_refresh(const std::string& refresh_token) const;

    /// The account of an ID token issued here (by this exact text), or nullopt.
    std::optional<Account> issued(const std::string& id_token) const;

private:
    // The account whose address `emails` holds for `token`, or nullopt.
    std::optional<Account> named_in(const std::map<std::string, std::string>& emails, const std::string& token) const;

    mutable std::mutex mutex_;
    std::map<std::string, Account> accounts_;              // by e-mail
    std::map<std::string, std::string> issued_;            // token -> e-mail
    std::map<std::string, std::string> refresh_;           // refresh token -> e-mail
    int serial_ = 0;
};

}  // namespace kelvo::e2e
