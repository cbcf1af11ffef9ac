#include "accounts.hpp"

#include <chrono>
#include <string_view>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/rand.h>

namespace kelvo::e2e {

namespace {

std::string base64url(std::string_view bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    while (!out.empty() && out.back() == '=') out.pop_back();
    for (char& c : out) {
        if (c == '+') c = '-';
        else if (c == '/') c = '_';
    }
    return out;
}

std::string base64url_decode(std::string text) {
    for (char& c : text) {
        if (c == '-') c = '+';
        else if (c == '_') c = '/';
    }
    while (text.size() % 4) text += '=';
    std::string out(text.size() / 4 * 3, '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    if (n < 0) return {};
    out.resize(static_cast<std::size_t>(n));
    while (!out.empty() && out.back() == '\0') out.pop_back();
    return out;
}

std::string random_text(std::size_t bytes) {
    std::string raw(bytes, '\0');
    RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(bytes));
    return base64url(raw);
}

long long now_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

std::optional<Account> Accounts::add(const std::string& email, const std::string& password, bool verified) {
    std::lock_guard lock(mutex_);
    if (accounts_.contains(email)) return std::nullopt;
    Account account{.local_id = random_text(21).substr(0, 28),
                    .email = email,
                    .password = password,
                    .email_verified = verified,
                    .created_at = std::to_string(now_seconds() * 1000)};
    accounts_[email] = account;
    return account;
}

std::optional<Account> Accounts::find(const std::string& email) const {
    std::lock_guard lock(mutex_);
    auto it = accounts_.find(email);
    if (it == accounts_.end()) return std::nullopt;
    return it->second;
}

std::optional<Account> Accounts::by_token(const std::string& id_token) const {
    const auto first = id_token.find('.');
    const auto second = first == std::string::npos ? first : id_token.find('.', first + 1);
    if (second == std::string::npos) return std::nullopt;
    const auto payload = nlohmann::json::parse(base64url_decode(id_token.substr(first + 1, second - first - 1)), nullptr, false);
    if (!payload.is_object() || !payload.contains("email") || !payload["email"].is_string()) return std::nullopt;
    return find(payload["email"].get<std::string>());
}

bool Accounts::set_verified(const std::string& email) {
    std::lock_guard lock(mutex_);
    auto it = accounts_.find(email);
    if (it == accounts_.end()) return false;
    it->second.email_verified = true;
    return true;
}

bool Accounts::set_display_name(const std::string& email, const std::string& name) {
    std::lock_guard lock(mutex_);
    auto it = accounts_.find(email);
    if (it == accounts_.end()) return false;
    it->second.display_name = name;
    return true;
}

std::string Accounts::issue_token(const Account& account) {
    const long long now = now_seconds();
    std::lock_guard lock(mutex_);
    const nlohmann::ordered_json header{{"alg", "none"}, {"typ", "JWT"}};
    const nlohmann::ordered_json payload{
        {"iss", std::string("https://securetoken.google.com/") + project},
        {"aud", project},
        {"auth_time", now},
        {"user_id", account.local_id},
        {"sub", account.local_id},
        {"iat", now},
        {"exp", now + 3600},
        {"email", account.email},
        {"email_verified", account.email_verified},
        // Tokens made within one second stay distinct.
        {"jti", std::to_string(++serial_)},
        {"firebase", {{"identities", {{"email", {account.email}}}}, {"sign_in_provider", "password"}}}};
    std::string token = base64url(header.dump()) + "." + base64url(payload.dump()) + ".";
    issued_[token] = account.email;
    return token;
}

std::string Accounts::issue_refresh(const Account& account) {
    std::string token = random_text(32);
    std::lock_guard lock(mutex_);
    refresh_[token] = account.email;
    return token;
}

std::optional<Account> Accounts::by_refresh(const std::string& refresh_token) const { return named_in(refresh_, refresh_token); }

std::optional<Account> Accounts::issued(const std::string& id_token) const { return named_in(issued_, id_token); }

std::optional<Account> Accounts::named_in(const std::map<std::string, std::string>& emails, const std::string& token) const {
    std::string email;
    {
        std::lock_guard lock(mutex_);
        auto it = emails.find(token);
        if (it == emails.end()) return std::nullopt;
        email = it->second;
    }
    return find(email);
}

}  // namespace kelvo::e2e
