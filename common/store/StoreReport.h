// What the store's own trouble costs on the broker's standard error: one line
// that names the store, instead of iniparser's lines, and, within one request
// of the front end, only once.
#ifndef CORVEX_STORE_REPORT_H
#define CORVEX_STORE_REPORT_H

#include <string>

namespace corvex::store {

// The store could not be loaded, for this reason.
void ReportLoadFailure(const std::string &why);
// A rewrite was refused, for this reason (the store is left as it was).
void ReportRewriteRefused(const std::string &why);

// One request on the calling thread, from construction to destruction:
// tells whether a load of the store failed in it, and writes only the first
// such failure to standard error. Scopes nest; the innermost one counts.
class LoadFailures {
public:
    LoadFailures();
    ~LoadFailures();
    LoadFailures(const LoadFailures &) = delete;
    LoadFailures &operator=(const LoadFailures &) = delete;
    bool Seen() const { return seen_; }

private:
    friend void ReportLoadFailure(const std::string &why);
    LoadFailures *outer_;
    bool seen_ = false;
};

}  // namespace corvex::store

#endif
