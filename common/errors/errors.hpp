#pragma once
// Error types shared by every module. Each carries a complete sentence meant for the user; the HTTP layer
// maps them to answers in one place.

#include <exception>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

namespace kelvo {

/// A failure whose message is a complete sentence for the user (a bad input, a missing thing, a refused
/// action). Routes answer it as 400 unless a more specific error type is thrown.
class UserError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// An HTTP answer raised from anywhere below a route: a status and a `detail`. `detail_json` is false when
/// `detail` is plain text (answered as a JSON string) and true when it already is JSON text (an object or
/// list answered as it stands).
class HttpError : public std::runtime_error {
public:
    HttpError(int status, std::string detail, bool detail_json = false)
        : std::runtime_error(detail), status_(status), detail_(std::move(detail)), detail_json_(detail_json) {}

    int status() const noexcept { return status_; }
    const std::string& detail() const noexcept { return detail_; }
    bool detail_is_json() const noexcept { return detail_json_; }

private:
    int status_;
    std::string detail_;
    bool detail_json_;
};

/// A write the disk refused for want of space (ENOSPC, EDQUOT): nothing of the change was saved. Answered 507.
class DiskFullError : public HttpError {
public:
    DiskFullError();
};

/// Throws DiskFullError when the system error `err` means the disk (or the user's quota) is full.
void throw_if_disk_full(int err);

/// Rethrows `error` when it is a DiskFullError, so that a caller which words failures its own way (an
/// upload naming its image) still reports a full disk as such.
void rethrow_if_disk_full(const std::exception_ptr& error);

/// One segment of a problem location: a field name or a list position.
using LocPart = std::variant<std::string, long long>;

/// One validation problem: where (`loc`), a sentence (`msg`) and a short machine code (`type`). The offending
/// value itself is never part of a problem.
struct Problem {
    std::vector<LocPart> loc;
    std::string msg;
    std::string type;
};

/// How many problems one answer lists; the rest are counted in one last problem.
inline constexpr std::size_t kMaxListedProblems = 100;

/// Every problem found while validating one input; answered as 422 with the list under `detail`. At most
/// kMaxListedProblems are kept; when more were found (or `unlisted` says so), a last problem of type
/// "too_many_problems" tells how many more there were.
class ValidationError : public std::runtime_error {
public:
    explicit ValidationError(std::vector<Problem> problems, std::size_t unlisted = 0);
    const std::vector<Problem>& problems() const noexcept { return problems_; }

private:
    struct Capped {};
    ValidationError(Capped, std::vector<Problem> problems);
    std::vector<Problem> problems_;
};

}  // namespace kelvo
