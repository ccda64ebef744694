// Caller identity and rights.
//
// Privilege table, /var/lib/fwservices/privileges, one user per line:
//
//     # comment (first non-blank character '#'); blank lines are ignored
//     admin: *          every operation
//     operator: 3       method calls only (operation code 3)
//     auditor: 1, 2     several codes, separated by commas
//
// The user name is everything before the line's last ':' with surrounding
// blanks removed, compared exactly (case included); the operations are "*" or
// decimal codes. A user may have several lines; their rights add up. Lines
// that do not parse grant nothing. A missing or unreadable table grants
// nothing to anyone.
#include "FirmwareServices.h"
#include "FwInternal.h"
#include "FwServicesControl.h"

#include <fcntl.h>
#include <string>
#include <string_view>

namespace {

using corvex::fwservices::kPrivilegeTable;
using corvex::fwservices::ParseInt;
using corvex::fwservices::ReadSmallFile;
using corvex::fwservices::UniqueFd;

constexpr std::size_t kMaxTableSize = 1 << 20;
constexpr const char *kPrincipalEntry = "CMPIPrincipal";

// The user text handed out: owned here, valid until this thread's next call.
thread_local std::string t_user;

std::string_view Trim(std::string_view s)
{
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
    while (!s.empty() && blank(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && blank(s.back()))
        s.remove_suffix(1);
    return s;
}

bool OpsAllow(std::string_view ops, int operation)
{
    while (!ops.empty()) {
        const std::size_t comma = ops.find(',');
        const std::string item(Trim(ops.substr(0, comma)));
        if (item == "*")
            return true;
        long long code = 0;
        if (ParseInt(item.c_str(), 0, 0x7fffffff, code) && code == operation)
            return true;
        if (comma == std::string_view::npos)
            break;
        ops.remove_prefix(comma + 1);
    }
    return false;
}

bool TableAllows(const std::string &table, std::string_view user, int operation)
{
    std::string_view rest(table);
    while (!rest.empty()) {
        const std::size_t eol = rest.find('\n');
        const std::string_view line = Trim(rest.substr(0, eol));
        rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 1);
        if (line.empty() || line.front() == '#')
            continue;
        const std::size_t colon = line.rfind(':');
        if (colon == std::string_view::npos)
            continue;
        if (Trim(line.substr(0, colon)) == user && OpsAllow(line.substr(colon + 1), operation))
            return true;
    }
    return false;
}

const char *PrincipalText(const CMPIData &data)
{
    if ((data.state & (CMPI_nullValue | CMPI_notFound | CMPI_badValue)) != 0)
        return nullptr;
    if (data.type == CMPI_chars)
        return data.value.chars;
    if (data.type != CMPI_string || data.value.string == nullptr)
        return nullptr;
    const CMPIString *s = data.value.string;
    if (s->ft != nullptr && s->ft->getCharPtr != nullptr)
        return s->ft->getCharPtr(s, nullptr);
    return static_cast<const char *>(s->hdl);
}

bool ValidOps(std::string_view ops)
{
    for (;;) {
        const std::size_t comma = ops.find(',');
        const std::string item(Trim(ops.substr(0, comma)));
        long long code = 0;
        if (item != "*" && !ParseInt(item.c_str(), 0, 0x7fffffff, code))
            return false;
        if (comma == std::string_view::npos)
            return true;
        ops.remove_prefix(comma + 1);
    }
}

bool ValidUser(std::string_view user)
{
    return !user.empty() && Trim(user) == user && user.front() != '#' &&
           user.find_first_of("\n\r") == std::string_view::npos;
}

}  // namespace

extern "C" {

FWSERVICES_EXPORT int GetUserForAuthentication(const CMPIBroker *broker, const CMPIContext *ctx, char **user)
{
    (void)broker;
    if (user == nullptr || ctx == nullptr || ctx->ft == nullptr || ctx->ft->getEntry == nullptr)
        return 1;
    try {
        CMPIStatus rc = {CMPI_RC_OK, nullptr};
        const CMPIData entry = ctx->ft->getEntry(ctx, kPrincipalEntry, &rc);
        if (rc.rc != CMPI_RC_OK)
            return 1;
        const char *text = PrincipalText(entry);
        if (text == nullptr || *text == '\0')
            return 1;
        t_user = text;
        *user = t_user.data();
        return 0;
    } catch (...) {
        return 1;
    }
}

FWSERVICES_EXPORT int CPL_IsOperationSupported(const char *user, int operation)
{
    if (user == nullptr || *user == '\0')
        return 0;
    try {
        std::string table;
        if (!ReadSmallFile(kPrivilegeTable, table, kMaxTableSize))
            return 0;
        return TableAllows(table, user, operation) ? CPL_OPERATION_ALLOWED : 0;
    } catch (...) {
        return 0;
    }
}

FWSERVICES_EXPORT int FwSim_AllowUser(const char *user, const char *ops)
{
    if (ops == nullptr)
        ops = "*";
    if (user == nullptr || !ValidUser(user) || !ValidOps(ops))
        return 1;
    try {
        if (!corvex::fwservices::EnsureStateDir())
            return 1;
        UniqueFd fd(::open(kPrivilegeTable, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
        const std::string line = std::string(user) + ": " + ops + "\n";
        return fd && ::write(fd.get(), line.data(), line.size()) == static_cast<ssize_t>(line.size()) ? 0 : 1;
    } catch (...) {
        return 1;
    }
}

}  // extern "C"
